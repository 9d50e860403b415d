// Code identities of application bundles: every query, validation against requirements after
// tampering and with other keys, and hostile bundles that must be refused without a crash.
#include <orl/BundleRequirement.h>
#include <orl/CodeIdentity.h>
#include <orl/PropertyList.h>
#include <orl/SigningKey.h>

#include "support/BundleFixture.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using orl::PlistValue;
using orl::test::BundleSpec;
using orl::test::TempDir;

namespace {

// Opens the bundle at a path without checking its contents against the signature. A refusal is
// recorded as a non-fatal failure with the error's summary, and the null result still goes back to
// the caller, so tests that go on to use the identity assert on it first where a null would hide
// the real cause.
StaticCodeIdentityRef identityAt(const std::string &path) {
    ErrorRef error;
    auto identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(path), &error);
    EXPECT_TRUE(identity) << path << ": " << (error ? error->summary() : "");
    return identity;
}

// Returns a copy of the top-level dictionary, so an edit reaches the bundle only through
// writeSignature(). Throws instead of asserting because a gtest ASSERT needs a void function; the
// exception ends the test at once, and no case runs on a half-prepared bundle.
orl::PlistDictionary readSignature(const std::string &bundle) {
    auto value = orl::PropertyList::fromFile(bundle + "/Contents/Signature.plist");
    if (!value || !value->asDictionary()) throw std::runtime_error("cannot read the signature of " + bundle);
    return *value->asDictionary();
}

// Replaces the signature file with the given dictionary and signs nothing: a Signature entry in it
// keeps its old bytes. That is how the tests get signatures whose fields no longer agree with each
// other.
void writeSignature(const std::string &bundle, const orl::PlistDictionary &dict) {
    auto data = orl::PropertyList::toData(PlistValue(dict), orl::PlistFormat::Binary);
    if (!data) throw std::runtime_error("cannot serialize a signature");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the function returns and the next reader sees all of it.
    std::ofstream(bundle + "/Contents/Signature.plist", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data->data()), static_cast<std::streamsize>(data->size()));
}

// Truncates or creates the file. The bytes go out by the string's length, so embedded NULs
// survive, and an empty string leaves an empty file.
void writeBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A binary property list of arrays nested `depth` deep, each holding the next.
std::string deeplyNestedBinaryPlist(uint32_t depth) {
    // The layout is the 8-byte header, the objects, the offset table, then a 32-byte trailer. For
    // depth 3 the objects start at 8, 13 and 18, the table at 19 and the trailer at 31, which
    // makes 63 bytes.
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    // Binary property lists store their integers big-endian, whatever the byte order of the host.
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    for (uint32_t i = 0; i < depth; ++i) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        // The high nibble A marks an array and the low nibble is its count. 0xA1 is an array of
        // one, followed by a 4-byte reference to object i + 1; the last object is 0xA0, an empty
        // array, which ends the chain.
        if (i + 1 < depth)
            out += char(0xA1) + be32(i + 1);
        else
            out += char(0xA0);
    }
    // Taken before the table is appended, since the trailer has to give the position where the
    // table starts.
    uint32_t tableOffset = static_cast<uint32_t>(out.size());
    for (uint32_t o : offsets)
        out += be32(o);
    // Start of the trailer: six bytes that stay zero here, then the two sizes. Both are 4 because
    // be32() wrote the offsets and the references alike.
    out += std::string(6, '\0');
    out += char(4); // offset size
    out += char(4); // object reference size
    // The object count is a 64-bit field, so four zero bytes go before the 32-bit value. The eight
    // zero bytes that follow name object 0, the outermost array, as the root.
    out += std::string(4, '\0') + be32(depth);
    out += std::string(8, '\0');
    out += std::string(4, '\0') + be32(tableOffset);
    return out;
}

// The same nesting in XML, with the innermost array empty. Each level costs 15 bytes, so 100,000
// levels come to about 1.5 MB, well under the 16 MiB used by the size case below: it is the depth
// that has to be refused, not the size.
std::string deeplyNestedXMLPlist(size_t depth) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    for (size_t i = 0; i < depth; ++i)
        out += "<array>";
    for (size_t i = 0; i < depth; ++i)
        out += "</array>";
    return out + "</plist>\n";
}

// Makes a file of the given size without writing any data: ftruncate() extends it with a hole that
// reads as zeros, so even 4 GiB takes hardly any space where the file system supports sparse
// files. It returns void because ASSERT needs that, and so lambdas that return a path can call it.
void makeSparse(const std::string &path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// gtest builds a new fixture object for each test, so the directory and both keys are fresh every
// time and no test can depend on a key or bundle from another.
class StaticCodeIdentityTest : public ::testing::Test {
  protected:
    TempDir tmp;
    // Key A is the legitimate signer throughout; key B stands for somebody else's key, used where
    // a signature or a requirement must not match.
    orl::SigningKeyRef keyA = orl::SigningKey::generate();
    orl::SigningKeyRef keyB = orl::SigningKey::generate();
};

} // namespace

// Crosses sandboxed with keyed, so that an answer which wrongly depends on the other property
// shows up. The cases also split on the signing identifier: unset it falls back to the bundle
// identifier, set it must win without changing bundleIdentifier().
TEST_F(StaticCodeIdentityTest, AnswersEveryQuery) {
    struct Case {
        const char *name;
        bool sandboxed;
        bool keyed;
        std::optional<std::string> signingId;
    };
    const Case cases[] = {
        {"sandboxed, key", true, true, std::nullopt},
        {"sandboxed, ad hoc", true, false, std::nullopt},
        {"not sandboxed, key", false, true, "com.example.signer"},
        {"not sandboxed, ad hoc", false, false, "com.example.signer"},
    };
    int n = 0;
    for (const auto &c : cases) {
        BundleSpec spec;
        spec.sandboxed = c.sandboxed;
        spec.key = c.keyed ? keyA : nullptr;
        spec.signingId = c.signingId;
        std::string path = orl::test::makeSignedBundle(tmp.sub("App" + std::to_string(++n) + ".app"), spec);
        auto identity = identityAt(path);
        ASSERT_TRUE(identity) << c.name;
        EXPECT_EQ(identity->isVelmed(), c.sandboxed) << c.name;
        EXPECT_EQ(identity->signingIdentifier(), c.signingId.value_or("com.example.App")) << c.name;
        EXPECT_EQ(identity->bundleIdentifier(), "com.example.App") << c.name;
        EXPECT_EQ(identity->location(), orl::URL::fileURLWithPath(path)) << c.name;
        // The executable is named after the bundle folder and is given relative to the bundle: for
        // App3.app the answer is Contents/bin/App3.
        EXPECT_EQ(identity->executablePath(), "Contents/bin/App" + std::to_string(n)) << c.name;
        EXPECT_EQ(identity->isAdHoc(), !c.keyed) << c.name;
        EXPECT_EQ(identity->signerDescription(), c.keyed ? keyA->fingerprint() : "ad hoc") << c.name;

        // The designated requirement comes back as a general CodeRequirement; the cast reaches the
        // identifier, kind and value, and a null result means it is of another type.
        auto requirement =
            std::dynamic_pointer_cast<const orl::BundleRequirement>(identity->designatedRequirement());
        ASSERT_TRUE(requirement) << c.name;
        EXPECT_EQ(requirement->identifier(), identity->signingIdentifier()) << c.name;
        // With a key the requirement names the signer, so it can outlive one build. Ad hoc there
        // is no signer to name, and it pins the digest of this very code.
        EXPECT_EQ(requirement->kind(), c.keyed ? orl::BundleRequirement::Kind::SignerKey
                                               : orl::BundleRequirement::Kind::CodeDigest)
            << c.name;
        EXPECT_EQ(requirement->value(), c.keyed ? keyA->publicKey() : identity->codeDigest()) << c.name;
        EXPECT_TRUE(requirement->validate(*identity, 0)) << c.name;
        EXPECT_FALSE(requirement->validate(*identity, 1)) << c.name << ": only flags 0 are known";
        // The requirement read back from its data is satisfied as well.
        EXPECT_TRUE(CodeRequirement::requirementWithData(requirement->data())->validate(*identity)) << c.name;
        EXPECT_TRUE(identity->checkValidity()) << c.name;
    }
}

// Values that resemble true must not count as sandboxed: a loose conversion would accept the
// integer 1 or the string "true".
TEST_F(StaticCodeIdentityTest, SandboxingNeedsTheBooleanTrue) {
    const std::pair<const char *, PlistValue> values[] = {
        {"false", PlistValue(false)}, {"integer 1", PlistValue(int64_t(1))}, {"string", PlistValue("true")}};
    int n = 0;
    for (const auto &[name, value] : values) {
        BundleSpec spec;
        // The fixture's own sandbox switch is off, and the entitlement is set by hand to the value
        // under test.
        spec.sandboxed = false;
        spec.entitlements.set(orl::kAppSandboxEntitlement, value);
        auto identity = identityAt(orl::test::makeSignedBundle(tmp.sub("S" + std::to_string(++n)), spec));
        ASSERT_TRUE(identity);
        EXPECT_FALSE(identity->isVelmed()) << name;
    }
}

// Runs six kinds of change, each on a keyed and on an ad-hoc bundle. Each round takes the
// requirement first, changes the bundle, expects failure from the old identity and from a fresh
// one, then signs again and looks at what the old requirement still accepts.
TEST_F(StaticCodeIdentityTest, ChangedContentsFailValidationUntilSignedAgain) {
    struct Change {
        const char *name;
        std::function<void(const std::string &bundle)> apply;
    };
    const Change changes[] = {
        {"resource changed",
         [](auto &b) { writeBytes(b + "/" + orl::test::kFixtureResource, "tampered\n"); }},
        {"file added", [](auto &b) { writeBytes(b + "/Contents/Resources/extra", ""); }},
        {"file removed", [](auto &b) { fs::remove(b + "/" + orl::test::kFixtureResource); }},
        {"executable mode changed", [](auto &b) { chmod((b + "/Contents/bin/App").c_str(), 0700); }},
        {"link added", [](auto &b) { fs::create_symlink("/etc/passwd", b + "/Contents/Resources/link"); }},
        {"bundle identifier changed",
         [](auto &b) {
             // Reads, edits and writes back the property list, so the other entries stay and the
             // identifier is the only thing that differs.
             auto info = orl::PropertyList::fromFile(b + "/Contents/Bundle.plist");
             info->asDictionary()->set("BundleIdentifier", PlistValue("com.example.Other"));
             auto data = orl::PropertyList::toData(*info, orl::PlistFormat::XML);
             writeBytes(b + "/Contents/Bundle.plist", std::string(data->begin(), data->end()));
         }},
    };
    for (bool keyed : {true, false}) {
        for (const auto &change : changes) {
            // Each round damages its bundle, so it gets a directory of its own; a shared one would
            // carry one change into the next round.
            TempDir dir;
            BundleSpec spec;
            spec.key = keyed ? keyA : nullptr;
            // The requirement names the signing identifier. Were it left to follow the bundle
            // identifier, the last change would alter it on signing again, and the key requirement
            // would fail at the end of the round for the wrong reason.
            spec.signingId = "com.example.App"; // kept when the bundle identifier changes
            std::string bundle = orl::test::makeSignedBundle(dir.sub("App.app"), spec);
            auto before = identityAt(bundle);
            ASSERT_TRUE(before);
            auto requirement = before->designatedRequirement();
            std::string label = std::string(change.name) + (keyed ? ", key" : ", ad hoc");

            change.apply(bundle);
            // The same identity object that was made before the change: validation has to look at
            // the files as they are now, not at what was true when the identity was created.
            EXPECT_FALSE(requirement->validate(*before)) << label;
            ErrorRef error;
            EXPECT_FALSE(before->checkValidity(&error)) << label;
            ASSERT_TRUE(error) << label;
            EXPECT_EQ(error->code(), orl::kCodeSigningErrorContentsModified) << label;
            // A fresh identity of the changed bundle is no better: its signature is the old one.
            auto reread = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(bundle));
            // Creation succeeds on the changed bundle because it does not compare the files with
            // the signed digest; only validation does.
            ASSERT_TRUE(reread) << label;
            EXPECT_FALSE(requirement->validate(*reread)) << label;

            orl::test::signBundle(bundle, spec);
            auto after = identityAt(bundle);
            ASSERT_TRUE(after) << label;
            // A key requirement survives signing again with the same key; an ad-hoc requirement
            // names the old code and does not.
            EXPECT_EQ(requirement->validate(*after), keyed) << label;
            // Whatever became of the old requirement, the newly signed bundle has to satisfy its
            // own.
            EXPECT_TRUE(after->designatedRequirement()->validate(*after)) << label;
        }
    }
}

// A key requirement needs both the key and the identifier. The steps change one of them at a time,
// and the last one restores both to show that the earlier refusals came from the mismatch and not
// from signing the bundle again.
TEST_F(StaticCodeIdentityTest, AnotherKeyOrIdentifierDoesNotSatisfyTheRequirement) {
    BundleSpec spec;
    spec.key = keyA;
    std::string bundle = orl::test::makeSignedBundle(tmp.sub("App.app"), spec);
    auto requirement = identityAt(bundle)->designatedRequirement();

    // The same identifier, signed by another key.
    spec.key = keyB;
    std::string other = orl::test::makeSignedBundle(tmp.sub("Other.app"), spec);
    EXPECT_FALSE(requirement->validate(*identityAt(other)));
    // The first bundle itself, signed again by the other key.
    orl::test::signBundle(bundle, spec);
    EXPECT_FALSE(requirement->validate(*identityAt(bundle)));
    // Signed by the first key again, but under another identifier.
    spec.key = keyA;
    spec.signingId = "com.example.Impostor";
    orl::test::signBundle(bundle, spec);
    EXPECT_FALSE(requirement->validate(*identityAt(bundle)));
    // Back to key A and the default identifier com.example.App. The signature is a new one, yet
    // the requirement holds, since it names the signer and the identifier and not one particular
    // signature.
    spec.signingId.reset();
    orl::test::signBundle(bundle, spec);
    EXPECT_TRUE(requirement->validate(*identityAt(bundle)));
}

// Without a key nothing vouches for the entitlements, so the ad-hoc requirement names a digest
// that covers them: rewriting them in Signature.plist makes other code.
TEST_F(StaticCodeIdentityTest, EditedEntitlementsOfAnAdHocBundleAreOtherCode) {
    std::string bundle = orl::test::makeSignedBundle(tmp.sub("App.app"));
    // Has to be read before the edit: its requirement is the one that names the digest with the
    // old entitlements.
    auto original = identityAt(bundle);
    auto signature = readSignature(bundle);
    // find() gives access to the entry inside the local copy, so the set() changes that copy in
    // place; the file changes with the write that follows.
    signature.find("Entitlements")->asDictionary()->set("com.example.extra", PlistValue(true));
    writeSignature(bundle, signature);
    auto edited = identityAt(bundle);
    ASSERT_TRUE(edited);
    EXPECT_TRUE(edited->checkValidity()); // the files themselves did not change
    // Both signatures are consistent in themselves, so only the digest named by the requirement
    // tells the two apart.
    EXPECT_FALSE(original->designatedRequirement()->validate(*edited));
}

// These bundles must be refused when the identity is created, before any validation. The expected
// codes follow a pattern: not found when there is no bundle directory, malformed when
// Bundle.plist, Signature.plist or the layout cannot be used, and invalid when the signature is
// well formed but does not match the fields it covers.
TEST_F(StaticCodeIdentityTest, RefusesHostileBundles) {
    struct Case {
        const char *name;
        std::function<std::string(const TempDir &dir)> make; // returns the bundle path
        int64_t code;
    };
    // Signed with a key on purpose. The cases that edit fields rely on the signature no longer
    // verifying; an ad-hoc bundle with edited entitlements is still accepted as an identity, as
    // the test above shows.
    auto signedBundle = [&](const TempDir &dir) {
        BundleSpec spec;
        spec.key = keyA;
        return orl::test::makeSignedBundle(dir.sub("App.app"), spec);
    };
    auto keyB = this->keyB;
    const Case cases[] = {
        {"missing", [](auto &d) { return d.sub("missing.app"); }, orl::kCodeSigningErrorBundleNotFound},
        {"a file", [](auto &d) { return d.write("file.app", "x"); }, orl::kCodeSigningErrorBundleNotFound},
        {"no Contents", [](auto &d) { return d.mkdir("empty.app"); }, orl::kCodeSigningErrorBundleMalformed},
        {"Contents a symbolic link",
         [&](auto &d) {
             // The link leads to a complete, properly signed Contents, so the link itself is the
             // only ground for refusal.
             std::string real = signedBundle(d);
             std::string fake = d.mkdir("Fake.app");
             fs::create_symlink(real + "/Contents", fake + "/Contents");
             return fake;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Contents a file",
         [](auto &d) {
             d.write("f.app/Contents", "x");
             return d.sub("f.app");
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Bundle.plist missing",
         [&](auto &d) {
             std::string b = signedBundle(d);
             fs::remove(b + "/Contents/Bundle.plist");
             return b;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Bundle.plist a link to a valid one outside",
         [&](auto &d) {
             std::string b = signedBundle(d);
             // The file is moved out and linked back with its bytes unchanged. Reading through the
             // link would give a valid property list, so a check of the content alone would not
             // catch this.
             fs::rename(b + "/Contents/Bundle.plist", d.sub("outside.plist"));
             fs::create_symlink(d.sub("outside.plist"), b + "/Contents/Bundle.plist");
             return b;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Bundle.plist a directory",
         [&](auto &d) {
             std::string b = signedBundle(d);
             fs::remove(b + "/Contents/Bundle.plist");
             fs::create_directory(b + "/Contents/Bundle.plist");
             return b;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Bundle.plist a FIFO",
         [&](auto &d) {
             std::string b = signedBundle(d);
             fs::remove(b + "/Contents/Bundle.plist");
             // Opening a FIFO for reading normally blocks until a writer appears, and there is
             // none here. If the file type were not dealt with first, this case would hang instead
             // of failing.
             mkfifo((b + "/Contents/Bundle.plist").c_str(), 0644);
             return b;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Bundle.plist garbage",
         [&](auto &d) {
             std::string b = signedBundle(d);
             // Cut off in the middle of a key, so the parser meets the end of its input with three
             // elements open.
             writeBytes(b + "/Contents/Bundle.plist", "<plist><dict><key>");
             return b;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Bundle.plist without BundleIdentifier",
         [&](auto &d) {
             std::string b = signedBundle(d);
             // Well-formed XML with a usable Executable, so the absent BundleIdentifier is the
             // only thing wrong.
             auto data = orl::PropertyList::toData(
                 PlistValue(orl::PlistDictionary{{"Executable", PlistValue("Contents/bin/App")}}),
                 orl::PlistFormat::XML);
             writeBytes(b + "/Contents/Bundle.plist", std::string(data->begin(), data->end()));
             return b;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Executable outside the bundle",
         [&](auto &d) {
             std::string b = signedBundle(d);
             // The path starts with Contents/ like a proper one but climbs out: Contents/.. is the
             // bundle, the next .. its parent, so it ends at bin/sh beside the bundle. A test of
             // the prefix alone would let it pass.
             auto data = orl::PropertyList::toData(
                 PlistValue(orl::PlistDictionary{{"BundleIdentifier", PlistValue("com.example.App")},
                                                 {"Executable", PlistValue("Contents/../../bin/sh")}}),
                 orl::PlistFormat::XML);
             writeBytes(b + "/Contents/Bundle.plist", std::string(data->begin(), data->end()));
             return b;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"Bundle.plist of 4 GiB",
         [&](auto &d) {
             std::string b = signedBundle(d);
             // The cast comes before the shift because 4 << 30 does not fit an int. The size is
             // 4294967296, exactly 2^32, which would become 0 if it were cut to 32 bits.
             makeSparse(b + "/Contents/Bundle.plist", off_t(4) << 30);
             return b;
         },
         orl::kCodeSigningErrorBundleMalformed},
        {"unsigned",
         [&](auto &d) {
             std::string b = signedBundle(d);
             fs::remove(b + "/Contents/Signature.plist");
             return b;
         },
         orl::kCodeSigningErrorUnsigned},
        {"Signature.plist a link to a valid one",
         [&](auto &d) {
             std::string b = signedBundle(d);
             fs::rename(b + "/Contents/Signature.plist", d.sub("sig.plist"));
             fs::create_symlink(d.sub("sig.plist"), b + "/Contents/Signature.plist");
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"Signature.plist nested 100,000 deep (binary)",
         [&](auto &d) {
             std::string b = signedBundle(d);
             // About 900 KB, so the size is no reason to refuse it. A parser that recurses once
             // per level without a limit could exhaust the stack here, which would end the test
             // program instead of giving an error.
             writeBytes(b + "/Contents/Signature.plist", deeplyNestedBinaryPlist(100000));
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"Signature.plist nested 100,000 deep (XML)",
         [&](auto &d) {
             std::string b = signedBundle(d);
             writeBytes(b + "/Contents/Signature.plist", deeplyNestedXMLPlist(100000));
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"Signature.plist of 4 GiB",
         [&](auto &d) {
             std::string b = signedBundle(d);
             makeSparse(b + "/Contents/Signature.plist", off_t(4) << 30);
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"Signature.plist just over the cap",
         [&](auto &d) {
             std::string b = signedBundle(d);
             // 16 MiB plus one byte, 16777217: the smallest size that is over the cap, which
             // catches an off-by-one that the 4 GiB case would miss.
             makeSparse(b + "/Contents/Signature.plist", off_t(16 << 20) + 1);
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"Signature.plist an array",
         [&](auto &d) {
             std::string b = signedBundle(d);
             // A valid property list whose root is not a dictionary, so parsing succeeds and the
             // check of the root type has to refuse it.
             auto data = orl::PropertyList::toData(PlistValue(orl::PlistArray{}), orl::PlistFormat::Binary);
             writeBytes(b + "/Contents/Signature.plist", std::string(data->begin(), data->end()));
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"Digest of 31 bytes",
         [&](auto &d) {
             std::string b = signedBundle(d);
             auto s = readSignature(b);
             // One byte short of a SHA-256 digest. The length is checked as part of the format,
             // hence malformed; compare the 32-byte case at the end of the table.
             s.set("Digest", PlistValue(orl::PlistData(31, 0)));
             writeSignature(b, s);
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"SignerKey without Signature",
         [&](auto &d) {
             std::string b = signedBundle(d);
             auto s = readSignature(b);
             // The signer's key stays while the signature goes. This must not be taken for an
             // ad-hoc bundle, which would drop the claim of a signer without a word.
             s.erase("Signature");
             writeSignature(b, s);
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"empty Identifier",
         [&](auto &d) {
             std::string b = signedBundle(d);
             auto s = readSignature(b);
             s.set("Identifier", PlistValue(""));
             writeSignature(b, s);
             return b;
         },
         orl::kCodeSigningErrorSignatureMalformed},
        {"signature claimed for another key",
         [&](auto &d) {
             std::string b = signedBundle(d);
             auto s = readSignature(b);
             // The signature was made by key A and now stands beside key B. Each is well formed
             // alone, so only verifying one against the other finds the mismatch.
             s.set("SignerKey",
                   PlistValue(orl::PlistData(keyB->publicKey().begin(), keyB->publicKey().end())));
             writeSignature(b, s);
             return b;
         },
         orl::kCodeSigningErrorSignatureInvalid},
        {"entitlements edited after signing",
         [&](auto &d) {
             std::string b = signedBundle(d);
             auto s = readSignature(b);
             // The signature covers the entitlements, so switching off the sandbox after signing
             // breaks it.
             s.find("Entitlements")->asDictionary()->set(orl::kAppSandboxEntitlement, PlistValue(false));
             writeSignature(b, s);
             return b;
         },
         orl::kCodeSigningErrorSignatureInvalid},
        {"identifier edited after signing",
         [&](auto &d) {
             std::string b = signedBundle(d);
             auto s = readSignature(b);
             // A plausible identifier, unlike the empty one above, so the format is fine and
             // verification has to find the edit.
             s.set("Identifier", PlistValue("com.example.Other"));
             writeSignature(b, s);
             return b;
         },
         orl::kCodeSigningErrorSignatureInvalid},
        {"digest edited after signing",
         [&](auto &d) {
             std::string b = signedBundle(d);
             auto s = readSignature(b);
             // The right length this time, so it gets past the format check that stops 31 bytes
             // and fails in verification instead.
             s.set("Digest", PlistValue(orl::PlistData(32, 0)));
             writeSignature(b, s);
             return b;
         },
         orl::kCodeSigningErrorSignatureInvalid},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string path = c.make(dir);
        auto url = orl::URL::fileURLWithPath(path);
        // The error parameter is optional: a refusal without one must neither crash nor return an
        // identity. The second call repeats it with an error to inspect.
        EXPECT_FALSE(StaticCodeIdentity::createWithURL(url)) << c.name;
        ErrorRef error;
        EXPECT_FALSE(StaticCodeIdentity::createWithURL(url, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), orl::kCodeSigningErrorDomain) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name << ": " << error->summary();
        EXPECT_TRUE(error->localizedDescription()) << c.name;
    }
}

// A URL that names no local file is reported with the same code as a missing bundle, so callers
// have one case to handle for both.
TEST_F(StaticCodeIdentityTest, RefusesANonFileURL) {
    ErrorRef error;
    EXPECT_FALSE(
        StaticCodeIdentity::createWithURL(*orl::URL::fromString("https://example.com/App.app"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorBundleNotFound);
}

// A bundle whose contents no longer match its signature still has an identity (so that it can be
// shown and diagnosed), but it satisfies nothing.
TEST_F(StaticCodeIdentityTest, ADigestMismatchIsFoundByValidation) {
    BundleSpec spec;
    spec.key = keyA;
    std::string bundle = orl::test::makeSignedBundle(tmp.sub("App.app"), spec);
    // Sign other contents, then put the old contents back under the new signature.
    writeBytes(bundle + "/" + orl::test::kFixtureResource, "other\n");
    // The signature now covers the contents "other" and is genuine. After the next write it still
    // verifies under key A, but the digest in it no longer fits the files.
    orl::test::signBundle(bundle, spec);
    writeBytes(bundle + "/" + orl::test::kFixtureResource, "resource data\n");
    auto identity = identityAt(bundle);
    ASSERT_TRUE(identity);
    ErrorRef error;
    EXPECT_FALSE(identity->checkValidity(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorContentsModified);
    // Key and identifier both match, since the requirement comes from this very identity; the
    // contents alone make it fail.
    EXPECT_FALSE(identity->designatedRequirement()->validate(*identity));
}

// Validation of a bundle that is gone, or became unreadable, is a plain false.
TEST_F(StaticCodeIdentityTest, ValidationOfAVanishedBundleIsFalse) {
    std::string bundle = orl::test::makeSignedBundle(tmp.sub("App.app"));
    auto identity = identityAt(bundle);
    auto requirement = identity->designatedRequirement();
    // The identity and its requirement are already in memory, so what is tested is validation
    // finding nothing on disk.
    fs::remove_all(bundle);
    EXPECT_FALSE(requirement->validate(*identity));
    ErrorRef error;
    EXPECT_FALSE(identity->checkValidity(&error));
    ASSERT_TRUE(error);
    // A missing bundle is told apart from a modified one, which gives
    // kCodeSigningErrorContentsModified in the tests above.
    EXPECT_EQ(error->code(), orl::kCodeSigningErrorBundleNotFound);
}

// Compares the two ways to make an identity. One from createValidatedWithURL() checks the contents
// once and keeps the result together with the manifest's bytes; one from createWithURL() looks at
// the disk on each validation.
TEST_F(StaticCodeIdentityTest, AValidatedIdentityStandsForTheBytesItValidated) {
    const std::string app = tmp.sub("A.app");
    orl::test::makeSignedBundle(app, BundleSpec{"com.example.App", std::nullopt, true, {}, keyA});
    const std::string manifest = app + "/" + StaticCodeIdentity::kMigrationManifestPath;
    std::ofstream(manifest) << "signed manifest";
    // The manifest was added after the first signing, so the bundle is signed again to cover it;
    // otherwise it would count as an added file and validation would fail.
    orl::test::signBundle(app, BundleSpec{"com.example.App", std::nullopt, true, {}, keyA});

    ErrorRef error;
    auto validated = StaticCodeIdentity::createValidatedWithURL(orl::URL::fileURLWithPath(app), &error);
    ASSERT_TRUE(validated) << error->summary();
    EXPECT_TRUE(validated->isValidated());
    EXPECT_FALSE(validated->validationError());
    ASSERT_TRUE(validated->validatedManifest());
    EXPECT_EQ(validated->validatedManifest()->state, StaticCodeIdentity::ValidatedManifest::State::File);
    // The bytes are held by the identity, so a caller can use them without opening the file a
    // second time, when it might have changed.
    EXPECT_EQ(std::string(validated->validatedManifest()->bytes.begin(),
                          validated->validatedManifest()->bytes.end()),
              "signed manifest");
    // Compared with an identity read separately from the unchanged bundle; how an identity was
    // made does not matter to this question.
    EXPECT_TRUE(validated->describesSameCode(*identityAt(app)));

    // What changes later is not what was validated: the identity keeps answering for its bytes,
    // while a fresh one sees the change.
    std::ofstream(manifest) << "swapped in";
    // Still true although the file on disk is different now, because the answer is about the
    // contents that were read during validation.
    EXPECT_TRUE(validated->checkValidity());
    EXPECT_TRUE(validated->designatedRequirement()->validate(*validated));
    EXPECT_EQ(std::string(validated->validatedManifest()->bytes.begin(),
                          validated->validatedManifest()->bytes.end()),
              "signed manifest");
    auto fresh = StaticCodeIdentity::createValidatedWithURL(orl::URL::fileURLWithPath(app), &error);
    // A failed validation does not make creation fail: the identity is returned and carries the
    // reason in validationError(), so a caller has to check that and not just for null.
    ASSERT_TRUE(fresh) << error->summary();
    ASSERT_TRUE(fresh->validationError());
    EXPECT_EQ(fresh->validationError()->code(), orl::kCodeSigningErrorContentsModified);
    EXPECT_FALSE(fresh->checkValidity());
    EXPECT_FALSE(fresh->designatedRequirement()->validate(*fresh));
    // createWithURL() makes no validated identity, so isValidated() tells the two kinds apart.
    EXPECT_FALSE(identityAt(app)->isValidated());
}

// Something at the manifest's path that is not a plain file inside the bundle must be reported as
// Unusable and not as Absent, so a caller cannot mistake it for a bundle without a manifest.
TEST_F(StaticCodeIdentityTest, AValidationTellsWhatTheManifestIs) {
    using State = StaticCodeIdentity::ValidatedManifest::State;
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        State state;
    } cases[] = {
        {"none", [](const std::string &) {}, State::Absent},
        {"a link", [](const std::string &m) { ASSERT_EQ(::symlink("/etc/hosts", m.c_str()), 0); },
         State::Unusable},
        {"a folder", [](const std::string &m) { fs::create_directory(m); }, State::Unusable},
        {"under a linked Resources",
         [](const std::string &m) {
             // Renames Resources, puts a regular manifest in the renamed folder and links the old
             // name to it. The final component is then an ordinary file and only a directory on
             // the way is a link, which a check of the last component alone would miss.
             const std::string resources = fs::path(m).parent_path();
             fs::rename(resources, resources + ".real");
             std::ofstream(resources + ".real/container-migration.plist") << "x";
             // The target is relative and is resolved from the folder that holds the link, so it
             // finds Resources.real beside it inside the same bundle.
             ASSERT_EQ(::symlink("Resources.real", resources.c_str()), 0);
         },
         State::Unusable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app = tmp.sub(std::string("M-") + c.name + ".app");
        orl::test::makeSignedBundle(app);
        c.make(app + "/" + StaticCodeIdentity::kMigrationManifestPath);
        // Signed after the manifest has been put in place, so the odd entry is part of what was
        // signed. Validation then succeeds, and the state comes from the kind of entry and not
        // from a mismatch.
        orl::test::signBundle(app);
        ErrorRef error;
        auto validated = StaticCodeIdentity::createValidatedWithURL(orl::URL::fileURLWithPath(app), &error);
        ASSERT_TRUE(validated) << error->summary();
        EXPECT_FALSE(validated->validationError());
        EXPECT_EQ(validated->validatedManifest()->state, c.state);
    }
}
