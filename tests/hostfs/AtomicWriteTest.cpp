// The atomic write beneath a folder: the name holds the old file or the whole new one, and no
// temporary file is left behind, whichever step fails.
#include "hostfs/AtomicWrite.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace orl;
using orl::test::readFile;
using orl::test::TempDir;

namespace {

// Lists a folder's entries in sorted order, since readdir promises none, so a test can compare
// them with a literal list. Only the two dot entries are dropped: a leftover temporary file shows
// up even if its name starts with a dot. A folder that cannot be opened gives an empty list, which
// matches no list expected here.
std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicWriteTest : public testing::Test {
  protected:
    void SetUp() override {
        _folder = ::open(_tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(_folder, 0);
    }
    void TearDown() override { ::close(_folder); }
    AtomicWriteResult write(const std::string &name, const std::string &text, mode_t mode,
                            ExistingItem existing = ExistingItem::Replace) {
        return writeFileAtomicallyAt(_folder, name, text.data(), text.size(), mode, existing);
    }
    TempDir _tmp;
    int _folder = -1;
};

TEST_F(AtomicWriteTest, ReplacesTheFileWithExactlyItsModeAndLeavesNothingElse) {
    _tmp.write("trust", "old");
    // With a umask of 077, a mode of 0644 passed only at creation would come out as 0600, so the
    // 0644 found below shows that the umask does not decide the result. The umask belongs to the
    // whole process and is put back before an assertion can leave the test.
    const mode_t previous = ::umask(077);
    const AtomicWriteResult written = write("trust", "new content", 0644);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(readFile(_tmp.sub("trust")), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(_tmp.sub("trust").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(namesIn(_tmp.path()), std::vector<std::string>{"trust"});
}

TEST_F(AtomicWriteTest, KeepingAnExistingItemRefusesItAndCreatesAMissingOne) {
    _tmp.write("key", "secret");
    const AtomicWriteResult refused = write("key", "other", 0600, ExistingItem::Keep);
    EXPECT_EQ(refused.error, EEXIST);
    // The refusal comes at the last step, when the temporary file already exists, so the final
    // listing also shows that it was removed.
    EXPECT_EQ(refused.step, AtomicWriteStep::Rename);
    EXPECT_EQ(readFile(_tmp.sub("key")), "secret");
    ASSERT_EQ(::symlink("nowhere", _tmp.sub("link").c_str()), 0);
    EXPECT_EQ(write("link", "x", 0600, ExistingItem::Keep).error, EEXIST); // a dangling link too
    EXPECT_TRUE(write("key.pub", "public", 0644, ExistingItem::Keep));
    EXPECT_EQ(readFile(_tmp.sub("key.pub")), "public");
    EXPECT_EQ(namesIn(_tmp.path()), (std::vector<std::string>{"key", "key.pub", "link"}));
}

TEST_F(AtomicWriteTest, EachFailedStepLeavesTheNameAsItWasAndNoTemporaryFile) {
    _tmp.mkdir("folder/inside");
    struct Case {
        std::string name;
        int error;
        AtomicWriteStep step;
    };
    // The 250-byte name itself fits the usual limit of 255 bytes; the longer temporary name made
    // from it does not, hence a failure at Create. The folder passes that step and is refused only
    // when the finished file is renamed over it.
    const std::vector<Case> cases = {
        {"a/b", EINVAL, AtomicWriteStep::Create},
        {"..", EINVAL, AtomicWriteStep::Create},
        {std::string(250, 'n'), ENAMETOOLONG, AtomicWriteStep::Create}, // the temporary's name
        {"folder", EISDIR, AtomicWriteStep::Rename},                    // a file cannot replace it
    };
    for (const auto &c : cases) {
        const AtomicWriteResult result = write(c.name, "content", 0600);
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.step, c.step) << c.name;
    }
    EXPECT_EQ(namesIn(_tmp.path()), std::vector<std::string>{"folder"});
    EXPECT_EQ(namesIn(_tmp.sub("folder")), std::vector<std::string>{"inside"});
}

TEST_F(AtomicWriteTest, AWriteThatFailsPartWayRemovesTheTemporaryFile) {
    _tmp.write("file", "old");
    // A child process whose files may not grow past 4 bytes: the write fails with EFBIG.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGXFSZ ends a process by default; ignored, it lets write return EFBIG instead. The
        // limit is set in a child because it would hold for every later file of the test process
        // too.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            4, 4
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The text has 22 bytes: a first write can store 4 of them, and the next one fails, so a
        // partly filled temporary file is there to clean up.
        const AtomicWriteResult result = write("file", "longer than four bytes", 0600);
        // The exit status carries the verdict, as a failed expectation in the child would not
        // reach the parent's test results. _exit also runs no destructors, so the child's copy of
        // the fixture cannot touch the folder that the parent goes on to check.
        _exit(result.error == EFBIG && result.step == AtomicWriteStep::Write ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(_tmp.sub("file")), "old");
    EXPECT_EQ(namesIn(_tmp.path()), std::vector<std::string>{"file"});
}

TEST_F(AtomicWriteTest, TemporaryFilesAreNewEachTimeWithMode0600) {
    std::string first, second;
    const int a = createTemporaryFileAt(_folder, ".x.", &first);
    const int b = createTemporaryFileAt(_folder, ".x.", &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Six more characters follow the three of the prefix.
    EXPECT_EQ(first.rfind(".x.", 0), 0U);
    EXPECT_EQ(first.size(), 3U + 6U);
    struct stat st {};
    ASSERT_EQ(::fstat(a, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    ::close(a);
    ::close(b);
}

} // namespace
