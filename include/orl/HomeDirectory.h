// HomeDirectory: the process's home directory, the home of the user running the process, and
// the temporary directory. The file manager's standard directories, the path sanitizer, the
// group-container location and the trust store ask them; orlctl's --home changes the first
// through orl/HomeDirectoryOverride.h.
//
// Thread-safety: callable from any thread; each call reads the environment (and the account
// database) anew.
#pragma once

#include <orl/Export.h>

#include <string>

namespace orl {

// The process's home directory: the installed override (orl/HomeDirectoryOverride.h) when there
// is one, else $HOME when set and absolute, else the account database's entry
// for the real user id; doubled and trailing slashes removed. Empty when neither gives one.
ORL_EXPORT std::string processHomeDirectory();
// The home directory of the user running the process, whatever override is installed: $HOME when
// set and absolute, else the account database's entry. For what belongs to that user rather than
// to the home being worked on (the user's own configuration). Empty when neither gives one.
ORL_EXPORT std::string userHomeDirectory();
// The temporary directory: $TMPDIR when set and absolute, else "/tmp". No trailing slash.
ORL_EXPORT std::string temporaryDirectory();

} // namespace orl
