// The reader half of PropertyList. Binary input goes to BinaryPlistReader; XML input is checked
// by the guard, parsed by libplist, and the converter turns its tree into values.
#include <orl/PropertyList.h>

#include "hostfs/DescriptorIO.h"
#include "platform/LogFormat.h"
#include "plist/BinaryPlistReader.h"
#include "plist/PlistGuard.h"
#include "plist/PlistRules.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <plist/plist.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace orl {

namespace {

using namespace plistrules;

// Dictionaries of at most this many keys find repeated keys by a linear search, not a hash map.
constexpr size_t kLinearKeySearchLimit = 16;

// Turns a libplist tree read from XML into a PlistValue without recursion.
class Converter {
  public:
    explicit Converter(const libplist::Functions &lib) : _lib(lib) {}

    // Walks the tree with a stack of its own. Each entry pairs a node with the place for its
    // value; converting a container creates all its slots first and then pushes its children with
    // pointers to them. Children are taken last to first, which leaves the result unchanged but
    // decides which of several faults is reported.
    bool run(plist_t root, PlistValue *out, std::string *problem) {
        _pending.push_back({root, out, 1});
        while (!_pending.empty()) {
            // Copied, not referenced: convert() pushes onto the same vector, which may move its
            // elements.
            Item item = _pending.back();
            _pending.pop_back();
            if (!convert(item, problem)) return false;
        }
        return true;
    }

  private:
    // `node` is borrowed from the tree, which must outlive the run. `dest` points into a container
    // already stored in its final place, so that container must not be resized while items are
    // pending.
    struct Item {
        plist_t node;
        PlistValue *dest;
        size_t depth;
    };

    bool count(std::string *problem) {
        if (++_nodes > kPlistMaxNodes) return fail(problem, PlistGuard::tooMany());
        return true;
    }
    bool addContent(size_t bytes, std::string *problem) {
        _content += bytes;
        if (_content > kPlistMaxContentSize) return fail(problem, PlistGuard::tooLarge());
        return true;
    }
    bool convert(const Item &item, std::string *problem) {
        if (!item.node) return fail(problem, kMalformed);
        if (item.depth > kPlistMaxDepth) return fail(problem, PlistGuard::tooDeep());
        if (!count(problem)) return false;
        switch (_lib.nodeType(item.node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            _lib.boolValue(item.node, &v);
            *item.dest = PlistValue(v != 0);
            return true;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            _lib.uintValue(item.node, &v);
            *item.dest = PlistValue(v);
            return true;
        }
        case PLIST_REAL: {
            double v = 0;
            _lib.realValue(item.node, &v);
            *item.dest = PlistValue(v);
            return true;
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char *text = _lib.stringPointer(item.node, &length);
            std::string_view s(text ? text : "", text ? length : 0);
            if (!checkString(s, problem) || !addContent(s.size(), problem)) return false;
            *item.dest = PlistValue(std::string(s));
            return true;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char *bytes = _lib.dataPointer(item.node, &length);
            if (!bytes) length = 0;
            if (!addContent(length, problem)) return false;
            const auto *b = reinterpret_cast<const uint8_t *>(bytes);
            *item.dest = PlistValue(PlistData(b, b + length));
            return true;
        }
        case PLIST_DATE: {
            int32_t whole = 0, micros = 0;
            _lib.dateValue(item.node, &whole, &micros);
            const double seconds = static_cast<double>(whole) + static_cast<double>(micros) / 1e6;
            *item.dest = PlistValue(PlistDate{roundToMicroseconds(seconds)});
            return true;
        }
        case PLIST_ARRAY:
            return convertArray(item, problem);
        case PLIST_DICT:
            return convertDictionary(item, problem);
        case PLIST_UID:
            return fail(problem, kUID);
        default:
            return fail(problem, kMalformed);
        }
    }

    bool convertArray(const Item &item, std::string *problem) {
        uint32_t n = _lib.arraySize(item.node);
        *item.dest = PlistValue(PlistArray(n));
        PlistArray &array = *item.dest->asArray();
        // An iterator, not plist_array_get_item: for arrays read from binary input that walks the
        // elements from the start every time, which makes a large array take minutes.
        plist_array_iter iter = nullptr;
        _lib.arrayNewIterator(item.node, &iter);
        uint32_t seen = 0;
        for (; iter && seen < n; ++seen) {
            plist_t child = nullptr;
            _lib.arrayNextItem(item.node, iter, &child);
            if (!child) break;
            _pending.push_back({child, &array[seen], item.depth + 1});
        }
        std::free(iter);
        if (seen != n) return fail(problem, kMalformed);
        return true;
    }

    bool convertDictionary(const Item &item, std::string *problem) {
        uint32_t n = _lib.dictSize(item.node);

        std::vector<PlistDictionary::Entry> entries;
        std::vector<plist_t> sources;
        std::unordered_map<std::string, size_t> slots;
        entries.reserve(n);
        sources.reserve(n);
        plist_dict_iter iter = nullptr;
        _lib.dictNewIterator(item.node, &iter);
        bool ok = true;
        uint32_t seen = 0;
        for (; iter && seen < n; ++seen) {
            char *key = nullptr;
            plist_t child = nullptr;
            _lib.dictNextItem(item.node, iter, &key, &child);
            if (!key || !child) {
                std::free(key);
                break;
            }
            std::string name(key);
            std::free(key);
            if (!checkString(name, problem) || !addContent(name.size(), problem) || !count(problem)) {
                ok = false;
                break;
            }
            // A repeated key keeps its first place and takes the later value. Small dictionaries
            // (metadata, most of what is read) are searched directly; larger ones through a map.
            size_t slot = entries.size();
            if (n <= kLinearKeySearchLimit) {
                for (size_t k = 0; k < entries.size(); ++k)
                    if (entries[k].first == name) {
                        slot = k;
                        break;
                    }
            } else {
                slot = slots.emplace(name, entries.size()).first->second;
            }
            if (slot == entries.size()) {
                entries.emplace_back(std::move(name), PlistValue());
                sources.push_back(child);
            } else {
                sources[slot] = child;
            }
        }
        std::free(iter);
        if (!ok) return false;
        if (seen != n) return fail(problem, kMalformed);

        *item.dest = PlistValue(PlistDictionary(std::move(entries)));
        size_t i = 0;
        for (auto &entry : *item.dest->asDictionary()) {
            _pending.push_back({sources[i], &entry.second, item.depth + 1});
            ++i;
        }
        return true;
    }

    const libplist::Functions &_lib;
    std::vector<Item> _pending;
    size_t _nodes = 0;
    uint64_t _content = 0;
};

// Input faults of all kinds share one error code and differ in the description. The path is added
// only when the input came from a file.
ErrorRef corruptError(const std::string &description, const std::optional<std::string> &path) {
    UserInfo info{{kLocalizedDescriptionKey, description}};
    if (path) info.emplace(kFilePathErrorKey, *path);
    return HostError::make(kHostErrorDomain, kHostErrorFileReadCorruptFile, std::move(info));
}

// Parses `length` bytes at `bytes`. When `owned` is given, it is the buffer that holds them (its
// contents exactly): the XML parser then reads that buffer in place, terminated by one byte that
// is added to it (within its capacity when the reader left a spare byte), and the buffer is
// freed as soon as libplist has built its tree, before the tree is converted, so that the input,
// a copy of it, libplist's tree and our value are never alive at once.
std::optional<PlistValue> parse(const uint8_t *bytes, size_t length, ErrorRef *error, PlistFormat *format,
                                const std::optional<std::string> &path, PlistData *owned = nullptr) {
    auto reject = [&](const std::string &problem) -> std::optional<PlistValue> {
        if (path)
            log::debug("Cannot read property list {}: {}", *path, problem);
        else
            log::debug("Cannot read property list: {}", problem);
        storeError(error, corruptError(problem, path));
        return std::nullopt;
    };
    if (!bytes || length == 0) return reject(kEmpty);
    if (length > kPlistMaxInputSize) return reject(tooBig());

    std::string problem;
    PlistValue value;
    if (PlistGuard::isBinary(bytes, length)) {
        if (!BinaryPlistReader::read(bytes, length, &value, &problem)) return reject(problem);
        if (format) *format = PlistFormat::Binary;
        return value;
    }

    if (!PlistGuard::checkXML(bytes, length, &problem)) return reject(problem);
    const libplist::Functions *lib = libplist::functions();
    if (!lib) {
        const std::string problem =
            "cannot read the XML form: libplist cannot be loaded: " + libplist::loadError();
        log::error("Cannot read property list: {}", problem);
        storeError(error, HostError::withDescription(kHostErrorDomain, kHostErrorFileReadUnknown, problem));
        return std::nullopt;
    }
    // The parser gets terminated input, so that nothing it does can run past it: the caller's
    // buffer with a terminator added, or else a terminated copy.
    Node root;
    if (owned) {
        owned->push_back(0);
        lib->fromXML(reinterpret_cast<const char *>(owned->data()), static_cast<uint32_t>(length), &root.p);
        PlistData().swap(*owned);
    } else {
        std::string text(reinterpret_cast<const char *>(bytes), length);
        lib->fromXML(text.c_str(), static_cast<uint32_t>(length), &root.p);
    }
    if (!root.p) return reject(kMalformed);
    if (!Converter(*lib).run(root.p, &value, &problem)) return reject(problem);
    if (format) *format = PlistFormat::XML;
    return value;
}

// Takes the error number as an argument because errno may change during the calls made here.
// ENOTDIR counts as a missing file: when a part of the path is not a directory, nothing can exist
// below it.
ErrorRef readError(int err, const std::string &what, const std::string &path) {
    int64_t code = kHostErrorFileReadUnknown;
    if (err == ENOENT || err == ENOTDIR)
        code = kHostErrorFileReadNoSuchFile;
    else if (err == EACCES || err == EPERM)
        code = kHostErrorFileReadNoPermission;
    UserInfo info{
        {kLocalizedDescriptionKey,
         fmt::format("cannot read property list file \"{}\": {}", path, std::strerror(err))},
        {kFilePathErrorKey, path},
        {kUnderlyingErrorKey, HostError::posix(err, what, path)},
    };
    return HostError::make(kHostErrorDomain, code, std::move(info));
}

} // namespace

std::optional<PlistValue> PropertyList::fromData(const uint8_t *bytes, size_t length, ErrorRef *error) {
    return parse(bytes, length, error, nullptr, std::nullopt);
}

std::optional<PlistValue> PropertyList::fromData(const uint8_t *bytes, size_t length, PlistFormat *format,
                                                 ErrorRef *error) {
    return parse(bytes, length, error, format, std::nullopt);
}

std::optional<PlistValue> PropertyList::fromData(const PlistData &data, ErrorRef *error) {
    return parse(data.data(), data.size(), error, nullptr, std::nullopt);
}

std::optional<PlistValue> PropertyList::fromData(const PlistData &data, PlistFormat *format,
                                                 ErrorRef *error) {
    return parse(data.data(), data.size(), error, format, std::nullopt);
}

std::optional<PlistValue> PropertyList::fromData(PlistData &&data, ErrorRef *error) {
    PlistData owned = std::move(data);
    return parse(owned.data(), owned.size(), error, nullptr, std::nullopt, &owned);
}

std::optional<PlistValue> PropertyList::fromFile(const std::string &path, ErrorRef *error) {
    return fromFile(path, nullptr, error);
}

std::optional<PlistValue> PropertyList::fromFile(const std::string &path, PlistFormat *format,
                                                 ErrorRef *error) {
    // Non-blocking, so that a FIFO planted in place of the file cannot hang the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        log::debug("Cannot open property list {}: {}", path, std::strerror(err));
        storeError(error, readError(err, "open", path));
        return std::nullopt;
    }
    auto fail = [&](int err) -> std::optional<PlistValue> {
        ::close(fd);
        log::debug("Cannot read property list {}: {}", path, std::strerror(err));
        storeError(error, readError(err, "read", path));
        return std::nullopt;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);

    std::vector<uint8_t> bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), kPlistMaxInputSize) + 1);
    // Read at most one byte past the limit: enough to tell that the file is too large.
    if (int err = readBounded(fd, kPlistMaxInputSize + 1, &bytes)) return fail(err);
    ::close(fd);
    return parse(bytes.data(), bytes.size(), error, format, path, &bytes);
}

} // namespace orl
