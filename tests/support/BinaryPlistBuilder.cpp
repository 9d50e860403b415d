/*
 * Objects are collected in the order they are added and joined into a file only by build, which
 * writes the header, the objects, the offset table and the trailer. Arrays and dictionaries keep
 * their references as numbers until then, because the width of a reference depends on the final
 * object count; other objects are fully encoded at once and go through raw. References and the top
 * number are not checked, which lets a test name objects that come later or do not exist.
 */
#include "support/BinaryPlistBuilder.h"

#include <cstring>

namespace orl::test {

namespace {
// Gives 1, 2, 4 or 8 bytes: 255 fits in 1, 256 needs 2 and 65536 needs 4. Testing the width first
// keeps the shift below 64 bits, beyond which it would be undefined.
unsigned widthFor(uint64_t max) {
    unsigned width = 1;
    while (width < 8 && (max >> (8 * width)) != 0)
        width *= 2;
    return width;
}
} // namespace

// The bytes must already exist, since nothing is resized here. The most significant byte comes
// first, so 0x1234 in two bytes is 12 34; a width too small for the value drops its high bytes.
void BinaryPlistBuilder::put(Bytes &bytes, size_t at, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

BinaryPlistBuilder::Bytes BinaryPlistBuilder::lengthHead(uint8_t kind, size_t count) {
    // Counts up to 14 fit in the low half of the marker, so an array of 3 starts with A3. From 15
    // on that half is F and an 8-byte integer follows: 20 elements give AF 13 and then the count.
    if (count < 15) return {static_cast<uint8_t>(kind << 4 | count)};
    Bytes head{static_cast<uint8_t>(kind << 4 | 0x0f), 0x13, 0, 0, 0, 0, 0, 0, 0, 0};
    put(head, 2, count, 8);
    return head;
}

size_t BinaryPlistBuilder::array(std::vector<size_t> elements) {
    // Braced initialisers are evaluated from left to right, so the size is read before the vector
    // is moved away.
    _objects.push_back({lengthHead(0xA, elements.size()), std::move(elements)});
    return _objects.size() - 1;
}

size_t BinaryPlistBuilder::dictionary(std::vector<size_t> keys, std::vector<size_t> values) {
    // The count is that of the keys alone. All key references come first and all value references
    // after them, and the two lengths are not compared.
    Object o{lengthHead(0xD, keys.size()), std::move(keys)};
    o.refs.insert(o.refs.end(), values.begin(), values.end());
    _objects.push_back(std::move(o));
    return _objects.size() - 1;
}

size_t BinaryPlistBuilder::string(const std::string &bytes) {
    Bytes head = lengthHead(0x5, bytes.size());
    head.insert(head.end(), bytes.begin(), bytes.end());
    return raw(std::move(head));
}

size_t BinaryPlistBuilder::integer(uint64_t value) {
    Bytes head(9);
    head[0] = 0x13;
    put(head, 1, value, 8);
    return raw(std::move(head));
}

size_t BinaryPlistBuilder::date(double seconds) {
    uint64_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    Bytes head(9);
    head[0] = 0x33;
    put(head, 1, bits, 8);
    return raw(std::move(head));
}

size_t BinaryPlistBuilder::data(const Bytes &bytes) {
    Bytes head = lengthHead(0x4, bytes.size());
    head.insert(head.end(), bytes.begin(), bytes.end());
    return raw(std::move(head));
}

size_t BinaryPlistBuilder::raw(Bytes encoded) {
    _objects.push_back({std::move(encoded), {}});
    return _objects.size() - 1;
}

BinaryPlistBuilder::Bytes BinaryPlistBuilder::build(size_t top, unsigned referenceSize,
                                                    unsigned offsetSize) const {
    // The largest valid number is one less than the count, so 256 objects still need only one byte
    // for a reference.
    if (!referenceSize) referenceSize = widthFor(_objects.empty() ? 0 : _objects.size() - 1);
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (auto &o : _objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), o.head.begin(), o.head.end());
        for (size_t ref : o.refs) {
            out.resize(out.size() + referenceSize);
            put(out, out.size() - referenceSize, ref, referenceSize);
        }
    }
    uint64_t table = out.size();
    // The table starts after the last object, so a width that holds its position holds every
    // object's offset too.
    if (!offsetSize) offsetSize = widthFor(table);
    for (uint64_t offset : offsets) {
        out.resize(out.size() + offsetSize);
        put(out, out.size() - offsetSize, offset, offsetSize);
    }
    // The trailer is 32 bytes with the first six left zero. Its positions match the header's
    // helpers: trailer + 6 is length - 26.
    size_t trailer = out.size();
    out.resize(trailer + 32, 0);
    out[trailer + 6] = static_cast<uint8_t>(offsetSize);
    out[trailer + 7] = static_cast<uint8_t>(referenceSize);
    put(out, trailer + 8, _objects.size(), 8);
    put(out, trailer + 16, top, 8);
    put(out, trailer + 24, table, 8);
    return out;
}

} // namespace orl::test
