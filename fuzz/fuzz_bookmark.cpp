// Fuzzes bookmark resolution. Any input must either resolve to an absolute file URL or fail
// with an error of the host domain (259 malformed, 4 not found); anything else aborts. A recorded
// path under /tmp reaches the search for a moved document, within small limits so that each input
// stays cheap.
#include <orl/Bookmark.h>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const orl::PlistData bytes(data, data + size);
    ErrorRef error;
    bool stale = false;
    auto url = orl::Bookmark::resolveBookmarkDataInHome(bytes, orl::BookmarkResolutionWithoutUI, "/tmp",
                                                        {.maxDepth = 2, .maxEntries = 256}, &stale, &error);
    if (url) {
        if (url->path().empty() || url->path()[0] != '/') std::abort();
        return 0;
    }
    if (!error || error->domain() != orl::kHostErrorDomain ||
        (error->code() != orl::kHostErrorFileReadCorruptFile &&
         error->code() != orl::kHostErrorFileNoSuchFile)) {
        std::fprintf(stderr, "fuzz_bookmark: unexpected failure %s\n",
                     error ? error->summary().c_str() : "(none)");
        std::abort();
    }
    return 0;
}
