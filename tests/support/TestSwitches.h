// TestSwitches: the process-wide switches that exist only for tests, in one place. The seams they
// reach are private to the library's classes, which let only this class in, so production code
// cannot call them. Switches that embedders use as well (the persona, the resource folder, the log
// sink) are public operations of the library and are not repeated here.
//
// Thread-safety: none; a test flips a switch while no other thread uses what it changes.
#pragma once

#include <orl/HostError.h>

#include <functional>

namespace orl::test {

class TestSwitches {
  public:
    // The sandbox library's component: with `absent` it is removed from the component registry,
    // without it registered again; either way the cached entitlements-class lookup is forgotten.
    static void setVelmComponentAbsent(bool absent);
    // A function that a move across file systems calls after its copy is synced and before it
    // removes the source; returning false (with an error) stops the move there as a crash would,
    // but reports the error. An empty function removes it.
    static void setDurableMoveHook(std::function<bool(ErrorRef *)> hook);
};

} // namespace orl::test
