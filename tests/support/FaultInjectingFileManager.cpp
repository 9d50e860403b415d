/*
 * Overrides file operations of the real host file manager so that each call first passes through a
 * counter and a fault table, both keyed by operation. An override asks `injected` or
 * `injectedErrno` whether to fail; if the answer is no, it hands its arguments unchanged to the
 * base class. `failNthCall` and `failEveryCall` fill the table, and it can be changed between
 * calls, since one mutex guards the table and both sets of counters. The check comes before the
 * base call, so an injected failure leaves the disk untouched.
 */
#include "support/FaultInjectingFileManager.h"

namespace orl::test {

namespace {
// Names the operation for the error text, so the path, URL and descriptor forms of one operation
// read the same there. The switch has no default, which lets a compiler with switch warnings point
// out an enumerator added without a name.
const char *nameOf(FaultInjectingFileManager::Operation op) {
    using Op = FaultInjectingFileManager::Operation;
    switch (op) {
    case Op::Move:
        return "moveItem";
    case Op::Copy:
        return "copyItem";
    case Op::Link:
        return "linkItem";
    case Op::Remove:
        return "removeItem";
    case Op::CreateDirectory:
        return "createDirectory";
    case Op::CreateSymbolicLink:
        return "createSymbolicLink";
    case Op::DestinationOfSymbolicLink:
        return "destinationOfSymbolicLink";
    case Op::AttributesOfItem:
        return "attributesOfItem";
    case Op::SetAttributes:
        return "setAttributes";
    case Op::ContentsOfDirectory:
        return "contentsOfDirectory";
    case Op::ContentsOfFile:
        return "contentsOfFile";
    case Op::UrlForDirectory:
        return "urlForDirectory";
    case Op::ExchangeItems:
        return "exchangeItems";
    case Op::CreateTemporaryFile:
        return "createTemporaryFile";
    case Op::ReplaceItem:
        return "replaceItem";
    case Op::SynchronizeFolder:
        return "synchronizeFolder";
    }
    // Reached only by a value that matches no case; without it such a value would run off the end
    // of a non-void function.
    return "?";
}
} // namespace

// Turns the relative `nth` into an absolute call number, which `injected` and `injectedErrno` can
// compare directly with their counter. After 4 calls, `nth` 2 stores 6: call 5 goes through and
// call 6 fails. With `nth` 0 or 1 it stores 5, the next call. At least 1 is added, so short of
// counter overflow the stored number can't be 0, which would mean every call.
void FaultInjectingFileManager::failNthCall(Operation op, unsigned nth, int err) {
    std::lock_guard lock(_mutex);
    _faults[op] = Fault{_calls[op] + (nth == 0 ? 1 : nth), err};
}

// The 0 matches every call and also keeps the entry from being erased when it fires, so it lasts
// until `clearFaults` or a later fault for the same operation replaces it.
void FaultInjectingFileManager::failEveryCall(Operation op, int err) {
    std::lock_guard lock(_mutex);
    _faults[op] = Fault{0, err};
}

// The counters must survive, because `failNthCall` computes its target from the running total. The
// failure counts stay too, so a test can still read them after lifting the faults.
void FaultInjectingFileManager::clearFaults() {
    std::lock_guard lock(_mutex);
    _faults.clear();
}

// Looks up with `find`, since `operator[]` would insert an entry and can't be used in a const
// method. An operation never called has no entry and counts as 0.
unsigned FaultInjectingFileManager::callCount(Operation op) const {
    std::lock_guard lock(_mutex);
    auto it = _calls.find(op);
    return it == _calls.end() ? 0 : it->second;
}

unsigned FaultInjectingFileManager::injectedFailureCount(Operation op) const {
    std::lock_guard lock(_mutex);
    auto it = _failures.find(op);
    return it == _failures.end() ? 0 : it->second;
}

// Sorts operations by what they need from the file system, which the error mapping takes into
// account. Whatever isn't listed counts as a write, so a new reading operation must be given its
// own case or its injected errors are mapped as write failures.
orl::HostAccess FaultInjectingFileManager::accessOf(Operation op) {
    switch (op) {
    case Operation::DestinationOfSymbolicLink:
    case Operation::ContentsOfDirectory:
    case Operation::ContentsOfFile:
        return orl::HostAccess::Read;
    case Operation::AttributesOfItem:
        return orl::HostAccess::Inspect;
    default:
        return orl::HostAccess::Write;
    }
}

// Decides and records the outcome of one call in a single locked step, so two threads can't both
// take the same call number or the same one-time fault. With a fault stored for call 6, call 5
// returns false, call 6 fails and removes the entry, and call 7 finds none. When threads share the
// manager, the order in which they get the lock decides whose call is the sixth.
bool FaultInjectingFileManager::injected(Operation op, const std::string &path, ErrorRef *error) {
    int err = 0;
    {
        std::lock_guard lock(_mutex);
        // Counted before the table is consulted, so calls that succeed also advance the number;
        // the first call is number 1.
        unsigned call = ++_calls[op];
        auto it = _faults.find(op);
        if (it == _faults.end()) return false;
        if (it->second.nth != 0 && it->second.nth != call) return false;
        // Copied out before the erase below, which invalidates `it`, and needed after the lock is
        // gone.
        err = it->second.err;
        if (it->second.nth != 0) _faults.erase(it);
        ++_failures[op];
    }
    // Built outside the locked block, so the mutex isn't held while the error is made.
    orl::setHostError(error, err, accessOf(op), path, std::string("injected failure of ") + nameOf(op));
    return true;
}

bool FaultInjectingFileManager::moveItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    if (injected(Operation::Move, src, error)) return false;
    // The qualified name bypasses virtual dispatch; a plain `moveItem` would call this override
    // again without end. The same holds for the other forwarding calls.
    return HostFileManager::moveItem(src, dst, error);
}
bool FaultInjectingFileManager::moveItem(const URL &src, const URL &dst, ErrorRef *error) {
    if (injected(Operation::Move, src.path(), error)) return false;
    // Goes to the base's URL form rather than this class's path form, which would count the same
    // call a second time.
    return HostFileManager::moveItem(src, dst, error);
}
bool FaultInjectingFileManager::copyItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    if (injected(Operation::Copy, dst, error)) return false;
    return HostFileManager::copyItem(src, dst, error);
}
bool FaultInjectingFileManager::copyItem(const URL &src, const URL &dst, ErrorRef *error) {
    if (injected(Operation::Copy, dst.path(), error)) return false;
    return HostFileManager::copyItem(src, dst, error);
}
bool FaultInjectingFileManager::linkItem(const std::string &src, const std::string &dst, ErrorRef *error) {
    if (injected(Operation::Link, dst, error)) return false;
    return HostFileManager::linkItem(src, dst, error);
}
bool FaultInjectingFileManager::linkItem(const URL &src, const URL &dst, ErrorRef *error) {
    if (injected(Operation::Link, dst.path(), error)) return false;
    return HostFileManager::linkItem(src, dst, error);
}
bool FaultInjectingFileManager::removeItem(const std::string &path, ErrorRef *error) {
    if (injected(Operation::Remove, path, error)) return false;
    return HostFileManager::removeItem(path, error);
}
bool FaultInjectingFileManager::removeItem(const URL &url, ErrorRef *error) {
    if (injected(Operation::Remove, url.path(), error)) return false;
    return HostFileManager::removeItem(url, error);
}
bool FaultInjectingFileManager::createDirectory(const std::string &path, bool withIntermediateDirectories,
                                                const std::optional<FileAttributes> &attributes,
                                                ErrorRef *error) {
    // Checked before any intermediate folder is made, so an injected failure leaves no partly
    // built chain of parents.
    if (injected(Operation::CreateDirectory, path, error)) return false;
    return HostFileManager::createDirectory(path, withIntermediateDirectories, attributes, error);
}
bool FaultInjectingFileManager::createSymbolicLink(const std::string &path, const std::string &destination,
                                                   ErrorRef *error) {
    if (injected(Operation::CreateSymbolicLink, path, error)) return false;
    return HostFileManager::createSymbolicLink(path, destination, error);
}
std::optional<std::string> FaultInjectingFileManager::destinationOfSymbolicLink(const std::string &path,
                                                                                ErrorRef *error) {
    if (injected(Operation::DestinationOfSymbolicLink, path, error)) return std::nullopt;
    return HostFileManager::destinationOfSymbolicLink(path, error);
}
std::optional<FileAttributes> FaultInjectingFileManager::attributesOfItem(const std::string &path,
                                                                          ErrorRef *error) {
    if (injected(Operation::AttributesOfItem, path, error)) return std::nullopt;
    return HostFileManager::attributesOfItem(path, error);
}
bool FaultInjectingFileManager::setAttributes(const std::string &path, const FileAttributes &attributes,
                                              ErrorRef *error) {
    if (injected(Operation::SetAttributes, path, error)) return false;
    return HostFileManager::setAttributes(path, attributes, error);
}
std::optional<std::vector<std::string>>
FaultInjectingFileManager::contentsOfDirectory(const std::string &path, ErrorRef *error) {
    if (injected(Operation::ContentsOfDirectory, path, error)) return std::nullopt;
    return HostFileManager::contentsOfDirectory(path, error);
}
std::optional<std::vector<uint8_t>> FaultInjectingFileManager::contentsOfFile(const std::string &path,
                                                                              ErrorRef *error) {
    if (injected(Operation::ContentsOfFile, path, error)) return std::nullopt;
    return HostFileManager::contentsOfFile(path, error);
}
std::optional<URL> FaultInjectingFileManager::urlForDirectory(unsigned kind, unsigned mask,
                                                              const std::optional<URL> &appropriateFor,
                                                              bool create, ErrorRef *error) {
    // The call has no item path to report, and `kind`, `mask` and `appropriateFor` don't reach the
    // injected error.
    if (injected(Operation::UrlForDirectory, "", error)) return std::nullopt;
    return HostFileManager::urlForDirectory(kind, mask, appropriateFor, create, error);
}

// Follows the same counting and one-time rules as `injected`, for steps that have no `ErrorRef`:
// the code goes into `errno`, without path or access kind. `errno` belongs to the calling thread,
// so a failure here isn't seen by others sharing the manager.
bool FaultInjectingFileManager::injectedErrno(Operation op) {
    std::lock_guard lock(_mutex);
    unsigned call = ++_calls[op];
    auto it = _faults.find(op);
    if (it == _faults.end()) return false;
    if (it->second.nth != 0 && it->second.nth != call) return false;
    errno = it->second.err;
    if (it->second.nth != 0) _faults.erase(it);
    ++_failures[op];
    return true;
}

bool FaultInjectingFileManager::moveItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    if (injected(Operation::Move, src.path, error)) return false;
    return HostFileManager::moveItemAt(src, dst, error);
}
bool FaultInjectingFileManager::exchangeItemsAt(const ItemAt &a, const ItemAt &b, ErrorRef *error) {
    // Two items take part, but only the path of `a` appears in the error.
    if (injected(Operation::ExchangeItems, a.path, error)) return false;
    return HostFileManager::exchangeItemsAt(a, b, error);
}
bool FaultInjectingFileManager::copyItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    if (injected(Operation::Copy, dst.path, error)) return false;
    return HostFileManager::copyItemAt(src, dst, error);
}
bool FaultInjectingFileManager::linkItemAt(const ItemAt &src, const ItemAt &dst, ErrorRef *error) {
    if (injected(Operation::Link, dst.path, error)) return false;
    return HostFileManager::linkItemAt(src, dst, error);
}
bool FaultInjectingFileManager::removeItemAt(const ItemAt &item, ErrorRef *error) {
    if (injected(Operation::Remove, item.path, error)) return false;
    return HostFileManager::removeItemAt(item, error);
}
bool FaultInjectingFileManager::createDirectoryAt(const ItemAt &item, mode_t mode, int *opened,
                                                  ErrorRef *error) {
    // Set before the fault check, so that after an injected failure the caller finds -1 and not a
    // stale number it might use or close as a descriptor. `opened` may be null when the caller
    // doesn't want the folder opened.
    if (opened) *opened = -1;
    if (injected(Operation::CreateDirectory, item.path, error)) return false;
    return HostFileManager::createDirectoryAt(item, mode, opened, error);
}
bool FaultInjectingFileManager::createSymbolicLinkAt(const ItemAt &item, const std::string &destination,
                                                     ErrorRef *error) {
    if (injected(Operation::CreateSymbolicLink, item.path, error)) return false;
    return HostFileManager::createSymbolicLinkAt(item, destination, error);
}
std::optional<std::string> FaultInjectingFileManager::destinationOfSymbolicLinkAt(const ItemAt &item,
                                                                                  ErrorRef *error) {
    if (injected(Operation::DestinationOfSymbolicLink, item.path, error)) return std::nullopt;
    return HostFileManager::destinationOfSymbolicLinkAt(item, error);
}
std::optional<std::vector<std::string>>
FaultInjectingFileManager::contentsOfDirectoryAt(int folder, const std::string &path, ErrorRef *error) {
    // On an injected failure `folder` is neither read nor closed; `path` serves only to name the
    // folder in the error.
    if (injected(Operation::ContentsOfDirectory, path, error)) return std::nullopt;
    return HostFileManager::contentsOfDirectoryAt(folder, path, error);
}
std::optional<FileAttributes> FaultInjectingFileManager::attributesOfItemAt(const ItemAt &item,
                                                                            ErrorRef *error) {
    if (injected(Operation::AttributesOfItem, item.path, error)) return std::nullopt;
    return HostFileManager::attributesOfItemAt(item, error);
}
bool FaultInjectingFileManager::setAttributesAt(const ItemAt &item, const FileAttributes &attributes,
                                                ErrorRef *error) {
    if (injected(Operation::SetAttributes, item.path, error)) return false;
    return HostFileManager::setAttributesAt(item, attributes, error);
}
int FaultInjectingFileManager::createTemporaryFileAt(int folder, const std::string &prefix,
                                                     std::string *name) {
    // `name` isn't written on an injected failure, so it holds nothing new once -1 is returned.
    if (injectedErrno(Operation::CreateTemporaryFile)) return -1;
    return HostFileManager::createTemporaryFileAt(folder, prefix, name);
}
int FaultInjectingFileManager::replaceItemAt(int fromFolder, const std::string &from, int toFolder,
                                             const std::string &to) {
    // Returns before anything is renamed, so the file `from` is still in its folder and the
    // caller's clean-up of it can be tested.
    if (injectedErrno(Operation::ReplaceItem)) return -1;
    return HostFileManager::replaceItemAt(fromFolder, from, toFolder, to);
}
int FaultInjectingFileManager::synchronizeFolder(int folder) {
    // Fails only the synchronizing; a replacement made by an earlier `replaceItemAt` stays in
    // place.
    if (injectedErrno(Operation::SynchronizeFolder)) return -1;
    return HostFileManager::synchronizeFolder(folder);
}

} // namespace orl::test
