// Libraries loaded on first use: the loader's all-or-nothing resolution and its reasons, and the
// library's own loaders finding the libraries and functions they name.
#include "platform/LoadLibrary.h"
#include "platform/LibAcl.h"
#include "platform/LibCrypto.h"
#include "platform/LibIcu.h"
#include "platform/LibSodium.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using orl::platform::loadLibrary;

TEST(LoadLibrary, ResolvesEveryFunctionOrNone) {
    size_t (*length)(const char *) = nullptr;
    int (*compare)(const char *, const char *) = nullptr;
    EXPECT_EQ(loadLibrary("libc.so.6", {{"strlen", &length}, {"strcmp", &compare}}), "");
    ASSERT_NE(length, nullptr);
    ASSERT_NE(compare, nullptr);
    EXPECT_EQ(length("four"), 4u);

    // One missing name leaves every slot null, also those resolved before it.
    length = nullptr;
    void (*missing)() = nullptr;
    EXPECT_EQ(loadLibrary("libc.so.6", {{"strlen", &length}, {"orl_no_such_function", &missing}}),
              "libc.so.6: no function orl_no_such_function");
    EXPECT_EQ(length, nullptr);
    EXPECT_EQ(missing, nullptr);
}

TEST(LoadLibrary, MissingLibraryNamesItInTheReason) {
    void (*function)() = nullptr;
    const std::string why = loadLibrary("liborl-no-such-library.so.7", {{"anything", &function}});
    EXPECT_NE(why.find("liborl-no-such-library.so.7"), std::string::npos) << why;
    EXPECT_EQ(function, nullptr);
}

// A wrong soname or function name in a loader would only show when the feature is first used.
TEST(LoadLibrary, TheLibrarysLoadersFindTheirLibraries) {
    EXPECT_NE(orl::libcrypto::functions(), nullptr) << orl::libcrypto::loadError();
    EXPECT_NE(orl::libsodium::functions(), nullptr) << orl::libsodium::loadError();
    EXPECT_NE(orl::libacl::functions(), nullptr) << orl::libacl::loadError();
    EXPECT_NE(orl::libicu::functions(), nullptr) << orl::libicu::loadError();
    EXPECT_EQ(orl::libcrypto::loadError(), "");
    EXPECT_EQ(orl::libsodium::loadError(), "");
    EXPECT_EQ(orl::libacl::loadError(), "");
    EXPECT_EQ(orl::libicu::loadError(), "");
}

} // namespace
