// The bubblewrap (bwrap) command line of a launch description, for orlctl run: new user, mount,
// pid, ipc, uts and cgroup namespaces (and network, unless the application is entitled to it),
// --die-with-parent, --new-session, every capability dropped, a cleared environment holding only
// the description's variables, and the description's mounts in order; then the executable and
// its arguments.
//
// Thread-safety: pure functions, apart from findBubblewrap reading PATH and the file system.
#pragma once

#include <orl/LaunchDescription.h>

#include <optional>
#include <string>
#include <vector>

namespace orlctl {

// The first executable "bwrap" in the directories of PATH (absent, empty or relative entries
// skipped); absent when there is none.
std::optional<std::string> findBubblewrap();

// The whole command line: `bwrap` first, then its options, "--", the executable, `arguments`.
std::vector<std::string> bubblewrapCommandLine(const orl::LaunchDescription &description,
                                               const std::string &bwrap,
                                               const std::vector<std::string> &arguments);

// The words as one line for a POSIX shell: a word made only of letters, digits and "%+,-./:=@_"
// stays as it is, an empty word becomes '', any other is put in single quotes (a quote inside as
// '\''); a word holding a control byte is written as $'...' with \n, \t, \r, \\, \' and \xNN
// escapes, so the line stays one line.
std::string shellQuoted(const std::vector<std::string> &words);

} // namespace orlctl
