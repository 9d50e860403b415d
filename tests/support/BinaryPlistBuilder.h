// Builds binary property lists object by object, so that tests can make inputs that no writer
// would produce: deep or cyclic graphs, shared objects, odd markers, broken trailers.
//
// Object numbers are indexes into the offset table, in the order the objects were added.
// Not thread-safe; one builder per test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orl::test {

class BinaryPlistBuilder {
  public:
    using Bytes = std::vector<uint8_t>;

    // Objects; each returns its number. References may name objects added later.
    size_t array(std::vector<size_t> elements);
    size_t dictionary(std::vector<size_t> keys, std::vector<size_t> values);
    size_t string(const std::string &bytes); // an ASCII string object, bytes taken as they are
    size_t integer(uint64_t value);          // 8 bytes
    size_t date(double seconds);
    size_t data(const Bytes &bytes);
    // An object given as its encoded bytes (marker first); for markers the builder does not know.
    size_t raw(Bytes encoded);

    // The whole file with `top` as the top object. References and offsets take the fewest bytes
    // that hold every value, unless `referenceSize` or `offsetSize` is given.
    Bytes build(size_t top, unsigned referenceSize = 0, unsigned offsetSize = 0) const;

    // Positions of the trailer's fields in a built file of `length` bytes.
    static size_t offsetSizeAt(size_t length) { return length - 26; }
    static size_t referenceSizeAt(size_t length) { return length - 25; }
    static size_t objectCountAt(size_t length) { return length - 24; }
    static size_t topObjectAt(size_t length) { return length - 16; }
    static size_t offsetTableAt(size_t length) { return length - 8; }
    // Writes a big-endian value of `width` bytes at `at`.
    static void put(Bytes &bytes, size_t at, uint64_t value, unsigned width);

  private:
    struct Object {
        Bytes head;               // marker and length, or the whole object when no references
        std::vector<size_t> refs; // references written after the head
    };
    static Bytes lengthHead(uint8_t kind, size_t count);
    std::vector<Object> _objects;
};

} // namespace orl::test
