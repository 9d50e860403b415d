/*
 * Exercises how container schemas are read from property lists: the version count, reloads that
 * fail and leave the old steps in force, first loads that throw, and the shipped personal and
 * enterprise resources. The ContainerSchema fixture points resource lookup at a temporary
 * directory, and load() writes Test.plist there before asking for the schema named "Test"; later
 * steps of a test rewrite that file and reload the same object. The shipped-resource tests point
 * lookup at the source tree instead and walk the steps through withEntries. Monitoring of file
 * changes is a static setting, so the test that turns it off must turn it on again.
 */
#include <orl/Log.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLEnterpriseContainerSchema.h>
#include <orl/ORLPersonalContainerSchema.h>
#include <orl/Resources.h>

#include "support/SchemaFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using orl::PlistArray;
using orl::PlistDictionary;
using orl::PlistValue;
using orl::test::TempDir;

class ContainerSchema : public ::testing::Test {
  protected:
    // Must stay the first member: resources and file are both initialised from its path, and it
    // has to outlive them.
    TempDir dir;
    orl::test::ScopedResourceDirectory resources{dir.path()};
    std::string file = dir.sub("Test.plist");

    // The file has to be written before initWithSchema, because a first load from a missing file
    // throws. A second call in one test overwrites the same file.
    std::shared_ptr<ORLContainerSchema> load(size_t steps) {
        orl::test::writePlistFile(file, orl::test::schemaWithSteps(steps));
        return ORLContainerSchema::initWithSchema("Test");
    }
};

// Returns the second item of the first script entry of each step, so three generated steps give
// step0, step1 and step2. Nothing is checked on the way: a step with an empty script, like the one
// in the binary case below, must not be passed in.
std::vector<std::string> folderNames(const ORLContainerSchema &schema) {
    std::vector<std::string> names;
    schema.withEntries([&](const PlistArray &steps) {
        for (const auto &step : steps)
            names.push_back(
                *step.asDictionary()->find("script")->asArray()->at(0).asArray()->at(1).asString());
    });
    return names;
}

TEST_F(ContainerSchema, CurrentVersionIsTheNumberOfSteps) {
    // A schema without steps is valid and has version 0; an empty list is not taken for a failed
    // load.
    EXPECT_EQ(load(0)->currentVersion(), 0u);
    auto schema = load(3);
    EXPECT_EQ(schema->currentVersion(), 3u);
    EXPECT_EQ(schema->schemaURL(), orl::URL::fileURLWithPath(file));
    EXPECT_EQ(folderNames(*schema), (std::vector<std::string>{"step0", "step1", "step2"}));

    // Keys other than "script" are ignored; the binary form loads too.
    PlistValue extra(
        PlistArray{PlistValue(PlistDictionary{{"note", "x"}, {"script", PlistValue(PlistArray{})}})});
    // One dictionary counts as one step even with an empty script, so the version of the same
    // object goes from 3 down to 1. A reload accepts a lower version.
    orl::test::writePlistFile(file, extra, orl::PlistFormat::Binary);
    ASSERT_TRUE(schema->reloadAndReturnError());
    EXPECT_EQ(schema->currentVersion(), 1u);
}

// How many of the process's descriptors are open on `path`.
size_t descriptorsOpenOn(const std::string &path) {
    size_t count = 0;
    // Looks at descriptors 0 to 1023 only. readlink returns -1 for a number that is not open, and
    // such numbers are skipped.
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        // readlink writes no terminating NUL, so the string is built from the returned length. The
        // comparison is exact: a path that leads through a symbolic link would not match what the
        // kernel reports.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++count;
    }
    return count;
}

TEST_F(ContainerSchema, WithoutMonitoringNoDescriptorStaysOpen) {
    // By default a schema keeps its file open for the monitor (which the probe below can see).
    ASSERT_TRUE(ORLContainerSchema::monitorsFileChanges());
    const std::string watchedFile = dir.sub("Watched.plist");
    orl::test::writePlistFile(watchedFile, orl::test::schemaWithSteps(2));
    auto watched = ORLContainerSchema::initWithSchema("Watched");
    // Proves that the probe finds a watched file, so the zero counts below mean that the file is
    // closed and not that the probe missed it.
    EXPECT_EQ(descriptorsOpenOn(watchedFile), 1u);

    // The setting outlives this test. A destructor restores it even when a failed ASSERT returns
    // early.
    struct Restore {
        ~Restore() { ORLContainerSchema::setMonitorsFileChanges(true); }
    } restore;
    // Comes before load() so that the schema is created with monitoring already off.
    ORLContainerSchema::setMonitorsFileChanges(false);
    auto schema = load(3);
    EXPECT_EQ(schema->currentVersion(), 3u);
    EXPECT_EQ(descriptorsOpenOn(file), 0u);
    // An explicit reload still reads the file, and keeps nothing open either.
    orl::test::writePlistFile(file, orl::test::schemaWithSteps(4));
    ASSERT_TRUE(schema->reloadAndReturnError());
    EXPECT_EQ(schema->currentVersion(), 4u);
    EXPECT_EQ(folderNames(*schema).back(), "step3");
    EXPECT_EQ(descriptorsOpenOn(file), 0u);
}

TEST_F(ContainerSchema, InvalidContentFailsTheReloadAndKeepsTheSchema) {
    // One schema serves all the cases, so each of them must leave its three steps as they were for
    // the next.
    auto schema = load(3);
    struct Case {
        const char *name;
        PlistValue content;
    };
    // The valid element followed by a bad one catches a loader that installs steps as it reads
    // them: it would leave version 1 instead of 3. The empty dictionary must be refused although
    // an empty array is a valid schema of version 0.
    const Case cases[] = {
        {"element without script",
         PlistValue(PlistArray{PlistValue(PlistDictionary{{"other", PlistValue(PlistArray{})}})})},
        {"script a string", PlistValue(PlistArray{PlistValue(PlistDictionary{{"script", "mkdir x"}})})},
        {"element not a dictionary", PlistValue(PlistArray{PlistValue(PlistArray{})})},
        {"valid element then a bad one",
         PlistValue(PlistArray{orl::test::schemaWithSteps(1).asArray()->at(0), PlistValue("x")})},
        {"top level a dictionary", PlistValue(PlistDictionary{{"script", PlistValue(PlistArray{})}})},
        {"top level an empty dictionary", PlistValue(PlistDictionary{})},
        {"top level a string", PlistValue("schema")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        orl::test::writePlistFile(file, c.content);
        ErrorRef error;
        EXPECT_FALSE(schema->reloadAndReturnError(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kORLContainerErrorDomain);
        EXPECT_EQ(error->code(), ORLContainerErrorInvalidMetadata);
        // Only the domain and code describe invalid content; there is no description or path
        // entry.
        EXPECT_TRUE(error->userInfo().empty());
        EXPECT_EQ(schema->currentVersion(), 3u);
        EXPECT_EQ(folderNames(*schema).size(), 3u);
    }
}

// Both failures carry the host error domain, unlike a well-formed list of the wrong shape, which
// gives the container domain.
TEST_F(ContainerSchema, UnreadableOrUnparsableFileKeepsTheSchema) {
    auto schema = load(2);

    orl::test::writeTextFile(file, "<plist><array><dict>");
    ErrorRef error;
    EXPECT_FALSE(schema->reloadAndReturnError(&error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileReadCorruptFile))
        << error->summary();

    ASSERT_EQ(unlink(file.c_str()), 0);
    // Clears the parse error, which would otherwise still be there if the next reload failed
    // without reporting one.
    error.reset();
    EXPECT_FALSE(schema->reloadAndReturnError(&error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isDomain(orl::kHostErrorDomain, orl::kHostErrorFileReadNoSuchFile))
        << error->summary();
    EXPECT_EQ(schema->currentVersion(), 2u);

    // Without an out-parameter the failure is still a failure, and is logged.
    orl::log::ScopedCapture capture;
    EXPECT_FALSE(schema->reloadAndReturnError());
    EXPECT_TRUE(capture.sink().containsFragment("Schema " + file + " not reloaded: "));
    EXPECT_EQ(schema->currentVersion(), 2u);
}

// On a first load there are no earlier steps to keep, so initWithSchema throws, with the cause
// stored under kUnderlyingErrorKey.
TEST_F(ContainerSchema, FirstLoadFailureRaisesWithTheError) {
    struct Case {
        const char *name;
        std::optional<std::string> content; // absent: no file
        const char *domain;
        int64_t code;
    };
    const Case cases[] = {
        {"missing", std::nullopt, orl::kHostErrorDomain, orl::kHostErrorFileReadNoSuchFile},
        {"not a property list", "garbage", orl::kHostErrorDomain, orl::kHostErrorFileReadCorruptFile},
        {"invalid", "<plist><array><string>x</string></array></plist>", kORLContainerErrorDomain,
         ORLContainerErrorInvalidMetadata},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so what the previous one wrote has to go. The result is
        // ignored because the first case finds no file to remove.
        unlink(file.c_str());
        if (c.content) orl::test::writeTextFile(file, *c.content);
        try {
            ORLContainerSchema::initWithSchema("Test");
            // Reached only if nothing was thrown. ADD_FAILURE lets the remaining cases run, where
            // FAIL would leave the test.
            ADD_FAILURE() << "no exception";
        } catch (const orl::HostException &e) {
            EXPECT_EQ(e.name(), orl::kGenericException);
            auto it = e.userInfo().find(orl::kUnderlyingErrorKey);
            ASSERT_NE(it, e.userInfo().end());
            ErrorRef underlying = std::get<ErrorRef>(it->second);
            ASSERT_TRUE(underlying);
            EXPECT_TRUE(underlying->isDomain(c.domain, c.code)) << underlying->summary();
            EXPECT_EQ(e.reason(), "Failed to read schema from " +
                                      orl::URL::fileURLWithPath(file).absoluteString() + ": " +
                                      underlying->summary());
        }
    }
}

// The base init() names no resource to load and gives null, where the init() of the two subclasses
// below gives a loaded schema.
TEST(ContainerSchemaBase, PlainInitYieldsNoObject) {
    EXPECT_EQ(ORLContainerSchema::init(), nullptr);
}

// The shipped resource files, through the loader.
class ShippedSchemas : public ::testing::Test {
  protected:
    orl::test::ScopedResourceDirectory resources{std::string(ORL_SOURCE_DIR) + "/resources"};
};

// Every entry: an array of strings whose first element is an action name, with the arguments the
// action needs.
void expectValidEntries(const ORLContainerSchema &schema) {
    static const std::set<std::string> twoPath = {"move", "move-contents", "copy", "copy-contents",
                                                  "symlink"};
    static const std::set<std::string> onePath = {"unlink", "mkdir", "backup-exclude", "stop-backup-exclude"};
    // A failed ASSERT returns from this lambda only, which must therefore return void. It ends the
    // walk at the first malformed entry, and the calling test carries on.
    schema.withEntries([&](const PlistArray &steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            for (const auto &entry : *steps[i].asDictionary()->find("script")->asArray()) {
                const PlistArray *items = entry.asArray();
                ASSERT_TRUE(items) << "step " << i;
                ASSERT_FALSE(items->empty()) << "step " << i;
                for (const auto &item : *items)
                    ASSERT_TRUE(item.isString()) << "step " << i;
                const std::string &name = *items->front().asString();
                EXPECT_TRUE(twoPath.count(name) || onePath.count(name)) << name;
                // Two items, the name and one path, are the minimum for every action; only the
                // one-path actions also have a maximum. {"mkdir", "a", "b"} fails, {"symlink",
                // "a", "b"} passes.
                EXPECT_GE(items->size(), 2u) << name;
                if (onePath.count(name)) {
                    EXPECT_EQ(items->size(), 2u) << name;
                }
            }
        }
    });
}

// Copies the strings out during the callback, so the result does not depend on the schema
// afterwards. A step number past the end throws from at().
std::vector<std::vector<std::string>> stepEntries(const ORLContainerSchema &schema, size_t step) {
    std::vector<std::vector<std::string>> out;
    schema.withEntries([&](const PlistArray &steps) {
        for (const auto &entry : *steps.at(step).asDictionary()->find("script")->asArray()) {
            std::vector<std::string> items;
            for (const auto &item : *entry.asArray())
                items.push_back(*item.asString());
            out.push_back(items);
        }
    });
    return out;
}

TEST_F(ShippedSchemas, LoadWithTheirVersionsAndKnownActions) {
    auto personal = ORLPersonalContainerSchema::init();
    auto enterprise = ORLEnterpriseContainerSchema::init();
    // Versions count steps, so adding a step to a shipped file means raising the number here.
    EXPECT_EQ(personal->currentVersion(), 2u);
    EXPECT_EQ(enterprise->currentVersion(), 1u);
    expectValidEntries(*personal);
    expectValidEntries(*enterprise);

    // The first step is shared; only the personal schema links into the user's home.
    EXPECT_EQ(stepEntries(*personal, 0), stepEntries(*enterprise, 0));
    auto first = stepEntries(*personal, 0);
    for (const char *folder :
         {"Documents", "Library/Preferences/ByHost", "Library/Caches", ".config", ".local/state"})
        EXPECT_NE(std::find(first.begin(), first.end(), std::vector<std::string>{"mkdir", folder}),
                  first.end())
            << folder;
    EXPECT_NE(std::find(first.begin(), first.end(), std::vector<std::string>{"backup-exclude", ".cache"}),
              first.end());
    auto links = stepEntries(*personal, 1);
    EXPECT_EQ(links.size(), 5u);
    // "${movies}" is compared literally: the schema hands variables on unexpanded.
    EXPECT_NE(
        std::find(links.begin(), links.end(), std::vector<std::string>{"symlink", "${movies}", "Videos"}),
        links.end());
}

TEST_F(ShippedSchemas, SharedSchemaIsOneInstance) {
    auto personal = ORLPersonalContainerSchema::sharedSchema();
    ASSERT_TRUE(personal);
    // Compares pointers, so an equal but separately loaded schema would fail.
    EXPECT_EQ(personal, ORLPersonalContainerSchema::sharedSchema());
    EXPECT_EQ(personal->resourceName(), "PersonalContainer");
    auto enterprise = ORLEnterpriseContainerSchema::sharedSchema();
    ASSERT_TRUE(enterprise);
    EXPECT_EQ(enterprise, ORLEnterpriseContainerSchema::sharedSchema());
    // Pointers to the two subclasses have no common type to compare in, hence the casts to the
    // base.
    EXPECT_NE(static_cast<ORLContainerSchema *>(personal.get()),
              static_cast<ORLContainerSchema *>(enterprise.get()));
}

} // namespace
