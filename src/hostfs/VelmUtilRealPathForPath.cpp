/*
 * Resolves a path to its absolute, link-free form through realpath, which fails if a component is
 * missing.
 */
#include <orl/VelmUtilRealPathForPath.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

std::optional<std::string> VelmUtilRealPathForPath(const std::string &path, ErrorRef *error) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        // Saved first, since later calls may overwrite errno.
        int err = errno;
        orl::storeError(error, HostError::posix(err, "realpath failed", path));
        return std::nullopt;
    }
    return std::string(resolved.get());
}
