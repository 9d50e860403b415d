// Signing keys and key files: what is written, what is refused, and that the secret stays secret.
#include <orl/CodeIdentity.h>
#include <orl/SigningKey.h>

#include "support/FileStatus.h"
#include "support/TempDir.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using orl::SigningKey;
using orl::test::TempDir;

namespace {

using orl::test::permissionsOf;

// Two lowercase digits stand for one byte, so 32 bytes give 64 characters, and sodium_bin2hex adds
// a terminating NUL; that is why the buffer holds 65. The return builds the string up to that NUL.
std::string seedHex(const std::array<uint8_t, 32> &seed) {
    char out[65];
    sodium_bin2hex(out, sizeof out, seed.data(), seed.size());
    return out;
}

// Fixed, unlike a generated key, so that the exact text of a key file can be predicted: the bytes
// 1, 2 ... 32 become "0102" ... "1f20". The tests also search for that text where the secret must
// not appear.
const std::array<uint8_t, 32> kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

} // namespace

TEST(SigningKey, KeyFilesRoundTripWithSafeModes) {
    TempDir tmp;
    auto key = SigningKey::fromSeed(kSeed);
    ASSERT_TRUE(key);
    const std::string path = tmp.sub("key");
    ErrorRef error;
    // The modes do not depend on the umask.
    mode_t previous = umask(077);
    // Under a umask of 077 a file created with mode 0644 would end up as 0600, since 0644 & ~077
    // is 0600. The later check for 0644 on the public key file therefore holds only if writing
    // sets the mode apart from the umask.
    bool written = key->writeToFile(path, &error);
    // The umask belongs to the whole process and a failed ASSERT returns from the test at once, so
    // it is put back before the result is looked at. Otherwise it would leak into the tests that
    // follow.
    umask(previous);
    ASSERT_TRUE(written) << error->summary();
    EXPECT_EQ(permissionsOf(path), 0600u);
    EXPECT_EQ(permissionsOf(path + ".pub"), 0644u);
    // Pins the file format byte for byte: the header line, 64 hex digits, and a final newline.
    EXPECT_EQ(orl::test::readFile(path),
              std::string(SigningKey::kSecretKeyHeader) + "\n" + seedHex(kSeed) + "\n");
    // The public key file holds no trace of the secret.
    EXPECT_EQ(orl::test::readFile(path + ".pub").find(seedHex(kSeed)), std::string::npos);

    auto back = SigningKey::readFromFile(path, &error);
    ASSERT_TRUE(back) << error->summary();
    EXPECT_EQ(back->publicKey(), key->publicKey());
    auto publicKey = SigningKey::readPublicKeyFromFile(path + ".pub", &error);
    ASSERT_TRUE(publicKey) << error->summary();
    EXPECT_EQ(*publicKey, key->publicKey());
}

TEST(SigningKey, NeverReplacesAnExistingFile) {
    TempDir tmp;
    auto key = SigningKey::generate();
    ASSERT_TRUE(key);
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        const char *survivor; // the file that must be left as it was
    };
    // The position in this table matters. Case n writes to "k" followed by n, so the names "k1"
    // and "k3.pub" written here must match places one and three. Inserting a case in front of them
    // would put the obstacle beside the path under test.
    const Case cases[] = {
        {"secret key file exists", [&](auto &p) { tmp.write("k1", "mine"); }, "k1"},
        {"a link in its place", [&](auto &p) { fs::create_symlink(tmp.sub("target"), p); }, nullptr},
        {"public key file exists", [&](auto &p) { tmp.write("k3.pub", "mine"); }, "k3.pub"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string path = tmp.sub("k" + std::to_string(++n));
        c.make(path);
        ErrorRef error;
        EXPECT_FALSE(key->writeToFile(path, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code(), orl::kCodeSigningErrorIO) << c.name;
        ASSERT_TRUE(error->underlyingError()) << c.name;
        EXPECT_EQ(error->underlyingError()->code(), EEXIST) << c.name;
        // The link case has no file to compare, because its link points at nothing; it is checked
        // after the loop instead.
        if (c.survivor) {
            EXPECT_EQ(orl::test::readFile(tmp.sub(c.survivor)), "mine") << c.name;
        }
    }
    // The link dangles, so opening it for writing in the usual way would have created its target.
    // That the target is still absent shows that the link was not followed.
    EXPECT_FALSE(fs::exists(tmp.sub("target")));
    // The secret key written before the public key file failed is removed again.
    EXPECT_FALSE(fs::exists(tmp.sub("k3")));
}

TEST(SigningKey, RefusesInsecureOrMalformedKeyFiles) {
    TempDir tmp;
    auto key = SigningKey::fromSeed(kSeed);
    // This also writes "good.pub", which the public key case below reads.
    ASSERT_TRUE(key->writeToFile(tmp.sub("good")));
    const std::string text = orl::test::readFile(tmp.sub("good"));
    struct Case {
        const char *name;
        std::function<std::string()> make; // returns the path to read
        int64_t code;
    };
    // The mode is set by chmod after the write, as chmod ignores the umask. The bits under test,
    // such as 0620, thus arrive unchanged.
    auto file = [&](const std::string &name, const std::string &content, mode_t mode) {
        std::string p = tmp.write(name, content);
        chmod(p.c_str(), mode);
        return p;
    };
    // The permission cases use the text of a good key, so only the mode can be the reason for
    // refusal. The malformed cases use mode 0600, so only the content can. For "short hex",
    // dropping three characters removes the newline and two digits, which leaves 62 digits, or 31
    // bytes.
    const Case cases[] = {
        {"group readable", [&] { return file("g", text, 0640); }, orl::kCodeSigningErrorKeyFileInsecure},
        {"other readable", [&] { return file("o", text, 0604); }, orl::kCodeSigningErrorKeyFileInsecure},
        {"group writable", [&] { return file("w", text, 0620); }, orl::kCodeSigningErrorKeyFileInsecure},
        {"symbolic link to a good key",
         [&] {
             fs::create_symlink(tmp.sub("good"), tmp.sub("link"));
             return tmp.sub("link");
         },
         orl::kCodeSigningErrorKeyFileInsecure},
        {"directory", [&] { return tmp.mkdir("dir"); }, orl::kCodeSigningErrorKeyFileInsecure},
        {"missing", [&] { return tmp.sub("missing"); }, orl::kCodeSigningErrorIO},
        {"public key file", [&] { return file("pub", orl::test::readFile(tmp.sub("good.pub")), 0600); },
         orl::kCodeSigningErrorKeyFileMalformed},
        {"short hex", [&] { return file("short", text.substr(0, text.size() - 3) + "\n", 0600); },
         orl::kCodeSigningErrorKeyFileMalformed},
        {"not hex",
         [&] {
             return file("nothex", std::string(SigningKey::kSecretKeyHeader) + "\n" + std::string(64, 'z'),
                         0600);
         },
         orl::kCodeSigningErrorKeyFileMalformed},
        {"trailing text", [&] { return file("trail", text + "more\n", 0600); },
         orl::kCodeSigningErrorKeyFileMalformed},
        {"too large", [&] { return file("large", std::string(SigningKey::kMaxKeyFileSize + 1, 'a'), 0600); },
         orl::kCodeSigningErrorKeyFileMalformed},
        {"empty", [&] { return file("empty", "", 0600); }, orl::kCodeSigningErrorKeyFileMalformed},
    };
    for (const auto &c : cases) {
        std::string path = c.make();
        ErrorRef error;
        EXPECT_FALSE(SigningKey::readFromFile(path, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), orl::kCodeSigningErrorDomain) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
        // No error message may carry the secret.
        EXPECT_EQ(error->summary().find(seedHex(kSeed)), std::string::npos) << c.name;
    }
}

TEST(SigningKey, SignaturesVerifyOnlyWithTheirKeyAndMessage) {
    auto a = SigningKey::generate();
    auto b = SigningKey::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->publicKey(), b->publicKey());
    std::vector<uint8_t> message = {'h', 'e', 'l', 'l', 'o'};
    auto signature = a->sign(message);
    EXPECT_TRUE(SigningKey::verify(a->publicKey(), message, signature));
    EXPECT_FALSE(SigningKey::verify(b->publicKey(), message, signature));
    // Turns "hello" into "jello": a change of one byte must be enough to break the signature,
    // although the key is the right one.
    message[0] = 'j';
    EXPECT_FALSE(SigningKey::verify(a->publicKey(), message, signature));
}
