/*
 * Changes environment variables on request and remembers what each held before its first change,
 * for the destructor to put back.
 */
#include "support/ScopedEnvironment.h"

#include <cstdlib>

namespace orl::test {

void ScopedEnvironment::set(const std::string &name, const std::optional<std::string> &value) {
    // Only the first call for a name saves: with A=1, setting 2 and then 3 still restores 1.
    if (!_saved.count(name)) {
        const char *old = std::getenv(name.c_str());
        _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
    for (auto &[name, value] : _saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

} // namespace orl::test
