// The content digest: its documented listing format, what changes it and what does not, and
// items that the walk must refuse.
#include "codesign/BundleDigest.h"

#include "support/TempDir.h"

#include <orl/CodeIdentity.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using orl::BundleDigest;
using orl::test::TempDir;

namespace {

// Builds small trees in a temporary folder, hashes them and looks at the digest or the error that
// comes back. Two tests compare with fixed hex values, so a change of the record format or of the
// sort order breaks them even if digests stay consistent with each other. The others compare
// digests before and after a change, or check how the walk reports a tree it can't hash. Since
// permission bits are part of the digest, the trees need explicit modes to give the same value on
// each machine.
std::string hex(const orl::Digest256 &d) {
    // The 32 bytes of the digest give 64 hex digits, and sodium_bin2hex adds a closing NUL.
    char out[65];
    sodium_bin2hex(out, sizeof out, d.data(), d.size());
    return out;
}

// A small tree with a file, a directory, a link and the signature file.
std::string makeTree(const TempDir &tmp) {
    std::string root = tmp.mkdir("root");
    tmp.write("root/Contents/Bundle.plist", "x");
    tmp.write("root/Contents/Signature.plist", "ignored");
    tmp.mkdir("root/a");
    // This name tests the order: '-' (0x2D) sorts before '/' (0x2F), so sorting whole paths would
    // put a-c before a/b. The depth-first walk finishes folder a first.
    tmp.write("root/a-c", "1");
    fs::create_symlink("../outside", root + "/a/b");
    // The umask would otherwise decide these modes, and the fixed digest would match only on some
    // machines. The root has no record of its own, so its mode isn't set.
    chmod((root + "/Contents").c_str(), 0755);
    chmod((root + "/Contents/Bundle.plist").c_str(), 0644);
    chmod((root + "/a").c_str(), 0700);
    chmod((root + "/a-c").c_str(), 0600);
    return root;
}

orl::Digest256 digestOf(const std::string &root) {
    ErrorRef error;
    auto digest = BundleDigest::computeAtPath(root, &error);
    EXPECT_TRUE(digest) << (error ? error->summary() : "");
    // A failed walk has already been recorded as a test failure above; the fallback value only
    // lets the caller run on without reading an empty optional.
    return digest.value_or(orl::Digest256{});
}

} // namespace

// The value was computed from the documented format by an independent script: records for
// Contents, Contents/Bundle.plist, a, a/b, a-c in that (depth-first, byte-ordered) order.
TEST(BundleDigest, MatchesTheDocumentedListingFormat) {
    TempDir tmp;
    EXPECT_EQ(hex(digestOf(makeTree(tmp))),
              "75662efbcdd270f786a85571ac04930adc97b4e4649978e09b3a8a79b4ad2cac");
}

// Names that share their first eight bytes or more, names that are prefixes of others, bytes
// above 0x7F, and a folder whose listing takes several reads and whose records span many hashing
// pieces. The value was computed by an independent script from the documented format.
TEST(BundleDigest, OrdersNamesByTheirBytesInLargeFolders) {
    TempDir tmp;
    std::string root = tmp.mkdir("root");
    // Compared as unsigned bytes, "Z" (0x5A) comes before "item" (0x69) and the names starting
    // with 0xC3 come last. With signed characters 0xC3 would be negative and sort first. Likewise
    // "item-long-name-a" precedes "item-long-nameZ", as 0x2D is less than 0x5A.
    const char *names[] = {"item-long-name",
                           "item-long-name-b",
                           "item-long-name-a",
                           "item-lon",
                           "item-lo",
                           "item-long",
                           "item-long-name\xc3\xa9",
                           "item-long-nameZ",
                           "\xc3\xa9t\xc3\xa9",
                           "Z",
                           "item-long-name-a-longer"};
    for (const char *name : names) {
        std::string path = tmp.write(std::string("root/") + name, name);
        chmod(path.c_str(), 0644);
    }
    std::string many = tmp.mkdir("root/many");
    chmod(many.c_str(), 0755);
    // The files are made in numeric order, but the digest needs byte order, where file-number-10
    // comes before file-number-2.
    for (int i = 0; i < 3000; ++i) {
        std::string path = tmp.write("root/many/file-number-" + std::to_string(i), std::to_string(i));
        chmod(path.c_str(), 0600);
    }
    EXPECT_EQ(hex(digestOf(root)), "bd83cc25b7c5d08cb34a66ab4b1f60b3fa73a92f67c23786706a1a8f9f582412");
}

TEST(BundleDigest, EveryChangeOfAnItemChangesTheDigest) {
    struct Case {
        const char *name;
        std::function<void(const std::string &root)> change;
    };
    // Most of these changes are as small as possible. The new file content, for example, has the
    // same length as the old, so a digest that covered only names and sizes would miss it.
    const Case cases[] = {
        {"file content", [](auto &r) { std::ofstream(r + "/a-c") << "2"; }},
        {"file mode", [](auto &r) { chmod((r + "/a-c").c_str(), 0640); }},
        {"directory mode", [](auto &r) { chmod((r + "/a").c_str(), 0750); }},
        {"file added", [](auto &r) { std::ofstream(r + "/a/new"); }},
        {"empty directory added", [](auto &r) { fs::create_directory(r + "/a/empty"); }},
        {"file removed", [](auto &r) { fs::remove(r + "/a-c"); }},
        {"file renamed", [](auto &r) { fs::rename(r + "/a-c", r + "/a-d"); }},
        {"link retargeted",
         [](auto &r) {
             fs::remove(r + "/a/b");
             fs::create_symlink("../elsewhere", r + "/a/b");
         }},
        {"link replaced by its target's copy",
         [](auto &r) {
             // The new regular file holds the same bytes as the link's target text, so the digest
             // must also record what kind of item it is.
             fs::remove(r + "/a/b");
             std::ofstream(r + "/a/b") << "../outside";
         }},
        {"bundle information changed", [](auto &r) { std::ofstream(r + "/Contents/Bundle.plist") << "y"; }},
    };
    for (const auto &c : cases) {
        // Each case starts from a new tree, so a difference can come only from its own change.
        TempDir tmp;
        std::string root = makeTree(tmp);
        auto before = digestOf(root);
        c.change(root);
        EXPECT_NE(digestOf(root), before) << c.name;
    }
}

TEST(BundleDigest, IgnoresTheSignatureFileAndWhatLinksPointTo) {
    TempDir tmp;
    std::string root = makeTree(tmp);
    tmp.write("outside", "target before");
    auto before = digestOf(root);
    // The new signature text differs in length as well as content, so neither may enter the
    // digest.
    tmp.write("root/Contents/Signature.plist", "a new signature");
    tmp.write("outside", "target after");
    EXPECT_EQ(digestOf(root), before);
}

TEST(BundleDigest, RefusesWhatItCannotHashSafely) {
    struct Case {
        const char *name;
        std::function<void(const TempDir &tmp, const std::string &root)> make;
        int64_t code;
    };
    // Opening a FIFO for reading blocks until a writer appears, so the walk has to recognise it by
    // its type first. A walk that simply opened it would hang the test.
    const Case cases[] = {
        {"a FIFO", [](auto &, auto &r) { ASSERT_EQ(mkfifo((r + "/a/fifo").c_str(), 0644), 0); },
         orl::kCodeSigningErrorBundleMalformed},
        {"directories nested too deep",
         [](auto &, auto &r) {
             std::string p = r;
             // The loop runs kMaxDepth + 1 times because of the <=, which makes the tree one level
             // deeper than the limit.
             for (size_t i = 0; i <= BundleDigest::kMaxDepth; ++i)
                 p += "/d";
             fs::create_directories(p);
         },
         orl::kCodeSigningErrorBundleMalformed},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        std::string root = makeTree(tmp);
        c.make(tmp, root);
        ErrorRef error;
        EXPECT_FALSE(BundleDigest::computeAtPath(root, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), orl::kCodeSigningErrorDomain) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
    }
}

TEST(BundleDigest, NestingUpToTheLimitIsAccepted) {
    TempDir tmp;
    std::string root = makeTree(tmp);
    std::string p = root;
    // With < instead of <= this gives exactly kMaxDepth levels, the deepest tree that must still
    // pass.
    for (size_t i = 0; i < BundleDigest::kMaxDepth; ++i)
        p += "/d";
    fs::create_directories(p);
    EXPECT_TRUE(BundleDigest::computeAtPath(root));
}

TEST(BundleDigest, AMissingRootIsNotFound) {
    TempDir tmp;
    ErrorRef error;
    EXPECT_FALSE(BundleDigest::computeAtPath(tmp.sub("missing"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorBundleNotFound);
    // The outer error gives the signing code, while the system's errno value is kept in the
    // underlying error.
    ASSERT_TRUE(error->underlyingError());
    EXPECT_EQ(error->underlyingError()->code(), ENOENT);
}

// An unreadable file stops the walk with an I/O error carrying EACCES. Root reads everything, so
// the walk then runs in a child that has switched to an unprivileged user.
TEST(BundleDigest, AnUnreadableFileIsAnIOError) {
    TempDir tmp;
    std::string root = makeTree(tmp);
    // The unprivileged user must be able to enter each folder down to the file. Otherwise the walk
    // would stop earlier with the same EACCES but another path, and check would return 4.
    chmod(tmp.path().c_str(), 0755);
    chmod(root.c_str(), 0755);
    chmod((root + "/Contents").c_str(), 0755);
    chmod((root + "/a").c_str(), 0755);
    chmod((root + "/a-c").c_str(), 0000);
    // The result is a number because gtest failures recorded in a forked child don't reach the
    // parent; an exit status does.
    auto check = [&]() -> int {
        ErrorRef error;
        if (BundleDigest::computeAtPath(root, &error)) return 1;
        if (!error || error->code() != orl::kCodeSigningErrorIO) return 2;
        if (!error->underlyingError() || error->underlyingError()->code() != EACCES) return 3;
        if (error->filePath() != root + "/a-c") return 4;
        return 0;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group must change first, since after setuid the process no longer has the right to
        // change it. Status 10 is outside the range of check's results.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        // _exit skips destructors and exit handlers, so the child neither cleans up the parent's
        // temporary folder nor writes buffered test output twice.
        _exit(check());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 walk succeeded, 2 wrong code, 3 wrong underlying error, 4 wrong path";
}
