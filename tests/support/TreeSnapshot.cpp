/*
 * Walks a directory tree recursively and records one string per path in a sorted map, so that two
 * snapshots can be compared with ==.
 */
#include "support/TreeSnapshot.h"

#include "support/TempDir.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orl::test {

namespace {

void walk(const std::string &root, const std::string &relative, std::map<std::string, std::string> &out) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    // lstat describes a link itself; stat would follow it and could lead the walk out of the tree
    // or round a cycle.
    if (lstat(path.c_str(), &st) != 0) {
        out[relative] = "missing";
        return;
    }
    const unsigned mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
        char buffer[4096];
        ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
        // readlink adds no terminating NUL, so the length comes from its result; a failed call
        // gives an empty target.
        out[relative] = "link -> " + std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        out[relative] = fmt::format("file {:04o} {}", mode, readFile(path));
    } else if (S_ISDIR(st.st_mode)) {
        out[relative] = fmt::format("dir {:04o}", mode);
        DIR *dir = opendir(path.c_str());
        if (!dir) return;
        while (auto *entry = readdir(dir)) {
            std::string name = entry->d_name;
            // Descending into these two entries would leave the tree or recurse without end.
            if (name == "." || name == "..") continue;
            walk(root, relative.empty() ? name : relative + "/" + name, out);
        }
        closedir(dir);
    } else {
        out[relative] = fmt::format("other {:04o}", mode);
    }
}

} // namespace

std::map<std::string, std::string> snapshotTree(const std::string &root) {
    std::map<std::string, std::string> out;
    walk(root, "", out);
    return out;
}

} // namespace orl::test
