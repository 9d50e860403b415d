/*
 * Forwards each switch to a library class and keeps no state, so nothing here restores a setting
 * after a test.
 */
#include "support/TestSwitches.h"

#include "codesign/VelmFramework.h"
#include "hostfs/DurableMove.h"

#include <utility>

namespace orl::test {

void TestSwitches::setVelmComponentAbsent(bool absent) {
    VelmFramework::setAbsent(absent);
}

void TestSwitches::setDurableMoveHook(std::function<bool(ErrorRef *)> hook) {
    DurableMoveSeam::setHook(std::move(hook));
}

} // namespace orl::test
