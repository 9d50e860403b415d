/*
 * Answers questions about one path with a fresh lstat per call, so nothing is cached between
 * checks.
 */
#include "support/FileStatus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orl::test {

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t modeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // After a failed lstat the zero-initialized struct supplies the 0 returned here.
    return st.st_mode;
}

mode_t permissionsOf(const std::string &path) {
    // Drops the file type: 0100644 becomes 0644.
    return modeOf(path) & 07777;
}

} // namespace orl::test
