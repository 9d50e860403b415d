/*
 * Creates a uniquely named directory, builds files and folders below it, and deletes the tree on
 * destruction. Before deletion a recursive pass lifts inode flags and restores directory access
 * from the top down. Cleanup ignores errors, while failures in setup, writing and reading throw.
 */
#include "support/TempDir.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orl::test {

namespace {

void clearFlags(const fs::path &p) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open.
    int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
}

void makeRemovable(const fs::path &p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return;
    // chmod follows links, so going on could change the mode of a target outside the tree.
    if (S_ISLNK(st.st_mode)) return;
    // Flags go first, because an immutable inode refuses the chmod below.
    clearFlags(p);
    if (S_ISDIR(st.st_mode)) {
        // The owner needs read, write and search permission to list the directory and remove its
        // entries.
        chmod(p.c_str(), 0700);
        std::error_code ec;
        for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            makeRemovable(it->path());
    }
}

} // namespace

TempDir::TempDir() {
    const char *tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp.
    std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    std::string templ = base + "/orl-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ then holds the real name.
    if (!mkdtemp(templ.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    char real[PATH_MAX];
    _path = realpath(templ.c_str(), real) ? real : templ;
}

TempDir::~TempDir() {
    makeRemovable(_path);
    std::error_code ec;
    fs::remove_all(_path, ec);
}

std::string TempDir::sub(const std::string &relative) const {
    return _path + "/" + relative;
}

std::string TempDir::write(const std::string &relative, const std::string &content) const {
    fs::path p = sub(relative);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p.string();
}

std::string TempDir::mkdir(const std::string &relative) const {
    fs::path p = sub(relative);
    fs::create_directories(p);
    return p.string();
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    // An empty file sets only the failure bit of ss; str() still returns an empty string.
    ss << in.rdbuf();
    return ss.str();
}

} // namespace orl::test
