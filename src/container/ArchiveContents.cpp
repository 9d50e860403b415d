#include <orl/ArchiveContents.h>

#include "container/ArchiveRoot.h"
#include "hostfs/StatConversion.h"
#include "platform/ScopedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

namespace {

int digits(const std::string &s, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

struct Lister {
    std::vector<ArchivedItem> &items;
    const std::string &folderName;
    std::optional<double> folderTime;
    const std::string &folderPath;

    std::unique_ptr<DIR, int (*)(DIR *)> open(int fd, const std::string &path, ErrorRef *error) {
        std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd), ::closedir);
        if (!dir) {
            storeError(error, HostError::posix(errno, "cannot list", path));
            ::close(fd);
        }
        return dir;
    }

    void add(const std::string &relative, const struct stat &st) {
        items.push_back({folderName, folderTime, relative, folderPath + "/" + relative,
                         statconv::fileTypeOf(st.st_mode), uint64_t(st.st_size),
                         double(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec * 1e-9});
    }

    // Lists below the folder `fd` (taken over); `*empty` tells whether it held anything.
    bool walk(int fd, const std::string &relative, bool *empty, ErrorRef *error) {
        const std::string path = relative.empty() ? folderPath : folderPath + "/" + relative;
        auto dir = open(fd, path, error);
        if (!dir) return false;
        *empty = true;
        for (;;) {
            errno = 0;
            struct dirent *e = ::readdir(dir.get());
            if (!e) break;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            *empty = false;
            const std::string child = relative.empty() ? e->d_name : relative + "/" + e->d_name;
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return storeError(error, HostError::posix(errno, "cannot examine", folderPath + "/" + child));
            }
            if (S_ISDIR(st.st_mode)) {
                int sub =
                    ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
                    return storeError(error,
                                      HostError::posix(errno, "cannot open", folderPath + "/" + child));
                }
                bool subEmpty = false;
                if (!walk(sub, child, &subEmpty, error)) return false;
                if (subEmpty) add(child, st);
            } else {
                add(child, st);
            }
        }
        if (errno != 0) return storeError(error, HostError::posix(errno, "cannot list", path));
        return true;
    }
};

} // namespace

std::optional<double> archiveFolderTime(const std::string &name) {
    // yyyyMMdd T HHmmss . SS +HHMM
    if (name.size() < 23 || name[8] != 'T' || name[15] != '.' || (name[18] != '+' && name[18] != '-'))
        return std::nullopt;
    const int year = digits(name, 0, 4), month = digits(name, 4, 2), day = digits(name, 6, 2);
    const int hour = digits(name, 9, 2), minute = digits(name, 11, 2), second = digits(name, 13, 2);
    const int hundredths = digits(name, 16, 2), zoneHours = digits(name, 19, 2),
              zoneMinutes = digits(name, 21, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60 || hundredths < 0 || zoneHours < 0 || zoneMinutes < 0)
        return std::nullopt;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const double offset = (zoneHours * 3600 + zoneMinutes * 60) * (name[18] == '-' ? -1 : 1);
    return double(timegm(&t)) - offset + hundredths / 100.0;
}

std::optional<std::vector<ArchivedItem>> listArchiveContents(const std::string &containerPath,
                                                             ErrorRef *error) {
    std::vector<ArchivedItem> items;
    ScopedDescriptor container(::open(containerPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!container.valid()) {
        storeError(error, HostError::posix(errno, "cannot open the container", containerPath));
        return std::nullopt;
    }
    const auto archive = ArchiveRoot::open(container.get(), containerPath, error);
    if (!archive) return std::nullopt;
    const std::string &root = archive->path();
    std::vector<std::string> folders;
    for (const auto &folder : archive->folders())
        if (folder.name[0] != '.') folders.push_back(folder.name);
    std::sort(folders.begin(), folders.end());
    for (const auto &name : folders) {
        int sub =
            ::openat(archive->descriptor(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue; // gone meanwhile
        std::string folderPath = root;
        folderPath += '/';
        folderPath += name;
        const size_t before = items.size();
        Lister lister{items, name, archiveFolderTime(name), folderPath};
        bool empty = false;
        if (!lister.walk(sub, "", &empty, error)) return std::nullopt;
        std::sort(
            items.begin() + long(before), items.end(),
            [](const ArchivedItem &a, const ArchivedItem &b) { return a.relativePath < b.relativePath; });
    }
    return items;
}

} // namespace orl
