/*
 * Validates --home and, when root was given another user's home, turns the process into that user.
 * checkHomeAndActAsOwner decides whether a switch is due, homeOwner resolves the account,
 * becomeOwner changes the credentials, and the environment is rewritten last. Ids and environment
 * belong to the whole process and are not rolled back, so after a returned error the caller must
 * stop.
 */
#include "HomeOwner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orlctl {

std::optional<HomeOwner> homeOwner(const std::string &home) {
    struct stat st {};
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    HomeOwner owner;
    owner.uid = st.st_uid;
    owner.gid = st.st_gid;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; 16384 bytes is then the first try.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd *found = nullptr;
    // ERANGE means the entry did not fit. Doubling from 16384 reaches the 1 MiB cap after six
    // rounds, and a failure there counts as an unknown user.
    while (getpwuid_r(owner.uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (size_t(1) << 20))
        buffer.resize(buffer.size() * 2);
    // The strings in pw point into buffer, so the name is copied before the buffer goes away.
    if (found) {
        owner.gid = found->pw_gid;
        owner.name = found->pw_name;
    }
    return owner;
}

namespace {

ErrorRef switchFailed(const HomeOwner &owner, const char *step, int err) {
    return toolError(kToolErrorRefused, "cannot act as the home's owner (uid " + std::to_string(owner.uid) +
                                            "): " + step + " failed: " + std::strerror(err));
}

// Becomes `owner` for good, or says why not.
ErrorRef becomeOwner(const HomeOwner &owner) {
    // Groups go first and the uid last: once setresuid has given up root, the process may no
    // longer change its groups or gid.
    if (owner.name ? initgroups(owner.name->c_str(), owner.gid) != 0 : setgroups(1, &owner.gid) != 0)
        return switchFailed(owner, owner.name ? "initgroups" : "setgroups", errno);
    if (setresgid(owner.gid, owner.gid, owner.gid) != 0) return switchFailed(owner, "setresgid", errno);
    if (setresuid(owner.uid, owner.uid, owner.uid) != 0) return switchFailed(owner, "setresuid", errno);
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    // A mismatch sets no errno, hence the fixed EPERM.
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid != owner.uid ||
        euid != owner.uid || suid != owner.uid || rgid != owner.gid || egid != owner.gid || sgid != owner.gid)
        return switchFailed(owner, "checking the ids", EPERM);
    // Root must be out of reach now.
    if (setuid(0) == 0 || seteuid(0) == 0) return switchFailed(owner, "dropping root", EPERM);
    return nullptr;
}

} // namespace

ErrorRef checkHomeAndActAsOwner(const Context &ctx) {
    if (!ctx.home) return nullptr;
    const std::string &home = *ctx.home;
    if (home.empty() || home[0] != '/')
        return toolError(kToolErrorUsage, "--home: the home directory must be an absolute path: " + home);
    struct stat st {};
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return toolError(kToolErrorUsage, "--home: no home directory at " + home);
    // Without root no switch is possible, and a home owned by root needs none.
    if (geteuid() != 0 || st.st_uid == 0 || ctx.keepsPrivileges) return nullptr;
    // Only now the account database: most runs never need it.
    const auto owner = homeOwner(home);
    if (!owner) return toolError(kToolErrorUsage, "--home: no home directory at " + home);
    if (ErrorRef error = becomeOwner(*owner)) return error;
    setenv("HOME", home.c_str(), 1);
    // The caller's own folders (root's trust folder, state and caches) are not the owner's, who
    // may not even read them: the owner's defaults beneath the home apply.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        unsetenv(name);
    if (owner->name) {
        setenv("USER", owner->name->c_str(), 1);
        setenv("LOGNAME", owner->name->c_str(), 1);
    }
    return nullptr;
}

} // namespace orlctl
