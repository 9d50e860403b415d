// A process killed while it creates a container, at each action of its scripts in turn: creating
// again must give a complete, valid container, and every item that was to be migrated must be
// whole at its source or at its destination.
#include <orl/ORLMutableContainer.h>

#include "support/CreationFixture.h"
#include "support/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orl;
using namespace orl::test;

namespace {

// Kills the process when action number `killAt` (counting every script's actions from 0) starts
// or, with `afterAction`, when it has finished.
struct Killer : ScriptProgressObserver {
    size_t killAt;
    bool afterAction;
    // Counts finished actions over all scripts, so while action k runs, from its start until its
    // finish is reported, the value is k.
    size_t seen = 0;
    Killer(size_t at, bool after) : killAt(at), afterAction(after) {}
    void actionWillStart(size_t, size_t, const std::string &) override {
        if (!afterAction && seen == killAt) ::raise(SIGKILL);
    }
    void actionDidFinish(size_t, size_t, const std::string &, bool, const ErrorRef &) override {
        // The test comes before the increment, so both callbacks see the same number for one
        // action.
        if (afterAction && seen == killAt) ::raise(SIGKILL);
        ++seen;
    }
};

struct Item {
    std::string source, destination;
};

class CrashConsistency : public CreationFixture {};

} // namespace

TEST_F(CrashConsistency, KilledAtAnyActionCreationCompletesAndNothingIsLost) {
    writeManifest(PlistValue(
        PlistDictionary{{"Move", PlistValue(PlistArray{PlistValue("Library/Application Support/Thing"),
                                                       PlistValue("Documents/Notes")})}}));
    // 3 layout steps, 4 preference files, the two manifest items.
    constexpr size_t kActions = 3 + 4 + 2;
    // The bound is inclusive: for n = 9 no action has that number, so the child runs to its end
    // and exits with 0.
    for (size_t n = 0; n <= kActions; ++n) {
        for (bool after : {false, true}) {
            SCOPED_TRACE("killed " + std::string(after ? "after" : "before") + " action " +
                         std::to_string(n));
            // Each round gets a home of its own, such as "home4a", so nothing left by an earlier
            // kill can affect it.
            home = tmp.mkdir("home" + std::to_string(n) + (after ? "a" : "b"));
            containerPath = home + "/Library/Containers/com.example.App";
            const std::string data = containerPath + "/Data/";
            std::vector<Item> items;
            for (const char *name : {"com.example.App.plist", "com.example.App.a.plist",
                                     "com.example.App.b.plist", "com.example.App.c.plist"}) {
                const std::string rel = std::string("Library/Preferences/") + name;
                // tmp.write takes a path relative to the temporary directory, so that directory's
                // path and the slash after it are cut off home.
                tmp.write(home.substr(tmp.path().size() + 1) + "/" + rel, name);
                items.push_back({home + "/" + rel, data + rel});
            }
            for (const char *rel : {"Library/Application Support/Thing", "Documents/Notes"}) {
                // The nested file makes a folder that was moved halfway differ from its original
                // snapshot.
                for (const char *f : {"one", "two", "sub/three"})
                    tmp.write(home.substr(tmp.path().size() + 1) + "/" + rel + "/" + f, f);
                items.push_back({home + "/" + rel, data + rel});
            }
            std::vector<std::map<std::string, std::string>> originals;
            // Taken before the fork, while the sources are still untouched; index i here matches
            // index i in items.
            for (const auto &item : items)
                originals.push_back(snapshotTree(item.source));

            // SIGKILL cannot be caught, so the creation runs in a child and the parent lives on to
            // inspect what is left on disk.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Killer killer(n, after);
                ErrorRef error;
                // The child leaves through _exit, which runs no destructors, so the parent's
                // temporary directory is not cleaned up from here.
                auto c = ORLMutableContainer::containerForCodeIdentity(
                    identity, home, ORLMutableContainerOptionCreate, killer, &error);
                ::_exit(c ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (n < kActions) {
                ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to die at this action";
            } else {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }

            ErrorRef error;
            // Create by itself opens an existing container at its recorded version; Upgrade is
            // added for a container left at a lower one.
            auto c = create(&error, ORLMutableContainerOptionCreate | ORLMutableContainerOptionUpgrade);
            ASSERT_TRUE(c) << error->summary();
            EXPECT_EQ(c->version(), 3u);
            for (const char *step : {"step0", "step1", "step2"}) {
                struct stat st;
                EXPECT_EQ(::stat((data + step).c_str(), &st), 0) << step;
            }
            for (size_t i = 0; i < items.size(); ++i) {
                const auto atSource = snapshotTree(items[i].source);
                const auto atDestination = snapshotTree(items[i].destination);
                // One intact copy is enough, on either side, since the kill may fall before or
                // after the move.
                const bool whole = atSource == originals[i] || atDestination == originals[i];
                EXPECT_TRUE(whole) << items[i].source << " is neither whole at its source nor at "
                                   << items[i].destination;
                // The entry with the empty key stands for the item itself, and "missing" means
                // nothing exists at that path.
                const bool missingAtSource = atSource.at("") == "missing";
                const bool missingAtDestination = atDestination.at("") == "missing";
                // Catches what the check above lets through: a complete destination beside a
                // source that has lost some of its files. If both sides exist, the source must
                // still be the full original.
                EXPECT_TRUE(missingAtSource || missingAtDestination || atSource == originals[i])
                    << items[i].source << " is split between source and destination";
            }
        }
    }
}
