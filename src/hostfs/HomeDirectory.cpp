/*
 * Finds the user's home from an in-process override, then HOME, then the password database, and
 * the temporary directory from TMPDIR; a relative value from the environment counts as unset.
 */
#include <orl/HomeDirectory.h>
#include <orl/HomeDirectoryOverride.h>
#include <orl/Path.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace orl {

namespace {

bool isAbsolute(const char *value) {
    return value && value[0] == '/';
}

} // namespace

std::string processHomeDirectory() {
    if (auto installed = homeDirectoryOverride()) return *installed;
    return userHomeDirectory();
}

std::string userHomeDirectory() {
    const char *home = std::getenv("HOME");
    if (isAbsolute(home)) return path::normalized(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        struct passwd pw;
        struct passwd *result = nullptr;
        int err = getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result);
        // ERANGE means the buffer was too small for the entry. It doubles, from 16384 to 32768 and
        // so on, until it holds at least 1 MiB; ERANGE at that size gives an empty result.
        if (err == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || !result || !isAbsolute(result->pw_dir)) return {};
        return path::normalized(result->pw_dir);
    }
}

std::string temporaryDirectory() {
    const char *tmp = std::getenv("TMPDIR");
    if (isAbsolute(tmp)) return path::normalized(tmp);
    return "/tmp";
}

} // namespace orl
