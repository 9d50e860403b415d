/*
 * The constructor records a variable's state before changing it, and the destructor puts that
 * state back.
 */
#include "support/ScopedEnv.h"

#include <cstdlib>

namespace orl::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string> &value) : _name(std::move(name)) {
    // Copied into a string because a later setenv or unsetenv may invalidate getenv's pointer.
    // Absent means unset, unlike an empty value.
    if (const char *old = std::getenv(_name.c_str())) _previous = old;
    if (value)
        setenv(_name.c_str(), value->c_str(), 1);
    else
        unsetenv(_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (_previous)
        setenv(_name.c_str(), _previous->c_str(), 1);
    else
        unsetenv(_name.c_str());
}

} // namespace orl::test
