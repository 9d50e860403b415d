/*
 * Checks that an errno and the kind of access together select a host error code, and that the
 * error object built from them keeps the description, the path and the original errno. The first
 * test asks for bare codes from a table; the second builds whole errors, once through an
 * out-parameter and once as a return value. No file is touched, so the paths are plain text and
 * the tests need no setup or order.
 */
#include "hostfs/HostErrorMapping.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using orl::HostAccess;

// One errno with the code expected for each access. ENOENT is 260 for Read but 4 for Inspect and
// Write, while EACCES is 257 for the first two and 513 for Write.
struct MappingCase {
    int err;
    int64_t read, inspect, write;
};

TEST(HostErrorMapping, TableGivesOneCodePerErrnoAndAccess) {
    const MappingCase cases[] = {
        {ENOENT, 260, 4, 4},     {EACCES, 257, 257, 513},       {EPERM, 257, 257, 513},
        {EEXIST, 516, 516, 516}, {ENAMETOOLONG, 256, 256, 514}, {EILSEQ, 256, 256, 514},
        {ENOSPC, 256, 256, 640}, {EDQUOT, 256, 256, 640},       {EROFS, 256, 256, 642},
        {EINVAL, 256, 256, 512}, {ENOTDIR, 256, 256, 512},      {EISDIR, 256, 256, 512},
        {ELOOP, 256, 256, 512},  {EXDEV, 256, 256, 512},        {EIO, 256, 256, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        EXPECT_EQ(orl::hostErrorCodeForErrno(c.err, HostAccess::Read), c.read);
        EXPECT_EQ(orl::hostErrorCodeForErrno(c.err, HostAccess::Inspect), c.inspect);
        EXPECT_EQ(orl::hostErrorCodeForErrno(c.err, HostAccess::Write), c.write);
    }
}

TEST(HostErrorMapping, ErrorCarriesDescriptionPathAndTheRealErrno) {
    ErrorRef error;
    EXPECT_FALSE(orl::setHostError(&error, ELOOP, HostAccess::Write, "/a/b", "could not move"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
    EXPECT_EQ(error->code(), 512);
    EXPECT_EQ(error->filePath(), "/a/b");
    EXPECT_EQ(error->localizedDescription(), std::string("could not move: ") + std::strerror(ELOOP));
    ErrorRef posix = error->underlyingError();
    ASSERT_TRUE(posix);
    EXPECT_EQ(posix->domain(), orl::kPOSIXErrorDomain);
    EXPECT_EQ(posix->code(), ELOOP);
    EXPECT_EQ(posix->filePath(), "/a/b");

    // Without a path there is no file-path entry; without an out-parameter nothing is written.
    auto noPath = orl::hostErrorForErrno(ENOENT, HostAccess::Read, "", "x");
    EXPECT_FALSE(noPath->filePath());
    EXPECT_EQ(noPath->code(), 260);
    EXPECT_FALSE(orl::setHostError(nullptr, ENOENT, HostAccess::Read, "/p", "x"));
}

} // namespace
