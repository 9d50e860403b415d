// The progress display of the commands that create, upgrade or migrate containers: on a terminal
// one line on stderr that each action rewrites ("migrating 3/12: move ..."); elsewhere nothing,
// unless --verbose, which prints one line per action. It also keeps what each action did and
// every item the run moved into the container's archive, so that a command can report them.
#pragma once

#include "Command.h"

#include <orl/ORLMutableContainer.h>
#include <orl/ScriptProgressObserver.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orlctl {

class ProgressLine : public orl::ScriptProgressObserver {
  public:
    struct Finished {
        std::string description;
        bool succeeded;
        ErrorRef error;
        bool migration;
    };

    // `migrationPlan`: the descriptions of the migration script that the work will run, so that
    // its actions read "migrating" and the layout's "upgrading".
    ProgressLine(const Context &ctx, std::vector<std::string> migrationPlan)
        : _terminal(::isatty(STDERR_FILENO) == 1), _verbose(ctx.verbose), _plan(std::move(migrationPlan)) {}
    ~ProgressLine() override { clear(); }

    void actionWillStart(size_t index, size_t count, const std::string &description) override {
        if (index == 0)
            // A run is the migration when it starts with one of the plan's actions (creation may
            // leave some of them out, never add one).
            _inMigration = std::find(_plan.begin(), _plan.end(), description) != _plan.end();
        const std::string line = std::string(_inMigration ? "migrating " : "upgrading ") +
                                 std::to_string(index + 1) + "/" + std::to_string(count) + ": " +
                                 oneLine(description);
        if (_terminal) {
            std::string shown = line.size() > 100 ? line.substr(0, 97) + "..." : line;
            std::fprintf(stderr, "\r\033[K%s", shown.c_str());
            std::fflush(stderr);
            _drawn = true;
        } else if (_verbose) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    void actionDidFinish(size_t, size_t, const std::string &description, bool succeeded,
                         const ErrorRef &error) override {
        _finished.push_back({description, succeeded, error, _inMigration});
    }

    void itemArchived(const std::string &item, const std::string &archived) override {
        _archived.emplace_back(item, archived);
    }

    // Takes the line away before the command prints its result.
    void clear() {
        if (_drawn) std::fprintf(stderr, "\r\033[K");
        _drawn = false;
    }
    const std::vector<Finished> &finished() const { return _finished; }
    // Each item archived: where it was, where it lies in the archive.
    const std::vector<std::pair<std::string, std::string>> &archived() const { return _archived; }
    // Prints "archived <item> -> <place in the archive>" for each (text output).
    void printArchived() const {
        for (const auto &[from, to] : _archived)
            std::printf("archived %s -> %s\n", oneLine(from).c_str(), oneLine(to).c_str());
    }

  private:
    bool _terminal, _verbose;
    std::vector<std::string> _plan;
    bool _inMigration = false;
    bool _drawn = false;
    std::vector<Finished> _finished;
    std::vector<std::pair<std::string, std::string>> _archived;
};

// Prints what a creation (or `orlctl migrate`) migrated into `container`, from `progress`: the
// lines and JSON of `orlctl create`; `app` names the bundle in the hint to run `orlctl migrate`.
// Returns the exit status: kExitError when a migration action did not finish (a "not migrated"
// line) unless `ignoreFailures`, else kExitOK.
// `plan` is the migration script's actions, whose fields the JSON items show.
int printMigration(const Context &ctx, const ORLMutableContainer &container, const ProgressLine &progress,
                   const std::vector<ORLContainerActionRef> &plan, const std::string &app,
                   bool ignoreFailures);

} // namespace orlctl
