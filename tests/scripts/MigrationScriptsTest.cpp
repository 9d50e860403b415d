// The scripts built from a migration manifest, preference files and autosave information.
#include <orl/Bookmark.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerUpgradeScript.h>

#include "support/SchemaFiles.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace orl;
using orl::test::TempDir;

namespace {

// A null script and a script with no actions both give an empty list here, so the tests check the
// script pointer separately before they compare descriptions.
std::vector<std::string> descriptions(const ORLContainerUpgradeScriptRef &script) {
    std::vector<std::string> out;
    if (script)
        for (const auto &a : script->actions())
            out.push_back(a->description());
    return out;
}

// Writes the manifest to one fixed path under tmp and loads it back from there, so a later call
// with the same TempDir works on the same path. The format changes only how the file is encoded.
// The loader is not told which one was used and has to recognise it from the file.
ORLContainerUpgradeScriptRef manifestScript(TempDir &tmp, const PlistValue &manifest, ErrorRef *error,
                                            PlistFormat format = PlistFormat::XML) {
    const std::string path = tmp.sub("manifest.plist");
    orl::test::writePlistFile(path, manifest, format);
    return ORLContainerUpgradeScript::scriptWithContentsOfMigrationManifestAtURL(URL::fileURLWithPath(path),
                                                                                 error);
}

// Wraps the list in an explicit PlistArray so that calls can be nested: arr({x, arr({a, b})}) is
// an array whose second member is itself an array, which is how a manifest writes a pair of paths.
PlistValue arr(std::initializer_list<PlistValue> items) {
    return PlistValue(PlistArray(items));
}

} // namespace

TEST(MigrationManifestTest, KeysGiveTheirActionsInTheirOrder) {
    TempDir tmp;
    ErrorRef error;
    // The keys are written in the opposite order; the actions follow the fixed order regardless.
    PlistDictionary manifest{
        {"MigrateScriptsForApplication", PlistValue("Foo")},
        {"Symlink", arr({PlistValue("Library/Fonts"), arr({PlistValue("A"), PlistValue("B")})})},
        {"Move", arr({PlistValue("Library/Caches/x"), arr({PlistValue("~/Old"), PlistValue("~/New")})})},
        {"Unknown", PlistValue(true)},
    };
    // The same manifest goes through both encodings and has to give the same actions, so neither
    // the order nor the content may depend on how the file was stored.
    for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
        auto script = manifestScript(tmp, PlistValue(manifest), &error, format);
        ASSERT_TRUE(script) << error->summary();
        // A lone string keeps its path on both sides. A Move pair reads source then destination,
        // but a Symlink pair turns round: {A, B} is described as "symlink B to A". The single
        // script name Foo expands to three steps in a fixed order: move the contents, unlink the
        // old folder, link the old place to the new one. The unknown key adds nothing and does not
        // fail the load. The ${...} references stay unexpanded in the descriptions.
        EXPECT_EQ(
            descriptions(script),
            (std::vector<std::string>{
                "move \"Library/Caches/x\" to \"Library/Caches/x\"",
                "move \"~/Old\" to \"~/New\"",
                "symlink \"Library/Fonts\" to \"Library/Fonts\"",
                "symlink \"B\" to \"A\"",
                "move contents of \"${RealHome}/Library/Scripts/Applications/Foo\" to \"${RealHome}/Library/"
                "Application Scripts/${ContainerId}\"",
                "unlink \"${RealHome}/Library/Scripts/Applications/Foo\"",
                "symlink \"${RealHome}/Library/Scripts/Applications/Foo\" to "
                "\"${RealHome}/Library/Application "
                "Scripts/${ContainerId}\"",
            }));
    }
    // The same key also accepts an array of names, where the manifest above gave a bare string.
    auto two = manifestScript(tmp,
                              PlistValue(PlistDictionary{
                                  {"MigrateScriptsForApplication", arr({PlistValue("A"), PlistValue("B")})}}),
                              &error);
    ASSERT_TRUE(two);
    // Two names at three actions each give six.
    EXPECT_EQ(two->actions().size(), 6u);
}

// One bad entry rejects the whole manifest: a valid Move beside a malformed Symlink yields no
// script, not a partial one. A manifest that is well formed but produces no actions is an error
// too. Item numbers in the messages count from 1 over the outer array, so a bad path inside the
// first pair is reported as item 1, with the offending path quoted.
TEST(MigrationManifestTest, EveryMalformedShapeHasItsDetail) {
    const struct {
        const char *name;
        PlistValue manifest;
        // Holds only the part of the message that differs between cases. The common prefix is
        // added where the description is compared.
        std::string detail;
    } cases[] = {
        {"top level array", arr({}), "expected dictionary, got array"},
        {"empty", PlistValue(PlistDictionary{}), "no valid actions in file"},
        {"empty arrays", PlistValue(PlistDictionary{{"Move", arr({})}, {"Symlink", arr({})}}),
         "no valid actions in file"},
        {"Move a string", PlistValue(PlistDictionary{{"Move", PlistValue("x")}}),
         "expected array of paths, got string"},
        {"Symlink a number", PlistValue(PlistDictionary{{"Symlink", PlistValue(3)}}),
         "expected array of paths, got integer"},
        {"three strings",
         PlistValue(
             PlistDictionary{{"Move", arr({arr({PlistValue("a"), PlistValue("b"), PlistValue("c")})})}}),
         "expected array with 2 elements, got 3"},
        {"pair of string and number",
         PlistValue(PlistDictionary{{"Move", arr({arr({PlistValue("a"), PlistValue(1)})})}}),
         "expected 2 strings with path specifications, got string and integer"},
        {"member a dictionary",
         PlistValue(PlistDictionary{{"Symlink", arr({PlistValue(PlistDictionary{})})}}),
         "expected string or array of strings, got dictionary"},
        {"scripts a number", PlistValue(PlistDictionary{{"MigrateScriptsForApplication", PlistValue(true)}}),
         "expected array of strings, got boolean"},
        {"scripts member data",
         PlistValue(PlistDictionary{
             {"MigrateScriptsForApplication", arr({PlistValue("a"), PlistValue(PlistData{1})})}}),
         "expected string, got data"},
        {"good Move, bad Symlink",
         PlistValue(PlistDictionary{{"Move", arr({PlistValue("a")})}, {"Symlink", PlistValue("b")}}),
         "expected array of paths, got string"},
        // Names and places that would reach beyond what the signer's trust covers.
        {"Move with ..",
         PlistValue(PlistDictionary{{"Move", arr({PlistValue("a"), PlistValue("Library/../../x")})}}),
         "\"Move\" item 2 (\"Library/../../x\") has a \"..\" component"},
        {"Symlink pair with ..",
         PlistValue(PlistDictionary{{"Symlink", arr({arr({PlistValue("a"), PlistValue("b/..")})})}}),
         "\"Symlink\" item 1 (\"b/..\") has a \"..\" component"},
        {"scripts empty", PlistValue(PlistDictionary{{"MigrateScriptsForApplication", PlistValue("")}}),
         "\"MigrateScriptsForApplication\" item 1 (\"\") is not one folder name"},
        {"scripts dot",
         PlistValue(
             PlistDictionary{{"MigrateScriptsForApplication", arr({PlistValue("A"), PlistValue(".")})}}),
         "\"MigrateScriptsForApplication\" item 2 (\".\") is not one folder name"},
        {"scripts dot dot", PlistValue(PlistDictionary{{"MigrateScriptsForApplication", PlistValue("..")}}),
         "\"MigrateScriptsForApplication\" item 1 (\"..\") is not one folder name"},
        {"scripts two components",
         PlistValue(PlistDictionary{{"MigrateScriptsForApplication", PlistValue("a/b")}}),
         "\"MigrateScriptsForApplication\" item 1 (\"a/b\") is not one folder name"},
        {"scripts a reference",
         PlistValue(PlistDictionary{{"MigrateScriptsForApplication", PlistValue("${temporary}")}}),
         "\"MigrateScriptsForApplication\" item 1 (\"${temporary}\") is not one folder name"},
    };
    TempDir tmp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that an error left by one case cannot satisfy the checks of
        // the next.
        ErrorRef error;
        EXPECT_FALSE(manifestScript(tmp, c.manifest, &error));
        // Stops the test if no error was set, because the lines below dereference it.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kORLContainerErrorDomain);
        EXPECT_EQ(error->code(), ORLContainerErrorInvalidMigrationManifest);
        EXPECT_EQ(error->localizedDescription(), "failed to parse migration manifest: " + c.detail);
    }
}

// Failures to read or parse the file keep the host's domain and codes. The manifest error code is
// for files that parse as a property list but have the wrong content.
TEST(MigrationManifestTest, AnUnreadableFileGivesTheHostError) {
    TempDir tmp;
    ErrorRef error;
    EXPECT_FALSE(ORLContainerUpgradeScript::scriptWithContentsOfMigrationManifestAtURL(
        URL::fileURLWithPath(tmp.sub("missing.plist")), &error));
    EXPECT_EQ(error->domain(), kHostErrorDomain);
    EXPECT_EQ(error->code(), kHostErrorFileReadNoSuchFile);
    // This file exists but its XML ends before the elements are closed, so it is reported as
    // corrupt and not as missing.
    EXPECT_FALSE(ORLContainerUpgradeScript::scriptWithContentsOfMigrationManifestAtURL(
        URL::fileURLWithPath(tmp.write("bad.plist", "<plist><dict>")), &error));
    EXPECT_EQ(error->code(), kHostErrorFileReadCorruptFile);
}

TEST(PreferenceMigrationTest, MovesTheBundlesOwnFilesOnly) {
    TempDir tmp;
    const std::string home = tmp.mkdir("home");
    // A name qualifies when it starts with the identifier and a dot, ignoring case, and ends in
    // .plist. So com.example.apps.plist fails at the "s" where a dot is needed, and the .bak file
    // fails on its ending. The VqSharedFileList file fits that pattern and is still left out. The
    // first two names differ only in case, so the expected list needs a file system that keeps
    // them apart.
    for (const char *name : {"com.example.app.plist", "COM.EXAMPLE.APP.plist", "com.example.app.extra.plist",
                             "com.example.apps.plist", "com.example.app.VqSharedFileList.plist",
                             "other.plist", "com.example.app.plist.bak"})
        tmp.write(std::string("home/Library/Preferences/") + name, "x");
    tmp.write("home/Library/Preferences/ByHost/com.example.app.0123ABCD.plist", "x");
    tmp.write("home/Library/Preferences/ByHost/com.example.other.0123ABCD.plist", "x");
    ErrorRef error;
    auto script = ORLContainerUpgradeScript::scriptToMigratePreferences(home, "com.example.app", &error);
    ASSERT_TRUE(script) << error->summary();
    // The order is part of the check. Within a directory the names sort by byte value, so "COM"
    // comes before "com" and "extra" before "plist". The ByHost files follow those of the main
    // directory.
    EXPECT_EQ(descriptions(script),
              (std::vector<std::string>{
                  "move \"Library/Preferences/COM.EXAMPLE.APP.plist\" to "
                  "\"Library/Preferences/COM.EXAMPLE.APP.plist\"",
                  "move \"Library/Preferences/com.example.app.extra.plist\" to "
                  "\"Library/Preferences/com.example.app.extra.plist\"",
                  "move \"Library/Preferences/com.example.app.plist\" to "
                  "\"Library/Preferences/com.example.app.plist\"",
                  "move \"Library/Preferences/ByHost/com.example.app.0123ABCD.plist\" to "
                  "\"Library/Preferences/ByHost/com.example.app.0123ABCD.plist\"",
              }));
}

TEST(PreferenceMigrationTest, MissingAndUnreadableDirectories) {
    TempDir tmp;
    const std::string home = tmp.mkdir("home");
    ErrorRef error;
    // The home has no Library folder yet. Nothing to migrate counts as success and gives an empty
    // script, unlike an empty migration manifest, which is an error.
    auto none = ORLContainerUpgradeScript::scriptToMigratePreferences(home, "com.example.app", &error);
    ASSERT_TRUE(none) << error->summary();
    EXPECT_TRUE(none->actions().empty());

    // An identifier containing a slash is refused as invalid input, even though no preference
    // files exist at this point.
    EXPECT_FALSE(ORLContainerUpgradeScript::scriptToMigratePreferences(home, "com.example.app/../x", &error));
    EXPECT_EQ(error->code(), orl::kPOSIXInvalidInputCode);

    tmp.write("home/Library/Preferences/com.example.app.plist", "x");
    tmp.write("home/Library/Preferences/ByHost/com.example.app.1.plist", "x");
    // Either directory unreadable fails the script: its files would stay behind while the rest
    // is reported migrated.
    for (const char *unreadable : {"home/Library/Preferences/ByHost", "home/Library/Preferences"}) {
        SCOPED_TRACE(unreadable);
        ::chmod(tmp.sub(unreadable).c_str(), 0);
        // Root is not held back by permission bits, so mode 0 blocks the read only when the call
        // runs without privileges.
        orl::test::runDroppingPrivileges([&] {
            ErrorRef e;
            EXPECT_FALSE(ORLContainerUpgradeScript::scriptToMigratePreferences(home, "com.example.app", &e));
            // A failed ASSERT returns from the lambda alone, so the chmod below still restores the
            // directory. The next pass needs that, since one directory lies inside the other.
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code(), kHostErrorFileReadNoPermission);
        });
        ::chmod(tmp.sub(unreadable).c_str(), 0755);
    }
}

namespace {

// Each test starts with a fresh home that has no autosave file. A test that needs one calls
// writeInfo, and script() then reads it for the same identifier that infoPath() is built from.
class AutosaveMigration : public ::testing::Test {
  protected:
    void SetUp() override { home = tmp.mkdir("home"); }
    std::string infoPath() const { return home + "/Library/Autosave Information/com.example.app.plist"; }
    // Creates the folder on every call, so a test can call it repeatedly to put new content at the
    // same path.
    void writeInfo(const PlistValue &value) {
        tmp.mkdir("home/Library/Autosave Information");
        orl::test::writePlistFile(infoPath(), value, PlistFormat::Binary);
    }
    // Takes any value as the bookmark, so tests can also build entries whose bookmark is not
    // usable data.
    PlistValue entry(const PlistValue &bookmark) {
        return PlistValue(PlistDictionary{{"autosavedContentsBookmark", bookmark}});
    }
    // The path has to name an existing file at the time of the call, because the result is
    // dereferenced at once.
    PlistValue bookmarkOf(const std::string &path) {
        return PlistValue(*Bookmark::bookmarkDataForPath(path));
    }
    ORLContainerUpgradeScriptRef script(ErrorRef *error) {
        return ORLContainerUpgradeScript::scriptToMigrateAutosaveDocuments(home, "com.example.app", error);
    }
    TempDir tmp;
    std::string home;
};

} // namespace

TEST_F(AutosaveMigration, MovesTheFileAndTheDocumentsItsBookmarksResolveTo) {
    const std::string a = tmp.write("home/Documents/a.txt", "a");
    const std::string gone = tmp.write("home/Documents/gone.txt", "g");
    // The bookmark must be made while the file still exists. Deleting the file afterwards leaves a
    // well-formed bookmark with nothing to resolve to.
    const PlistValue goneBookmark = bookmarkOf(gone);
    ::unlink(gone.c_str());
    // Only the first of the five entries leads to a document. A deleted target, bytes that are no
    // bookmark, a bookmark that is not data and a dictionary without the key are each passed over
    // without failing the script.
    writeInfo(arr({entry(bookmarkOf(a)), entry(goneBookmark), entry(PlistValue(PlistData{1, 2, 3})),
                   entry(PlistValue("not data")), PlistValue(PlistDictionary{{"other", PlistValue(1)}})}));
    ErrorRef error;
    auto s = script(&error);
    ASSERT_TRUE(s) << error->summary();
    // The information file comes first, with a path relative to the home. The document follows
    // with the absolute path its bookmark resolved to, the same on both sides.
    EXPECT_EQ(descriptions(s),
              (std::vector<std::string>{
                  "move \"Library/Autosave Information/com.example.app.plist\" to \"Library/Autosave "
                  "Information/com.example.app.plist\"",
                  "move \"" + a + "\" to \"" + a + "\"",
              }));
}

TEST_F(AutosaveMigration, MissingFileWrongShapesAndUnsafeFiles) {
    ErrorRef error;
    // With no information file there is nothing to migrate, which gives an empty script and no
    // failure.
    auto none = script(&error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->actions().empty());

    // Wrong structure fails the script, whereas a dictionary with an unusable bookmark is merely
    // skipped. The top level has to be an array and each member a dictionary.
    const struct {
        const char *name;
        PlistValue value;
        const char *message;
    } shapes[] = {
        {"dictionary", PlistValue(PlistDictionary{}), "expected array, got dictionary"},
        {"member string", arr({PlistValue("x")}), "expected dictionary, got string"},
    };
    for (const auto &c : shapes) {
        SCOPED_TRACE(c.name);
        writeInfo(c.value);
        EXPECT_FALSE(script(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kHostErrorDomain);
        EXPECT_EQ(error->code(), 256);
        EXPECT_EQ(error->localizedDescription(), c.message);
    }

    // A link (even to a good file) and a FIFO are refused without being read.
    writeInfo(arr({}));
    const std::string real = tmp.sub("real.plist");
    // The good file is moved aside and linked back under its old name, so the content is
    // acceptable and the link alone can be the reason for the refusal.
    ASSERT_EQ(::rename(infoPath().c_str(), real.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), infoPath().c_str()), 0);
    EXPECT_FALSE(script(&error));
    EXPECT_EQ(error->localizedDescription(), "autosave information file is a symbolic link");
    ::unlink(infoPath().c_str());
    // Opening a FIFO for reading normally blocks until a writer appears. The file type therefore
    // has to be found without such an open, or this test would hang. The link must be gone first,
    // as mkfifo fails on an existing name.
    ASSERT_EQ(::mkfifo(infoPath().c_str(), 0600), 0);
    EXPECT_FALSE(script(&error));
    EXPECT_EQ(error->localizedDescription(), "autosave information file is not a regular file");
}

TEST_F(AutosaveMigration, ADocumentMovedOnItsVolumeIsMigratedFromWhereItIsNow) {
    const std::string doc = tmp.write("home/Documents/Report.txt", "r");
    const PlistValue bookmark = bookmarkOf(doc);
    const std::string moved = tmp.mkdir("home/Archive") + "/Report.txt";
    // A rename within one file system keeps the same file under a new path, which is what lets a
    // bookmark taken earlier still lead to it.
    ASSERT_EQ(::rename(doc.c_str(), moved.c_str()), 0);
    writeInfo(arr({entry(bookmark)}));
    ErrorRef error;
    auto s = script(&error);
    ASSERT_TRUE(s) << error->summary();
    bool stale = false;
    // Resolving the bookmark directly shows whether this host can follow it. The script itself was
    // already required to succeed above, because an entry that cannot be resolved is skipped and
    // not treated as a failure.
    if (!Bookmark::resolveBookmarkData(*bookmark.asData(), 0, &stale))
        GTEST_SKIP() << "file handles cannot be opened here (no CAP_DAC_READ_SEARCH or no handles)";
    // One action for the information file and one for the document. It is an ASSERT because the
    // next line reads index 1.
    ASSERT_EQ(s->actions().size(), 2u);
    // Both sides carry the Archive path. The old path under Documents must not come back as source
    // or destination.
    EXPECT_EQ(s->actions()[1]->description(), "move \"" + moved + "\" to \"" + moved + "\"");
}

TEST_F(AutosaveMigration, AnIdentifierThatWouldLeaveTheFolderIsRefused) {
    tmp.write("home/Documents/secret.plist", "");
    // The target holds a valid empty array, so its content gives no cause for refusal. From
    // Library/Autosave Information, the two ".." steps in the identifier lead to the home and then
    // to this file.
    orl::test::writePlistFile(home + "/Documents/secret.plist", arr({}));
    ErrorRef error;
    EXPECT_FALSE(
        ORLContainerUpgradeScript::scriptToMigrateAutosaveDocuments(home, "../../Documents/secret", &error));
    // A null result with an error is expected here. Treating the path as a missing file would
    // instead have given an empty script.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), orl::kPOSIXInvalidInputCode);
}
