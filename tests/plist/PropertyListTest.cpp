/*
 * Checks property-list values and their reader and writer in the XML and binary forms. Many tests
 * build a value or raw input and hand it to a shared helper: roundTrip writes and reads back,
 * expectCorrupt demands the same read error from the copying and the consuming reader, and
 * expectWriteFailure demands the same refusal in both forms. Input that the writer would not
 * produce comes from XML strings or from BinaryPlistBuilder, whose add calls return the object
 * numbers that later objects and build refer to. Many error texts are compared word for word, so a
 * changed message or limit has to be changed here too.
 */
#include <orl/PropertyList.h>

#include "support/BinaryPlistBuilder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using orl::PlistArray;
using orl::PlistData;
using orl::PlistDate;
using orl::PlistDictionary;
using orl::PlistFormat;
using orl::PlistValue;
using orl::PropertyList;
using orl::test::BinaryPlistBuilder;

// Tests loop over this, so one body covers both the XML and the binary code path.
const PlistFormat kForms[] = {PlistFormat::XML, PlistFormat::Binary};
const char *formName(PlistFormat f) {
    return f == PlistFormat::XML ? "xml" : "binary";
}

PlistData bytesOf(const std::string &s) {
    return PlistData(s.begin(), s.end());
}

// Writes the value in the given form, reads the bytes back and returns the result for the caller
// to compare. A failure is reported here and ends in an explicit nullopt, because the ASSERT
// macros work only in functions that return void. Callers therefore have to test the result before
// they use it.
std::optional<PlistValue> roundTrip(const PlistValue &value, PlistFormat form) {
    ErrorRef error;
    auto data = PropertyList::toData(value, form, &error);
    EXPECT_TRUE(data) << formName(form) << ": " << (error ? error->summary() : "");
    if (!data) return std::nullopt;
    // Starts as the other form, so the check below fails if the reader leaves the out parameter
    // untouched.
    PlistFormat seen = form == PlistFormat::XML ? PlistFormat::Binary : PlistFormat::XML;
    auto back = PropertyList::fromData(*data, &seen, &error);
    EXPECT_TRUE(back) << formName(form) << ": " << (error ? error->summary() : "");
    EXPECT_EQ(seen, form);
    return back;
}

// Expects a read failure of the host domain, code 259, with `description` (when not empty).
void expectCorrupt(const PlistData &input, const std::string &description, const std::string &label) {
    // An ASSERT that fails here leaves just this helper: the calling test goes on with its next
    // case, and the label tells which input was at fault. Inputs such as truncations pass no
    // description, because the complaint may differ with the place of the cut.
    ErrorRef error;
    auto value = PropertyList::fromData(input, &error);
    EXPECT_FALSE(value) << label;
    ASSERT_TRUE(error) << label;
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain) << label;
    EXPECT_EQ(error->code(), orl::kHostErrorFileReadCorruptFile) << label;
    if (!description.empty()) {
        EXPECT_EQ(error->localizedDescription(), description) << label;
    }
    // The consuming form, which parses XML in the caller's buffer, refuses it alike.
    ErrorRef consumedError;
    // The temporary copy gives the consuming overload a buffer of its own to overwrite, which
    // leaves the caller's input whole. The two refusals are compared with each other, so they have
    // to agree even where no description was given.
    EXPECT_FALSE(PropertyList::fromData(PlistData(input), &consumedError)) << label;
    ASSERT_TRUE(consumedError) << label;
    EXPECT_EQ(consumedError->code(), error->code()) << label;
    EXPECT_EQ(consumedError->localizedDescription(), error->localizedDescription()) << label;
}

// What may be stored is a rule of the value and not of the form, so both writers must refuse it
// with the same code and text. A rule enforced in one writer alone fails here under the name of
// the other form.
void expectWriteFailure(const PlistValue &value, const std::string &description, const std::string &label) {
    for (PlistFormat form : kForms) {
        ErrorRef error;
        EXPECT_FALSE(PropertyList::toData(value, form, &error)) << label << " " << formName(form);
        ASSERT_TRUE(error) << label;
        EXPECT_EQ(error->domain(), orl::kHostErrorDomain) << label;
        EXPECT_EQ(error->code(), orl::kHostErrorFileWriteUnknown) << label;
        EXPECT_EQ(error->localizedDescription(), description) << label << " " << formName(form);
    }
}

// Builds from the inside out: one empty array, then depth - 1 wrappers around it, so a depth of 3
// gives [[[]]]. Each step moves the inner value into its wrapper; a copy would duplicate the whole
// nest built so far at each level.
PlistValue nestedArrays(size_t depth) {
    PlistValue v = PlistArray{};
    for (size_t i = 1; i < depth; ++i) {
        PlistArray outer;
        outer.push_back(std::move(v));
        v = PlistValue(std::move(outer));
    }
    return v;
}

// The innermost level is a self-closing array element, so a depth of 3 gives two opening tags,
// that element and two closing tags. The plist element is no level of the value: wrapped or not,
// the depth stays the same.
std::string nestedXML(size_t depth, bool wrapped = true) {
    std::string s = wrapped ? "<plist version=\"1.0\">" : "";
    for (size_t i = 1; i < depth; ++i)
        s += "<array>";
    s += "<array/>";
    for (size_t i = 1; i < depth; ++i)
        s += "</array>";
    return s + (wrapped ? "</plist>" : "");
}

// Objects are numbered in the order they are added, so each array names the next one before that
// exists: a depth of 3 adds 0 = [1], 1 = [2] and 2 = [], with object 0 on top. The condition i + 1
// < depth keeps a depth of 0 from wrapping around, as depth - 1 would.
BinaryPlistBuilder::Bytes nestedBinary(size_t depth) {
    BinaryPlistBuilder b;
    for (size_t i = 0; i + 1 < depth; ++i)
        b.array({i + 1});
    b.array({});
    return b.build(0);
}

// The number in this text is fixed, while the tests take the limit from kPlistMaxDepth; a new
// limit needs both changed.
const std::string kDeep = "property list nested deeper than 512 levels";

// ---- values ----

TEST(PlistValue, TypesNamesAndViews) {
    struct Case {
        PlistValue value;
        orl::PlistType type;
        const char *name;
    };
    // The literals choose the type through the constructors. The string literal is the delicate
    // one: a char pointer converts to bool by a standard conversion, so without a fitting
    // constructor "text" would become a boolean.
    const Case cases[] = {
        {PlistDictionary{}, orl::PlistType::Dictionary, "dictionary"},
        {PlistArray{}, orl::PlistType::Array, "array"},
        {"text", orl::PlistType::String, "string"},
        {7, orl::PlistType::Integer, "integer"},
        {2.5, orl::PlistType::Real, "real"},
        {true, orl::PlistType::Boolean, "boolean"},
        {PlistData{1, 2}, orl::PlistType::Data, "data"},
        {PlistDate{3}, orl::PlistType::Date, "date"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.value.type(), c.type) << c.name;
        EXPECT_STREQ(c.value.typeName(), c.name);
    }
    EXPECT_TRUE(PlistValue().isDictionary());

    // -1 and 2^64 - 1 have the same 64 bits and are one and the same integer value here: they
    // compare equal, and asUnsigned reads -1 as the largest unsigned number. asReal takes the
    // signed reading and gives -1.0.
    PlistValue minusOne(int64_t(-1));
    EXPECT_EQ(minusOne.asInteger(), -1);
    EXPECT_EQ(minusOne.asUnsigned(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(PlistValue(std::numeric_limits<uint64_t>::max()), minusOne);
    EXPECT_EQ(minusOne.asReal(), -1.0);
    // The accessors do not convert between types: a real is not cut to an integer, a string of
    // digits is not parsed, and 1 does not pass for true.
    EXPECT_FALSE(PlistValue(2.5).asInteger());
    EXPECT_FALSE(PlistValue("7").asInteger());
    EXPECT_FALSE(PlistValue(1).asBool());
    EXPECT_EQ(PlistValue(PlistArray{}).asDictionary(), nullptr);
}

TEST(PlistValue, EqualityAndDeepCopies) {
    EXPECT_NE(PlistValue(1), PlistValue(1.0));
    EXPECT_NE(PlistValue(true), PlistValue(1));
    // NaN equals NaN here, unlike with the == of double. The round-trip test needs this, since it
    // compares a whole array of reals that holds a NaN.
    EXPECT_EQ(PlistValue(std::nan("")), PlistValue(std::nan("")));
    EXPECT_EQ(PlistValue(PlistDate{std::nan("")}), PlistValue(PlistDate{std::nan("")}));
    EXPECT_NE(PlistValue(PlistArray{1, 2}), PlistValue(PlistArray{2, 1}));
    // Dictionaries compare as maps.
    EXPECT_EQ(PlistValue(PlistDictionary{{"a", 1}, {"b", 2}}),
              PlistValue(PlistDictionary{{"b", 2}, {"a", 1}}));
    EXPECT_NE(PlistValue(PlistDictionary{{"a", 1}, {"b", 2}}),
              PlistValue(PlistDictionary{{"b", 2}, {"a", 2}}));
    EXPECT_NE(PlistValue(PlistDictionary{{"a", 1}}), PlistValue(PlistDictionary{{"b", 1}}));

    // The change is made deep inside, where a shallow copy would still share the inner dictionary
    // with the original. x becomes 2 in the copy and must stay 1 in the original.
    PlistValue original = PlistDictionary{{"list", PlistArray{PlistDictionary{{"x", 1}}}}};
    PlistValue copy = original;
    (*copy.asDictionary()->find("list")->asArray())[0].asDictionary()->set("x", 2);
    EXPECT_EQ(original.asDictionary()->find("list")->asArray()->at(0).asDictionary()->find("x")->asInteger(),
              1);
    EXPECT_NE(original, copy);
}

TEST(PlistDictionary, OrderSetEraseAndRepeatedKeys) {
    PlistDictionary d{{"b", 1}, {"a", 2}, {"b", 3}};
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.begin()->first, "b"); // first place, last value
    EXPECT_EQ(d.find("b")->asInteger(), 3);
    // A known key is changed in place and a new one goes to the end, so the order is b, a, c and
    // not the order of the last changes.
    d.set("a", 4);
    d.set("c", 5);
    std::vector<std::string> keys;
    for (auto &e : d)
        keys.push_back(e.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.erase("a"));
    EXPECT_EQ(d.find("a"), nullptr);
    EXPECT_EQ(d.size(), 2u);
}

// A scalar and an empty container both count as one level, and of several branches the deepest one
// decides: the dictionary, its array under "a" and the integer in that array make 3, although "b"
// reaches only 2.
TEST(PlistValue, DepthCountsEveryLevel) {
    EXPECT_EQ(PlistValue(1).depth(), 1u);
    EXPECT_EQ(PlistValue(PlistArray{}).depth(), 1u);
    EXPECT_EQ(PlistValue(PlistDictionary{{"a", PlistArray{1}}, {"b", 2}}).depth(), 3u);
    EXPECT_EQ(nestedArrays(600).depth(), 600u);
}

// ---- round trips ----

TEST(PropertyList, RoundTripsEveryTypeInBothForms) {
    PlistData allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.push_back(static_cast<uint8_t>(i));
    // The numbers sit at the edges of what can be stored. 5e-324 is the smallest positive double
    // and survives XML only if reals are written with enough digits; 2^63 and above need the
    // unsigned reading. The dates are whole seconds because XML keeps no fractions, and the last
    // two are the first and the last whole second that the writer accepts.
    const std::pair<const char *, PlistValue> cases[] = {
        {"empty dictionary", PlistDictionary{}},
        {"empty array", PlistArray{}},
        {"empty string", ""},
        {"empty data", PlistData{}},
        {"non-ASCII string",
         "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac"},
        {"markup characters", "<a href=\"x\">&amp; ]]> --> '\t\r\n "},
        {"data with NULs", allBytes},
        {"integers", PlistArray{0, 1, -1, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(), uint64_t(1) << 63,
                                std::numeric_limits<uint64_t>::max(), 255, 256, 65536, int64_t(1) << 32}},
        {"reals", PlistArray{0.0, 1.0, 0.1, -2.5, 1e300, 5e-324, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::nan("")}},
        {"booleans", PlistArray{true, false}},
        {"whole-second dates", PlistArray{PlistDate{0}, PlistDate{-1}, PlistDate{757382400},
                                          PlistDate{-2147483648.0}, PlistDate{2147483647.0}}},
        {"nested containers",
         PlistDictionary{
             {"z", PlistArray{PlistDictionary{}, PlistArray{PlistArray{}}, PlistDictionary{{"k", "v"}}}},
             {"a", PlistDictionary{{"inner", PlistArray{1, "two", 3.0, true, PlistData{0}}}}},
             {"", "empty key"},
             {"\xc3\xa9t\xc3\xa9", 1}}},
    };
    for (PlistFormat form : kForms) {
        for (auto &[name, value] : cases) {
            auto back = roundTrip(value, form);
            ASSERT_TRUE(back) << name;
            EXPECT_EQ(*back, value) << name << " " << formName(form);
        }
        // The top level may be any type, not only a container.
        for (PlistValue scalar : {PlistValue("top"), PlistValue(42), PlistValue(false)}) {
            auto back = roundTrip(scalar, form);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, scalar);
        }
    }
}

TEST(PropertyList, KeepsKeyOrderInBothForms) {
    PlistDictionary d;
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        // 17 and 40 have no common factor, so the 40 keys are all different. They come in the
        // order k0, k17, k34, k11, k28 and so on, which is not sorted, so a writer or reader that
        // sorts its keys is caught.
        keys.push_back("k" + std::to_string((i * 17) % 40));
        d.set(keys.back(), i);
    }
    for (PlistFormat form : kForms) {
        auto back = roundTrip(PlistValue(d), form);
        ASSERT_TRUE(back && back->isDictionary());
        std::vector<std::string> seen;
        for (auto &e : *back->asDictionary())
            seen.push_back(e.first);
        EXPECT_EQ(seen, keys) << formName(form);
    }
}

TEST(PropertyList, DatesKeepMicrosecondsInBinaryAndWholeSecondsInXML) {
    struct Case {
        double value, binary, xml;
    };
    // XML rounds down and not towards zero: -0.5 becomes -1 and -1.25 becomes -2, just as 1.999999
    // becomes 1. Cutting off the fraction would give 0 and -1 for the negative dates.
    const Case cases[] = {
        {0.5, 0.5, 0},
        {-0.5, -0.5, -1},
        {1.999999, 1.999999, 1},
        {-1.25, -1.25, -2},
        {123.0000004, 123.0, 123}, // rounded to the microsecond
        {757382400.123456, 757382400.123456, 757382400},
        {-2147483648.0, -2147483648.0, -2147483648.0},
        {2147483647.999999, 2147483647.999999, 2147483647.0},
    };
    for (auto &c : cases) {
        auto binary = roundTrip(PlistDate{c.value}, PlistFormat::Binary);
        auto xml = roundTrip(PlistDate{c.value}, PlistFormat::XML);
        ASSERT_TRUE(binary && xml);
        // Doubles near 757382400 lie about 1.2e-7 apart, and those just below 2^31 about 2.4e-7,
        // so for the large dates this tolerance admits only the exact double. For 123.0000004 it
        // is finer than the 4e-7 that rounding has to remove.
        EXPECT_NEAR(binary->asDate()->secondsSinceReferenceDate, c.binary, 1e-7) << c.value;
        EXPECT_EQ(xml->asDate()->secondsSinceReferenceDate, c.xml) << c.value;
        // Reading what was read and written again changes nothing.
        auto again = roundTrip(*binary, PlistFormat::Binary);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *binary) << c.value;
    }
}

TEST(PropertyList, ReadsBinaryDatesExactly) {
    // Negative fractions and sub-microsecond digits as another writer stores them.
    const std::pair<double, double> cases[] = {
        {-0.5, -0.5}, {-1.5, -1.5}, {0.1234567, 0.123457}, {-3e9, -3e9}};
    // The reader rounds to the microsecond as well, so 0.1234567 gives 0.123457. The date range
    // limits writing and not the reading of binary input: -3e9 lies before the earliest date that
    // can be written, yet it is read as it stands.
    for (auto [stored, expected] : cases) {
        BinaryPlistBuilder b;
        b.date(stored);
        auto value = PropertyList::fromData(b.build(0));
        ASSERT_TRUE(value && value->asDate()) << stored;
        EXPECT_NEAR(value->asDate()->secondsSinceReferenceDate, expected, 1e-9) << stored;
    }
}

TEST(PropertyList, WriterRefusesWhatItCannotStore) {
    const std::string badDate =
        "property list date is outside 1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z and cannot be written";
    // The finite dates lie outside the range on either side. 2147483647.9999996 is still below
    // 2^31, but to the nearest microsecond it is 2147483648.0 and must be refused, so the range
    // has to be judged after rounding. NaN needs care too, because each comparison of it with a
    // bound is false.
    for (double d : {-2147483648.5, 2147483648.0, 2147483647.9999996, 1e12, std::nan(""),
                     std::numeric_limits<double>::infinity()})
        expectWriteFailure(PlistArray{PlistDate{d}}, badDate, "date " + std::to_string(d));
    // The explicit lengths here and in the key below keep the NUL in the string; without them the
    // constructor would stop at it and the value would be storable.
    expectWriteFailure(std::string("a\0b", 3), "property list contains a string with a NUL character", "nul");
    expectWriteFailure(PlistDictionary{{std::string("k\0", 2), 1}},
                       "property list contains a string with a NUL character", "nul key");
    expectWriteFailure("bad \xff utf-8", "property list contains a string that is not valid UTF-8", "utf-8");
    // Keys follow the same rules as values. The bytes ed a0 80 are the three-byte spelling of
    // surrogate U+D800, which strict UTF-8 forbids although the bit pattern looks regular.
    expectWriteFailure(PlistDictionary{{"\xed\xa0\x80", 1}},
                       "property list contains a string that is not valid UTF-8", "surrogate key");
}

TEST(PropertyList, WriterDepthLimit) {
    for (PlistFormat form : kForms) {
        auto back = roundTrip(nestedArrays(orl::kPlistMaxDepth), form);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->depth(), orl::kPlistMaxDepth);
    }
    expectWriteFailure(nestedArrays(orl::kPlistMaxDepth + 1), kDeep, "513");
    // The dictionary is a level of its own, so the 512 arrays inside it make 513.
    expectWriteFailure(PlistDictionary{{"a", nestedArrays(orl::kPlistMaxDepth)}}, kDeep, "dictionary 513");
    expectWriteFailure(nestedArrays(5000), kDeep, "5000");
}

TEST(PropertyList, ObjectLimitIsTheSameForWriterAndReader) {
    // The array and its elements make exactly kPlistMaxNodes objects: written and read in both forms.
    PlistArray many(orl::kPlistMaxNodes - 1, PlistValue(true));
    for (PlistFormat form : kForms) {
        auto back = roundTrip(PlistValue(many), form);
        ASSERT_TRUE(back) << formName(form);
        EXPECT_EQ(back->asArray()->size(), many.size());
    }
    // The array itself counts as one object, so this element takes the total from 262144 to
    // 262145.
    many.push_back(true);
    expectWriteFailure(PlistValue(many), "property list has more than 262144 objects", "objects");
}

// ---- reading ----

TEST(PropertyList, ReadsHandWrittenXML) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                            "<!-- written by hand: <array> in a comment is not markup -->\n"
                            "<plist version=\"1.0\">\n"
                            "<dict>\n"
                            "  <key>Version</key> <integer>-1</integer>\n"
                            "  <key>Big</key> <integer>18446744073709551615</integer>\n"
                            "  <key>Real</key> <real>1</real>\n"
                            "  <key>Text</key> <string>a &lt;b&gt; &amp; <![CDATA[<c>]]> &#x263A;</string>\n"
                            "  <key>When</key> <date>2001-01-02T00:00:00Z</date>\n"
                            "  <key>Bytes</key> <data>AAEC\n  /w==</data>\n"
                            "  <key>List</key> <array><true/><false/><array/><dict/></array>\n"
                            "  <key>Version</key> <integer>7</integer>\n"
                            "</dict>\n"
                            "</plist>\n";
    PlistFormat format = PlistFormat::Binary;
    ErrorRef error;
    auto value = PropertyList::fromData(bytesOf(xml), &format, &error);
    ASSERT_TRUE(value) << error->summary();
    EXPECT_EQ(format, PlistFormat::XML);
    const PlistDictionary &d = *value->asDictionary();
    // The text has eight key elements, but Version occurs twice, which leaves seven entries.
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d.begin()->first, "Version"); // the repeated key keeps its place, takes the last value
    EXPECT_EQ(d.find("Version")->asInteger(), 7);
    EXPECT_EQ(d.find("Big")->asUnsigned(), std::numeric_limits<uint64_t>::max());
    // The element name decides the type: the text "1" in a real element must not turn into an
    // integer.
    EXPECT_EQ(d.find("Real")->type(), orl::PlistType::Real);
    // Entities and character references are decoded and CDATA is taken literally, then all of it
    // joins the text around it. The <c> comes from the CDATA section, and the last three bytes are
    // U+263A in UTF-8.
    EXPECT_EQ(*d.find("Text")->asString(), "a <b> & <c> \xe2\x98\xba");
    // Dates count from 2001-01-01T00:00:00Z, so the next midnight is 24 * 3600 = 86400.
    EXPECT_EQ(d.find("When")->asDate()->secondsSinceReferenceDate, 86400);
    // The base64 text is split by a line break and spaces, which have to be skipped: AAEC gives 0,
    // 1, 2 and /w== gives 0xff.
    EXPECT_EQ(*d.find("Bytes")->asData(), (PlistData{0, 1, 2, 0xff}));
    EXPECT_EQ(*d.find("List"), PlistValue(PlistArray{true, false, PlistArray{}, PlistDictionary{}}));
}

TEST(PropertyList, ReadsBinaryWithRepeatedKeysAndSharedObjects) {
    BinaryPlistBuilder b;
    size_t k = b.string("k"), other = b.string("other"), one = b.integer(1), two = b.integer(2);
    size_t shared = b.array({one, two});
    // The dictionary maps k to 1, other to the array, then k to the array again. The array is
    // stored once and named twice, and each reference must yield the full value; the integer first
    // given to k must be gone.
    size_t top = b.dictionary({k, other, k}, {one, shared, shared});
    PlistFormat format = PlistFormat::XML;
    auto value = PropertyList::fromData(b.build(top), &format, nullptr);
    ASSERT_TRUE(value);
    EXPECT_EQ(format, PlistFormat::Binary);
    ASSERT_EQ(value->asDictionary()->size(), 2u);
    EXPECT_EQ(value->asDictionary()->begin()->first, "k");
    EXPECT_EQ(*value->asDictionary()->find("k"), PlistValue(PlistArray{1, 2}));
    EXPECT_EQ(*value->asDictionary()->find("other"), PlistValue(PlistArray{1, 2}));
}

// Small and large dictionaries find repeated keys by different means; both keep the first place
// and take the last value.
TEST(PropertyList, RepeatedKeysAtEverySize) {
    for (size_t n : {2u, 16u, 17u, 40u}) {
        SCOPED_TRACE(n);
        std::vector<PlistDictionary::Entry> entries;
        BinaryPlistBuilder b;
        std::vector<size_t> keys, values;
        // Makes n - 1 different keys; the repeat of k0 after the loop brings the entries to n.
        // With n = 17 the keys are k0 to k15 and k0 again, so 16 entries remain, with k0 first,
        // holding 99, and k15 last. With n = 2 the first and the last entry are the same one.
        for (size_t i = 0; i + 1 < n; ++i) {
            entries.emplace_back("k" + std::to_string(i), PlistValue(int64_t(i)));
            keys.push_back(b.string("k" + std::to_string(i)));
            values.push_back(b.integer(i));
        }
        entries.emplace_back("k0", PlistValue(int64_t(99)));
        keys.push_back(keys.front());
        values.push_back(b.integer(99));

        PlistDictionary built(entries);
        auto read = PropertyList::fromData(b.build(b.dictionary(keys, values)));
        ASSERT_TRUE(read);
        // The constructor and the binary reader are held to the same result, so neither may treat
        // a repeated key in its own way.
        for (const PlistDictionary *d : {&built, read->asDictionary()}) {
            ASSERT_TRUE(d);
            EXPECT_EQ(d->size(), n - 1);
            EXPECT_EQ(d->begin()->first, "k0");
            EXPECT_EQ(d->find("k0")->asInteger(), 99);
            EXPECT_EQ((d->end() - 1)->first, "k" + std::to_string(n - 2));
        }
    }
}

// The consuming form reads XML in place, terminating the buffer itself: with or without a spare
// byte of capacity, and with bytes past the end that are not a terminator, it reads what the
// copying form reads.
TEST(PropertyList, ConsumingFormReadsWhatTheCopyingFormReads) {
    const PlistValue value(
        PlistDictionary{{"Version", PlistValue(int64_t(2))},
                        {"Name", PlistValue(std::string(5000, 'n'))},
                        {"Items", PlistValue(PlistArray{PlistValue(true), PlistValue(1.5)})}});
    for (PlistFormat form : kForms) {
        auto data = PropertyList::toData(value, form);
        ASSERT_TRUE(data) << formName(form);
        // The three buffers hold equal bytes and differ in what lies behind them. exact asks for
        // no spare capacity, so adding a terminator may have to reallocate; spare has room for one
        // more byte; padded had '<' and 'x' appended and cut off again, so a parser that ran on
        // past the end would meet the start of a tag.
        PlistData exact(*data);
        exact.shrink_to_fit();
        PlistData spare;
        spare.reserve(data->size() + 1);
        spare.assign(data->begin(), data->end());
        PlistData padded(*data);
        padded.insert(padded.end(), {'<', 'x'});
        padded.resize(data->size()); // capacity left with non-zero bytes beyond the end
        for (PlistData *input : {&exact, &spare, &padded}) {
            ErrorRef error;
            // The buffer is given away here and may be overwritten, so each one is parsed once and
            // the result is compared with value, not with the input.
            auto parsed = PropertyList::fromData(std::move(*input), &error);
            ASSERT_TRUE(parsed) << formName(form) << ": " << (error ? error->summary() : "");
            EXPECT_EQ(*parsed, value) << formName(form);
        }
    }
}

TEST(PropertyList, RejectsMalformedXML) {
    // Three complaints are told apart. No bytes at all is "empty", while blanks alone are already
    // malformed; broken markup is malformed; bad text inside sound markup is reported as invalid
    // UTF-8. That includes the character reference to surrogate U+D800, which is plain ASCII in
    // the input and goes wrong only when it is decoded.
    const std::pair<std::string, std::string> cases[] = {
        {"", "property list is empty"},
        {"   \n", "malformed property list"},
        {"not a property list", "malformed property list"},
        {"<plist><array><true/></array>", "malformed property list"},            // unclosed
        {"<plist><array></dict></plist>", "malformed property list"},            // mismatched
        {"<plist><string><array/></string></plist>", "malformed property list"}, // element in text
        {"<plist><array a=\">\"></array></plist>", "malformed property list"},   // quoted '>'
        {"<plist><array a=/></array></plist>", "malformed property list"},       // bare attribute
        {"<plist>< array></array></plist>", "malformed property list"},
        {"<plist><!-- a -- b --><true/></plist>", "malformed property list"}, // "--" in comment
        {"<plist><!--><array>--><true/></plist>", "malformed property list"},
        {"<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><true/></plist>", "malformed property list"},
        {"<plist><array><![CDATA[x]]></array></plist>", "malformed property list"},
        {std::string("<plist><true/>\0</plist>", 22), "malformed property list"},
        {"<plist><string>caf\xe9</string></plist>",
         "property list contains a string that is not valid UTF-8"},
        {"<plist><string>&#xD800;</string></plist>",
         "property list contains a string that is not valid UTF-8"},
        {"<plist><dict><key>\xff</key><true/></dict></plist>",
         "property list contains a string that is not valid UTF-8"},
        {"<plist><unknown/></plist>", "malformed property list"},
    };
    for (auto &[xml, description] : cases)
        expectCorrupt(bytesOf(xml), description, xml);
}

TEST(PropertyList, RejectsMalformedBinary) {
    BinaryPlistBuilder b;
    size_t key = b.string("key");
    size_t value = b.integer(5);
    size_t top = b.dictionary({key}, {value});
    // A valid file of three objects: 0 is the key, 1 the integer and 2 the dictionary. Many cases
    // below change a single field of it, so the error can be put down to that field; the assertion
    // makes sure that the unchanged file is accepted.
    const BinaryPlistBuilder::Bytes good = b.build(top);
    ASSERT_TRUE(PropertyList::fromData(good));
    const size_t n = good.size();

    using Bytes = BinaryPlistBuilder::Bytes;
    // Copies the valid file and overwrites width bytes at one position. Positions in the trailer
    // are worked out from the file size n, because the trailer is at the end of the file.
    auto patched = [&](size_t at, uint64_t v, unsigned width) {
        Bytes bytes = good;
        BinaryPlistBuilder::put(bytes, at, v, width);
        return bytes;
    };
    // Makes a file whose only object is the given bytes, marker byte first. The high four bits of
    // a marker name the type; for strings, data and arrays the low four bits are the count, and 15
    // there means that an integer object with the count follows.
    auto single = [](Bytes object) {
        BinaryPlistBuilder one;
        one.raw(std::move(object));
        return one.build(0);
    };
    // Puts the given object in the place of a dictionary key, because a key has to meet demands of
    // its own: it must be a string, in either encoding, and hold no NUL.
    auto keyed = [](Bytes key) {
        BinaryPlistBuilder one;
        size_t k = one.raw(std::move(key));
        size_t v = one.integer(1);
        return one.build(one.dictionary({k}, {v}));
    };
    const std::string nul = "property list contains a string with a NUL character";
    const std::string trailer = "binary property list has a bad trailer";
    const std::string offset = "binary property list has an object offset out of range";
    const std::string overrun = "binary property list has an object that extends past the object data";
    const std::string unknown = "binary property list has an object of unknown type";
    // The last byte of the file is the low byte of the offset table's start, and this file is
    // small enough for that byte to be the whole number and for one-byte offsets and references.
    // So good[n - 1] + 2 is where the dictionary's offset stands, and two bytes past its marker is
    // its value reference. The large numbers probe the arithmetic: a table start of 2^64 - 1 plus
    // three entries would wrap to 2, and counts such as 2^62 UTF-16 units or 2^64 - 1 references
    // must be refused before a byte size computed from them overflows.
    const std::pair<Bytes, std::string> cases[] = {
        {Bytes(good.begin(), good.begin() + 30), "binary property list is truncated"},
        {patched(6, '1', 1), "binary property list has an unsupported version"},
        {patched(BinaryPlistBuilder::offsetSizeAt(n), 0, 1), trailer},
        {patched(BinaryPlistBuilder::referenceSizeAt(n), 9, 1), trailer},
        {patched(BinaryPlistBuilder::objectCountAt(n), 0, 8), trailer},
        {patched(BinaryPlistBuilder::objectCountAt(n), 1000, 8), trailer},
        {patched(BinaryPlistBuilder::objectCountAt(n), uint64_t(1) << 62, 8), trailer},
        {patched(BinaryPlistBuilder::topObjectAt(n), 3, 8), trailer},
        {patched(BinaryPlistBuilder::offsetTableAt(n), n, 8), trailer},
        {patched(BinaryPlistBuilder::offsetTableAt(n), 4, 8), trailer},
        {patched(BinaryPlistBuilder::offsetTableAt(n), ~uint64_t(0), 8), trailer},
        // Offsets into the header, into the offset table, past the end.
        {patched(good[n - 1], 2, 1), offset},
        {patched(good[n - 1], good[n - 1], 1), offset},
        {patched(good[n - 1] + 1, 0xff, 1), offset},
        // The dictionary's value reference names object 7 of 3.
        {patched(good[good[n - 1] + 2] + 2, 7, 1),
         "binary property list has an object reference out of range"},
        {single({0x00}), unknown},
        {single({0x0f}), unknown},
        {single({0x15, 0, 0}), unknown},
        {single({0x21, 0, 0}), unknown},
        {single({0x30, 0, 0, 0, 0, 0, 0, 0, 0}), unknown},
        {single({0x71, 'a'}), unknown},
        {single({0xB1, 0}), unknown},
        {single({0xE0}), unknown},
        {single({0x13, 0, 0}), overrun},
        {single({0x55, 'a', 'b'}), overrun},
        {single({0x5f, 0x10, 200, 'a'}), overrun},
        {single({0x6f, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0, 'a'}), overrun},
        {single({0xAf, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), overrun},
        {single({0x5f, 0x20, 1, 'a'}), "binary property list has a bad object length"},
        {single({0x5f, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'a'}),
         "binary property list has a bad object length"},
        {single({0x80, 5}), "property list contains a UID, which has no value type"},
        {single({0x53, 'a', 0xff, 'b'}), "property list contains a string that is not valid UTF-8"},
        {single({0x53, 'a', 0, 'b'}), nul},
        {single({0x62, 0, 'a', 0, 0}), nul},
        {keyed({0x53, 'a', 0, 'b'}), nul},
        {keyed({0x62, 0, 0, 0, 'b'}), nul},
        {keyed({0x10, 1}), "binary property list has a dictionary key that is not a string"},
        {keyed({0xA0}), "binary property list has a dictionary key that is not a string"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        expectCorrupt(cases[i].first, cases[i].second, "case " + std::to_string(i));
    // Every truncation of a valid file fails cleanly.
    for (size_t length = 1; length < n; ++length)
        expectCorrupt(Bytes(good.begin(), good.begin() + length), "", "length " + std::to_string(length));
}

// What the binary reader makes of the markers and encodings that no writer of ours produces, as
// libplist (the reader before it) read them.
TEST(PropertyList, ReadsEveryBinaryEncoding) {
    using Bytes = BinaryPlistBuilder::Bytes;
    auto single = [](Bytes object) {
        BinaryPlistBuilder one;
        one.raw(std::move(object));
        return one.build(0);
    };
    // Builds a UTF-16 string object with its units in big-endian order. The count goes into the
    // low four bits of the marker, so this works for up to 14 units; 15 would announce a separate
    // length.
    auto utf16 = [](std::initializer_list<uint16_t> units) {
        Bytes object{static_cast<uint8_t>(0x60 | units.size())};
        for (uint16_t u : units) {
            object.push_back(static_cast<uint8_t>(u >> 8));
            object.push_back(static_cast<uint8_t>(u));
        }
        return object;
    };
    // Integers of one, two and four bytes are unsigned, so 10 ff is 255 and not -1. The four-byte
    // real 3fc00000 is 1.5 in single precision. U+FEFF is kept as a character and not taken for a
    // byte-order mark. In d83d, 'A', de00 the high surrogate is held until de00 completes it, so
    // the letter comes out first and U+1F600 after it; with two high surrogates in a row the low
    // one finds no partner and nothing is left.
    const std::pair<Bytes, PlistValue> cases[] = {
        {single({0x10, 0xff}), PlistValue(uint64_t(0xff))},
        {single({0x11, 0xff, 0xfe}), PlistValue(uint64_t(0xfffe))},
        {single({0x12, 0xff, 0xfe, 0xfd, 0xfc}), PlistValue(uint64_t(0xfffefdfc))},
        {single({0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), PlistValue(int64_t(-1))},
        // 16 bytes: the low 8.
        {single({0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
         PlistValue(uint64_t(0x090a0b0c0d0e0f10))},
        {single({0x22, 0x3f, 0xc0, 0, 0}), PlistValue(1.5)},
        {single({0x08}), PlistValue(false)},
        {single({0x40}), PlistValue(PlistData())},
        {single({0x50}), PlistValue("")},
        {single({0x52, 0xc3, 0xa9}), PlistValue("\xc3\xa9")}, // UTF-8 in an ASCII string stays
        {single(utf16({'A', 0xe9, 0x20ac})), PlistValue("A\xc3\xa9\xe2\x82\xac")},
        {single(utf16({0xd83d, 0xde00})), PlistValue("\xf0\x9f\x98\x80")},
        {single(utf16({0xfeff, 'A'})), PlistValue("\xef\xbb\xbf"
                                                  "A")},
        // A high surrogate waits across other units; a second one cancels it; lone lows vanish.
        {single(utf16({0xd83d, 'A', 0xde00})), PlistValue("A\xf0\x9f\x98\x80")},
        {single(utf16({0xd83d, 0xd83d, 0xde00})), PlistValue("")},
        {single(utf16({0xdc00, 'b'})), PlistValue("b")},
        {single(utf16({0xd800})), PlistValue("")},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ErrorRef error;
        auto value = PropertyList::fromData(cases[i].first, &error);
        ASSERT_TRUE(value) << "case " << i << ": " << (error ? error->summary() : "");
        EXPECT_EQ(*value, cases[i].second) << "case " << i;
    }

    // A set reads as an array; a UTF-16 key as its UTF-8 form.
    BinaryPlistBuilder b;
    size_t t = b.raw({0x09}), f = b.raw({0x08});
    // 0xc2 marks a set with two members, whose references are written here as single bytes. That
    // holds only while the whole file uses one-byte references, as it does with so few objects.
    size_t set = b.raw({0xc2, static_cast<uint8_t>(t), static_cast<uint8_t>(f)});
    size_t key = b.raw(utf16({'k', 0xe9}));
    size_t top = b.dictionary({key}, {set});
    auto value = PropertyList::fromData(b.build(top));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, PlistValue(PlistDictionary{{"k\xc3\xa9", PlistValue(PlistArray{true, false})}}));
}

// Faults of the structure are named before faults of the values, wherever they lie; a value that
// a repeated key replaced is checked for structure and malformed strings only.
TEST(PropertyList, OrdersBinaryFaultsAndChecksReplacedValues) {
    using Bytes = BinaryPlistBuilder::Bytes;
    const std::string malformed = "malformed property list";
    const std::string uid = "property list contains a UID, which has no value type";
    const std::string utf8 = "property list contains a string that is not valid UTF-8";
    const std::string reference = "binary property list has an object reference out of range";
    const std::string cycle = "binary property list has a cyclic object reference";
    // A dictionary {"k": first, "k": second} and an array [first, second].
    auto keyedTwice = [](Bytes first, Bytes second) {
        // The first value is the one that the repeated key replaces, and the second one survives.
        // In the array made by the other helper both objects stay values, so the same bytes can
        // lead to different answers in the two.
        BinaryPlistBuilder b;
        size_t k = b.string("k"), v1 = b.raw(std::move(first)), v2 = b.raw(std::move(second));
        return b.build(b.dictionary({k, k}, {v1, v2}));
    };
    auto pair = [](Bytes first, Bytes second) {
        BinaryPlistBuilder b;
        size_t v1 = b.raw(std::move(first)), v2 = b.raw(std::move(second));
        return b.build(b.array({v1, v2}));
    };
    struct Case {
        Bytes input;
        std::string description; // empty: accepted
    };
    // 0x09 is true and serves as the sound partner. {0xa1, 0x07} is an array of one that names
    // object 7, which no file here has; this structural fault wins over bad UTF-8 or a UID stored
    // before it. A UID marker holds the size less one: 0x84 means five bytes, so 01 00 00 00 00 is
    // 2^32 and too large, while 00 ff ff ff ff is 2^32 - 1 and fits. Of nine bytes the first is
    // ignored, even when it is ff, but 01 followed by seven zeros is 2^56 and too large.
    const Case cases[] = {
        {pair({0x60}, {0x09}), malformed},                         // empty UTF-16 string
        {pair({0x84, 1, 0, 0, 0, 0}, {0x09}), malformed},          // UID beyond 32 bits
        {pair({0x84, 0, 0xff, 0xff, 0xff, 0xff}, {0x09}), uid},    // UID within 32 bits
        {pair({0x88, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}, {0x09}), uid}, // 9 bytes: the last 8
        {pair({0x88, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {0x09}), malformed},
        {pair({0x51, 0xff}, {0x60}), malformed},       // malformed first
        {pair({0x51, 0xff}, {0xa1, 0x07}), reference}, // structure first
        {pair({0x80, 0x01}, {0xa1, 0x07}), reference},
        {keyedTwice({0x80, 0x01}, {0x09}), ""}, // replaced: not a value
        {keyedTwice({0x51, 0xff}, {0x09}), ""},
        {keyedTwice({0x60}, {0x09}), malformed},
        {keyedTwice({0xa1, 0x09}, {0x09}), reference},
        {keyedTwice({0x09}, {0x80, 0x01}), uid},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // An empty description marks the inputs that are accepted: the UID or the bad UTF-8 was
        // replaced by true, so what remains is a dictionary with that one entry.
        if (cases[i].description.empty()) {
            auto value = PropertyList::fromData(cases[i].input);
            ASSERT_TRUE(value) << "case " << i;
            EXPECT_EQ(*value, PlistValue(PlistDictionary{{"k", PlistValue(true)}})) << "case " << i;
        } else {
            expectCorrupt(cases[i].input, cases[i].description, "case " + std::to_string(i));
        }
    }
    {
        // A replaced value that holds its own dictionary in a cycle.
        BinaryPlistBuilder b;
        // The numbers follow the order of the calls: k is 0, the dictionary 1 and true 2. The
        // first k thus refers to the dictionary itself and the second replaces it with true. The
        // value that survives is harmless, yet the cycle has to be reported.
        size_t k = b.string("k");
        size_t top = b.dictionary({k, k}, {1, 2});
        b.raw({0x09});
        expectCorrupt(b.build(top), cycle, "replaced cycle");
    }
}

TEST(PropertyList, RejectsAnArrayWithMoreReferencesThanTheObjectLimit) {
    // One array of 2^18 references to one object: the limit is passed on the array's last element.
    BinaryPlistBuilder b;
    size_t one = b.integer(1);
    // Each reference counts as an object of its own, so the two stored objects expand to 262144
    // elements and the array around them, 262145 in all. With one reference fewer, as below, the
    // total is exactly 262144 and still accepted.
    b.array(std::vector<size_t>(orl::kPlistMaxNodes, one));
    expectCorrupt(b.build(1), "property list has more than 262144 objects", "wide array");
    BinaryPlistBuilder fits;
    one = fits.integer(1);
    fits.array(std::vector<size_t>(orl::kPlistMaxNodes - 1, one));
    auto value = PropertyList::fromData(fits.build(1));
    ASSERT_TRUE(value && value->asArray());
    EXPECT_EQ(value->asArray()->size(), orl::kPlistMaxNodes - 1);
}

TEST(PropertyList, RejectsCyclicAndExplodingBinaryGraphs) {
    {
        // Object 0 holds 1, and object 1 holds 2 and 0. The link back lies one level down and
        // behind a sound element, so checking an array against its own number alone would miss it.
        BinaryPlistBuilder b;
        b.array({1});
        b.array({2, 0}); // back to the top
        b.integer(1);
        expectCorrupt(b.build(0), "binary property list has a cyclic object reference", "cycle");
    }
    {
        BinaryPlistBuilder b;
        size_t key = b.string("self");
        b.dictionary({key}, {1}); // object 1 holds itself
        expectCorrupt(b.build(1), "binary property list has a cyclic object reference", "self");
    }
    {
        // Sharing without a cycle is fine...
        BinaryPlistBuilder b;
        // Array i holds array i + 1 twice, so the nine stored objects expand to 2^9 - 1 = 511
        // values with a depth of 9. Meeting an object again is therefore no cycle; meeting it
        // inside itself is.
        for (size_t i = 0; i < 8; ++i)
            b.array({i + 1, i + 1});
        b.integer(1);
        auto value = PropertyList::fromData(b.build(0));
        ASSERT_TRUE(value);
        EXPECT_EQ(value->depth(), 9u);
        // ...until the expansion passes the object limit: 2^40 leaves from 41 objects.
        BinaryPlistBuilder wide;
        // The count has to be checked while the graph is expanded. Building the whole tree first
        // and counting afterwards would run out of memory long before the check.
        for (size_t i = 0; i < 40; ++i)
            wide.array({i + 1, i + 1});
        wide.integer(1);
        expectCorrupt(wide.build(0), "property list has more than 262144 objects", "objects");
    }
    {
        // One megabyte of data, referenced 100 times.
        BinaryPlistBuilder b;
        // Content is counted for each reference too: 64 times 1048576 bytes is exactly 67108864,
        // and the 65th reference passes the limit. The file stores the data just once, and 101
        // objects are far from the object limit, so no other check would stop this.
        size_t blob = b.data(BinaryPlistBuilder::Bytes(1 << 20, 0xab));
        b.array(std::vector<size_t>(100, blob));
        expectCorrupt(b.build(1), "property list has more than 67108864 bytes of strings and data",
                      "content");
    }
}

TEST(PropertyList, NestingLimitInBothForms) {
    struct Case {
        size_t depth;
        bool accepted;
    };
    // The limit itself is accepted and one level more is refused. At 100000 levels the input must
    // still end in the same error, so neither the check nor the clean-up after it may recurse once
    // for each level of the input.
    const Case cases[] = {{orl::kPlistMaxDepth - 1, true},
                          {orl::kPlistMaxDepth, true},
                          {orl::kPlistMaxDepth + 1, false},
                          {100000, false}};
    for (auto &c : cases) {
        const std::string label = "depth " + std::to_string(c.depth);
        auto xml = bytesOf(nestedXML(c.depth));
        auto bin = nestedBinary(c.depth);
        for (auto *input : {&xml, &bin}) {
            ErrorRef error;
            auto value = PropertyList::fromData(*input, &error);
            if (c.accepted) {
                ASSERT_TRUE(value) << label << ": " << error->summary();
                EXPECT_EQ(value->depth(), c.depth) << label;
            } else {
                expectCorrupt(*input, kDeep, label);
            }
        }
    }
    // Without the <plist> element around it, the same limit holds for the value.
    ASSERT_TRUE(PropertyList::fromData(bytesOf(nestedXML(orl::kPlistMaxDepth, false))));
    expectCorrupt(bytesOf(nestedXML(orl::kPlistMaxDepth + 1, false)), kDeep, "unwrapped");
    // Dictionaries count like arrays.
    std::string dicts = "<plist>";
    // 512 dictionaries with a true inside the innermost one make 513 levels, since the scalar
    // counts as well.
    for (size_t i = 0; i < orl::kPlistMaxDepth; ++i)
        dicts += "<dict><key>k</key>";
    dicts += "<true/>";
    for (size_t i = 0; i < orl::kPlistMaxDepth; ++i)
        dicts += "</dict>";
    expectCorrupt(bytesOf(dicts + "</plist>"), kDeep, "dictionaries");
}

// Deep XML in the disguises that a scanner and libplist could read differently. libplist recurses
// through every one of these that it takes for nesting and overflows the stack at this depth, so
// each must be refused or read as the harmless value it is.
TEST(PropertyList, DeepXMLInEveryDisguise) {
    struct Case {
        const char *label, *prefix, *open, *close, *suffix;
        bool accepted;
    };
    // Each input is the prefix, open and close 100000 times each, and the suffix. In the two
    // accepted rows the array tags are plain text: the comment is dropped and leaves true, and the
    // CDATA section becomes one string of 700000 characters. In the rows with a quoted > or / a
    // scanner that ignores quotes would end the tag too early, or take it for self-closing and
    // miss the nesting.
    const Case cases[] = {
        {"spaces", "<plist>", "<array >", "</array >", "</plist>", false},
        {"newlines", "<plist>", "<array\n>", "</array\n>", "</plist>", false},
        {"attributes", "<plist>", "<array a=\"x\" b='y'>", "</array>", "</plist>", false},
        {"quoted >", "<plist>", "<array a=\"x>y\">", "</array>", "</plist>", false},
        {"quoted />", "<plist>", "<array a='/>'>", "</array>", "</plist>", false},
        {"quoted /", "<plist>", "<array a=\"/\">", "</array>", "</plist>", false},
        {"dictionaries", "<plist>", "<dict><key>k</key>", "</dict>", "</plist>", false},
        {"unclosed", "<plist>", "<array>", "", "", false},
        {"nested plist", "", "<plist>", "</plist>", "", false},
        {"close in string", "<plist><array>", "<array><string></array></string>", "", "</array></plist>",
         false},
        {"comment", "<plist><!--", "<array>", "", "--><true/></plist>", true},
        {"comment with --", "<plist><!-- -- ", "<array>", "", "--><true/></plist>", false},
        {"processing instruction", "<plist><?x ", "<array>", "", "?><true/></plist>", false},
        {"internal subset", "<!DOCTYPE plist [", "<array>", "", "]><plist><true/></plist>", false},
        {"quoted doctype", "<!DOCTYPE plist \"a>", "<array>", "", "\"><plist><true/></plist>", false},
        {"CDATA", "<plist><string><![CDATA[", "<array>", "", "]]></string></plist>", true},
    };
    const size_t depth = 100000;
    for (auto &c : cases) {
        std::string xml = c.prefix;
        for (size_t i = 0; i < depth; ++i)
            xml += c.open;
        for (size_t i = 0; i < depth; ++i)
            xml += c.close;
        xml += c.suffix;
        ErrorRef error;
        auto value = PropertyList::fromData(bytesOf(xml), &error);
        EXPECT_EQ(value.has_value(), c.accepted) << c.label;
        if (value) {
            // A depth of 1 rules out that the repeated tags were taken for nesting.
            EXPECT_EQ(value->depth(), 1u) << c.label;
        } else {
            // The text is left open, since the rows may fail for different reasons: nesting that
            // is too deep in one, bad syntax in another.
            ASSERT_TRUE(error) << c.label;
            EXPECT_EQ(error->code(), orl::kHostErrorFileReadCorruptFile) << c.label;
        }
    }
}

TEST(PropertyList, RejectsTooManyXMLElements) {
    // 262144 elements and the array around them make one object more than the limit.
    std::string xml = "<plist><array>";
    for (size_t i = 0; i < orl::kPlistMaxNodes; ++i)
        xml += "<true/>";
    expectCorrupt(bytesOf(xml + "</array></plist>"), "property list has more than 262144 objects", "xml");
}

// ---- files ----

TEST(PropertyListFile, ReadsBothForms) {
    orl::test::TempDir dir;
    PlistValue value = PlistDictionary{{"Version", 3}, {"Name", "n\xc3\xa4me"}};
    for (PlistFormat form : kForms) {
        auto data = PropertyList::toData(value, form);
        ASSERT_TRUE(data);
        std::string path =
            dir.write(std::string("c.") + formName(form), std::string(data->begin(), data->end()));
        PlistFormat seen = form == PlistFormat::XML ? PlistFormat::Binary : PlistFormat::XML;
        ErrorRef error;
        auto back = PropertyList::fromFile(path, &seen, &error);
        ASSERT_TRUE(back) << error->summary();
        EXPECT_EQ(*back, value);
        EXPECT_EQ(seen, form);
    }
}

TEST(PropertyListFile, ReportsUnreadableAndCorruptFiles) {
    orl::test::TempDir dir;
    struct Case {
        std::string path;
        int64_t code;
        int underlying;
    };
    dir.mkdir("folder");
    dir.write("file", "x");
    // A path below a regular file fails with ENOTDIR, but for the caller this is a missing file
    // like any other, so both get the no-such-file code and the underlying POSIX error keeps them
    // apart. A folder exists and may be read, so it gets the general code.
    const Case cases[] = {
        {dir.sub("missing.plist"), orl::kHostErrorFileReadNoSuchFile, ENOENT},
        {dir.sub("file/below.plist"), orl::kHostErrorFileReadNoSuchFile, ENOTDIR},
        {dir.sub("folder"), orl::kHostErrorFileReadUnknown, EISDIR},
    };
    for (auto &c : cases) {
        ErrorRef error;
        EXPECT_FALSE(PropertyList::fromFile(c.path, &error)) << c.path;
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
        EXPECT_EQ(error->code(), c.code) << c.path;
        EXPECT_EQ(error->filePath(), c.path);
        ASSERT_TRUE(error->underlyingError()) << c.path;
        EXPECT_EQ(error->underlyingError()->domain(), orl::kPOSIXErrorDomain);
        EXPECT_EQ(error->underlyingError()->code(), c.underlying) << c.path;
    }

    std::string corrupt = dir.write("corrupt.plist", "<plist><array></plist>");
    ErrorRef error;
    EXPECT_FALSE(PropertyList::fromFile(corrupt, &error));
    ASSERT_TRUE(error);
    // Corrupt contents give the same code and text as corrupt bytes in memory, with the path of
    // the file added.
    EXPECT_EQ(error->code(), orl::kHostErrorFileReadCorruptFile);
    EXPECT_EQ(error->localizedDescription(), "malformed property list");
    EXPECT_EQ(error->filePath(), corrupt);

    // A FIFO in place of the file is read without waiting for a writer.
    std::string fifo = dir.sub("fifo.plist");
    // Opening a FIFO for reading normally blocks until a writer comes, which would hang the test
    // here. Opened without blocking and with no writer, it reports end of file at once, so the
    // reader gets zero bytes and the complaint for empty input.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(PropertyList::fromFile(fifo, &error));
    ASSERT_TRUE(error);
    // The error variable still held the failure from the corrupt file, so its being set proves
    // little; the new text shows that this call replaced it.
    EXPECT_EQ(error->localizedDescription(), "property list is empty");

    // A sparse file one byte over the limit is refused without parsing it.
    std::string large = dir.sub("large.plist");
    int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file leaves a hole, so 67108865 bytes take hardly any disk space where sparse
    // files are supported. A reader that took in the contents before checking the size would have
    // to read them all.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(orl::kPlistMaxInputSize + 1)), 0);
    ::close(fd);
    EXPECT_FALSE(PropertyList::fromFile(large, &error));
    EXPECT_EQ(error->code(), orl::kHostErrorFileReadCorruptFile);
    // The code is the same as for malformed contents; the text is what shows that the size was the
    // reason.
    EXPECT_EQ(error->localizedDescription(), "property list is larger than 67108864 bytes");
}

TEST(PropertyListFile, PermissionDenied) {
    orl::test::TempDir dir;
    std::string path = dir.write("secret.plist", "<plist><true/></plist>");
    // The modes are set outright, since those given at creation depend on the helper and the
    // umask. The folder must stay searchable for other users, or the refusal could come from the
    // folder and not from the file.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Root reads anything: the case runs in a child that gives up root for the "nobody" uid.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, because a failed gtest assertion in it would not
    // reach the parent. It leaves by _exit, so that no destructors, exit handlers or remaining
    // tests run a second time in the copied process.
    if (pid == 0) {
        // The group has to go first: after setuid the process no longer has the right to change
        // its group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        if (geteuid() == 0) _exit(10);
        ErrorRef error;
        if (PropertyList::fromFile(path, &error)) _exit(11);
        if (!error || error->code() != orl::kHostErrorFileReadNoPermission) _exit(12);
        auto under = error->underlyingError();
        if (!under || under->code() != EACCES || error->filePath() != path) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only for a child that exited by itself, so a child killed by a
    // signal has to fail here.
    ASSERT_TRUE(WIFEXITED(status));
    // Status 10 means that the child could not give up root. Root could read the file whatever its
    // mode, so the case would show nothing and is skipped instead of failed.
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot switch to an unprivileged uid";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: read succeeded, 12: wrong code, 13: wrong underlying error";
}

} // namespace
