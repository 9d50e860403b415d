// Acting as the home's owner: the one place where orlctl, run by root on a home that belongs to
// another user, becomes that user before any command touches the home. What the command then
// makes belongs to the user, and `orlctl run` starts the application as the user, never as root.
//
// main calls checkHomeAndActAsOwner once the arguments are parsed, before a command runs.
//
// Thread-safety: called once, while the tool is single-threaded.
#pragma once

#include "Command.h"

#include <orl/HostError.h>

#include <optional>
#include <string>
#include <sys/types.h>

namespace orlctl {

// The owner of a home directory: its user id, and the group and name of that user in the
// account database (the home's group and no name when the database does not know the user).
struct HomeOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<std::string> name;
};

// The owner of the existing folder `home` (symbolic links followed); absent when it cannot be
// looked at or is no folder.
std::optional<HomeOwner> homeOwner(const std::string &home);

// With --home: refuses a home that is not an absolute path or not an existing folder (a usage
// error). Then, when the process runs as root, the home belongs to another user and
// `ctx.keepsPrivileges` is false, switches to that user for good: the user's supplementary groups
// (initgroups, or the home's group alone when the account database does not know the user),
// gid and uid (real, effective and saved), and checks that root cannot be regained. HOME is set
// to the home afterwards (so that the user's signer trust store is read), and USER and LOGNAME
// to the user's name when it is known. Returns the error that must stop the run (a usage error
// for a bad home, kToolErrorRefused when the switch fails), or null.
ErrorRef checkHomeAndActAsOwner(const Context &ctx);

// What main's argument handling throws when checkHomeAndActAsOwner refuses to go on.
struct HomeOwnerRefusal {
    ErrorRef error;
};

} // namespace orlctl
