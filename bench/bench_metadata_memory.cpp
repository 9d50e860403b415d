// The peak memory of opening a container whose Container.plist holds one 60 MiB string, in XML
// and in binary form: how far the peak resident size rises while the container is opened, next to
// the file's own size (the floor: one copy of the input). An application controls the contents
// of its metadata file up to the reader's 64 MiB limit, so this is the opening's worst case.
//
// Each opening runs in a child process of its own: the child loads the libraries by opening a
// small container first, resets its peak resident size (/proc/self/clear_refs), opens the large
// one and reports the rise of VmHWM over the resident size before the opening. No Google
// Benchmark loop: the measure is a size, not a time, and one opening is exact.
#include <orl/ORLContainer.h>
#include <orl/PropertyList.h>

#include "ProcessMemory.h"
#include "RatioReporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kStringSize = 60u << 20;

using orl::bench::statusBytes;

bool writeFile(const std::string &path, const orl::PlistData &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == bytes.size();
}

// Makes the container of `signingId` under `home` with `extra` as a further key of its metadata;
// returns the metadata file's size, or 0.
size_t makeContainer(const std::string &home, const std::string &signingId, orl::PlistValue extra,
                     orl::PlistFormat format) {
    const std::string container = home + "/Library/Containers/" + signingId;
    std::filesystem::create_directories(container + "/Data");
    orl::PlistDictionary metadata{
        {kORLContainerVersionKey, orl::PlistValue(int64_t(2))},
        {kORLContainerIdentityKey, orl::PlistValue(orl::PlistArray{})},
        {"Padding", std::move(extra)},
    };
    auto bytes = orl::PropertyList::toData(orl::PlistValue(std::move(metadata)), format);
    if (!bytes || !writeFile(container + "/Container.plist", *bytes)) return 0;
    return bytes->size();
}

// The rise of the peak resident size while the child opens `signingId`'s container, or absent.
std::optional<size_t> peakRiseOfOpening(const std::string &home, const std::string &signingId) {
    return orl::bench::peakRiseInChild(
        [&] {
            // Load what an opening loads, on a small file.
            ORLContainer::containerForAppSigningId("com.example.Small", home);
            return true;
        },
        [&] {
            ErrorRef error;
            return ORLContainer::containerForAppSigningId(signingId, home, &error) != nullptr;
        });
}

} // namespace

int main() {
    const char *base = std::getenv("ORL_BENCH_DIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/orl-bench-XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    const std::string home = templ;
    int status = 0;
    makeContainer(home, "com.example.Small", orl::PlistValue("x"), orl::PlistFormat::XML);
    const struct {
        const char *row, *signingId;
        orl::PlistFormat format;
    } cases[] = {
        {"open a 60 MiB XML Container.plist, peak RSS rise", "com.example.LargeXML", orl::PlistFormat::XML},
        {"open a 60 MiB binary Container.plist, peak RSS rise", "com.example.LargeBinary",
         orl::PlistFormat::Binary},
    };
    for (const auto &c : cases) {
        const size_t fileSize =
            makeContainer(home, c.signingId, orl::PlistValue(std::string(kStringSize, 'a')), c.format);
        auto rise = fileSize ? peakRiseOfOpening(home, c.signingId) : std::nullopt;
        if (!rise) {
            std::fprintf(stderr, "bench_metadata_memory: %s: the measurement failed\n", c.row);
            status = 1;
            continue;
        }
        orl::bench::addSizeRow(c.row, static_cast<double>(*rise), static_cast<double>(fileSize), 2.1);
    }
    std::filesystem::remove_all(home);
    return status;
}
