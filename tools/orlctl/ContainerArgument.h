// The container directory that an ID argument names, for the commands that act on a whole
// container (list, remove, reset, snapshot, export, archive): the container of the signing
// identifier ID in the persona volume, else --home, else the user's home.
//
// Thread-safety: the tool is single-threaded; none of this is meant for other threads.
#pragma once

#include "Command.h"

#include <orl/ContainerSnapshots.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlctl {

// --home, else the process's home.
std::string homeFor(const Context &ctx);
// The container directory of `id`; when it is not a folder, reports "no container for ID at PATH"
// (tool error kToolErrorNotFound), stores kExitError in `*status` and returns nothing.
std::optional<std::string> existingContainer(const Context &ctx, const std::string &id, int *status);
// "1.5 MiB", "312 B": a size for text output.
std::string sizeText(uint64_t bytes);
// One updating line on stderr for a long save or import on a terminal ("saving com.example.App:
// 120.3 MiB, 5012 entries"); nothing elsewhere. clear() takes it away.
class TransferLine {
  public:
    explicit TransferLine(std::string what);
    ~TransferLine();
    orl::TransferProgress progress();
    void clear();

  private:
    std::string _what;
    bool _terminal;
    bool _drawn = false;
};

} // namespace orlctl

namespace orlctl {

// Runs the container's layout again from version 0 (for reset, and for an import whose links to
// the user's folders were dropped): opens it writable by path, sets the version to 0, upgrades
// with a ProgressLine, prints each item archived and "version: 0 -> <current>" (text output only).
// Returns kExitOK or the error's status; `*to` receives the version reached.
int layOutAgain(const Context &ctx, const std::string &containerPath, uint64_t *to,
                std::vector<std::pair<std::string, std::string>> *archived);

} // namespace orlctl
