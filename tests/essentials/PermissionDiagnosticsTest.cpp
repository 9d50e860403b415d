/*
 * Checks how a file error is classified and, when it is a permission error, rewritten to carry a
 * report on the paths involved. The report starts with the old description, the domain and code,
 * and the operation. A section for the read or write path then walks from the item up towards the
 * root, with owner, mode, flags, file system and ACL for each component. The lower-level tests
 * call the classifier, the path walk and the recorder directly; the RecordPermissionsError tests
 * go through a container, which supplies the home and container paths.
 */
#include <orl/ORLContainerErrors.h>

#include "essentials/PermissionDiagnostics.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"
#include "support/TestContainer.h"
#include <orl/Path.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <regex>
#include <sstream>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::test::TempDir;

// The error is taken by value, so the recorder rewrites this copy of the reference and the
// caller's stays as it was. SectionsForReadAndWritePaths relies on this when it passes one error
// in four times.
ErrorRef annotate(ErrorRef error, const std::optional<std::string> &home,
                  const std::optional<std::string> &container, const std::optional<std::string> &aux,
                  const std::optional<std::string> &write, const std::optional<std::string> &read) {
    ORLContainerErrorsRecordPermissionsError(home, container, aux, write, read, &error);
    return error;
}

// The two flags are independent expectations: no row sets both, and a row with neither is an error
// that belongs to neither class.
struct ClassCase {
    const char *domain;
    int64_t code;
    bool permission;
    bool otherReportable;
};

TEST(PermissionErrorClasses, Table) {
    // These strings own the text that the rows point into, so they have to outlive the table.
    const std::string posix = orl::kPOSIXErrorDomain, host = orl::kHostErrorDomain;
    // The same number can change class with its domain: 257 and 513 are permission errors only in
    // the host domain, and 256 is reportable only there. EACCES and ELOOP count in both domains,
    // but EACCES in a foreign domain counts in neither class.
    const ClassCase cases[] = {
        {posix.c_str(), EPERM, true, false},
        {posix.c_str(), EACCES, true, false},
        {host.c_str(), EACCES, true, false},
        {posix.c_str(), EXDEV, true, false},
        {posix.c_str(), ENOTDIR, true, false},
        {posix.c_str(), EISDIR, true, false},
        {posix.c_str(), EROFS, true, false},
        {posix.c_str(), EMLINK, true, false},
        {posix.c_str(), ELOOP, true, false},
        {host.c_str(), ELOOP, true, false},
        {host.c_str(), 257, true, false},
        {host.c_str(), 513, true, false},
        {posix.c_str(), 257, false, false},
        {posix.c_str(), 513, false, false},
        {posix.c_str(), ENOENT, false, true},
        {posix.c_str(), 4, false, false},
        {host.c_str(), 4, false, true},
        {host.c_str(), ENOENT, false, true},
        {host.c_str(), 256, false, true},
        {posix.c_str(), 256, false, false},
        {host.c_str(), 512, false, true},
        {host.c_str(), 514, false, true},
        {host.c_str(), 640, false, true},
        {host.c_str(), 642, false, true},
        {posix.c_str(), ENOSPC, false, true},
        {posix.c_str(), EDQUOT, false, true},
        {host.c_str(), EDQUOT, false, true},
        {host.c_str(), 260, false, false},
        {posix.c_str(), ETIME, false, false},
        {"com.example.other", EACCES, false, false},
        {kORLContainerErrorDomain, EACCES, false, false},
    };
    for (auto &c : cases) {
        auto error = HostError::make(c.domain, c.code);
        EXPECT_EQ(ORLContainerErrorsIsPermissionsError(error), c.permission) << c.domain << " " << c.code;
        EXPECT_EQ(ORLContainerErrorsIsOtherReportableError(error), c.otherReportable)
            << c.domain << " " << c.code;
    }
    // A null error is a valid argument and belongs to neither class.
    EXPECT_FALSE(ORLContainerErrorsIsPermissionsError(nullptr));
    EXPECT_FALSE(ORLContainerErrorsIsOtherReportableError(nullptr));
}

TEST(PermissionReport, KeepsDomainCodeAndEntriesAndAddsTheMarker) {
    auto underlying = HostError::posix(EACCES);
    auto error = HostError::make(orl::kHostErrorDomain, 513,
                                 {{orl::kLocalizedDescriptionKey, "You can't save the file."},
                                  {orl::kFilePathErrorKey, "/nowhere/x"},
                                  {orl::kUnderlyingErrorKey, underlying}});
    auto annotated = annotate(error, std::nullopt, std::nullopt, "copyItem", "/nowhere/x", std::nullopt);
    EXPECT_EQ(annotated->domain(), orl::kHostErrorDomain);
    EXPECT_EQ(annotated->code(), 513);
    EXPECT_EQ(annotated->filePath(), "/nowhere/x");
    EXPECT_EQ(annotated->underlyingError(), underlying);
    EXPECT_EQ(annotated->boolForKey(kORLContainerErrorsHasPermissionsDataKey), true);
    // The three original entries plus the marker: the report replaces the description under its
    // existing key instead of adding an entry.
    EXPECT_EQ(annotated->userInfo().size(), 4u);
    auto lines = orl::test::lines(*annotated->localizedDescription());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "You can't save the file.");
    EXPECT_EQ(lines[1], "HostFileServices:513 ") << "no system text outside the POSIX domain";
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "copyItem");
    EXPECT_EQ(lines[4], "WR/DST: /nowhere/x");
    // Item 0 is /nowhere/x and item -1 is its parent /nowhere; neither exists, so lstat() gives
    // ENOENT, which is 2. The root is left out, which ends the report at seven lines.
    EXPECT_EQ(lines[5], "  0 lstat() errno:2");
    EXPECT_EQ(lines[6], " -1 lstat() errno:2");
    EXPECT_EQ(lines.size(), 7u);
}

TEST(PermissionReport, ErrorWithoutUserInformationEndsWithTwoEntries) {
    auto annotated = annotate(HostError::make(orl::kPOSIXErrorDomain, EPERM), std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt);
    // The two entries are the new description and the marker.
    EXPECT_EQ(annotated->userInfo().size(), 2u);
    // With no old description the text begins with an empty line. In the POSIX domain the code is
    // followed by its strerror() text, and without an operation or a path nothing comes after
    // that.
    EXPECT_EQ(*annotated->localizedDescription(), fmt::format("\nPOSIX:1 {}\n", std::strerror(EPERM)));
}

TEST(PermissionReport, NoErrorOrNoLocationChangesNothing) {
    ErrorRef none;
    ORLContainerErrorsRecordPermissionsError("/h", "/c", "aux", "/w", "/r", &none);
    EXPECT_FALSE(none);
    // Passes simply by returning: a null error location must not be dereferenced.
    ORLContainerErrorsRecordPermissionsError("/h", "/c", "aux", "/w", "/r", nullptr);
}

TEST(PermissionReport, SectionsForReadAndWritePaths) {
    auto error = HostError::posix(EACCES, "denied");
    // Keeps only the section headings, so the cases below show which sections appear and in what
    // order, whatever the path walk reports.
    auto sections = [&](std::optional<std::string> write, std::optional<std::string> read) {
        std::string out;
        for (auto &line :
             orl::test::lines(*annotate(error, std::nullopt, std::nullopt, std::nullopt, write, read)
                                   ->localizedDescription()))
            if (line.rfind("RD/SRC: ", 0) == 0 || line.rfind("WR/DST: ", 0) == 0) out += line + ";";
        return out;
    };
    // The read section comes first, although the write path is the earlier argument.
    EXPECT_EQ(sections("/a/w", "/a/r"), "RD/SRC: /a/r;WR/DST: /a/w;");
    // A path that is both read and written is reported once, as the source.
    EXPECT_EQ(sections("/a/same", "/a/same"), "RD/SRC: /a/same;");
    EXPECT_EQ(sections("/a/w", std::nullopt), "WR/DST: /a/w;");
    EXPECT_EQ(sections(std::nullopt, "/a/r"), "RD/SRC: /a/r;");
}

TEST(PermissionReport, RootAndRelativePaths) {
    std::vector<std::string> lines;
    orl::getPermissionsBacktrace(std::nullopt, std::nullopt, "/", lines);
    EXPECT_TRUE(lines.empty()) << "the root is never reported";
    orl::getPermissionsBacktrace(std::nullopt, std::nullopt, "//", lines);
    EXPECT_TRUE(lines.empty()) << "nor when it is spelt with more slashes";
    orl::getPermissionsBacktrace(std::nullopt, std::nullopt, "no-such-dir-xyz/file", lines);
    // A relative path is walked only as far as its own first component: item 0 is the file and
    // item -1 is no-such-dir-xyz. The current directory gets no line.
    EXPECT_EQ(lines, (std::vector<std::string>{"  0 lstat() errno:2", " -1 lstat() errno:2"}));
    // Drops the two lines from the previous call, so that the check below sees only what an empty
    // path produces.
    lines.clear();
    orl::getPermissionsBacktrace(std::nullopt, std::nullopt, "", lines);
    EXPECT_TRUE(lines.empty());
}

class PermissionTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.mkdir("home");
        container = tmp.mkdir("home/Library/Containers/com.example.App");
        file = tmp.write("home/Library/Containers/com.example.App/Data/file", "x");
        // Sets the mode explicitly, since the one a new file gets depends on the umask, and a test
        // below expects exactly 100640.
        chmod(file.c_str(), 0640);
    }
    TempDir tmp;
    std::string home, container, file;
};

TEST_F(PermissionTreeTest, ComponentLinesWithMarkersOwnerModeAndFileSystem) {
    auto error = annotate(HostError::posix(EACCES, "open"), home, container, "open", std::nullopt, file);
    auto lines = orl::test::lines(*error->localizedDescription());
    // The heading shortens the home to "~", while the walk below it still covers the home and the
    // directories above it.
    EXPECT_EQ(lines[4], "RD/SRC: ~/Library/Containers/com.example.App/Data/file");
    std::string user = fmt::format("o:{} (User)", getuid());
    // The mode is printed in octal with the file type bits: 0100000 for a regular file plus 0640
    // gives 100640. Nothing follows "f:" because no inode flags are expected.
    EXPECT_EQ(lines[5], fmt::format("  0 {} m:100640 f:", user));
    EXPECT_TRUE(std::regex_match(
        lines[6], std::regex(R"(    fs:\S+ fsid:[0-9a-f]+/[0-9a-f]+ mf:[0-9a-f]{8} avail:\d+)")))
        << lines[6];
    // Finds a component by its number instead of its position, because an item can take a varying
    // number of lines. The number is padded to three places, so -1 is looked up as " -1 ", four
    // characters with the space.
    auto itemLine = [&](int index) {
        std::string prefix = fmt::format("{:3d} ", index);
        for (auto &l : lines)
            if (l.rfind(prefix, 0) == 0) return l;
        return std::string("missing");
    };
    // Item -1 is Data, which has no marker, so the owner follows right after the four characters
    // of the number.
    EXPECT_EQ(itemLine(-1).substr(0, 4 + user.size()), fmt::format(" -1 {}", user));
    // Counting up from the file at 0: Data is -1, com.example.App is -2, Containers is -3, Library
    // is -4 and home is -5.
    EXPECT_NE(itemLine(-2).find(" <CONTAINER> o:"), std::string::npos) << itemLine(-2);
    EXPECT_NE(itemLine(-4).find(" <LIBRARY> o:"), std::string::npos) << itemLine(-4);
    EXPECT_NE(itemLine(-5).find(" <HOME> o:"), std::string::npos) << itemLine(-5);
    EXPECT_NE(itemLine(-5).find(" m:040"), std::string::npos) << "directory type bits are part of the mode";
    // Every component up to, not including, the root.
    int depth = static_cast<int>(orl::path::components(file).size()) - 1;
    // Items run from 0 down to -(depth - 1). For /tmp/x the depth is 2, so 0 and -1 are present,
    // and -2 would be the root.
    EXPECT_NE(itemLine(-(depth - 1)), "missing");
    EXPECT_EQ(itemLine(-depth), "missing");
}

// One directory can fit several markers but gets a single one, and home takes precedence over
// container.
TEST_F(PermissionTreeTest, HomeThatIsAlsoTheContainerIsMarkedHome) {
    std::vector<std::string> lines;
    orl::getPermissionsBacktrace(home, home, home, lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("<HOME> "), std::string::npos) << lines[0];
}

TEST_F(PermissionTreeTest, ExtendedACLIsIndentedByTabs) {
    // An ACL with a named user also needs a mask entry to be valid, hence the m:: part.
    acl_t acl = acl_from_text("u::rw-,u:12345:r--,g::r--,m::r--,o::---");
    ASSERT_TRUE(acl);
    int rc = acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
    // Freed before the result is looked at, so that the skip below does not leak it.
    acl_free(acl);
    if (rc != 0) GTEST_SKIP() << "file system refuses ACLs: " << std::strerror(errno);
    std::vector<std::string> lines;
    orl::getPermissionsBacktrace(home, container, file, lines);
    ASSERT_GE(lines.size(), 3u);
    // The whole ACL is one element of the vector with newlines inside it, and each of its entries
    // starts with a tab. It follows the item line and the file system line.
    EXPECT_EQ(lines[2].rfind("\tuser::rw-\n\tuser:12345:r--\n\t", 0), 0u) << lines[2];
    // A separator left after the last ACL entry would show up as an empty or tab-only line once
    // the report is joined.
    EXPECT_NE(lines[2].back(), '\n');
    EXPECT_NE(lines[2].back(), '\t');
    // A plain mode has no ACL line: the parent's line is followed directly by its fs line.
    EXPECT_EQ(lines[3].rfind(" -1 ", 0), 0u) << lines[3];
}

TEST_F(PermissionTreeTest, InodeFlagsInTheirTextualForm) {
    int fd = open(file.c_str(), O_RDONLY);
    int flags = 0;
    // Reads the current flags first and adds two to them, so the others survive the write. The
    // comma expression runs only if the read worked. Setting the immutable flag takes a privilege
    // and a file system that supports it, so failure skips the test.
    bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= FS_IMMUTABLE_FL | FS_NODUMP_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    close(fd);
    if (!set) GTEST_SKIP() << "cannot set inode flags here: " << std::strerror(errno);
    std::vector<std::string> lines;
    orl::getPermissionsBacktrace(std::nullopt, std::nullopt, file, lines);
    EXPECT_EQ(lines[0].substr(lines[0].find(" f:")), " f:Immutable,No_Dump");
}

TEST(UpdateError, PrefixesTheMessageAndMergesEntries) {
    ErrorRef error = HostError::make(
        orl::kPOSIXErrorDomain, 45, {{orl::kLocalizedDescriptionKey, "old"}, {orl::kFilePathErrorKey, "/p"}});
    // Holds one key that the error already has and one that is new, to show both sides of the
    // merge.
    orl::UserInfo extra{{orl::kFilePathErrorKey, "/extra"}, {"Extra", std::string("e")}};
    ORLContainerErrorsUpdateError(&error, "new", &extra);
    EXPECT_EQ(error->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), 45);
    EXPECT_EQ(error->localizedDescription(), "new\nold");
    EXPECT_EQ(error->filePath(), "/p") << "the error's own entries win";
    EXPECT_EQ(error->stringForKey("Extra"), "e");

    ErrorRef bare = HostError::make(kORLContainerErrorDomain, ORLContainerErrorInvalidMetadata);
    orl::UserInfo described{{orl::kLocalizedDescriptionKey, "from extra"}};
    ORLContainerErrorsUpdateError(&bare, "msg", &described);
    // The error had no description of its own, so the one from the extra entries becomes the old
    // text that the message is put in front of.
    EXPECT_EQ(bare->localizedDescription(), "msg\nfrom extra");

    ErrorRef plain = HostError::make(kORLContainerErrorDomain, ORLContainerErrorInvalidMetadata);
    ORLContainerErrorsUpdateError(&plain, "only", nullptr);
    EXPECT_EQ(plain->localizedDescription(), "only");
    // With neither a message nor extra entries the description stays as it is, without a stray
    // newline.
    ORLContainerErrorsUpdateError(&plain, std::nullopt, nullptr);
    EXPECT_EQ(plain->localizedDescription(), "only");

    ErrorRef empty;
    ORLContainerErrorsUpdateError(&empty, "x", nullptr);
    // An empty reference stays empty: updating does not create an error.
    EXPECT_FALSE(empty);
}

TEST(RecordPermissionsError, PassesThroughSuccessAbsentAndOtherErrors) {
    auto container = orl::test::TestContainer::withFields("/h", std::nullopt, "/h/Library/Containers/x");
    auto notPermission = HostError::posix(ENOENT, "open");
    // Three reasons to leave the error alone: the operation succeeded although a permission error
    // is present, it failed without an error, or it failed with ENOENT, which is not a permission
    // error.
    const struct {
        bool succeeded;
        ErrorRef error;
    } cases[] = {{true, HostError::posix(EACCES)}, {false, nullptr}, {false, notPermission}};
    for (auto &c : cases) {
        ErrorRef error = c.error;
        // The return value passes the success flag through, so a caller can return this call's
        // result directly.
        EXPECT_EQ(recordPermissionsError(container.get(), "op", c.succeeded, "/w", "/r", &error),
                  c.succeeded);
        EXPECT_EQ(error, c.error) << "left unchanged";
    }
    EXPECT_FALSE(recordPermissionsError(container.get(), "op", false, "/w", "/r", nullptr));
}

TEST(RecordPermissionsError, AnnotatesWithTheContainersPaths) {
    TempDir tmp;
    std::string home = tmp.mkdir("home");
    std::string container = tmp.mkdir("home/Library/Containers/x");
    auto object = orl::test::TestContainer::withFields(home, std::nullopt, container);
    ErrorRef error = HostError::make(orl::kHostErrorDomain, 513, {{orl::kLocalizedDescriptionKey, "denied"}});
    // Data is never created, so the walk starts with a failed lstat() and finds the container
    // directory one step up.
    EXPECT_FALSE(recordPermissionsError(object.get(), "createDirectory", false, container + "/Data",
                                        std::nullopt, &error));
    EXPECT_EQ(error->boolForKey(kORLContainerErrorsHasPermissionsDataKey), true);
    auto lines = orl::test::lines(*error->localizedDescription());
    EXPECT_EQ(lines[3], "createDirectory");
    EXPECT_EQ(lines[4], "WR/DST: ~/Library/Containers/x/Data");
    EXPECT_EQ(lines[5], "  0 lstat() errno:2");
    // A component that could not be examined has no file system line, so the parent's line comes
    // directly after it.
    EXPECT_NE(lines[6].find("<CONTAINER> "), std::string::npos) << lines[6];
}

TEST(RecordPermissionsError, MissingHomeOrContainerPathReplacesTheError) {
    // An empty container path counts as missing.
    auto noBase = orl::test::TestContainer::withFields("/h", std::nullopt, "");
    ErrorRef error = HostError::posix(EACCES, "open", "/h/f");
    recordPermissionsError(noBase.get(), "op", false, "/h/f", std::nullopt, &error);
    EXPECT_EQ(error->domain(), kORLContainerErrorDomain);
    EXPECT_EQ(error->code(), ORLContainerErrorInvalidPathSpecification);
    // Only a description is left: the original domain, code and file path are not carried over
    // into the new error.
    EXPECT_EQ(error->userInfo().size(), 1u);
    EXPECT_EQ(error->localizedDescription()->rfind("Could not get container base path from container:0x", 0),
              0u);

    auto noHome = orl::test::TestContainer::withFields(std::nullopt, std::nullopt, "/c");
    // The casts give both elements the same type, which the braced list needs. A null container is
    // handled like one without a home.
    for (const ORLContainer *c :
         {static_cast<const ORLContainer *>(noHome.get()), static_cast<const ORLContainer *>(nullptr)}) {
        ErrorRef denied = HostError::posix(EACCES, "open", "/c/f");
        recordPermissionsError(c, "op", false, "/c/f", std::nullopt, &denied);
        // Unlike a missing container path, a missing home keeps the original domain, code and file
        // path. Only the description gains a prefix, and the marker is not set because no report
        // was made.
        EXPECT_EQ(denied->domain(), orl::kPOSIXErrorDomain);
        EXPECT_EQ(denied->code(), EACCES);
        EXPECT_EQ(denied->filePath(), "/c/f");
        EXPECT_FALSE(denied->boolForKey(kORLContainerErrorsHasPermissionsDataKey));
        EXPECT_EQ(
            denied->localizedDescription()->rfind("Could not get userHomeDirectory() from container: ", 0),
            0u);
        // The original description follows the prefix after " -- ", so its text is not lost.
        EXPECT_NE(denied->localizedDescription()->find(" -- open: "), std::string::npos);
    }
}

} // namespace
