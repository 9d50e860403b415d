// A complete program over liborlcontainers' public API: it finds the container of an application
// by its signing identifier, opens it (making an empty one first when there is none), evaluates
// path specifications against it, and shows how every failure arrives as an ErrorRef.
//
//   open_container HOME SIGNING-ID [SPEC...]
//
// For example: open_container /tmp/home com.example.TextEdit '${library}/Preferences' '${nope}'
#include <orl/HostError.h>
#include <orl/HostFileManager.h>
#include <orl/ORLAtomicFileHandle.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>
#include <orl/PropertyList.h>
#include <orl/Version.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Every operation that can fail takes `ErrorRef *error` last and writes it only on failure. An
// error is a domain, a code and a description (and sometimes a file path and an underlying error).
void printError(const char *what, const ErrorRef &error) {
    std::fprintf(stderr, "%s failed: %s (domain %s, code %lld)\n", what,
                 error->localizedDescription().value_or("no description").c_str(), error->domain().c_str(),
                 static_cast<long long>(error->code()));
    if (auto path = error->filePath()) std::fprintf(stderr, "  file: %s\n", path->c_str());
    if (ORLContainerErrorsIsPermissionsError(error)) std::fprintf(stderr, "  (a permission failure)\n");
}

// An empty container as it lies on disk: the directory, a "Data" folder and "Container.plist"
// with a version and an empty list of code requirements. The library opens, checks and upgrades
// containers; this program lays out a fresh one itself so that it has something to open.
bool makeEmptyContainer(const std::string &containerPath, ErrorRef *error) {
    HostFileManager files;
    if (!files.createDirectory(containerPath + "/Data", true, std::nullopt, error)) return false;
    orl::PlistDictionary metadata;
    metadata.set(kORLContainerVersionKey, orl::PlistValue(int64_t(0)));
    metadata.set(kORLContainerIdentityKey, orl::PlistValue(orl::PlistArray{}));
    auto bytes = orl::PropertyList::toData(orl::PlistValue(metadata), orl::PlistFormat::Binary, error);
    if (!bytes) return false;
    // Written atomically and durably: a crash leaves the old file or the whole new one.
    auto handle = ORLAtomicFileHandle::fileHandleForWritingAtPath(containerPath + "/Container.plist");
    if (!handle) return orl::storeError(error, HostError::posix(EIO, "cannot write Container.plist"));
    return handle->writeData(*bytes, error) && handle->commitChangesAndReturnError(error);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOME SIGNING-ID [SPEC...]\n", argv[0]);
        return 2;
    }
    const std::string home = argv[1], signingId = argv[2];
    std::printf("liborlcontainers %s\n", orl::libraryVersion());

    // Where the container lives: computed only, nothing is touched.
    std::optional<orl::URL> url = ORLContainer::containerURLForAppSigningIdInBaseDirectory(signingId, home);
    if (!url) {
        std::fprintf(stderr, "no container location for \"%s\"\n", signingId.c_str());
        return 1;
    }
    std::printf("container: %s\n", url->path().c_str());

    // Open it writable; the first attempt on a fresh home fails, and the error says why.
    ErrorRef error;
    auto container = ORLMutableContainer::containerAtPath(home, url->path(), nullptr, &error);
    if (!container) {
        printError("opening", error);
        if (!error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileReadNoSuchFile)) return 1;
        error.reset();
        if (!makeEmptyContainer(url->path(), &error)) {
            printError("making the container", error);
            return 1;
        }
        container = ORLMutableContainer::containerAtPath(home, url->path(), nullptr, &error);
        if (!container) {
            printError("opening the new container", error);
            return 1;
        }
        std::printf("made an empty container\n");
    }
    std::printf("data: %s\nversion: %llu\n", container->dataPath().c_str(),
                static_cast<unsigned long long>(container->version()));

    // Path specifications name places in the application's home; actions act on them inside the
    // container's data directory.
    ORLContainerFileManager fileManager(container);
    int status = 0;
    for (int i = 3; i < argc; ++i) {
        error.reset();
        auto path = container->evaluatePathSpecification(argv[i], fileManager, &error);
        if (!path) {
            printError(argv[i], error);
            status = 1;
            continue;
        }
        std::printf("%s -> %s (in the container: %s)\n", argv[i], path->path().c_str(),
                    container->rebasedFileURL(*path).path().c_str());
    }
    return status;
}
