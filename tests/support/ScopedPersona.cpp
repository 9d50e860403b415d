/*
 * Destruction clears the persona and does not bring back an earlier one, so scopes do not nest.
 */
#include "support/ScopedPersona.h"

namespace orl::test {

ScopedPersona::ScopedPersona(Persona persona) {
    setPersona(std::move(persona));
}

ScopedPersona::~ScopedPersona() {
    setPersona(std::nullopt);
}

} // namespace orl::test
