// Sets or unsets environment variables for one test and restores them afterwards.
//
// Thread-safety: the environment is process-wide; use only while no other thread reads it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace orl::test {

class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    // Sets `name` to `value`, or unsets it when `value` is absent.
    void set(const std::string &name, const std::optional<std::string> &value);

  private:
    std::map<std::string, std::optional<std::string>> _saved;
};

} // namespace orl::test
