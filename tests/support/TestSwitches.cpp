/*
 * Forwards the test switch to the library class that implements it.
 */
#include "support/TestSwitches.h"

#include "codesign/VelmFramework.h"

namespace orl::test {

void TestSwitches::setVelmComponentAbsent(bool absent) {
    VelmFramework::setAbsent(absent);
}

} // namespace orl::test
