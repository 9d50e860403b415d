#include "container/ContainerFileRead.h"

#include "hostfs/DescriptorIO.h"
#include "hostfs/HostErrorMapping.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orl {

std::optional<std::vector<uint8_t>> readContainerFile(const std::string &path, size_t limit, ErrorRef *error,
                                                      struct statx *status) {
    auto fail = [&](int err) -> std::optional<std::vector<uint8_t>> {
        setHostError(error, err, HostAccess::Read, path, fmt::format("could not read \"{}\"", path));
        return std::nullopt;
    };
    struct statx local {};
    struct statx &stx = status ? *status : local;
    stx.stx_mask = 0;
    if (path.empty() || path.find('\0') != std::string::npos) return fail(path.empty() ? ENOENT : EILSEQ);

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(errno);
    auto failClosing = [&](int err) {
        ::close(fd);
        return fail(err);
    };
    // The same one call as fstat; statx also tells the attributes, which a caller may want.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_SIZE, &stx) != 0) {
        const int err = errno;
        stx.stx_mask = 0;
        return failClosing(err);
    }
    if (S_ISDIR(stx.stx_mode)) return failClosing(EISDIR);
    if (!S_ISREG(stx.stx_mode)) return failClosing(EINVAL);
    if (stx.stx_size > limit) return failClosing(EFBIG);

    // One read normally does: as many bytes as statx reported is the end of the file as it was
    // then. A file that reported no size is read to its end, at most one byte past the limit.
    const size_t expected = static_cast<size_t>(stx.stx_size);
    std::vector<uint8_t> data;
    if (expected > 0) {
        // One spare byte: a property-list parser that needs a terminator adds it without copying.
        data.reserve(expected + 1);
        data.resize(expected);
        size_t used = 0;
        if (int err = readFully(fd, data.data(), expected, &used)) return failClosing(err);
        data.resize(used);
    } else if (int err = readBounded(fd, limit + 1, &data)) {
        return failClosing(err);
    } else if (data.size() > limit) {
        return failClosing(EFBIG);
    }
    ::close(fd);
    return data;
}

} // namespace orl
