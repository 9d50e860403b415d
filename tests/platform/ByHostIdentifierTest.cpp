// The by-host identifier of the preferences service.
#include "platform/ByHostIdentifier.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Without a machine id there is no identifier and the test is skipped. Otherwise two calls must
// return the same value.
TEST(ByHostIdentifier, UpperCaseUUIDSpecificToTheLibrary) {
    auto id = orl::byHostIdentifier();
    if (!id) GTEST_SKIP() << "no machine id on this machine";
    EXPECT_TRUE(
        std::regex_match(*id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << *id;
    EXPECT_EQ(orl::byHostIdentifier(), id);
    // Not the machine id itself.
    std::string machine = orl::test::readFile("/etc/machine-id");
    std::string compact;
    // Dropping the hyphens and lowering the case gives the form the machine id file uses; without
    // this the search could not find a match even if the two were equal.
    for (char ch : *id)
        if (ch != '-') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(machine.find(compact), std::string::npos);

    const unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // Bytes are written in the order given, grouped 4-2-2-2-6, with no swapping.
    EXPECT_EQ(orl::uuidStringFromBytes(bytes), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

} // namespace
