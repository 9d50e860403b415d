/*
 * Exercises the host file manager, and briefly the host file handle, against real files on Linux.
 * Tests typically build a small tree in a TempDir, call the manager, and then judge the result
 * with direct system calls such as lstat, readlink and getxattr instead of asking the manager
 * about its own work. Failures go through one table of cases and expectHostError, which ties a
 * host error code to the errno beneath it. Permission failures run after privileges are dropped,
 * because root would pass the mode checks. Tests that need a feature of the file system or extra
 * rights probe for it first and skip when it is absent.
 */
#include <orl/HostFileHandle.h>
#include <orl/HostFileManager.h>

#include "support/FileStatus.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using orl::test::exists;

using orl::FileAttributes;
using orl::FileType;
using orl::URL;
using orl::test::readFile;
using orl::test::TempDir;

// Uses lstat so that a symbolic link is described itself and not its target. A failed call is
// recorded as a test failure but does not stop the test, so the caller goes on with the returned
// struct.
struct stat lstatOf(const std::string &p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Returns an empty string when the path is missing or is not a link, so a comparison with a
// non-empty target then fails. readlink adds no terminating NUL, which is why the string is built
// from the returned length.
std::string linkTarget(const std::string &p) {
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Checks the shape every host error has: domain, code, description, path and POSIX errno.
void expectHostError(const ErrorRef &error, int64_t code, int posixErrno) {
    // ASSERT leaves only this helper, not the calling test. It protects the dereferences below,
    // and the caller carries on with its next check.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
    EXPECT_EQ(error->code(), code) << error->summary();
    // A missing description is turned into an empty one, so both fail the same check.
    EXPECT_FALSE(error->localizedDescription().value_or("").empty());
    EXPECT_TRUE(error->filePath());
    // The errno is not in the host error itself but one level down, in an error of the POSIX
    // domain.
    ErrorRef posix = error->underlyingError();
    ASSERT_TRUE(posix);
    EXPECT_EQ(posix->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(posix->code(), posixErrno);
}

// ---------------------------------------------------------------------------------------------
// Failure codes, one row per operation and condition.

struct FailureCase {
    // Shown through SCOPED_TRACE, so a failed check names the row it came from.
    const char *name;
    // Fills a fresh, empty directory before the operation runs.
    std::function<void(const TempDir &)> setup;
    // Returns true on success. Operations that return an optional are reduced to has_value(), so
    // every row can be checked with the same EXPECT_FALSE. The ErrorRef pointer may be null, and
    // each row is run that way too.
    std::function<bool(HostFileManager &, const TempDir &, ErrorRef *)> operation;
    // The host code depends on the kind of operation as well as on the errno: ENOENT gives 4 when
    // moving, copying or removing, but 260 when reading or listing.
    int64_t code;
    int posixErrno;
    std::function<void(const TempDir &)> after; // what must still hold
};

// Each row prepares a directory, runs one operation that has to fail, checks both error levels,
// and then checks what the failure left behind. A new condition needs only a new row.
TEST(HostFileManagerFailures, CodesAndUnderlyingErrors) {
    const FailureCase cases[] = {
        {"move onto an existing file", [](const TempDir &t) { t.write("src", "new"), t.write("dst", "old"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.moveItem(t.sub("src"), t.sub("dst"), e);
         },
         516, EEXIST,
         [](const TempDir &t) {
             // Both files have to survive. A plain rename(2) would silently replace dst, so the
             // manager has to refuse an occupied destination.
             EXPECT_EQ(readFile(t.sub("src")), "new");
             EXPECT_EQ(readFile(t.sub("dst")), "old");
         }},
        {"move onto a dangling link",
         [](const TempDir &t) {
             t.write("src", "new");
             // The link leads nowhere, so an existence check that follows links would call dst
             // free. The name is taken all the same, and the move has to fail with EEXIST.
             ASSERT_EQ(symlink("nowhere", t.sub("dst").c_str()), 0);
         },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.moveItem(t.sub("src"), t.sub("dst"), e);
         },
         516, EEXIST,
         [](const TempDir &t) {
             EXPECT_EQ(readFile(t.sub("src")), "new");
             EXPECT_EQ(linkTarget(t.sub("dst")), "nowhere");
         }},
        {"move of a missing source", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.moveItem(t.sub("src"), t.sub("dst"), e);
         },
         4, ENOENT, [](const TempDir &t) { EXPECT_FALSE(exists(t.sub("dst"))); }},
        {"move of a directory into itself", [](const TempDir &t) { t.mkdir("d/e"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // The parent d/e exists, so the only thing wrong is that the destination lies inside
             // the source. That is why EINVAL is expected here and not ENOENT.
             return fm.moveItem(t.sub("d"), t.sub("d/e/f"), e);
         },
         512, EINVAL, [](const TempDir &t) { EXPECT_TRUE(exists(t.sub("d/e"))); }},
        {"copy onto an existing file", [](const TempDir &t) { t.write("src", "new"), t.write("dst", "old"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.copyItem(t.sub("src"), t.sub("dst"), e);
         },
         516, EEXIST, [](const TempDir &t) { EXPECT_EQ(readFile(t.sub("dst")), "old"); }},
        {"copy of a directory onto an existing directory",
         [](const TempDir &t) { t.write("src/a", "new"), t.write("dst/b", "old"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.copyItem(t.sub("src"), t.sub("dst"), e);
         },
         516, EEXIST,
         [](const TempDir &t) {
             // Two directories are not merged: b stays as it was and a does not appear beside it.
             EXPECT_EQ(readFile(t.sub("dst/b")), "old");
             EXPECT_FALSE(exists(t.sub("dst/a")));
         }},
        {"copy of a missing source", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.copyItem(t.sub("src"), t.sub("dst"), e);
         },
         4, ENOENT, [](const TempDir &t) { EXPECT_FALSE(exists(t.sub("dst"))); }},
        {"copy of a directory into itself", [](const TempDir &t) { t.write("d/x", "x"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // A recursive copy that started here would meet its own output while walking d. The
             // refusal has to come before d/copy is created, as the last check of the row shows.
             return fm.copyItem(t.sub("d"), t.sub("d/copy"), e);
         },
         512, EINVAL, [](const TempDir &t) { EXPECT_FALSE(exists(t.sub("d/copy"))); }},
        {"copy into a missing directory", [](const TempDir &t) { t.write("src", "x"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.copyItem(t.sub("src"), t.sub("missing/dst"), e);
         },
         4, ENOENT, [](const TempDir &) {}},
        {"link onto an existing file", [](const TempDir &t) { t.write("src", "a"), t.write("dst", "b"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.linkItem(t.sub("src"), t.sub("dst"), e);
         },
         516, EEXIST, [](const TempDir &t) { EXPECT_EQ(readFile(t.sub("dst")), "b"); }},
        {"link of a missing source", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.linkItem(t.sub("src"), t.sub("dst"), e);
         },
         4, ENOENT, [](const TempDir &) {}},
        {"remove of a missing item", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) { return fm.removeItem(t.sub("gone"), e); },
         4, ENOENT, [](const TempDir &) {}},
        {"create an existing directory without intermediates", [](const TempDir &t) { t.mkdir("d"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // The false argument makes an existing directory an error. With true the same
             // situation counts as success, which IntermediatesGetTheAttributes checks.
             return fm.createDirectory(t.sub("d"), false, std::nullopt, e);
         },
         516, EEXIST, [](const TempDir &) {}},
        {"create a directory where a file is", [](const TempDir &t) { t.write("f", "x"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // Passing true accepts an existing directory but not an existing file, so this still
             // ends in EEXIST and the file keeps its content.
             return fm.createDirectory(t.sub("f"), true, std::nullopt, e);
         },
         516, EEXIST, [](const TempDir &t) { EXPECT_EQ(readFile(t.sub("f")), "x"); }},
        {"create a directory below a file", [](const TempDir &t) { t.write("f", "x"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // The missing parts cannot be made because f is a file in the middle of the path, so
             // the system reports ENOTDIR, and the code is 512 instead of 516.
             return fm.createDirectory(t.sub("f/d/e"), true, std::nullopt, e);
         },
         512, ENOTDIR, [](const TempDir &) {}},
        {"create a directory in a missing parent without intermediates", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // Without intermediates the missing parent is an error, and a must not be left behind
             // as a partial result.
             return fm.createDirectory(t.sub("a/b"), false, std::nullopt, e);
         },
         4, ENOENT, [](const TempDir &t) { EXPECT_FALSE(exists(t.sub("a"))); }},
        {"create a directory with a NUL in its name", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // The explicit length 3 keeps the NUL inside the string. Handed to a C call
             // unchecked, the path would end at the NUL and a directory named a would be created,
             // which is what the last check of this row looks for.
             return fm.createDirectory(t.sub(std::string("a\0b", 3)), false, std::nullopt, e);
         },
         514, EILSEQ, [](const TempDir &t) { EXPECT_FALSE(exists(t.sub("a"))); }},
        {"create a symbolic link over a file", [](const TempDir &t) { t.write("l", "x"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.createSymbolicLink(t.sub("l"), "t", e);
         },
         516, EEXIST, [](const TempDir &t) { EXPECT_EQ(readFile(t.sub("l")), "x"); }},
        {"read a link that is a regular file", [](const TempDir &t) { t.write("f", "x"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // The item exists but is no link, so readlink gives EINVAL. The read code is then
             // 256, while a missing link gives 260.
             return fm.destinationOfSymbolicLink(t.sub("f"), e).has_value();
         },
         256, EINVAL, [](const TempDir &) {}},
        {"read a missing link", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.destinationOfSymbolicLink(t.sub("l"), e).has_value();
         },
         260, ENOENT, [](const TempDir &) {}},
        {"read a missing file", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.contentsOfFile(t.sub("f"), e).has_value();
         },
         260, ENOENT, [](const TempDir &) {}},
        {"read a directory as a file", [](const TempDir &t) { t.mkdir("d"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // On Linux a directory can be opened for reading, and only the read itself fails with
             // EISDIR. A successful open is therefore no proof that there is a file to read.
             return fm.contentsOfFile(t.sub("d"), e).has_value();
         },
         256, EISDIR, [](const TempDir &) {}},
        {"list a missing directory", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.contentsOfDirectory(t.sub("d"), e).has_value();
         },
         260, ENOENT, [](const TempDir &) {}},
        {"list a file", [](const TempDir &t) { t.write("f"); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             return fm.contentsOfDirectory(t.sub("f"), e).has_value();
         },
         256, ENOTDIR, [](const TempDir &) {}},
        {"attributes of a missing item", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             // Asking for attributes of a missing item gives 4, as the changing operations do, and
             // not the 260 of the other reads.
             return fm.attributesOfItem(t.sub("x"), e).has_value();
         },
         4, ENOENT, [](const TempDir &) {}},
        {"set the immutable flag on a link",
         [](const TempDir &t) { ASSERT_EQ(symlink("x", t.sub("l").c_str()), 0); },
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             FileAttributes a;
             // Only this field is set, so the failure comes from the flag alone. Setting a mode or
             // date on a link succeeds, as SetModeDateAndGroupButNeverThroughALink shows.
             a.immutable = true;
             return fm.setAttributes(t.sub("l"), a, e);
         },
         512, EOPNOTSUPP, [](const TempDir &) {}},
        {"set attributes of a missing item", [](const TempDir &) {},
         [](HostFileManager &fm, const TempDir &t, ErrorRef *e) {
             FileAttributes a;
             a.posixPermissions = 0600;
             return fm.setAttributes(t.sub("x"), a, e);
         },
         4, ENOENT, [](const TempDir &) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own directory, manager and empty error, so nothing carries over from
        // the row before.
        TempDir t;
        c.setup(t);
        HostFileManager fm;
        ErrorRef error;
        EXPECT_FALSE(c.operation(fm, t, &error));
        expectHostError(error, c.code, c.posixErrno);
        // Runs before the second call, so it judges what the first failure left. The second call
        // in turn relies on the first having changed nothing: had src been moved away, it would
        // fail for a different reason.
        c.after(t);
        // The same failure without an out-parameter must still fail (and not crash).
        EXPECT_FALSE(c.operation(fm, t, nullptr));
    }
}

// ---------------------------------------------------------------------------------------------
// Move

TEST(HostFileManagerMove, RenamesAndKeepsModeAndContent) {
    TempDir t;
    t.write("d/f", "content");
    // Set explicitly because the mode of a new file depends on the umask.
    ASSERT_EQ(chmod(t.sub("d/f").c_str(), 0640), 0);
    HostFileManager fm;
    ErrorRef error;
    // Uses the URL forms, while the failure table above uses the path forms.
    ASSERT_TRUE(fm.moveItem(URL::fileURLWithPath(t.sub("d")), URL::fileURLWithPath(t.sub("e")), &error))
        << error->summary();
    EXPECT_FALSE(exists(t.sub("d")));
    EXPECT_EQ(readFile(t.sub("e/f")), "content");
    // The mask 07777 drops the file type from st_mode and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(lstatOf(t.sub("e/f")).st_mode & 07777, 0640u);
}

// rename(2) cannot cross file systems, so the manager has to copy the tree and then delete the
// source. Modes, links and content must come through as they do in a plain rename.
TEST(HostFileManagerMove, AcrossFileSystemsCopiesThenRemovesTheSource) {
    TempDir t;
    // An array and not a pointer to a literal, because mkdtemp overwrites the X characters in
    // place.
    char shmTemplate[] = "/dev/shm/orl-move-XXXXXX";
    struct stat shm, tmp;
    // The order matters: mkdtemp comes last, so no directory is made when an earlier condition
    // already leads to the skip. Different st_dev values show that the two places are on different
    // file systems.
    if (stat("/dev/shm", &shm) != 0 || stat(t.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
        !mkdtemp(shmTemplate))
        GTEST_SKIP() << "/dev/shm is not a separate, writable file system here";
    const std::string other = shmTemplate;
    t.write("tree/sub/file", std::string(100000, 'x'));
    ASSERT_EQ(chmod(t.sub("tree/sub/file").c_str(), 0640), 0);
    ASSERT_EQ(chmod(t.sub("tree/sub").c_str(), 0750), 0);
    ASSERT_EQ(symlink("sub/file", t.sub("tree/link").c_str()), 0);
    HostFileManager fm;
    ErrorRef error;
    // Kept in a variable and checked with EXPECT, because an ASSERT would leave the test before
    // the removal of the other directory at its end.
    const bool moved = fm.moveItem(t.sub("tree"), other + "/tree", &error);
    EXPECT_TRUE(moved) << (error ? error->summary() : "");
    if (moved) {
        EXPECT_FALSE(exists(t.sub("tree")));
        EXPECT_EQ(readFile(other + "/tree/sub/file"), std::string(100000, 'x'));
        // The modes 0640 and 0750 were set by hand on the source, so a copy that merely took
        // default modes would be noticed.
        EXPECT_EQ(lstatOf(other + "/tree/sub/file").st_mode & 07777, 0640u);
        EXPECT_EQ(lstatOf(other + "/tree/sub").st_mode & 07777, 0750u);
        EXPECT_EQ(linkTarget(other + "/tree/link"), "sub/file");
    }
    // Across file systems too the destination is never replaced.
    t.write("again", "x");
    error.reset();
    // The destination is the tree left by the first move. The check has to hold on the copying
    // path as well, where no single rename call could enforce it.
    EXPECT_FALSE(fm.moveItem(t.sub("again"), other + "/tree", &error));
    expectHostError(error, 516, EEXIST);
    EXPECT_TRUE(exists(t.sub("again")));
    // This directory is not owned by a TempDir, so it has to be removed by hand.
    fm.removeItem(other);
}

// ---------------------------------------------------------------------------------------------
// Copy

TEST(HostFileManagerCopy, KeepsModesTimesExtendedAttributesAndLinks) {
    TempDir t;
    // A second directory gives the tree a link that leads outside it, to show whether the copy
    // follows such a link.
    TempDir outside;
    outside.write("o/file", "outside");
    t.write("src/sub/file", "payload");
    ASSERT_EQ(chmod(t.sub("src/sub/file").c_str(), 0640), 0);
    ASSERT_EQ(symlink("sub/file", t.sub("src/rel").c_str()), 0);
    ASSERT_EQ(symlink(outside.sub("o").c_str(), t.sub("src/out").c_str()), 0);
    // A FIFO has to be made anew at the destination. A blocking open to read its content would
    // wait for a writer that never comes.
    ASSERT_EQ(mkfifo(t.sub("src/fifo").c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        // Only root may give a file to another owner. The ids are plain numbers and need no
        // matching account.
        ASSERT_EQ(lchown(t.sub("src/sub/file").c_str(), 1234, 4321), 0);
    }
    // The first entry is the access time and the second the modification time. Only the second is
    // compared below, since reading a file may change the first.
    const struct timespec times[2] = {{1000000000, 123456789}, {1500000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, t.sub("src/sub/file").c_str(), times, 0), 0);
    ASSERT_EQ(chmod(t.sub("src/sub").c_str(), 0750), 0);
    // Set last, because creating an entry in a directory changes its modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, t.sub("src/sub").c_str(), times, 0), 0);

    HostFileManager fm;
    ErrorRef error;
    ASSERT_TRUE(fm.copyItem(t.sub("src"), t.sub("dst"), &error)) << error->summary();

    EXPECT_EQ(readFile(t.sub("dst/sub/file")), "payload");
    auto file = lstatOf(t.sub("dst/sub/file"));
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(file.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(file.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(file.st_uid, root ? 1234u : geteuid()); // owners are kept only by root
    EXPECT_EQ(file.st_gid, root ? 4321u : getegid());
    auto dir = lstatOf(t.sub("dst/sub"));
    EXPECT_EQ(dir.st_mode & 07777, 0750u);
    // For this to match, the copy has to set the directory's time after creating the file inside
    // it, for the same reason as in the setup above.
    EXPECT_EQ(dir.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(dir.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_TRUE(S_ISLNK(lstatOf(t.sub("dst/rel")).st_mode));
    EXPECT_EQ(linkTarget(t.sub("dst/rel")), "sub/file");
    // The link out of the tree is copied as a link; its target is not copied.
    EXPECT_TRUE(S_ISLNK(lstatOf(t.sub("dst/out")).st_mode));
    // The target is an absolute path and has to be taken over character for character.
    EXPECT_EQ(linkTarget(t.sub("dst/out")), outside.sub("o"));
    EXPECT_TRUE(S_ISFIFO(lstatOf(t.sub("dst/fifo")).st_mode));
    // The source is untouched.
    EXPECT_EQ(readFile(t.sub("src/sub/file")), "payload");
}

TEST(HostFileManagerCopy, KeepsExtendedAttributes) {
    TempDir t;
    t.write("src/file", "x");
    const std::string big(3000, 'v');
    for (const char *p : {"src", "src/file"}) {
        // Support for user attributes depends on the file system, so a refusal here skips the test
        // instead of failing it.
        if (setxattr(t.sub(p).c_str(), "user.orl.test", big.data(), big.size(), 0) != 0)
            GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    }
    // An attribute with an empty value is distinct from a missing one, so a copy that skips
    // zero-length values would lose it.
    ASSERT_EQ(setxattr(t.sub("src/file").c_str(), "user.orl.empty", "", 0, 0), 0);
    HostFileManager fm;
    ErrorRef error;
    ASSERT_TRUE(fm.copyItem(t.sub("src"), t.sub("dst"), &error)) << error->summary();
    for (const char *p : {"dst", "dst/file"}) {
        SCOPED_TRACE(p);
        // Larger than the 3000 bytes expected, so a value that came out too long is seen in n
        // instead of failing for lack of space.
        std::string value(4096, '\0');
        ssize_t n = getxattr(t.sub(p).c_str(), "user.orl.test", value.data(), value.size());
        ASSERT_EQ(n, static_cast<ssize_t>(big.size()));
        value.resize(static_cast<size_t>(n));
        EXPECT_EQ(value, big);
    }
    // With size 0 getxattr returns the length of the value. Here 0 means present and empty, while
    // a missing attribute would give -1.
    EXPECT_EQ(getxattr(t.sub("dst/file").c_str(), "user.orl.empty", nullptr, 0), 0);
}

TEST(HostFileManagerCopy, ALinkIsCopiedAsALinkEvenWithATrailingSlash) {
    TempDir t;
    t.write("target/f", "x");
    ASSERT_EQ(symlink("target", t.sub("link").c_str()), 0);
    HostFileManager fm;
    ErrorRef error;
    // With a trailing slash the system resolves the link to its directory, even for lstat. The
    // copy has to look at the link itself regardless, or the result would be a directory holding
    // f.
    ASSERT_TRUE(fm.copyItem(t.sub("link") + "/", t.sub("copy"), &error)) << error->summary();
    EXPECT_TRUE(S_ISLNK(lstatOf(t.sub("copy")).st_mode));
    EXPECT_EQ(linkTarget(t.sub("copy")), "target");
}

TEST(HostFileManagerCopy, LargeFileContentIsExact) {
    TempDir t;
    // 3 MiB plus 17 bytes, 3145745 in all, so copying in chunks of a round size ends with a short
    // one.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // The bytes vary with their position, which helps to reveal a chunk that is dropped or
    // repeated. Byte 0 is 0, and byte 1 is the low byte of 2654435761 >> 13 = 324027, which is
    // 187.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    t.write("big", data);
    HostFileManager fm;
    ASSERT_TRUE(fm.copyItem(t.sub("big"), t.sub("big2")));
    EXPECT_EQ(readFile(t.sub("big2")), data);
}

// ---------------------------------------------------------------------------------------------
// Link, remove

TEST(HostFileManagerLink, MakesAHardLink) {
    TempDir t;
    t.write("f", "x");
    HostFileManager fm;
    ASSERT_TRUE(fm.linkItem(t.sub("f"), t.sub("g")));
    // Equal inode numbers within one file system mean the same file, whereas a copy would have its
    // own.
    EXPECT_EQ(lstatOf(t.sub("f")).st_ino, lstatOf(t.sub("g")).st_ino);
}

TEST(HostFileManagerRemove, RemovesATreeWithoutFollowingLinks) {
    TempDir t;
    TempDir outside;
    outside.write("keep/file", "precious");
    t.write("tree/a/b/file", "x");
    // One link leads to a directory and the other to a file. Descending into the first would
    // delete the outside content, so a link has to be unlinked without being entered.
    ASSERT_EQ(symlink(outside.sub("keep").c_str(), t.sub("tree/a/linkdir").c_str()), 0);
    ASSERT_EQ(symlink(outside.sub("keep/file").c_str(), t.sub("tree/linkfile").c_str()), 0);
    HostFileManager fm;
    ErrorRef error;
    ASSERT_TRUE(fm.removeItem(URL::fileURLWithPath(t.sub("tree")), &error)) << error->summary();
    EXPECT_FALSE(exists(t.sub("tree")));
    EXPECT_EQ(readFile(outside.sub("keep/file")), "precious");
}

TEST(HostFileManagerRemove, ALinkToADirectoryNamedWithASlashIsRemovedAsALink) {
    TempDir t;
    t.write("target/file", "precious");
    ASSERT_EQ(symlink("target", t.sub("link").c_str()), 0);
    HostFileManager fm;
    ErrorRef error;
    // The slash makes the name resolve to the target directory. If the manager went by that, it
    // would empty target instead of removing the link.
    ASSERT_TRUE(fm.removeItem(t.sub("link") + "/", &error)) << error->summary();
    EXPECT_FALSE(exists(t.sub("link")));
    EXPECT_EQ(readFile(t.sub("target/file")), "precious");
}

// ---------------------------------------------------------------------------------------------
// Directories and links

TEST(HostFileManagerCreateDirectory, IntermediatesGetTheAttributes) {
    TempDir t;
    // The umask belongs to the whole process. It is fixed here so that the default mode can be
    // predicted, and restored below; the calls in between use EXPECT so that a failure cannot skip
    // the restoring.
    mode_t old = umask(022);
    HostFileManager fm;
    FileAttributes attributes;
    attributes.posixPermissions = 0700;
    ErrorRef error;
    EXPECT_TRUE(fm.createDirectory(t.sub("a/b/c"), true, attributes, &error))
        << (error ? error->summary() : "");
    EXPECT_TRUE(fm.createDirectory(t.sub("plain"), false, std::nullopt, &error));
    attributes.posixPermissions = 0750;
    EXPECT_TRUE(fm.createDirectory(t.sub("x"), false, attributes, &error));
    umask(old);
    for (const char *p : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(p);
        auto st = lstatOf(t.sub(p));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // Without attributes the umask decides: 0777 with the bits of 022 removed is 0755.
    EXPECT_EQ(lstatOf(t.sub("plain")).st_mode & 07777, 0755u);
    EXPECT_EQ(lstatOf(t.sub("x")).st_mode & 07777, 0750u);

    // An existing directory with intermediates is success and keeps its mode.
    ASSERT_EQ(chmod(t.sub("a/b").c_str(), 0755), 0);
    // The attributes now hold 0750 while the directory has 0755, so applying them to an existing
    // directory would show.
    EXPECT_TRUE(fm.createDirectory(t.sub("a/b"), true, attributes, &error));
    EXPECT_EQ(lstatOf(t.sub("a/b")).st_mode & 07777, 0755u);
}

TEST(HostFileManagerLinks, CreateAndReadBack) {
    TempDir t;
    HostFileManager fm;
    // 600 + 1 + 600 = 1201 characters, with parts longer than a usual file name may be. That is
    // allowed because a link target is only stored text and is not looked up. Reading it back
    // shows that long targets are not cut.
    const std::string longTarget = std::string(600, 'a') + "/" + std::string(600, 'b');
    ASSERT_TRUE(fm.createSymbolicLink(t.sub("l"), longTarget));
    // The comparison with an optional also fails when it is empty, so no separate check is needed.
    EXPECT_EQ(fm.destinationOfSymbolicLink(t.sub("l")), longTarget);
    ASSERT_TRUE(fm.createSymbolicLink(t.sub("rel"), "../x y"));
    EXPECT_EQ(fm.destinationOfSymbolicLink(t.sub("rel")), "../x y");
}

// ---------------------------------------------------------------------------------------------
// Attributes

TEST(HostFileManagerAttributes, DanglingLinkIsPresentAndNotFollowed) {
    TempDir t;
    ASSERT_EQ(symlink("missing", t.sub("dangling").c_str()), 0);
    t.write("f", "12345");
    ASSERT_EQ(chmod(t.sub("f").c_str(), 0604), 0);
    ASSERT_EQ(symlink("f", t.sub("tofile").c_str()), 0);
    HostFileManager fm;
    ErrorRef error;
    // The target does not exist, so this succeeds only if the link itself is examined.
    auto link = fm.attributesOfItem(t.sub("dangling"), &error);
    ASSERT_TRUE(link) << error->summary();
    EXPECT_EQ(link->type, FileType::SymbolicLink);
    EXPECT_EQ(fm.attributesOfItem(t.sub("tofile"))->type, FileType::SymbolicLink);
    auto file = fm.attributesOfItem(t.sub("f"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, FileType::Regular);
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->posixPermissions, 0604u);
    EXPECT_EQ(file->ownerAccountID, geteuid());
    // The file has one hard link. The symbolic link to it made above does not count.
    EXPECT_EQ(file->referenceCount, 1u);
    EXPECT_EQ(file->immutable, false);
    EXPECT_EQ(file->systemFileNumber, lstatOf(t.sub("f")).st_ino);
    EXPECT_EQ(fm.attributesOfItem(t.path())->type, FileType::Directory);
}

TEST(HostFileManagerAttributes, SetModeDateAndGroupButNeverThroughALink) {
    TempDir t;
    t.write("f", "x");
    ASSERT_EQ(chmod(t.sub("f").c_str(), 0644), 0);
    ASSERT_EQ(symlink("f", t.sub("link").c_str()), 0);
    HostFileManager fm;
    FileAttributes a;
    a.posixPermissions = 0600;
    a.modificationDate = 1600000000.25;
    // The process's own group, which the owner of a file may set without special rights.
    a.groupOwnerAccountID = getegid();
    ErrorRef error;
    ASSERT_TRUE(fm.setAttributes(t.sub("f"), a, &error)) << error->summary();
    auto st = lstatOf(t.sub("f"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    // The fraction .25 is 250000000 nanoseconds. Near 1.6e9 a double has steps of about 238
    // nanoseconds, so the conversion is given a tolerance of 1000.
    EXPECT_NEAR(st.st_mtim.tv_nsec, 250000000, 1000);

    // Through the link: the target's mode and date stay as they are.
    FileAttributes b;
    b.posixPermissions = 0666;
    b.modificationDate = 1700000000.0;
    // Success is expected although Linux offers no way to change a link's own mode. The date does
    // apply to the link, as the last check shows.
    ASSERT_TRUE(fm.setAttributes(t.sub("link"), b, &error)) << error->summary();
    st = lstatOf(t.sub("f"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(lstatOf(t.sub("link")).st_mtim.tv_sec, 1700000000);
}

TEST(HostFileManagerAttributes, ImmutableFlagIsSetReadAndCleared) {
    TempDir t;
    t.write("f", "x");
    {
        // Probes with raw ioctl calls whether the flag can be set here, so that the manager is not
        // blamed for missing rights or an unsuitable file system.
        int fd = open(t.sub("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int flags = 0;
        int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
        // Adds the flag to those already present, because FS_IOC_SETFLAGS replaces the whole set.
        int probe = flags | FS_IMMUTABLE_FL;
        if (rc == 0) rc = ioctl(fd, FS_IOC_SETFLAGS, &probe);
        // Saved at once, since the calls that follow may overwrite errno. It means something only
        // when rc is not 0.
        int err = errno;
        // Puts the old flags back, otherwise the file would already be immutable when the real
        // test starts.
        if (rc == 0) ioctl(fd, FS_IOC_SETFLAGS, &flags);
        close(fd);
        if (rc != 0 && (err == EPERM || err == ENOTTY || err == EOPNOTSUPP))
            GTEST_SKIP() << "cannot set the immutable flag here: " << std::strerror(err);
        ASSERT_EQ(rc, 0) << std::strerror(err);
    }
    HostFileManager fm;
    FileAttributes set;
    set.immutable = true;
    // An immutable file refuses a change of mode, so the opposite order would fail.
    set.posixPermissions = 0400; // applied before the flag
    ErrorRef error;
    ASSERT_TRUE(fm.setAttributes(t.sub("f"), set, &error)) << error->summary();
    auto a = fm.attributesOfItem(t.sub("f"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->immutable, true);
    EXPECT_EQ(a->appendOnly, false);
    EXPECT_EQ(a->posixPermissions, 0400u);
    EXPECT_LT(open(t.sub("f").c_str(), O_WRONLY), 0);
    // EPERM comes from the immutable flag. A refusal based on the mode 0400 alone would be EACCES,
    // so this tells the two apart.
    EXPECT_EQ(errno, EPERM);

    FileAttributes clear;
    // Besides testing the clearing, this makes the file deletable again, since an immutable file
    // cannot be unlinked.
    clear.immutable = false;
    clear.posixPermissions = 0600; // applied after the flag is gone
    ASSERT_TRUE(fm.setAttributes(t.sub("f"), clear, &error)) << error->summary();
    a = fm.attributesOfItem(t.sub("f"));
    EXPECT_EQ(a->immutable, false);
    EXPECT_EQ(a->posixPermissions, 0600u);
}

// ---------------------------------------------------------------------------------------------
// Listing, existence, reading

TEST(HostFileManagerRead, ListExistsAndContents) {
    TempDir t;
    t.write("d/one", "1");
    t.mkdir("d/two");
    ASSERT_EQ(symlink("nowhere", t.sub("d/three").c_str()), 0);
    ASSERT_EQ(symlink("two", t.sub("d/linkdir").c_str()), 0);
    HostFileManager fm;
    auto names = fm.contentsOfDirectory(t.sub("d"));
    ASSERT_TRUE(names);
    // Directory entries come in no fixed order, so they are sorted before the comparison. The
    // expected list also shows that . and .. are left out.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"linkdir", "one", "three", "two"}));

    // Starts as the opposite of the expected answer, so the check fails if the call does not write
    // to it. The same holds for the second call, which starts from false.
    bool isDir = true;
    EXPECT_TRUE(fm.fileExists(t.sub("d/one"), &isDir));
    EXPECT_FALSE(isDir);
    EXPECT_TRUE(fm.fileExists(t.sub("d/linkdir"), &isDir));
    EXPECT_TRUE(isDir);
    EXPECT_FALSE(fm.fileExists(t.sub("d/three"))); // dangling: followed, so absent
    // Length 3 keeps the NUL. Such a path cannot name a file, so the answer is false.
    EXPECT_FALSE(fm.fileExists(std::string("a\0b", 3)));

    // The NUL and the byte 0xff show that content is treated as raw bytes and neither cut nor
    // decoded.
    const std::string bytes("a\0b\xff", 4);
    t.write("bin", bytes);
    auto data = fm.contentsOfFile(t.sub("bin"));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), bytes);
    // An empty file gives a present but empty value, which keeps it distinct from a failed read.
    auto empty = fm.contentsOfFile(t.write("empty"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A FIFO planted where a file is expected does not block the reader.
    ASSERT_EQ(mkfifo(t.sub("fifo").c_str(), 0600), 0);
    auto fifo = fm.contentsOfFile(t.sub("fifo"));
    ASSERT_TRUE(fifo);
    EXPECT_TRUE(fifo->empty());
}

// The descriptor form lists the folder the descriptor names, wherever its path leads now.
TEST(HostFileManagerRead, ListingFromADescriptorListsThatFolder) {
    TempDir t;
    t.write("d/one", "1");
    t.write("other/two", "2");
    t.write("file", "f");
    // An O_PATH descriptor marks a place but cannot be read from, so the listing has to open the
    // folder anew by way of the descriptor.
    const int folder = open(t.sub("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int file = open(t.sub("file").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_GE(file, 0);
    ASSERT_EQ(rename(t.sub("d").c_str(), t.sub("moved").c_str()), 0);
    // The old path now leads to the folder holding two, while the descriptor still names the moved
    // one holding one. A listing by path would therefore return the wrong name.
    ASSERT_EQ(symlink(t.sub("other").c_str(), t.sub("d").c_str()), 0);
    HostFileManager fm;
    auto names = fm.contentsOfDirectoryAt(folder, t.sub("d"));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"one"});
    ErrorRef error;
    // The descriptor of a regular file gives 256, the same code as listing a file by path.
    EXPECT_FALSE(fm.contentsOfDirectoryAt(file, t.sub("file"), &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, 256)) << error->summary();
    // The manager does not take over the descriptors, so the test closes them itself.
    close(folder);
    close(file);
}

TEST(HostFileManager, FileSystemRepresentation) {
    HostFileManager fm;
    EXPECT_EQ(fm.fileSystemRepresentation("/a/b c"), "/a/b c");
    // A path with a NUL inside becomes an empty string instead of being cut to /a, which would
    // name a different item.
    EXPECT_EQ(fm.fileSystemRepresentation(std::string("/a\0b", 4)), "");
    const char buffer[] = "/tmp/.x.ABCDEF\0garbage";
    // The buffer has 23 bytes: 14 of path, a NUL, 7 more characters and the final NUL. Conversion
    // stops at the first NUL or at the given length, whichever comes first, so length 4 gives
    // /tmp.
    EXPECT_EQ(fm.stringWithFileSystemRepresentation(buffer, sizeof buffer), "/tmp/.x.ABCDEF");
    EXPECT_EQ(fm.stringWithFileSystemRepresentation(buffer, 4), "/tmp");
}

// The URL forms must not call the overridable path forms: a subclass that overrides both sees
// one call per operation.
TEST(HostFileManager, UrlFormsDoNotDispatchToOverriddenPathForms) {
    // Counts calls that arrive at the path forms and passes them on to the base class, so the
    // files are really changed. An override hides the other overloads of its name, and the using
    // declarations bring the URL forms back into view.
    struct Counting : HostFileManager {
        int pathCalls = 0;
        bool copyItem(const std::string &s, const std::string &d, ErrorRef *e) override {
            ++pathCalls;
            return HostFileManager::copyItem(s, d, e);
        }
        using HostFileManager::copyItem;
        bool removeItem(const std::string &p, ErrorRef *e) override {
            ++pathCalls;
            return HostFileManager::removeItem(p, e);
        }
        using HostFileManager::removeItem;
    } fm;
    TempDir t;
    t.write("f", "x");
    ASSERT_TRUE(fm.copyItem(URL::fileURLWithPath(t.sub("f")), URL::fileURLWithPath(t.sub("g"))));
    ASSERT_TRUE(fm.removeItem(URL::fileURLWithPath(t.sub("g"))));
    // Had a URL form called the virtual path form, the count would be 1 for each operation.
    EXPECT_EQ(fm.pathCalls, 0);
    EXPECT_FALSE(exists(t.sub("g")));

    ErrorRef error;
    // A URL that does not name a file has no path to work on, so the operation has to fail before
    // touching the file system.
    auto web = URL::fromString("https://example.invalid/x");
    ASSERT_TRUE(web);
    EXPECT_FALSE(fm.removeItem(*web, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 512);
}

// The opposite rule to the test above: reading a file and creating a directory by URL do go
// through the virtual path form, so a subclass overriding only that form sees these calls too.
TEST(HostFileManager, OtherUrlFormsRunTheOverriddenPathForm) {
    struct Counting : HostFileManager {
        int pathCalls = 0;
        std::optional<std::vector<uint8_t>> contentsOfFile(const std::string &p, ErrorRef *e) override {
            ++pathCalls;
            return HostFileManager::contentsOfFile(p, e);
        }
        using HostFileManager::contentsOfFile;
        bool createDirectory(const std::string &p, bool intermediates, const std::optional<FileAttributes> &a,
                             ErrorRef *e) override {
            ++pathCalls;
            return HostFileManager::createDirectory(p, intermediates, a, e);
        }
        using HostFileManager::createDirectory;
    } fm;
    TempDir t;
    t.write("f", "xy");
    auto contents = fm.contentsOfFile(URL::fileURLWithPath(t.sub("f")));
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->size(), 2u);
    ASSERT_TRUE(fm.createDirectory(URL::fileURLWithPath(t.sub("d")), false, std::nullopt));
    // One call for the read and one for the directory.
    EXPECT_EQ(fm.pathCalls, 2);
    EXPECT_TRUE(fm.fileExists(URL::fileURLWithPath(t.sub("d"))));

    auto web = URL::fromString("https://example.invalid/x");
    ASSERT_TRUE(web);
    struct Case {
        const char *name;
        std::function<bool(ErrorRef *)> call;
        int64_t code;
    };
    // For a URL that is not a file URL the code depends on the kind of operation alone: 256 for
    // those that read, 512 for those that change something.
    const Case cases[] = {
        {"read", [&](ErrorRef *e) { return fm.contentsOfFile(*web, e).has_value(); }, 256},
        {"list", [&](ErrorRef *e) { return fm.contentsOfDirectory(*web, e).has_value(); }, 256},
        {"attributes", [&](ErrorRef *e) { return fm.attributesOfItem(*web, e).has_value(); }, 256},
        {"create", [&](ErrorRef *e) { return fm.createDirectory(*web, true, std::nullopt, e); }, 512},
        {"link", [&](ErrorRef *e) { return fm.createSymbolicLink(*web, "t", e); }, 512},
        {"set attributes", [&](ErrorRef *e) { return fm.setAttributes(*web, FileAttributes{}, e); }, 512},
    };
    for (const auto &c : cases) {
        ErrorRef error;
        EXPECT_FALSE(c.call(&error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
    }
    EXPECT_FALSE(fm.fileExists(*web));
    // The read and create rows would have raised this count if the manager had passed on a path
    // taken from the URL.
    EXPECT_EQ(fm.pathCalls, 2) << "a non-file URL reaches no path form";
}

// ---------------------------------------------------------------------------------------------
// Permission failures (in a child without the DAC capabilities)

TEST(HostFileManagerPermissions, DeniedWritesAre513AndDeniedReads257) {
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    TempDir t;
    t.write("src/file", "x");
    t.write("secret", "hidden");
    ASSERT_EQ(chmod(t.sub("secret").c_str(), 0), 0);
    t.write("readonly/inside", "x");
    // Done after the file inside is written. Mode 0500 still allows listing and lookup, so the
    // existence checks below work, while creating or removing entries is denied.
    ASSERT_EQ(chmod(t.sub("readonly").c_str(), 0500), 0);
    t.write("tree/ok", "ok");
    t.write("tree/z-unreadable", "no");
    ASSERT_EQ(chmod(t.sub("tree/z-unreadable").c_str(), 0), 0);

    // The setup is complete by now, because the code inside can no longer get past the modes set
    // above.
    orl::test::runDroppingPrivileges([&] {
        HostFileManager fm;
        ErrorRef error;
        EXPECT_FALSE(fm.copyItem(t.sub("src"), t.sub("readonly/dst"), &error));
        expectHostError(error, 513, EACCES);
        EXPECT_FALSE(exists(t.sub("readonly/dst")));

        // Cleared before each step, so an error left from the step before cannot pass for a new
        // one.
        error.reset();
        EXPECT_FALSE(fm.contentsOfFile(t.sub("secret"), &error));
        expectHostError(error, 257, EACCES);

        error.reset();
        EXPECT_FALSE(
            HostFileHandle::fileHandleForReadingFromURL(URL::fileURLWithPath(t.sub("secret")), &error));
        expectHostError(error, 257, EACCES);

        // A source that cannot be read half-way: 257, and no half-made copy remains.
        error.reset();
        // A copy both reads and writes, and the code follows the side that failed: 257 for the
        // unreadable source here, 513 for the read-only destination above.
        EXPECT_FALSE(fm.copyItem(t.sub("tree"), t.sub("tree-copy"), &error));
        expectHostError(error, 257, EACCES);
        EXPECT_FALSE(exists(t.sub("tree-copy")));

        error.reset();
        EXPECT_FALSE(fm.createDirectory(t.sub("readonly/d"), false, std::nullopt, &error));
        expectHostError(error, 513, EACCES);

        error.reset();
        EXPECT_FALSE(fm.moveItem(t.sub("src"), t.sub("readonly/moved"), &error));
        expectHostError(error, 513, EACCES);
        EXPECT_TRUE(exists(t.sub("src/file")));

        error.reset();
        // Removing a file needs write permission on its directory, not on the file itself, so the
        // mode of readonly is what denies this.
        EXPECT_FALSE(fm.removeItem(t.sub("readonly/inside"), &error));
        expectHostError(error, 513, EACCES);
        EXPECT_TRUE(exists(t.sub("readonly/inside")));
    });
}

// A static whose destructor uses the default manager, made before the manager's first use (so
// destroyed after anything made later), must still find it at exit. In a fresh process (the
// death-test machinery starts this program again), exiting normally.
TEST(HostFileManagerDefault, IsUsableByCodeThatRunsAtExit) {
    // This style starts the program afresh for the child, so the default manager has not been used
    // there before the block below runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct UsesItAtExit {
                ~UsesItAtExit() {
                    // Runs while the process is exiting. The result goes to stderr because that is
                    // the stream EXPECT_EXIT compares with its pattern.
                    const bool found = HostFileManager::defaultManager()->fileExists("/");
                    std::fputs(found ? "found at exit\n" : "not found at exit\n", stderr);
                }
            };
            static UsesItAtExit atExit;
            (void)HostFileManager::defaultManager()->fileExists("/");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "found at exit");
}

} // namespace
