/*
 * Builds a text report on who may access a path, walking from the path itself up through its
 * parents and stopping before the root. For each component it appends the owner, mode, inode flags
 * and file system data, plus the extended ACL when the component is not a symbolic link, to the
 * caller's vector. The inodes of the home, library and container directories are looked up once
 * before the walk, so that components can be marked by comparing numbers. Failures become report
 * text or empty values; none stops the walk.
 */
#include "essentials/PermissionDiagnostics.h"

#include <orl/Path.h>

#include "hostfs/SanitizedPath.h"
#include "platform/LibAcl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace orl {

namespace {

// Text of the item's access ACL when it holds more than the three base entries; empty otherwise.
// Without libacl, the text says that ACLs cannot be read and why.
std::string extendedACLText(const std::string &path) {
    // Null when libacl could not be loaded. The reason then becomes the returned text, so it shows
    // up in the report for each component whose ACL is asked for.
    const auto *library = libacl::functions();
    if (!library) return fmt::format("ACLs cannot be read: {}", libacl::loadError());
    acl_t acl = library->getFile(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return {};
    std::string text;
    mode_t mode = 0;
    // acl_equiv_mode gives 1 when the mode bits cannot express the ACL. A plain ACL (0) and an
    // error (-1) both leave the text empty, so the caller prints nothing.
    if (library->equivMode(acl, &mode) == 1) {
        ssize_t len = 0;
        if (char *t = library->toText(acl, &len)) {
            text.assign(t, static_cast<size_t>(len));
            // The text and the ACL are separate libacl allocations, each released through libacl's
            // own free.
            library->free(t);
        }
    }
    library->free(acl);
    return text;
}

// One tab after each newline that is not the last character, after dropping one trailing newline.
std::string indentACL(std::string text) {
    // The caller puts the first tab itself. "a\nb\n" becomes "a\n\tb", so the block ends without a
    // stray newline or tab.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\n' && i + 1 < text.size()) out += '\t';
    }
    return out;
}

} // namespace

// Names come out in table order, joined by commas: immutable plus no-dump gives
// "Immutable,No_Dump". Bits without a table entry are dropped.
std::string inodeFlagsToString(uint64_t attributes) {
    static const struct {
        uint64_t bit;
        const char *name;
    } kNames[] = {
        {STATX_ATTR_COMPRESSED, "Compression_Requested"},
        {STATX_ATTR_IMMUTABLE, "Immutable"},
        {STATX_ATTR_APPEND, "Append_Only"},
        {STATX_ATTR_NODUMP, "No_Dump"},
        {STATX_ATTR_ENCRYPTED, "Encrypted"},
        {STATX_ATTR_VERITY, "Verity"},
        {STATX_ATTR_DAX, "DAX"},
    };
    std::string out;
    for (auto &n : kNames) {
        if (!(attributes & n.bit)) continue;
        if (!out.empty()) out += ',';
        out += n.name;
    }
    return out;
}

std::string fileSystemTypeName(int64_t magic) {
    static const struct {
        uint32_t magic;
        const char *name;
    } kTypes[] = {
        {0xEF53, "ext4"},           {0x01021994, "tmpfs"}, {0x9123683E, "btrfs"},   {0x58465342, "xfs"},
        {0x794C7630, "overlay"},    {0x6969, "nfs"},       {0x9FA0, "proc"},        {0x62656572, "sysfs"},
        {0xF2F52010, "f2fs"},       {0x65735546, "fuse"},  {0x2FC12FC1, "zfs"},     {0x4D44, "vfat"},
        {0x73717368, "squashfs"},   {0x1CD1, "devpts"},    {0x63677270, "cgroup2"}, {0x858458F6, "ramfs"},
        {0x01021997, "9p"},         {0xFF534D42, "cifs"},  {0xFE534D42, "smb2"},    {0x9660, "iso9660"},
        {0x2011BAB0, "exfat"},      {0x5346544E, "ntfs"},  {0x453DCD28, "cramfs"},  {0x64626720, "debugfs"},
        {0x73636673, "securityfs"}, {0xCAFE4A11, "bpf"},   {0x27E0EB, "cgroup"},    {0x1021994, "tmpfs"},
    };
    // Comparing the low 32 bits keeps a sign-extended value matching: 0xFFFFFFFF9123683E is still
    // "btrfs".
    for (auto &t : kTypes)
        if (static_cast<uint32_t>(magic) == t.magic) return t.name;
    return fmt::format("0x{:x}", static_cast<uint64_t>(magic) & 0xFFFFFFFFu);
}

// Returns 0 for "no such inode", both without a path and when stat fails; callers must test for it
// before comparing. Symbolic links are followed, so the number is the target's.
uint64_t inodeOfPath(const std::optional<std::string> &path) {
    if (!path) return 0;
    struct stat st {};
    if (stat(path->c_str(), &st) != 0) return 0;
    return st.st_ino;
}

void getPermissionsBacktrace(const std::optional<std::string> &homeDirectory,
                             const std::optional<std::string> &containerPath, const std::string &path,
                             std::vector<std::string> &lines) {
    const uint64_t homeInode = inodeOfPath(homeDirectory);
    const uint64_t libraryInode =
        inodeOfPath(homeDirectory ? std::optional<std::string>(*homeDirectory + "/Library") : std::nullopt);
    const uint64_t containerInode = inodeOfPath(containerPath);
    const uid_t user = getuid();

    // The root is never reported, however many slashes spell it.
    std::string current = path;
    // The index counts down from the path itself: for "/home/u/f" it is 0 for the file, -1 for
    // "/home/u" and -2 for "/home". An empty path adds no lines.
    for (int index = 0; current.find_first_not_of('/') != std::string::npos; --index) {
        struct statx stx {};
        struct statfs sfs {};
        int err = 0;
        if (statx(AT_FDCWD, current.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0 ||
            statfs(current.c_str(), &sfs) != 0)
            err = errno;
        // A component that cannot be read gets one line with its errno, and the walk goes on, so
        // the parents of a missing file are still reported.
        if (err) {
            lines.push_back(fmt::format("{:3d} lstat() errno:{}", index, err));
        } else {
            const char *marker = "";
            // The non-zero tests keep a directory that was not found from matching. The first
            // match wins, so a container that is also the home shows as <HOME>.
            if (homeInode && stx.stx_ino == homeInode)
                marker = "<HOME> ";
            else if (libraryInode && stx.stx_ino == libraryInode)
                marker = "<LIBRARY> ";
            else if (containerInode && stx.stx_ino == containerInode)
                marker = "<CONTAINER> ";
            // The mode is printed with its file type bits: a 0755 directory shows as 040755.
            // Masking the attributes keeps just the flags that the file system supports.
            lines.push_back(fmt::format("{:3d} {}o:{}{} m:{:06o} f:{}", index, marker,
                                        static_cast<int>(stx.stx_uid), stx.stx_uid == user ? " (User)" : "",
                                        static_cast<unsigned>(stx.stx_mode),
                                        inodeFlagsToString(stx.stx_attributes & stx.stx_attributes_mask)));
            unsigned fsid0 = 0, fsid1 = 0;
            static_assert(sizeof sfs.f_fsid == 2 * sizeof(int));
            // The members of fsid_t have no portable names, so its two halves are copied out as
            // bytes.
            std::memcpy(&fsid0, &sfs.f_fsid, sizeof fsid0);
            std::memcpy(&fsid1, reinterpret_cast<const char *>(&sfs.f_fsid) + sizeof fsid0, sizeof fsid1);
            // The available space is a count of file system blocks, not bytes.
            lines.push_back(fmt::format(
                "    fs:{} fsid:{:x}/{:x} mf:{:08x} avail:{}", fileSystemTypeName(sfs.f_type), fsid0, fsid1,
                static_cast<uint32_t>(sfs.f_flags), static_cast<unsigned long long>(sfs.f_bavail)));
            // Reading an ACL by path follows links and would describe the target instead.
            if (!S_ISLNK(stx.stx_mode)) {
                std::string acl = extendedACLText(current);
                if (!acl.empty()) lines.push_back(fmt::format("\t{}", indentACL(acl)));
            }
        }
        current = path::deletingLastComponent(current);
    }
}

} // namespace orl
