// Fuzzes the property-list reader. Input is parsed; whatever the reader accepts must be written
// in both forms and read back equal (dates to the whole second in the XML form). Anything else
// aborts: a rejected input without a proper error, a writer failure the value does not explain,
// a round trip that changes the value.
#include <orl/Log.h>
#include <orl/PropertyList.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using orl::PlistFormat;
using orl::PlistValue;
using orl::PropertyList;

[[noreturn]] void failure(const char *what, const ErrorRef &error = nullptr) {
    std::fprintf(stderr, "fuzz_plist: %s%s%s\n", what, error ? ": " : "",
                 error ? error->summary().c_str() : "");
    std::abort();
}

// What the XML form keeps of a value: dates to the whole second, rounded down.
PlistValue wholeSeconds(const PlistValue &value) {
    if (auto date = value.asDate())
        return PlistValue(orl::PlistDate{std::floor(date->secondsSinceReferenceDate)});
    if (auto *array = value.asArray()) {
        orl::PlistArray out;
        for (auto &element : *array)
            out.push_back(wholeSeconds(element));
        return PlistValue(std::move(out));
    }
    if (auto *dict = value.asDictionary()) {
        orl::PlistDictionary out;
        for (auto &[key, element] : *dict)
            out.set(key, wholeSeconds(element));
        return PlistValue(std::move(out));
    }
    return value;
}

// Whether the value holds a date that the writer cannot store in 32-bit seconds.
bool hasUnwritableDate(const PlistValue &value) {
    if (auto date = value.asDate()) {
        // The reader rounds dates to the microsecond, so the whole seconds are the floor.
        double s = std::floor(date->secondsSinceReferenceDate);
        return !std::isfinite(s) || s < std::numeric_limits<int32_t>::min() ||
               s > std::numeric_limits<int32_t>::max();
    }
    if (auto *array = value.asArray())
        for (auto &element : *array)
            if (hasUnwritableDate(element)) return true;
    if (auto *dict = value.asDictionary())
        for (auto &entry : *dict)
            if (hasUnwritableDate(entry.second)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    orl::log::setDebugEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ErrorRef error;
    auto value = PropertyList::fromData(data, size, &error);
    if (!value) {
        if (!error || error->domain() != orl::kHostErrorDomain ||
            error->code() != orl::kHostErrorFileReadCorruptFile || !error->localizedDescription() ||
            error->localizedDescription()->empty())
            failure("rejected without a proper error", error);
        return 0;
    }
    if (value->depth() > orl::kPlistMaxDepth) failure("accepted a value nested too deeply");

    const bool unwritable = hasUnwritableDate(*value);
    for (PlistFormat form : {PlistFormat::Binary, PlistFormat::XML}) {
        ErrorRef writeError;
        auto out = PropertyList::toData(*value, form, &writeError);
        if (!out) {
            if (unwritable && writeError && writeError->code() == orl::kHostErrorFileWriteUnknown) continue;
            failure("could not write what was read", writeError);
        }
        if (unwritable) failure("wrote a date out of range");
        ErrorRef readError;
        PlistFormat seen = form == PlistFormat::XML ? PlistFormat::Binary : PlistFormat::XML;
        auto back = PropertyList::fromData(*out, &seen, &readError);
        if (!back) failure("could not read what was written", readError);
        if (seen != form) failure("read the wrong form");
        if (!(*back == (form == PlistFormat::XML ? wholeSeconds(*value) : *value)))
            failure(form == PlistFormat::XML ? "XML round trip changed the value"
                                             : "binary round trip changed the value");
    }
    return 0;
}
