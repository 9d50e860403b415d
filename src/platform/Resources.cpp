/*
 * Finds resource files by name in a single directory. A directory set with setResourceDirectory()
 * wins; otherwise the default is worked out once, from where the library's file lies, with the
 * build's resource directory as the fallback. resourceURL() joins the file name to that directory
 * and gives a URL if the path exists.
 */
#include <orl/Path.h>
#include <orl/Resources.h>

#include "platform/ResourceLocation.h"

#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace orl {

namespace {

std::optional<std::string> realPath(const std::string &path) {
    // With a null buffer realpath allocates the result with malloc, hence the deleter std::free.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

struct Override {
    std::mutex mutex;
    std::optional<std::string> directory;
};

Override & override() {
    static Override *state = new Override; // leaked: usable from exit-time code
    return *state;
}

const std::string &defaultDirectory() {
    // Computed on first use and then fixed, so an installation that appears later is not noticed.
    static const std::string directory = [] {
        if (auto image = libraryImagePath())
            if (auto installed = installedResourceDirectory(*image, ORL_INSTALL_RESOURCE_RELATIVE_DIR))
                return *installed;
        return std::string(ORL_BUILD_RESOURCE_DIR);
    }();
    return directory;
}

} // namespace

std::optional<std::string> libraryImagePath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<const void *>(&libraryImagePath), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname)
        return std::nullopt;
    return std::string(info.dli_fname);
}

std::optional<std::string> installedResourceDirectory(const std::string &imagePath,
                                                      const std::string &relativeDirectory) {
    auto image = realPath(imagePath);
    if (!image) return std::nullopt;
    // Counted from the real file, not from a symbolic link to it: /opt/a/lib/x.so with "../share"
    // gives /opt/a/share.
    auto candidate =
        realPath(path::appendingComponent(path::deletingLastComponent(*image), relativeDirectory));
    struct stat st;
    if (!candidate || stat(candidate->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return candidate;
}

void setResourceDirectory(std::optional<std::string> directory) {
    auto &o = override();
    std::lock_guard lock(o.mutex);
    // An absent value removes the override, and lookups return to the default directory.
    o.directory = std::move(directory);
}

std::string resourceDirectory() {
    {
        auto &o = override();
        std::lock_guard lock(o.mutex);
        if (o.directory) return *o.directory;
    }
    return defaultDirectory();
}

std::optional<URL> resourceURL(const std::string &name, const std::string &extension) {
    if (name.empty()) return std::nullopt;
    // "icon" with "png" gives "icon.png"; an empty extension adds no dot.
    std::string file = extension.empty() ? name : name + "." + extension;
    std::string path = path::appendingComponent(resourceDirectory(), file);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return URL::fileURLWithPath(path);
}

} // namespace orl
