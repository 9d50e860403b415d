/*
 * Builds shared, immutable error values from a domain, a code and a user-info dictionary, and
 * reads typed entries back out of that dictionary. The factories withDescription and posix prepare
 * the dictionary and end in make, which allocates the shared object. The readers of fixed string
 * keys go through stringForKey, and summary is put together from those readers, so what a factory
 * stores under a key decides what the readers later return.
 */
#include <orl/HostError.h>

#include <cstring>
#include <fmt/format.h>

namespace orl {
const char *const kPOSIXErrorDomain = "POSIX";
const char *const kHostErrorDomain = "HostFileServices";
const char *const kLocalizedDescriptionKey = "LocalizedDescription";
const char *const kFilePathErrorKey = "FilePath";
const char *const kUnderlyingErrorKey = "UnderlyingError";
const char *const kLocalizedFailureReasonErrorKey = "LocalizedFailureReason";
const char *const kFileHandleOperationException = "FileHandleOperationException";
const char *const kGenericException = "GenericException";

HostException::HostException(std::string name, std::string reason, UserInfo userInfo)
    : _name(std::move(name)), _reason(std::move(reason)), _userInfo(std::move(userInfo)) {}
} // namespace orl

HostError::HostError(std::string domain, int64_t code, orl::UserInfo userInfo)
    : _domain(std::move(domain)), _code(code), _userInfo(std::move(userInfo)) {}

ErrorRef HostError::make(std::string domain, int64_t code, orl::UserInfo userInfo) {
    return std::make_shared<const HostError>(std::move(domain), code, std::move(userInfo));
}

ErrorRef HostError::withDescription(std::string domain, int64_t code, std::string description) {
    return make(std::move(domain), code, {{orl::kLocalizedDescriptionKey, std::move(description)}});
}

// With err 2 (ENOENT) and what "open", the description becomes "open: No such file or directory";
// an empty what leaves the system text alone, without the colon.
ErrorRef HostError::posix(int err, const std::string &what, const std::optional<std::string> &path) {
    std::string text = std::strerror(err);
    orl::UserInfo info{{orl::kLocalizedDescriptionKey, what.empty() ? text : what + ": " + text}};
    // Without a path the key is left out altogether, so filePath() answers nullopt rather than an
    // empty string.
    if (path) info.emplace(orl::kFilePathErrorKey, *path);
    return make(orl::kPOSIXErrorDomain, err, std::move(info));
}

std::optional<std::string> HostError::stringForKey(const std::string &key) const {
    auto it = _userInfo.find(key);
    if (it == _userInfo.end()) return std::nullopt;
    // get_if gives null for a value of another type, so a mismatch reads as absent instead of
    // throwing.
    if (auto *s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

std::optional<bool> HostError::boolForKey(const std::string &key) const {
    auto it = _userInfo.find(key);
    if (it == _userInfo.end()) return std::nullopt;
    if (auto *b = std::get_if<bool>(&it->second)) return *b;
    return std::nullopt;
}

std::optional<std::string> HostError::localizedDescription() const {
    return stringForKey(orl::kLocalizedDescriptionKey);
}
std::optional<std::string> HostError::filePath() const {
    return stringForKey(orl::kFilePathErrorKey);
}
std::optional<std::string> HostError::failureReason() const {
    return stringForKey(orl::kLocalizedFailureReasonErrorKey);
}
// A missing key and a value of another type both give null.
ErrorRef HostError::underlyingError() const {
    auto it = _userInfo.find(orl::kUnderlyingErrorKey);
    if (it == _userInfo.end()) return nullptr;
    if (auto *e = std::get_if<ErrorRef>(&it->second)) return *e;
    return nullptr;
}

std::string HostError::summary() const {
    // The description wins over the failure reason, and the fixed text stands in when both are
    // absent. A result looks like "open: No such file or directory (POSIX 2)".
    std::string desc = localizedDescription().value_or(failureReason().value_or("unknown error"));
    return fmt::format("{} ({} {})", desc, _domain, _code);
}
