// Sets (or unsets) one environment variable for the lifetime of the object and restores its
// previous value afterwards. Tests run one at a time in their program, so this is safe there.
#pragma once

#include <optional>
#include <string>

namespace orl::test {

class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string> &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string _name;
    std::optional<std::string> _previous;
};

} // namespace orl::test
