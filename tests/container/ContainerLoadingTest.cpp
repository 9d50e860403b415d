#include <orl/BundleRequirement.h>
#include <orl/Log.h>
#include <orl/ORLContainer.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLEnterpriseContainerSchema.h>
#include <orl/ORLPersonalContainerSchema.h>
#include <orl/SigningKey.h>

#include "support/BundleFixture.h"
#include "support/ContainerFiles.h"
#include "support/FakeCodeIdentity.h"
#include "support/SchemaFiles.h"
#include "support/ScopedPersona.h"
#include "support/TempDir.h"
#include "support/TestContainer.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orl::PlistArray;
using orl::PlistData;
using orl::PlistDictionary;
using orl::PlistValue;
using orl::test::TempDir;
using orl::test::TestContainer;

// Serves both as the directory name under Library/Containers and as the identifier inside the
// requirements. The permission test spells it out again in its expected text, so a change here has
// to be made there too.
constexpr const char *kId = "com.example.App";
using Level = orl::log::Level;

// The compiled data of a real requirement (signer-key kind) for `identifier`.
PlistData requirementData(const std::string &identifier = kId) {
    // A fixed key makes the bytes depend on the identifier alone. Nothing is signed with it; the
    // bundle test, which needs real signatures, generates its own keys.
    orl::SignerPublicKey key{};
    key.fill(7);
    return orl::BundleRequirement::requirementForSigner(identifier, key)->data();
}

// Gives each test its own empty home, with the paths worked out but no container written yet. A
// test that opens without writing anything therefore meets a missing container.
class ContainerLoading : public ::testing::Test {
  protected:
    // The persona outlives the fixture object, so one left set elsewhere would change which schema
    // a container gets here.
    void SetUp() override { orl::setPersona(std::nullopt); }
    // Runs after a fatal assertion in the test body as well, so a failed test does not pass its
    // persona on.
    void TearDown() override { orl::setPersona(std::nullopt); }

    // These members are initialized in the order of declaration, and each path is built from the
    // one before it. The directory has to stay first, which also makes it the last to be
    // destroyed.
    TempDir dir;
    std::string home = dir.mkdir("home");
    std::string containerPath = orl::test::containerPathFor(home, kId);
    std::string dataPath = containerPath + "/Data";

    // Goes through the public entry point, so a call covers both finding the container from
    // identifier and home and loading it.
    std::shared_ptr<ORLContainer> open(ErrorRef *error) {
        return ORLContainer::containerForAppSigningId(kId, home, error);
    }
    // Tests call this repeatedly on the same home to replace the metadata, which lets one fixture
    // serve a whole table of cases.
    void writeMetadata(const PlistValue &metadata, orl::PlistFormat format = orl::PlistFormat::Binary) {
        orl::test::writeContainer(home, kId, metadata, format);
    }
    // Opening fails with exactly this error (no other user information than the description and,
    // when given, the file path).
    void expectOpeningFails(const std::string &domain, int64_t code, const std::string &description,
                            const std::optional<std::string> &filePath) {
        ErrorRef error;
        EXPECT_FALSE(open(&error));
        // A fatal assertion returns from this helper only. The calling test goes on with its next
        // case.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), domain) << error->summary();
        EXPECT_EQ(error->code(), code) << error->summary();
        EXPECT_EQ(error->localizedDescription(), description);
        EXPECT_EQ(error->filePath(), filePath);
        // Counting the entries catches an additional one that the single checks above would let
        // through: the description alone makes 1, with a file path 2.
        EXPECT_EQ(error->userInfo().size(), filePath ? 2u : 1u);
    }
};

// Runs the same metadata through both property list encodings, since the loader has to give the
// same container whichever one is on disk.
TEST_F(ContainerLoading, VersionedContainerOpensInEitherForm) {
    for (auto format : {orl::PlistFormat::XML, orl::PlistFormat::Binary}) {
        SCOPED_TRACE(format == orl::PlistFormat::XML ? "XML" : "binary");
        PlistDictionary metadata = orl::test::containerMetadata(1, {requirementData()});
        metadata.set("SandboxProfileData", PlistValue(PlistData{1, 2, 3}));
        metadata.set("SandboxProfileDataValidationInfo",
                     PlistValue(PlistDictionary{{"Parameters", PlistValue(PlistDictionary{})}}));
        // A key the loader has no use for has to survive in the metadata, so that data from a
        // newer format is not lost on loading.
        metadata.set("FutureKey", PlistValue("kept"));
        writeMetadata(PlistValue(metadata), format);

        // Opened anew on each pass, so the log line checked below cannot come from the previous
        // format.
        orl::log::ScopedCapture capture;
        ErrorRef error;
        auto c = open(&error);
        ASSERT_TRUE(c) << error->summary();
        EXPECT_FALSE(error);
        EXPECT_EQ(c->containerPath(), containerPath);
        EXPECT_EQ(c->dataPath(), dataPath);
        // The container keeps the real path of its home. This comparison holds because the
        // temporary path contains no links.
        EXPECT_EQ(c->homeDirPath(), home);
        EXPECT_EQ(c->version(), 1u);
        EXPECT_FALSE(c->isLegacy());
        EXPECT_EQ(c->schema(), ORLPersonalContainerSchema::sharedSchema());
        EXPECT_FALSE(c->hasLatestSchema()); // the personal schema is at version 2
        EXPECT_EQ(c->requirementACL()->count(), 1u);
        EXPECT_EQ(c->sandboxProfileData(), (PlistData{1, 2, 3}));
        ASSERT_TRUE(c->sandboxProfileDataValidationInfo());
        EXPECT_TRUE(c->sandboxProfileDataValidationInfo()->find("Parameters"));
        EXPECT_EQ(*c->metadata().find("FutureKey"), PlistValue("kept"));
        EXPECT_TRUE(
            capture.sink().contains(Level::Debug, "tryLoadVersionedContainer: " + dataPath + " version: 1"));

        // Resetting has to change the version accessor and the "Version" entry of the metadata
        // together. The checks cover the object in memory, not the file.
        c->resetVersion();
        EXPECT_EQ(c->version(), 0u);
        EXPECT_EQ(*c->metadata().find("Version"), PlistValue(int64_t(0)));
    }
}

// An integer is cut to its low 32 bits, read as signed and widened to 64 bits. For 2^31 the low
// half is 0x80000000, which is negative and widens to 0xFFFFFFFF80000000; for 2^32 + 3 the low
// half is just 3. A real is truncated toward zero, so -1.5 becomes -1 and then UINT64_MAX, and one
// outside the 32-bit range stops at INT32_MAX or INT32_MIN.
TEST_F(ContainerLoading, VersionIsReadAsSigned32Bits) {
    struct Case {
        const char *name;
        PlistValue value;
        uint64_t version;
    };
    const Case cases[] = {
        {"zero", PlistValue(int64_t(0)), 0},
        {"two", PlistValue(int64_t(2)), 2},
        {"minus one", PlistValue(int64_t(-1)), UINT64_MAX},
        {"2^31", PlistValue(int64_t(1) << 31), 0xFFFFFFFF80000000u},
        {"2^32 + 3", PlistValue((int64_t(1) << 32) + 3), 3},
        {"2^64 - 2", PlistValue(UINT64_MAX - 1), UINT64_MAX - 1},
        {"real 2.9", PlistValue(2.9), 2},
        {"real -1.5", PlistValue(-1.5), UINT64_MAX},
        {"huge real", PlistValue(1e300), uint64_t(INT32_MAX)},
        {"huge negative real", PlistValue(-1e300), uint64_t(int64_t(INT32_MIN))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlistDictionary metadata = orl::test::containerMetadata(0);
        // Replaces the integer set by the helper, because the cases also need reals and values
        // beyond its plain version numbers.
        metadata.set("Version", c.value);
        writeMetadata(PlistValue(metadata));
        ErrorRef error;
        auto container = open(&error);
        ASSERT_TRUE(container) << error->summary();
        EXPECT_EQ(container->version(), c.version);
        // The comparison is unsigned. A stored -1 has become UINT64_MAX and so counts as the
        // latest schema, while 0 does not; 2 is the lowest version that passes.
        EXPECT_EQ(container->hasLatestSchema(),
                  c.version >= ORLPersonalContainerSchema::sharedSchema()->currentVersion());
    }
}

// All these cases share one error code, and the description tells them apart. A value of the wrong
// type is reported as missing, except for a wrong element inside an Identity array, which is named
// by its type.
TEST_F(ContainerLoading, InvalidMetadataFails) {
    PlistDictionary valid = orl::test::containerMetadata(1, {requirementData()});
    // Works on a copy of the valid metadata and changes one key, so a failure can be put down to
    // that key. Passing nullopt erases the key instead of setting it.
    auto with = [&](const char *key, std::optional<PlistValue> value) {
        PlistDictionary d = valid;
        if (value)
            d.set(key, *value);
        else
            d.erase(key);
        return PlistValue(d);
    };
    const std::string identityMissing = "key \"Identity\" missing from metadata";
    const std::string versionMissing = "key \"Version\" missing from metadata";
    struct Case {
        const char *name;
        PlistValue metadata;
        std::string description;
    };
    // Identity must be an array: a dictionary or bare data in its place reads as missing. A
    // boolean is not accepted as a number for Version. The top-level array lacks both keys and yet
    // reports Identity, which shows that Identity is checked before Version.
    const Case cases[] = {
        {"Identity missing", with("Identity", std::nullopt), identityMissing},
        {"Identity a dictionary", with("Identity", PlistValue(PlistDictionary{})), identityMissing},
        {"Identity data", with("Identity", PlistValue(requirementData())), identityMissing},
        {"Identity holds a string",
         with("Identity", PlistValue(PlistArray{PlistValue(requirementData()), PlistValue("x")})),
         "key \"Identity\" holds a string where data is expected"},
        {"Version missing", with("Version", std::nullopt), versionMissing},
        {"Version a string", with("Version", PlistValue("1")), versionMissing},
        {"Version a boolean", with("Version", PlistValue(true)), versionMissing},
        {"top level an array", PlistValue(PlistArray{PlistValue(valid)}), identityMissing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeMetadata(c.metadata);
        // No file path is expected, so the description has to be the only user information.
        expectOpeningFails(kORLContainerErrorDomain, ORLContainerErrorInvalidMetadata, c.description,
                           std::nullopt);
    }
}

TEST_F(ContainerLoading, MetadataThatIsNotAPropertyListGivesTheParserError) {
    // With nullopt no metadata file is written, which leaves the name free for the text file
    // below.
    orl::test::writeContainer(home, kId, std::nullopt);
    // The text begins like a binary property list but has no valid body, so the failure comes from
    // parsing and not from reading the file.
    orl::test::writeTextFile(containerPath + "/Container.plist", "bplist00 garbage");
    ErrorRef error;
    EXPECT_FALSE(open(&error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileReadCorruptFile))
        << error->summary();
}

// Nothing has been written, so the versioned and the legacy attempt both fail. The path in the
// error shows that the versioned one is reported.
TEST_F(ContainerLoading, MissingContainerGivesTheMetadataReadError) {
    ErrorRef error;
    EXPECT_FALSE(open(&error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileReadNoSuchFile))
        << error->summary();
    EXPECT_EQ(error->filePath(), containerPath + "/Container.plist");
    EXPECT_FALSE(error->boolForKey(kORLContainerErrorsHasPermissionsDataKey)); // not a permission error
}

TEST_F(ContainerLoading, DataThatIsARegularFileIsMovedAside) {
    writeMetadata(PlistValue(orl::test::containerMetadata(1)));
    // Removing works because the new Data directory is still empty; fs::remove refuses a directory
    // with contents.
    fs::remove(dataPath);
    orl::test::writeTextFile(dataPath, "not a directory");
    struct stat st;
    // The mode has to be taken before opening, because the failed opening moves the file away and
    // the expected text contains it.
    ASSERT_EQ(stat(dataPath.c_str(), &st), 0);

    char expected[128];
    // The errno part is 0 because looking at the entry succeeds and only its type is wrong. A
    // regular file with permissions 0644, for instance, has mode 0x81a4.
    snprintf(expected, sizeof expected, "Misconfigured container Data directory (mode:0x%x, errno: %d)",
             st.st_mode, 0);
    expectOpeningFails(orl::kPOSIXErrorDomain, 0, expected, dataPath);

    // symlink_status does not follow links, so a dangling link left under the name would also
    // count as existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dataPath)));
    std::vector<std::string> moved;
    // The new name is "Data_", digits, an underscore and one to six digits. regex_match has to
    // cover the whole name, so other entries beside it are not counted.
    for (const auto &entry : fs::directory_iterator(containerPath))
        if (std::regex_match(entry.path().filename().string(), std::regex("Data_[0-9]+_[0-9]{1,6}")))
            moved.push_back(entry.path());
    ASSERT_EQ(moved.size(), 1u);
    // The unchanged text shows that the file was renamed and that its contents were not lost.
    EXPECT_EQ(orl::test::readFile(moved[0]), "not a directory");
}

// The type check follows links, so what counts is the target: a directory is accepted, a target
// that does not exist is an error.
TEST_F(ContainerLoading, DataMayBeALinkToADirectory) {
    writeMetadata(PlistValue(orl::test::containerMetadata(2)));
    fs::remove(dataPath);
    std::string target = dir.mkdir("elsewhere");
    fs::create_symlink(target, dataPath);
    ErrorRef error;
    auto c = open(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_EQ(c->version(), 2u);
    EXPECT_TRUE(c->hasLatestSchema());

    // Removes the link itself and leaves the directory it points to alone.
    fs::remove(dataPath);
    fs::create_symlink(dir.sub("nowhere"), dataPath);
    expectOpeningFails(orl::kPOSIXErrorDomain, ENOENT, "Missing container Data directory", dataPath);
    EXPECT_TRUE(fs::is_symlink(dataPath)); // a dangling link is not moved
}

// A legacy container has a single Identity file and a Data directory but no Container.plist. It
// holds no version, so it reports 0 and is never at the latest schema.
TEST_F(ContainerLoading, LegacyContainerOpensWithVersionZero) {
    PlistData identity = requirementData();
    orl::test::writeLegacyContainer(home, kId, identity);
    orl::log::ScopedCapture capture;
    ErrorRef error;
    auto c = open(&error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_FALSE(error);
    EXPECT_TRUE(c->isLegacy());
    EXPECT_EQ(c->version(), 0u);
    EXPECT_FALSE(c->hasLatestSchema());
    // The single requirement is wrapped in an array, which gives legacy metadata the same shape as
    // the versioned form. Code that builds the access list can then treat both alike.
    EXPECT_EQ(*c->metadata().find("Identity"), PlistValue(PlistArray{PlistValue(identity)}));
    EXPECT_EQ(c->requirementACL()->count(), 1u);
    EXPECT_TRUE(
        capture.sink().contains(Level::Debug, "tryLoadOldContainer: existing container: " + dataPath));

    // An invalid metadata file next to it: the legacy attempt still wins, and its error is dropped.
    orl::test::writeTextFile(containerPath + "/Container.plist", "garbage");
    c = open(&error);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isLegacy());
}

// Calls the legacy loader directly, because an opening that fails would report the versioned error
// and hide the one examined here.
TEST_F(ContainerLoading, LegacyLoaderRefusesHostileOrMissingEntries) {
    orl::test::writeLegacyContainer(home, kId, requirementData());
    // Sets the paths without loading anything, so the loader can be called again and again on the
    // same object.
    auto c = TestContainer::withPaths(home, containerPath);
    ASSERT_TRUE(c);
    // A first success shows that the setup is sound. The failures below then come from what each
    // case changes, and the earlier load must not hide them.
    ASSERT_TRUE(c->tryLoadOldContainer());

    struct Case {
        const char *name;
        std::function<void()> setUp;
        int64_t code;
        // Set where reading Identity fails, since that host error wraps a POSIX one. Absent for
        // the missing data directory, which is recognized by its description and path instead.
        std::optional<int> underlyingErrno; // of the POSIX error below the host error
    };
    const std::string identity = containerPath + "/Identity";
    // The cases run in this order on the same container. The one that removes Data has to stay
    // last, because nothing creates that directory again.
    const Case cases[] = {
        {"too large",
         [&] {
             // One byte above the limit is enough to be refused with EFBIG.
             orl::test::writeTextFile(identity, std::string(ORLContainer::kMaxLegacyIdentitySize + 1, 'x'));
         },
         orl::kHostErrorFileReadUnknown, EFBIG},
        {"a FIFO",
         [&] {
             // mkfifo fails on a name that already exists. Removing first keeps this case
             // independent of what ran before it.
             fs::remove(identity);
             ASSERT_EQ(mkfifo(identity.c_str(), 0600), 0);
         },
         orl::kHostErrorFileReadUnknown, EINVAL},
        {"a directory",
         [&] {
             fs::remove(identity);
             fs::create_directory(identity);
         },
         orl::kHostErrorFileReadUnknown, EISDIR},
        {"missing", [&] { fs::remove(identity); }, orl::kHostErrorFileReadNoSuchFile, ENOENT},
        {"no Data",
         [&] {
             // Identity has to be readable here, or the case would fail on that file and never
             // reach the check for Data.
             orl::test::writeTextFile(identity, "x");
             fs::remove(dataPath);
         },
         orl::kHostErrorFileNoSuchFile, std::nullopt},
    };
    for (const auto &c2 : cases) {
        SCOPED_TRACE(c2.name);
        c2.setUp();
        ErrorRef error;
        EXPECT_FALSE(c->tryLoadOldContainer(&error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, c2.code)) << error->summary();
        if (c2.underlyingErrno) {
            ASSERT_TRUE(error->underlyingError());
            EXPECT_EQ(error->underlyingError()->code(), *c2.underlyingErrno);
        } else {
            EXPECT_EQ(error->localizedDescription(), "legacy container has no data directory");
            EXPECT_EQ(error->filePath(), dataPath);
        }
        // Handles a file, a FIFO, a directory and an absent entry alike, so the next case starts
        // with the name free.
        fs::remove_all(identity);
    }
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here. The test can
// only finish if the loader avoids that wait and rejects the entry.
TEST_F(ContainerLoading, MetadataThatIsAFifoDoesNotHang) {
    orl::test::writeContainer(home, kId, std::nullopt);
    ASSERT_EQ(mkfifo((containerPath + "/Container.plist").c_str(), 0600), 0);
    ErrorRef error;
    EXPECT_FALSE(open(&error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileReadUnknown)) << error->summary();
}

TEST_F(ContainerLoading, NoLocationIsTheNoMetadataPathError) {
    // Entries in the working directory must not be mistaken for a container.
    orl::test::writeLegacyContainer(home, kId, requirementData());
    fs::path previous = fs::current_path();
    // Makes the container the working directory, so a loader that joined a file name to an empty
    // path would find a real Identity and Data here and wrongly succeed.
    fs::current_path(containerPath);
    ErrorRef error;
    auto c = ORLContainer::containerForAppSigningId("", home, &error);
    auto bare = TestContainer::bare();
    ErrorRef legacyError;
    bool legacy = bare->tryLoadOldContainer(&legacyError);
    // Restored before the first assertion, because a fatal one would leave the test and keep the
    // whole process in a directory that is about to be deleted.
    fs::current_path(previous);

    EXPECT_FALSE(c);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kPOSIXErrorDomain, orl::kPOSIXInvalidInputCode)) << error->summary();
    EXPECT_EQ(error->localizedDescription(), "no metadata path");
    EXPECT_FALSE(error->filePath());
    EXPECT_FALSE(legacy);
    ASSERT_TRUE(legacyError);
    EXPECT_EQ(legacyError->localizedDescription(), "no container path");
}

TEST_F(ContainerLoading, UnreadableMetadataCarriesThePermissionReport) {
    // A privileged user can read a file whatever its mode, so the test means something only when
    // privileges can be given up.
    ORL_SKIP_UNLESS_PRIVILEGES_CAN_BE_DROPPED();
    writeMetadata(PlistValue(orl::test::containerMetadata(1)));
    std::string metadataPath = containerPath + "/Container.plist";
    ASSERT_EQ(chmod(metadataPath.c_str(), 0), 0);
    // A fatal assertion in here leaves the lambda only, and the second half of the test still
    // runs.
    orl::test::runDroppingPrivileges([&] {
        ErrorRef error;
        EXPECT_FALSE(open(&error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileReadNoPermission))
            << error->summary();
        EXPECT_EQ(error->boolForKey(kORLContainerErrorsHasPermissionsDataKey), true);
        EXPECT_EQ(error->filePath(), metadataPath);
        auto description = error->localizedDescription().value_or("");
        // The report names the attempt that failed and the path it tried to read. The home
        // directory appears as "~", so the text does not depend on where the temporary directory
        // lies.
        EXPECT_NE(description.find("\n\ntryLoadVersionedContainer\nRD/SRC: "
                                   "~/Library/Containers/com.example.App/Container.plist\n"),
                  std::string::npos)
            << description;
    });
    // With a legacy "Identity" beside it the container opens as a legacy one.
    orl::test::writeTextFile(containerPath + "/Identity", "x");
    // Container.plist still has mode 0, so only the legacy attempt can succeed. The single byte in
    // Identity is no compiled requirement, which shows that opening does not depend on its being
    // one.
    orl::test::runDroppingPrivileges([&] {
        ErrorRef error;
        auto c = open(&error);
        ASSERT_TRUE(c) << error->summary();
        EXPECT_TRUE(c->isLegacy());
    });
}

// A null identity and one that is not sandboxed give the same error here. The lookup of the
// location alone differs: it answers a null identity with a POSIX error.
TEST_F(ContainerLoading, CodeIdentityMustBeSandboxed) {
    writeMetadata(PlistValue(orl::test::containerMetadata(1)));
    for (CodeIdentityRef identity :
         {CodeIdentityRef(), CodeIdentityRef(orl::test::FakeCodeIdentity::make(kId, false))}) {
        ErrorRef error;
        EXPECT_FALSE(ORLContainer::containerForCodeIdentity(identity, home, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorNotSandboxed))
            << error->summary();
        EXPECT_EQ(error->localizedDescription(), "application is not velmed");
    }
    ErrorRef error;
    // The sandboxed identity leads to the same directory as its bare identifier does in the other
    // tests.
    auto c =
        ORLContainer::containerForCodeIdentity(orl::test::FakeCodeIdentity::make(kId, true), home, &error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_EQ(c->containerPath(), containerPath);
}

TEST_F(ContainerLoading, EnterprisePersonaTakesTheEnterpriseSchema) {
    writeMetadata(PlistValue(orl::test::containerMetadata(1)));
    // The volume need not resolve: the choice is made on the persona, before its real path.
    orl::test::ScopedPersona persona({7, orl::kPersonaTypeEnterprise, dir.sub("no-such-volume")});
    ErrorRef error;
    // The container path is passed in directly, so the persona decides the schema without moving
    // the container. A version 1 file is then current, although the personal schema would call it
    // outdated.
    auto c = TestContainer::open(home, containerPath, &error); // a path under the home directory
    ASSERT_TRUE(c) << error->summary();
    EXPECT_FALSE(c->personaVolume());
    EXPECT_EQ(c->schema(), ORLEnterpriseContainerSchema::sharedSchema());
    EXPECT_TRUE(c->hasLatestSchema()); // the enterprise schema is at version 1

    // A persona of another type is no persona volume.
    orl::test::ScopedPersona personal({8, orl::kPersonaTypePersonal, dir.path()});
    // The second persona is set while the first guard is still alive; the guards are destroyed in
    // reverse order. The file has not changed, so the different schema comes from the persona
    // alone.
    c = TestContainer::open(home, containerPath, &error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->schema(), ORLPersonalContainerSchema::sharedSchema());
}

// The list is made when first asked for, from the "Identity" the opening loaded: loading the file
// again (as the writable container does after a save) replaces the metadata, not the list.
TEST_F(ContainerLoading, AclIsTheOneOfTheOpeningsIdentity) {
    const PlistData first = requirementData("com.example.First");
    const PlistData second = requirementData("com.example.Second");
    for (const bool askedBeforeReload : {false, true}) {
        SCOPED_TRACE(askedBeforeReload ? "asked before the reload" : "first asked after it");
        writeMetadata(PlistValue(orl::test::containerMetadata(1, {first})));
        ErrorRef error;
        auto c = TestContainer::open(home, containerPath, &error);
        ASSERT_TRUE(c) << error->summary();
        if (askedBeforeReload) {
            EXPECT_EQ(c->requirementACL()->count(), 1u);
        }
        writeMetadata(PlistValue(orl::test::containerMetadata(1, {second, first})));
        ASSERT_TRUE(c->tryLoadVersionedContainer(&error)) << error->summary();
        EXPECT_EQ(c->metadata().find("Identity")->asArray()->size(), 2u);
        auto acl = c->requirementACL();
        ASSERT_TRUE(acl);
        ASSERT_EQ(acl->count(), 1u);
        EXPECT_EQ((*acl->begin())->data(), first);
    }
}

// Follows the whole route with real signed bundles: the bundle gives a code identity, its
// identifier gives the container, and the requirements stored there decide which code is allowed.
TEST_F(ContainerLoading, ApplicationBundleOpensItsContainerAndItsAclAllowsIt) {
    orl::test::BundleSpec spec;
    spec.bundleId = kId;
    spec.key = orl::SigningKey::generate();
    ASSERT_TRUE(spec.key);
    std::string app = orl::test::makeSignedBundle(dir.sub("App.app"), spec);
    auto identity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(app));
    ASSERT_TRUE(identity);
    // The specification is used again with a new key, so the second bundle differs from the first
    // in its signer and not in its identifier.
    spec.key = orl::SigningKey::generate();
    std::string other = orl::test::makeSignedBundle(dir.sub("Other.app"), spec);
    auto otherIdentity = StaticCodeIdentity::createWithURL(orl::URL::fileURLWithPath(other));
    ASSERT_TRUE(otherIdentity);

    // Two equal requirements collapse into one.
    PlistData data = identity->designatedRequirement()->data();
    writeMetadata(PlistValue(orl::test::containerMetadata(2, {data, data})));
    ErrorRef error;
    auto c = ORLContainer::containerForApplicationAtURL(orl::URL::fileURLWithPath(app), home, &error);
    ASSERT_TRUE(c) << error->summary();
    EXPECT_EQ(c->containerPath(), containerPath);
    EXPECT_EQ(c->requirementACL()->count(), 1u);
    EXPECT_TRUE(c->requirementACL()->allowsCode(*identity));
    EXPECT_FALSE(c->requirementACL()->allowsCode(*otherIdentity)); // same identifier, another signer

    // An unsandboxed bundle: the opening's sandbox error.
    spec.sandboxed = false;
    std::string plain = orl::test::makeSignedBundle(dir.sub("Plain.app"), spec);
    EXPECT_FALSE(ORLContainer::containerForApplicationAtURL(orl::URL::fileURLWithPath(plain), home, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorNotSandboxed)) << error->summary();
    // Not a bundle: the code-signing service's error, unchanged.
    EXPECT_FALSE(ORLContainer::containerForApplicationAtURL(orl::URL::fileURLWithPath(dir.sub("none.app")),
                                                            home, &error));
    // The variable still held the sandbox error from the call before, so the domain and code below
    // also show that it was replaced.
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kCodeSigningErrorDomain, orl::kCodeSigningErrorBundleNotFound))
        << error->summary();
}

} // namespace
