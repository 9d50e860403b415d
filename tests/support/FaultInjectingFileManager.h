// A HostFileManager that fails chosen calls with a chosen errno, for tests of code that must
// handle file-system failures. Every other call goes to the real HostFileManager.
//
// A fault is given per operation: fail the Nth call from now (path, URL and descriptor forms
// counted together), or every call. The atomic-save steps (CreateTemporaryFile, ReplaceItem,
// SynchronizeFolder) fail with -1 and errno set, as the real ones do. The error's file path is the item acted
// on: the source for move, the destination for copy and link, the path for the rest. The error is the one the
// real manager would build for that errno (orl::hostErrorForErrno with the operation's kind of access, see
// HostErrorMapping.h), so callers see the same domain, code and underlying POSIX error. A failed call changes
// nothing on disk.
//
// Thread-safety: the fault table and the call counters are guarded by a mutex; the manager may be
// shared between threads like the real one.
#pragma once

#include <orl/HostFileManager.h>

#include "hostfs/HostErrorMapping.h"

#include <map>
#include <mutex>

namespace orl::test {

class FaultInjectingFileManager : public ::HostFileManager {
  public:
    enum class Operation {
        Move,
        Copy,
        Link,
        Remove,
        CreateDirectory,
        CreateSymbolicLink,
        DestinationOfSymbolicLink,
        AttributesOfItem,
        SetAttributes,
        ContentsOfDirectory,
        ContentsOfFile,
        UrlForDirectory,
        ExchangeItems,
        CreateTemporaryFile,
        ReplaceItem,
        SynchronizeFolder,
    };

    // Fails the `nth` call of `op` from now (1 or 0 = the next call) with `err`, once. Replaces
    // an earlier fault of `op`.
    void failNthCall(Operation op, unsigned nth, int err);
    // Fails every call of `op` with `err` from now on.
    void failEveryCall(Operation op, int err);
    // Removes every fault (call counts are kept).
    void clearFaults();
    // Calls of `op` so far, failed ones included.
    unsigned callCount(Operation op) const;
    // Calls of `op` that were failed on purpose.
    unsigned injectedFailureCount(Operation op) const;

    // The kind of access an operation's error is mapped with.
    static orl::HostAccess accessOf(Operation op);

    using HostFileManager::attributesOfItem;
    using HostFileManager::contentsOfDirectory;
    using HostFileManager::contentsOfFile;
    using HostFileManager::createDirectory;
    using HostFileManager::createSymbolicLink;
    using HostFileManager::destinationOfSymbolicLink;
    using HostFileManager::setAttributes;

    bool moveItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override;
    bool moveItem(const URL &src, const URL &dst, ErrorRef *error = nullptr) override;
    bool copyItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override;
    bool copyItem(const URL &src, const URL &dst, ErrorRef *error = nullptr) override;
    bool linkItem(const std::string &src, const std::string &dst, ErrorRef *error = nullptr) override;
    bool linkItem(const URL &src, const URL &dst, ErrorRef *error = nullptr) override;
    bool removeItem(const std::string &path, ErrorRef *error = nullptr) override;
    bool removeItem(const URL &url, ErrorRef *error = nullptr) override;
    bool createDirectory(const std::string &path, bool withIntermediateDirectories,
                         const std::optional<FileAttributes> &attributes, ErrorRef *error = nullptr) override;
    bool createSymbolicLink(const std::string &path, const std::string &destination,
                            ErrorRef *error = nullptr) override;
    std::optional<std::string> destinationOfSymbolicLink(const std::string &path,
                                                         ErrorRef *error = nullptr) override;
    std::optional<FileAttributes> attributesOfItem(const std::string &path,
                                                   ErrorRef *error = nullptr) override;
    bool setAttributes(const std::string &path, const FileAttributes &attributes,
                       ErrorRef *error = nullptr) override;
    std::optional<std::vector<std::string>> contentsOfDirectory(const std::string &path,
                                                                ErrorRef *error = nullptr) override;
    std::optional<std::vector<uint8_t>> contentsOfFile(const std::string &path,
                                                       ErrorRef *error = nullptr) override;
    std::optional<URL> urlForDirectory(unsigned kind, unsigned mask, const std::optional<URL> &appropriateFor,
                                       bool create, ErrorRef *error = nullptr) override;

    bool moveItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error = nullptr) override;
    bool exchangeItemsAt(const ItemAt &a, const ItemAt &b, ErrorRef *error = nullptr) override;
    bool copyItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error = nullptr) override;
    bool linkItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error = nullptr) override;
    bool removeItemAt(const ItemAt &item, ErrorRef *error = nullptr) override;
    bool createDirectoryAt(const ItemAt &item, mode_t mode, int *opened = nullptr,
                           ErrorRef *error = nullptr) override;
    bool createSymbolicLinkAt(const ItemAt &item, const std::string &destination,
                              ErrorRef *error = nullptr) override;
    std::optional<std::string> destinationOfSymbolicLinkAt(const ItemAt &item,
                                                           ErrorRef *error = nullptr) override;
    std::optional<FileAttributes> attributesOfItemAt(const ItemAt &item, ErrorRef *error = nullptr) override;
    std::optional<std::vector<std::string>> contentsOfDirectoryAt(int folder, const std::string &path,
                                                                  ErrorRef *error = nullptr) override;
    bool setAttributesAt(const ItemAt &item, const FileAttributes &attributes,
                         ErrorRef *error = nullptr) override;
    int createTemporaryFileAt(int folder, const std::string &prefix, std::string *name) override;
    int replaceItemAt(int fromFolder, const std::string &from, int toFolder, const std::string &to) override;
    int synchronizeFolder(int folder) override;

  private:
    // For the steps that report an errno: true (errno set) when this call is to fail.
    bool injectedErrno(Operation op);

    struct Fault {
        unsigned nth = 0; // 0: every call
        int err = 0;
    };
    // Counts the call; true (with the error stored) when this call is to fail.
    bool injected(Operation op, const std::string &path, ErrorRef *error);

    mutable std::mutex _mutex;
    std::map<Operation, Fault> _faults;
    std::map<Operation, unsigned> _calls;
    std::map<Operation, unsigned> _failures;
};

} // namespace orl::test
