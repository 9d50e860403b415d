// Installs a persona for the lifetime of the object and removes it afterwards, so that a failing
// test cannot leave the process running as a persona for the tests after it.
#pragma once

#include <orl/Persona.h>

namespace orl::test {

class ScopedPersona {
  public:
    explicit ScopedPersona(Persona persona);
    ~ScopedPersona();
    ScopedPersona(const ScopedPersona &) = delete;
    ScopedPersona &operator=(const ScopedPersona &) = delete;
};

} // namespace orl::test
