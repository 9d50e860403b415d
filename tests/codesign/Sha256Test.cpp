// SHA-256 with both engines (libcrypto and libsodium): the standard's test vectors, fed whole and
// in pieces, and one object reused after reset().
#include "codesign/Sha256.h"
#include "codesign/Hex.h"
#include "platform/LibCrypto.h"

#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const orl::Digest256 &digest) {
    return orl::hex::encode(digest.data(), digest.size());
}

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string message;
        size_t repeat; // the message is fed this many times
        const char *digest;
    };
    const Case cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto engine : {orl::Sha256::Engine::LibCrypto, orl::Sha256::Engine::LibSodium}) {
        SCOPED_TRACE(engine == orl::Sha256::Engine::LibCrypto ? "libcrypto" : "libsodium");
        orl::Sha256 reused;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.digest);
            ASSERT_TRUE(reused.reset(engine));
            EXPECT_EQ(reused.engine(), engine);
            for (size_t i = 0; i < c.repeat; ++i)
                reused.update(c.message.data(), c.message.size());
            orl::Digest256 out;
            ASSERT_TRUE(reused.finish(out));
            EXPECT_EQ(hex(out), c.digest);
            if (c.repeat == 1) {
                auto whole = orl::Sha256::of(c.message.data(), c.message.size());
                ASSERT_TRUE(whole);
                EXPECT_EQ(hex(*whole), c.digest);
            }
        }
        // A finished hash gives nothing more until it is reset.
        orl::Digest256 out;
        EXPECT_FALSE(reused.finish(out));
    }
}

// Which engine a hash of known length takes depends on what the process has done before, so each
// case runs in a fresh process (the death-test machinery starts this program again for it).
TEST(Sha256, SmallHashesTakeLibsodiumUntilTheBudgetIsSpentOrLibcryptoIsThere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Engine = orl::Sha256::Engine;
    // Within the budget libsodium; a hash that does not fit loads libcrypto, and from then on every
    // hash takes it. (A linker that keeps every library named on its command line, as the
    // sanitizer build's does, links libcrypto into this program: then it is there from the start,
    // and the case below is what applies.)
    EXPECT_EXIT(
        {
            orl::Sha256 hash;
            const bool linked = orl::libcrypto::inProcess();
            const bool ok = linked ? hash.reset(uint64_t{3}) && hash.engine() == Engine::LibCrypto
                                   : hash.reset(uint64_t{3}) && hash.engine() == Engine::LibSodium &&
                                         hash.reset(orl::Sha256::kSmallHashBudget) &&
                                         hash.engine() == Engine::LibCrypto && orl::libcrypto::inProcess() &&
                                         hash.reset(uint64_t{3}) && hash.engine() == Engine::LibCrypto;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A program that has libcrypto already (opened by itself here) pays nothing to use it.
    EXPECT_EXIT(
        {
            orl::Sha256 hash;
            const bool ok = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL) != nullptr &&
                            orl::libcrypto::inProcess() && hash.reset(uint64_t{3}) &&
                            hash.engine() == Engine::LibCrypto;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
