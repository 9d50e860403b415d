// Race scenarios for the writers that act inside a container, played as a hostile application
// would: while the library works, another thread swaps, with renameat2(RENAME_EXCHANGE) in a tight
// loop, a real folder of the container with a symbolic link to a folder outside the container.
// After every round a snapshot of everything outside the container is compared with the one taken
// before the first round (and, where a write could carry outside content in, the container's
// side is checked too); a difference is an escape, which is counted and undone so that the next
// round starts clean.
//
// Shared by the bounded race suite (tests/threads) and the stress program (tests/stress_containment.cpp).
//
// Thread-safety: each run makes its own directory tree and its own attacking thread; runs may
// overlap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orl::test {

struct RaceFigures {
    uint64_t rounds = 0;
    uint64_t swaps = 0;      // exchanges the attacking thread made
    uint64_t escapes = 0;    // rounds after which something outside the container had changed
    std::string firstEscape; // what changed first, for the report
};

// The scenarios by name: "makedir", "backupFile", "restoreFile-data", "restoreFile-archive",
// "backupFile-held-archive", "backupFile-one-run" (every round within one run), and the container file
// manager's "fm-remove", "fm-move", "fm-copy", "fm-link", "fm-createDirectory", "fm-createSymbolicLink",
// "fm-setAttributes", the symlink and backup-exclude
// actions' "action-symlink" and "action-backup-exclude", and the actions whose source lies in the swapped
// folder, "source-move", "source-copy", "source-move-contents", "source-copy-contents" (the container file
// manager) and the same with "-default" (the default host file manager). Not listed:
// "control-unconfined-remove", the plain host file manager's removal (which is not confined), to show that
// the harness sees an escape when there is one.
const std::vector<std::string> &raceScenarios();

// Runs `scenario` for `maxRounds` rounds or `seconds`, whichever ends first. Throws
// std::runtime_error when the scenario cannot be set up (an unknown name, no temporary directory).
RaceFigures runRaceScenario(const std::string &scenario, uint64_t maxRounds, double seconds);

} // namespace orl::test
