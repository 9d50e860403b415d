// INTERIM: stand-ins for the two standard-directory functions of HostFileManager.h until the host
// file services land. Delete this file when they are merged.
#include <orl/HostFileManager.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace orl {

std::string HostHomeDirectory() {
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd *result = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

std::vector<std::string> HostSearchPathForDirectories(unsigned kind, unsigned mask, bool expandTilde) {
    if (kind != kUserHomeDirectory || !(mask & (kUserHomeSearchMask | kUserDomainMask))) return {};
    if (!expandTilde) return {"~"};
    return {HostHomeDirectory()};
}

} // namespace orl
