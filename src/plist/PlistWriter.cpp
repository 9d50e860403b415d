// The writer half of PropertyList: the value is checked for what the forms can store, built into
// a libplist tree and serialized.
#include <orl/PropertyList.h>

#include "platform/LogFormat.h"
#include "plist/PlistGuard.h"
#include "plist/PlistRules.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <plist/plist.h>
#include <string_view>

namespace orl {

namespace {

using namespace plistrules;

// Checks everything that the writer cannot store faithfully before libplist sees the value.
bool checkWritable(const PlistValue &root, std::string *problem) {
    // Counted as the reader's converter counts: each key and each value is a node, and the bytes
    // of keys, strings and data are content. A dictionary with the key "a" and the string "bc" has
    // 3 nodes and 3 bytes of content.
    size_t nodes = 0;
    uint64_t content = 0;
    std::vector<std::pair<const PlistValue *, size_t>> pending{{&root, 1}};
    auto addString = [&](const std::string &s) {
        if (!checkString(s, problem)) return false;
        content += s.size();
        return true;
    };
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        // The root has depth 1. Children are pushed before their depth is tested, so a level too
        // many is found when it is popped.
        if (depth > kPlistMaxDepth) return fail(problem, PlistGuard::tooDeep());
        if (++nodes > kPlistMaxNodes) return fail(problem, PlistGuard::tooMany());
        switch (value->type()) {
        case PlistType::Dictionary:
            for (auto &entry : *value->asDictionary()) {
                if (++nodes > kPlistMaxNodes) return fail(problem, PlistGuard::tooMany());
                if (!addString(entry.first)) return false;
                pending.emplace_back(&entry.second, depth + 1);
            }
            break;
        case PlistType::Array:
            for (auto &element : *value->asArray())
                pending.emplace_back(&element, depth + 1);
            break;
        case PlistType::String:
            if (!addString(*value->asString())) return false;
            break;
        case PlistType::Data:
            content += value->asData()->size();
            break;
        case PlistType::Date: {
            int32_t whole, micros;
            // Only the verdict matters here; the parts are computed again in makeNode(), which
            // relies on this check having passed.
            if (!splitDate(value->asDate()->secondsSinceReferenceDate, &whole, &micros))
                return fail(problem, kBadDate);
            break;
        }
        default:
            break;
        }
        // One test after the switch covers keys, strings and data alike. The sum is 64 bits wide,
        // so it does not wrap before it is compared.
        if (content > kPlistMaxContentSize) return fail(problem, PlistGuard::tooLarge());
    }
    return true;
}

// A libplist node for a scalar, or an empty container.
plist_t makeNode(const libplist::Functions &lib, const PlistValue &value, PlistFormat format) {
    // Expects a value that checkWritable() has accepted. Containers come back empty, and build()
    // fills them.
    switch (value.type()) {
    case PlistType::Dictionary:
        return lib.newDict();
    case PlistType::Array:
        return lib.newArray();
    case PlistType::String:
        // Passing a C string loses nothing, because strings with an embedded NUL were refused by
        // checkWritable().
        return lib.newString(value.asString()->c_str());
    case PlistType::Integer:
        // Hands over the raw 64 bits, so a negative integer goes in as its unsigned pattern: -1 as
        // 18446744073709551615.
        return lib.newUint(*value.asUnsigned());
    case PlistType::Real:
        return lib.newReal(*value.asReal());
    case PlistType::Boolean:
        return lib.newBool(*value.asBool() ? 1 : 0);
    case PlistType::Data: {
        const PlistData &data = *value.asData();
        return lib.newData(reinterpret_cast<const char *>(data.data()), data.size());
    }
    case PlistType::Date: {
        int32_t whole = 0, micros = 0;
        // The result can be ignored because the range was checked before. A date of -0.25 gives -1
        // and 750000, so the XML form stores -1 and the binary form keeps both parts.
        splitDate(value.asDate()->secondsSinceReferenceDate, &whole, &micros);
        // The XML form has whole seconds only. Given a fraction, libplist would round toward zero;
        // leaving it out rounds down, as documented.
        return lib.newDate(whole, format == PlistFormat::XML ? 0 : micros);
    }
    }
    return nullptr;
}

// Builds the libplist tree of a checked value without recursion.
plist_t build(const libplist::Functions &lib, const PlistValue &root, PlistFormat format) {
    // One container on the way from the root to the place being filled: `next` is the index of the
    // child to add next. `node` is not owned here; it belongs to the tree under `top`.
    struct Frame {
        const PlistValue *value;
        plist_t node;
        size_t next;
    };
    plist_t top = makeNode(lib, root, format);
    std::vector<Frame> path;
    if (root.isArray() || root.isDictionary()) path.push_back({&root, top, 0});
    while (!path.empty()) {
        Frame &frame = path.back();
        const PlistValue *child = nullptr;
        plist_t node = nullptr;
        if (auto *dict = frame.value->asDictionary()) {
            // All children are added, so the walk goes back to the parent, whose `next` already
            // points past this container.
            if (frame.next == dict->size()) {
                path.pop_back();
                continue;
            }
            auto &entry = *(dict->begin() + static_cast<std::ptrdiff_t>(frame.next++));
            child = &entry.second;
            node = makeNode(lib, *child, format);
            // The child is attached while still empty and filled later through the same node. The
            // parent takes ownership, so freeing `top` frees the whole tree.
            lib.dictSetItem(frame.node, entry.first.c_str(), node);
        } else {
            auto &array = *frame.value->asArray();
            if (frame.next == array.size()) {
                path.pop_back();
                continue;
            }
            child = &array[frame.next++];
            node = makeNode(lib, *child, format);
            lib.arrayAppendItem(frame.node, node);
        }
        // push_back() may move the frames, so `frame` must not be used after this; its `next` was
        // advanced above. `child` points into the value, not into `path`, and stays valid.
        if (child->isArray() || child->isDictionary()) path.push_back({child, node, 0});
    }
    return top;
}

} // namespace

// The value is checked before libplist is loaded, so an unwritable value is reported as such even
// where the library is absent.
std::optional<PlistData> PropertyList::toData(const PlistValue &value, PlistFormat format, ErrorRef *error) {
    auto reject = [&](const std::string &problem) -> std::optional<PlistData> {
        log::debug("Cannot write property list: {}", problem);
        storeError(error, HostError::withDescription(kHostErrorDomain, kHostErrorFileWriteUnknown, problem));
        return std::nullopt;
    };
    std::string problem;
    if (!checkWritable(value, &problem)) return reject(problem);

    const libplist::Functions *lib = libplist::functions();
    if (!lib) return reject("libplist cannot be loaded: " + libplist::loadError());
    // Node frees the tree on every return below. The serialized buffer has no such owner and is
    // released by hand.
    Node root(build(*lib, value, format));
    char *out = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Binary)
        lib->toBinary(root.p, &out, &length);
    else
        lib->toXML(root.p, &out, &length);
    if (!out) return reject(kNotSerialized);
    const auto *b = reinterpret_cast<const uint8_t *>(out);
    std::optional<PlistData> data;
    // Output over the limit that the reader accepts is not copied. `data` then stays empty, and
    // the rejection waits until the buffer has been freed.
    if (length <= kPlistMaxInputSize) data.emplace(b, b + length);
    // Each serializer's buffer goes back through the matching free function.
    if (format == PlistFormat::Binary)
        lib->toBinaryFree(out);
    else
        lib->toXMLFree(out);
    if (!data) return reject(tooBig());
    return data;
}

} // namespace orl
