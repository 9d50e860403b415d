#include <orl/BundleSigner.h>
#include <orl/Path.h>

#include "codesign/BundleDigest.h"
#include "codesign/BundleReader.h"
#include "codesign/CodeSignature.h"
#include "codesign/CodeSigningError.h"
#include "hostfs/DescriptorIO.h"
#include "platform/LogFormat.h"
#include "platform/ScopedDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orl {

namespace {

constexpr const char *kExecutableScript = "#!/bin/sh\nexit 0\n";

// Removes, in reverse order, what createBundle made, should a later step fail.
class CreatedItems {
  public:
    explicit CreatedItems(std::string root) : _root(std::move(root)) {}
    // Reverse order matters because rmdir takes only an empty directory, so files and inner
    // directories have to go first. Failures are ignored: a directory into which something else
    // was put stays.
    ~CreatedItems() {
        if (_keep) return;
        for (auto it = _items.rbegin(); it != _items.rend(); ++it) {
            std::string path = it->first.empty() ? _root : _root + "/" + it->first;
            if (it->second)
                ::rmdir(path.c_str());
            else
                ::unlink(path.c_str());
        }
    }
    // An empty relative path stands for the root itself. Add only what this run has created, since
    // the destructor deletes it.
    void add(const std::string &relative, bool directory) { _items.emplace_back(relative, directory); }
    void keep() { _keep = true; }

  private:
    std::string _root;
    std::vector<std::pair<std::string, bool>> _items;
    bool _keep = false;
};

int writeNewFileAt(int dirfd, const char *name, mode_t mode, const uint8_t *bytes, size_t length) {
    ScopedDescriptor fd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return errno;
    if (int err = writeAll(fd.get(), bytes, length)) return err;
    // Modes independent of the umask, so that equal bundles get equal digests.
    if (::fchmod(fd.get(), mode) != 0) return errno;
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

// Returns 0 or an errno value, and sets the descriptor on success alone. The caller creates the
// next level relative to it.
int makeDirectoryAt(int dirfd, const char *name, ScopedDescriptor *opened) {
    if (::mkdirat(dirfd, name, 0755) != 0) return errno;
    ScopedDescriptor fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (::fchmod(fd.get(), 0755) != 0) return errno;
    *opened = std::move(fd);
    return 0;
}

// The same limits as in CodeSignature::fromPlist, so that a signature written here passes the
// identifier check when it is read back.
bool checkSigningIdentifier(const std::string &identifier, ErrorRef *error) {
    if (identifier.empty() || identifier.size() > 0xFFFF || identifier.find('\0') != std::string::npos)
        return codeSigningError(error, kCodeSigningErrorInvalidArgument,
                                "a signing identifier must have 1 to 65535 bytes and no NUL byte");
    return true;
}

} // namespace

bool BundleSigner::createBundle(const URL &bundle, const std::string &bundleIdentifier, ErrorRef *error) {
    if (!bundle.isFileURL())
        return codeSigningError(error, kCodeSigningErrorInvalidArgument,
                                "an application bundle must be a file URL: " + bundle.absoluteString());
    if (bundleIdentifier.empty() || bundleIdentifier.find('\0') != std::string::npos)
        return codeSigningError(error, kCodeSigningErrorInvalidArgument,
                                "a bundle identifier must be non-empty and hold no NUL byte");
    // A NUL byte would end the path where the kernel reads it: the bundle would be made elsewhere.
    if (bundle.path().find('\0') != std::string::npos)
        return codeSigningError(error, kCodeSigningErrorInvalidArgument,
                                "an application bundle's path must hold no NUL byte");
    const std::string root = path::normalized(bundle.path());
    std::string name = path::lastComponent(root);
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    if (!path::isSingleName(name)) name = "main";

    PlistDictionary info;
    info.set("BundleIdentifier", PlistValue(bundleIdentifier));
    info.set("Executable", PlistValue(std::string(kExecutableDirectory) + "/" + name));
    ErrorRef plistError;
    auto plist = PropertyList::toData(PlistValue(std::move(info)), PlistFormat::XML, &plistError);
    if (!plist)
        return codeSigningError(error, kCodeSigningErrorIO,
                                "cannot serialize the bundle information of " + root, root, plistError);

    auto fail = [&](const std::string &relative, int err) {
        std::string path = relative.empty() ? root : root + "/" + relative;
        return codeSigningError(error, kCodeSigningErrorIO,
                                fmt::format("cannot create {}: {}", path, std::strerror(err)), path, err);
    };
    CreatedItems created(root);
    if (::mkdir(root.c_str(), 0755) != 0) return fail({}, errno);
    created.add({}, true);
    ScopedDescriptor rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootfd.valid()) return fail({}, errno);
    if (::fchmod(rootfd.get(), 0755) != 0) return fail({}, errno);

    ScopedDescriptor contents, resources, bin;
    if (int err = makeDirectoryAt(rootfd.get(), "Contents", &contents)) return fail("Contents", err);
    created.add("Contents", true);
    if (int err = makeDirectoryAt(contents.get(), "Resources", &resources))
        return fail("Contents/Resources", err);
    created.add("Contents/Resources", true);
    if (int err = makeDirectoryAt(contents.get(), "bin", &bin)) return fail(kExecutableDirectory, err);
    created.add(kExecutableDirectory, true);
    const std::string executable = std::string(kExecutableDirectory) + "/" + name;
    if (int err = writeNewFileAt(bin.get(), name.c_str(), 0755,
                                 reinterpret_cast<const uint8_t *>(kExecutableScript),
                                 std::strlen(kExecutableScript))) {
        if (err != EEXIST) created.add(executable, false);
        return fail(executable, err);
    }
    created.add(executable, false);
    if (int err = writeNewFileAt(contents.get(), "Bundle.plist", 0644, plist->data(), plist->size())) {
        if (err != EEXIST) created.add("Contents/Bundle.plist", false);
        return fail("Contents/Bundle.plist", err);
    }
    created.keep();
    log::debug("Created application bundle: {} ({})", root, bundleIdentifier);
    return true;
}

bool BundleSigner::signBundle(const URL &bundle, const BundleSigningOptions &options, ErrorRef *error) {
    if (!bundle.isFileURL())
        return codeSigningError(error, kCodeSigningErrorInvalidArgument,
                                "an application bundle must be a file URL: " + bundle.absoluteString());
    auto reader = BundleReader::open(bundle.path(), error);
    if (!reader) return false;
    auto info = reader->readBundleInfo(error);
    if (!info) return false;

    // Identifier, entitlements and digest must be final before signedPayload is called below, as
    // the signature covers them.
    CodeSignature signature;
    signature.identifier = options.signingIdentifier.value_or(info->bundleIdentifier);
    if (!checkSigningIdentifier(signature.identifier, error)) return false;
    signature.entitlements = options.entitlements;
    auto digest = BundleDigest::compute(reader->rootDescriptor(), bundle.path(), error);
    if (!digest) return false;
    signature.contentDigest = *digest;
    // Without a key both fields stay unset, toPlist leaves them out, and the result is an ad hoc
    // signature, for which verify returns false.
    if (options.key) {
        signature.signerKey = options.key->publicKey();
        signature.signature = options.key->sign(signature.signedPayload());
    }
    if (!reader->writeSignature(signature, error)) return false;
    log::debug("Signed application bundle: {} as {} ({})", bundle.path(), signature.identifier,
               options.key ? options.key->fingerprint() : std::string("ad hoc"));
    return true;
}

} // namespace orl
