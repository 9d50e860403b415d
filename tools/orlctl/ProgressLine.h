// The progress display of the commands that create, upgrade or migrate containers: on a terminal
// one line on stderr that each action rewrites ("migrating 3/12: move ..."); elsewhere nothing,
// unless --verbose, which prints one line per action. It also keeps what each action did and
// every item the run moved into the container's archive, so that a command can report them.
#pragma once

#include "Command.h"

#include <orl/ScriptProgressObserver.h>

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
            _inMigration = !_plan.empty() && count == _plan.size() && description == _plan.front();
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

} // namespace orlctl
