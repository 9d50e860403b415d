// ORLContainerSchema::upgradeScriptFromSchemaVersion, and the shipped schemas' scripts run on an
// empty container.
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerSchema.h>
#include <orl/ORLContainerUpgradeScript.h>
#include <orl/ORLPersonalContainerSchema.h>
#include <orl/PropertyList.h>

#include <orl/Path.h>

#include "hostfs/BackupExclusion.h"
#include "support/ActionFixture.h"
#include "support/SchemaFiles.h"
#include "support/TreeSnapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

using orl::PlistArray;
using orl::PlistDictionary;
using orl::PlistValue;

// One action entry: a plist array whose first item names the action and whose other items are its
// arguments, so entry({"symlink", "t", "l"}) is the symlink action with two arguments. An empty
// list gives an empty array, one of the malformed entries tested below.
PlistValue entry(std::initializer_list<PlistValue> items) {
    return PlistValue(PlistArray(items));
}
// Wraps the entries in a schema step, a dictionary with the action list under "script". step({})
// is still a step: it adds one to the schema's version although it contributes no action.
PlistValue step(std::initializer_list<PlistValue> entries) {
    return PlistValue(PlistDictionary{{"script", PlistValue(PlistArray(entries))}});
}

// Gives each test a temporary directory that also serves as the resource directory, so a schema
// can be loaded by name from a file the test has just written.
class SchemaScriptTest : public ::testing::Test {
  protected:
    // Writes over the same Test.plist on each call, so a test that loads in a loop replaces the
    // previous schema's file.
    std::shared_ptr<ORLContainerSchema> load(const PlistValue &schema) {
        orl::test::writePlistFile(tmp.sub("Test.plist"), schema);
        return ORLContainerSchema::initWithSchema("Test");
    }
    std::vector<std::string> descriptions(const ORLContainerUpgradeScript &script) {
        std::vector<std::string> out;
        for (const auto &a : script.actions())
            out.push_back(a->description());
        return out;
    }
    // Must stay declared before `resources`, whose initialiser uses its path; the reverse order of
    // destruction then ends the resource override before the directory goes.
    orl::test::TempDir tmp;
    orl::test::ScopedResourceDirectory resources{tmp.path()};
};

TEST_F(SchemaScriptTest, TheStepsFromAVersionBecomeOneScript) {
    auto schema = load(PlistValue(PlistArray{
        step({entry({"mkdir", "a"}), entry({"MKDIR", "b"})}),
        step({}),
        step({entry({"symlink", "t", "l"})}),
    }));
    // The version is the number of steps, the empty one included.
    ASSERT_EQ(schema->currentVersion(), 3u);
    struct Case {
        uint64_t from;
        std::vector<std::string> descriptions;
    };
    // Starting from version N takes the steps at index N and later. From 0 all three steps are
    // joined in order; from 1 and from 2 the result is the same, since step 1 is empty. Version 3
    // is current and 7 lies beyond it, and both give an empty script, not a null one.
    const Case cases[] = {
        {0, {"mkdir \"a\"", "mkdir \"b\"", "symlink \"l\" to \"t\""}},
        {1, {"symlink \"l\" to \"t\""}},
        {2, {"symlink \"l\" to \"t\""}},
        {3, {}},
        {7, {}},
    };
    for (const auto &c : cases) {
        ErrorRef error;
        auto script = schema->upgradeScriptFromSchemaVersion(c.from, &error);
        ASSERT_TRUE(script) << c.from;
        EXPECT_EQ(descriptions(*script), c.descriptions) << c.from;
    }
}

TEST_F(SchemaScriptTest, ABadEntryFailsTheWholeConversionAndReleasesTheLock) {
    struct Case {
        PlistValue bad;
        std::string message;
    };
    // An unknown action or a missing argument is reported by the action's name, while an entry of
    // the wrong shape is reported by position. Positions count from zero: the bad entry is the
    // second one of the third step, hence "entry 1 in step 2".
    const Case cases[] = {
        {entry({"frobnicate", "a"}), "unknown action \"frobnicate\""},
        {entry({"move"}), "action \"move\" missing argument"},
        {entry({}), "invalid action entry 1 in step 2 of the schema"},
        {PlistValue("mkdir"), "invalid action entry 1 in step 2 of the schema"},
        {entry({PlistValue(7), "a"}), "invalid action entry 1 in step 2 of the schema"},
        {entry({"mkdir", PlistValue(true)}), "invalid action entry 1 in step 2 of the schema"},
    };
    for (const auto &c : cases) {
        // The schema loads even with the bad entry in it; the error appears only when a script is
        // asked for.
        auto schema = load(PlistValue(PlistArray{
            step({entry({"mkdir", "a"})}), step({}),
            PlistValue(PlistDictionary{{"script", PlistValue(PlistArray{entry({"mkdir", "b"}), c.bad})}})}));
        // Both starting versions reach the last step and must give the same message, so the step
        // number counts from the start of the schema and not from the version asked for. With 2
        // the bad step is the first one converted, yet it is still called step 2.
        for (uint64_t from : {0, 2}) {
            ErrorRef error;
            EXPECT_FALSE(schema->upgradeScriptFromSchemaVersion(from, &error)) << c.message;
            ASSERT_TRUE(error) << c.message;
            EXPECT_TRUE(error->isDomain(kORLContainerErrorDomain, ORLContainerErrorInvalidAction));
            EXPECT_EQ(error->localizedDescription(), c.message);
        }
        EXPECT_TRUE(schema->upgradeScriptFromSchemaVersion(3)); // nothing to convert from 3 on
        // The lock was released: a reload can take it.
        EXPECT_TRUE(schema->reloadAndReturnError());
    }
}

class ShippedSchemaTest : public orl::test::ActionFixture {};

TEST_F(ShippedSchemaTest, ThePersonalSchemasScriptLaysOutAnEmptyContainer) {
    auto schema = ORLPersonalContainerSchema::sharedSchema();
    ErrorRef error;
    auto script = schema->upgradeScriptFromSchemaVersion(0, &error);
    ASSERT_TRUE(script) << error->summary();
    // The false makes the first failing action end the run, so success here means that every
    // action succeeded.
    ASSERT_TRUE(script->runScriptWithContainer(*container, false, *fm, &error)) << error->summary();

    // Exactly the resource file's folders and links, nothing archived, nothing outside Data.
    std::map<std::string, std::string> expected = {{"", "dir 0755"}};
    for (const char *folder :
         {"Documents", "Library", "Library/Preferences", "Library/Preferences/ByHost", "Library/Caches",
          "Library/Application Support", "Library/Autosave Information", ".config", ".cache", ".local",
          ".local/share", ".local/state"})
        expected[folder] = "dir 0700";
    struct Link {
        const char *name;
        unsigned kind;
    };
    // The link targets are taken from the file manager instead of being written out here, so the
    // test follows the names it reports for the user folders.
    for (const Link &l : {Link{"Desktop", orl::kDesktopDirectory},
                          Link{"Downloads", orl::kDownloadsDirectory}, Link{"Music", orl::kMusicDirectory},
                          Link{"Pictures", orl::kPicturesDirectory}, Link{"Videos", orl::kMoviesDirectory}}) {
        auto target = fm->urlForDirectory(l.kind, orl::kUserDomainMask, std::nullopt, false);
        ASSERT_TRUE(target);
        // The expected link text is right only for a folder directly under home. From Data, the
        // four ".." climb through the container, Containers and Library to home, and the folder's
        // last component follows.
        ASSERT_EQ(orl::path::deletingLastComponent(target->path()), home)
            << "expects the default user folders";
        expected[l.name] = "link -> ../../../../" + orl::path::lastComponent(target->path());
    }
    auto actual = orl::test::snapshotTree(data);
    actual.erase(""); // the data directory's own mode is the fixture's
    expected.erase("");
    EXPECT_EQ(actual, expected);
    EXPECT_FALSE(exists(container->backupURL()->path()));

    // O_PATH is enough here, because the descriptor is only the base from which the relative names
    // below are looked up.
    int dataFolder = open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dataFolder, 0);
    for (const char *excluded : {"Library/Caches", ".cache"})
        EXPECT_TRUE(orl::isExcludedFromBackupAt(dataFolder, excluded)) << excluded;
    // Library is checked although Library/Caches inside it is excluded: the exclusion of a folder
    // must not spread to its parent.
    for (const char *kept : {"Documents", "Library", ".config"})
        EXPECT_FALSE(orl::isExcludedFromBackupAt(dataFolder, kept)) << kept;
    close(dataFolder);

    // Running it again changes nothing.
    ASSERT_TRUE(script->runScriptWithContainer(*container, false, *fm, &error));
    // The root entry is erased here as well, because `actual` no longer has one.
    auto again = orl::test::snapshotTree(data);
    again.erase("");
    EXPECT_EQ(again, actual);
}

} // namespace
