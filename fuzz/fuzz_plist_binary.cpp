// Differential fuzzing of the binary property-list reader against the reader it replaced (a
// structural guard in front of libplist, see LibplistBinaryReference.h). Input that does not
// start with "bplist" gets the "bplist00" header in front. Both must accept the same input with
// equal values, or reject it with the same description (see isValueFault for the one latitude);
// anything else aborts.
#include "LibplistBinaryReference.h"

#include <orl/Log.h>
#include <orl/PropertyList.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void failure(const char *what, const std::string &ours, const std::string &theirs) {
    std::fprintf(stderr, "fuzz_plist_binary: %s\n  reader:    %s\n  reference: %s\n", what, ours.c_str(),
                 theirs.c_str());
    std::abort();
}

bool isValueFault(const std::string &problem) {
    return problem == "property list contains a string that is not valid UTF-8" ||
           problem == "property list contains a UID, which has no value type" ||
           problem == "property list has more than 67108864 bytes of strings and data";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    orl::log::setDebugEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> input;
    if (size < 6 || std::memcmp(data, "bplist", 6) != 0)
        input.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    input.insert(input.end(), data, data + size);

    ErrorRef error;
    auto ours = orl::PropertyList::fromData(input.data(), input.size(), &error);
    std::string ourProblem;
    if (!ours) {
        if (!error || error->domain() != orl::kHostErrorDomain ||
            error->code() != orl::kHostErrorFileReadCorruptFile || !error->localizedDescription() ||
            error->localizedDescription()->empty())
            failure("rejected without a proper error", error ? error->summary() : "no error", "");
        ourProblem = *error->localizedDescription();
    }

    orl::PlistValue theirs;
    std::string theirProblem;
    const bool theyAccept = orl::fuzzref::readBinary(input.data(), input.size(), &theirs, &theirProblem);

    if (ours && !theyAccept) failure("accepted what the reference rejects", "accepted", theirProblem);
    if (!ours && theyAccept) failure("rejected what the reference accepts", ourProblem, "accepted");
    if (ours && !(*ours == theirs)) failure("read a different value", "", "");
    // With several faults of the values (not of the structure) in one input, the two readers may
    // name different ones: the reader names the first in reading order, the reference the first
    // in its converter's order (last element first).
    if (!ours && ourProblem != theirProblem && !(isValueFault(ourProblem) && isValueFault(theirProblem)))
        failure("rejected for another reason", ourProblem, theirProblem);
    return 0;
}
