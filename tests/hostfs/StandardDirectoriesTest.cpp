/*
 * Checks how a numeric directory kind becomes a path under a given home, from the plain lookup and
 * the user-dirs parser up to search paths and the URLs of the file manager. HOME, XDG_CONFIG_HOME
 * and TMPDIR steer the results, so a test pins the ones it depends on through a ScopedEnvironment
 * before it calls the code. Lookups that read or create something on disk get a temporary home,
 * while the parser and search path tests work with paths that need not exist.
 */
#include <orl/HostFileManager.h>

#include "hostfs/StandardDirectories.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orl::standardUserDirectory;
using orl::test::ScopedEnvironment;
using orl::test::TempDir;

// A file manager answering for another home, as the container file manager does.
struct ManagerWithHome : HostFileManager {
    explicit ManagerWithHome(std::string home) : home(std::move(home)) {}
    // Lookups through this manager use the stored home, so a test can tell it apart from the HOME
    // of the process. An empty string stands for having no home.
    std::string homeDirectoryForLookups() const override { return home; }
    std::string home;
};

// Reads the home from the account database, not from HOME, which makes it the expected value
// wherever HOME is unusable. It is empty when the user has no entry or the entry has no directory.
std::string accountHome() {
    struct passwd *pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

struct KindCase {
    unsigned kind;
    // An empty string is different from null: it stands for the home directory itself, as for kind
    // 103.
    const char *relative; // nullptr: no such directory
};

// Two kinds may share a directory, as 5 and 101 do. The table holds for a home without a user-dirs
// file, which could move kinds such as 9 or 12 elsewhere.
const KindCase kDefaultTable[] = {
    {5, "Library"},
    {101, "Library"},
    {13, "Library/Caches"},
    {14, "Library/Application Support"},
    {11, "Library/Autosave Information"},
    {16, "Library/Input Methods"},
    {22, "Library/PreferencePanes"},
    {8, "Library/Documentation"},
    {1, "Applications"},
    {100, "Applications"},
    {2, "Applications/Demos"},
    {4, "Applications/Utilities"},
    {6, "Developer"},
    {3, "Developer/Applications"},
    {103, ""},
    {9, "Documents"},
    {12, "Desktop"},
    {15, "Downloads"},
    {17, "Videos"},
    {18, "Music"},
    {19, "Pictures"},
    {21, "Public"},
    {7, nullptr},
    {99, nullptr},
    {0, nullptr},
};

TEST(StandardDirectories, TableForAHomeWithoutUserDirs) {
    ScopedEnvironment env;
    // Without this, a value from the environment running the tests could point the lookup at a
    // real user-dirs file and change the expected defaults.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    TempDir home;
    for (const auto &c : kDefaultTable) {
        SCOPED_TRACE(c.kind);
        auto found = standardUserDirectory(c.kind, home.path());
        if (!c.relative) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        // Tests the first character, so the empty string of kind 103 compares with the home path
        // and "Library" with the path below it.
        EXPECT_EQ(*found, *c.relative ? home.sub(c.relative) : home.path());
    }
    // With no home there is nothing to build on, so even a known kind has no directory.
    EXPECT_FALSE(standardUserDirectory(5, ""));
}

TEST(StandardDirectories, UserDirsFileOverridesTheXdgKinds) {
    ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", std::nullopt);
    TempDir home;
    // Each line tries another form. Musik has neither quotes nor $HOME and is taken relative to
    // the home; "$HOME" alone gives the home itself. The empty and the unterminated values give
    // nothing, so kinds 17 and 21 keep their defaults Videos and Public. The last line must not
    // spoil the others.
    home.write(".config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                         "  XDG_DOWNLOAD_DIR=\"$HOME/Downloads/Neu\"   # trailing comment\n"
                                         "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                                         "XDG_MUSIC_DIR=Musik\n"
                                         "XDG_PICTURES_DIR=\"$HOME\"\n"
                                         "XDG_VIDEOS_DIR=\"\"\n"
                                         "XDG_PUBLICSHARE_DIR=\"$HOME/unterminated\n"
                                         "garbage line without equals\n");
    const std::pair<unsigned, std::string> expected[] = {
        {12, home.sub("Schreibtisch")},
        {15, home.sub("Downloads/Neu")},
        {9, "/srv/docs"},
        {18, home.sub("Musik")},
        {19, home.path()},
        {17, home.sub("Videos")},
        {21, home.sub("Public")},
        {5, home.sub("Library")},
    };
    for (const auto &[kind, path] : expected) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(standardUserDirectory(kind, home.path()), path);
    }

    // $XDG_CONFIG_HOME, when absolute, is where the file is looked for; a relative value is ignored.
    TempDir config;
    // The file lies directly in the configuration directory here, with no .config in between.
    // $HOME in it still means the home passed to the lookup, hence Elsewhere under home and not
    // under config.
    config.write("user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Elsewhere\"\n");
    env.set("XDG_CONFIG_HOME", config.path());
    EXPECT_EQ(standardUserDirectory(9, home.path()), home.sub("Elsewhere"));
    env.set("XDG_CONFIG_HOME", "relative/config");
    // The relative value sends the lookup back to .config under the home, so the answer is again
    // that of the first file.
    EXPECT_EQ(standardUserDirectory(9, home.path()), "/srv/docs");
}

TEST(StandardDirectories, UserDirsParser) {
    const std::string home = "/h";
    struct Case {
        const char *line;
        const char *path; // nullptr: the line gives nothing
    };
    // $HOME is expanded only as a whole name: "$HOMEWORK" stays literal and, being relative, lands
    // at /h/$HOMEWORK. Repeated and trailing slashes go, so "$HOME//a//b/" gives /h/a/b. After a
    // closing quote a comment is accepted, but other text voids the line, as does a space in an
    // unquoted value.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", "/h/Docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/With \\\"Quote\\\"\"", "/h/With \"Quote\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME//a//b/\"", "/h/a/b"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK\"", "/h/$HOMEWORK"},
        {"XDG_DOCUMENTS_DIR=$HOME/bare", "/h/bare"},
        {"XDG_DOCUMENTS_DIR=\"/abs/path\" # comment", "/abs/path"},
        {"XDG_DOCUMENTS_DIR=\"rel\"", "/h/rel"},
        {"XDG_DOCUMENTS_DIR=\"\"", nullptr},
        {"XDG_DOCUMENTS_DIR=\"open", nullptr},
        {"XDG_DOCUMENTS_DIR=\"a\" junk", nullptr},
        {"XDG_DOCUMENTS_DIR=two words", nullptr},
        {"# XDG_DOCUMENTS_DIR=\"$HOME/c\"", nullptr},
        {"XDG DOCUMENTS_DIR=\"x\"", nullptr},
        {"=\"x\"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto dirs = orl::parseUserDirs(c.line, home);
        if (!c.path) {
            // A rejected line must leave no key at all, since an empty entry could be mistaken for
            // a configured directory.
            EXPECT_EQ(dirs.count("XDG_DOCUMENTS_DIR"), 0u);
        } else {
            ASSERT_EQ(dirs.count("XDG_DOCUMENTS_DIR"), 1u);
            EXPECT_EQ(dirs["XDG_DOCUMENTS_DIR"], c.path);
        }
    }
    // A later line wins; CRLF line ends and binary junk do no harm.
    const char junk[] = "XDG_MUSIC_DIR=\"$HOME/a\"\r\n\0\xff\n XDG_MUSIC_DIR=\"$HOME/b\"";
    // The explicit length keeps the NUL inside the array, where a string made from the pointer
    // alone would end; the 1 taken off is the terminator.
    auto dirs = orl::parseUserDirs(std::string(junk, sizeof junk - 1), home);
    EXPECT_EQ(dirs["XDG_MUSIC_DIR"], "/h/b");
}

TEST(StandardDirectories, ProcessHomeDirectory) {
    ScopedEnvironment env;
    env.set("HOME", "/some/where/");
    EXPECT_EQ(orl::HostHomeDirectory(), "/some/where");
    const std::string account = accountHome();
    // The skip comes after the first check, which needs no account entry. The checks below compare
    // with that entry.
    if (account.empty()) GTEST_SKIP() << "the account database has no entry for this user";
    // An unset, a relative and an empty HOME are treated alike: each falls back to the account's
    // home.
    env.set("HOME", std::nullopt);
    EXPECT_EQ(orl::HostHomeDirectory(), account);
    env.set("HOME", "relative/home");
    EXPECT_EQ(orl::HostHomeDirectory(), account);
    env.set("HOME", "");
    EXPECT_EQ(orl::HostHomeDirectory(), account);
}

TEST(StandardDirectories, TemporaryDirectory) {
    ScopedEnvironment env;
    // A null value unsets TMPDIR. A value that is unset, empty or relative gives /tmp; an absolute
    // one is used after its slashes are tidied, so "/x//y" becomes /x/y.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/tmp"},    {"", "/tmp"},      {"relative", "/tmp"},
        {"/var/tmp/", "/var/tmp"}, {"/x//y", "/x/y"},
    };
    for (const auto &[value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        env.set("TMPDIR", value);
        EXPECT_EQ(orl::HostTemporaryDirectory(), expected);
    }
}

TEST(StandardDirectories, SearchPath) {
    ScopedEnvironment env;
    env.set("HOME", "/home/someone");
    env.set("XDG_CONFIG_HOME", std::nullopt);
    using V = std::vector<std::string>;
    // The last argument decides whether the tilde is expanded: kind 103 gives /home/someone with
    // true and ~ with false. It is found under mask 0x10000 as well as under 1, but not under 2.
    EXPECT_EQ(orl::HostSearchPathForDirectories(103, 0x10000, true), V{"/home/someone"});
    EXPECT_EQ(orl::HostSearchPathForDirectories(103, 0x10000, false), V{"~"});
    EXPECT_EQ(orl::HostSearchPathForDirectories(103, 1, true), V{"/home/someone"});
    EXPECT_EQ(orl::HostSearchPathForDirectories(5, 1, false), V{"~/Library"});
    EXPECT_EQ(orl::HostSearchPathForDirectories(14, 1, true), V{"/home/someone/Library/Application Support"});
    // A mask without a match and an unknown kind both give an empty list, not an error.
    EXPECT_EQ(orl::HostSearchPathForDirectories(103, 2, true), V{});
    EXPECT_EQ(orl::HostSearchPathForDirectories(99, 1, true), V{});
}

TEST(StandardDirectories, UrlForDirectoryUsesTheLookupHomeAndCreates) {
    ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", std::nullopt);
    TempDir home;
    ManagerWithHome fm(home.path());
    ErrorRef error;
    auto caches = fm.urlForDirectory(13, 1, std::nullopt, false, &error);
    ASSERT_TRUE(caches);
    EXPECT_EQ(caches->path(), home.sub("Library/Caches"));
    // Looking up without the create flag must leave the disk alone; even the parent Library is not
    // made.
    EXPECT_FALSE(fm.fileExists(home.sub("Library")));

    auto support = fm.urlForDirectory(14, 1, std::nullopt, true, &error);
    ASSERT_TRUE(support) << error->summary();
    for (const char *p : {"Library", "Library/Application Support"}) {
        SCOPED_TRACE(p);
        struct stat st;
        // Both levels are checked because the missing parent is created along with the directory
        // asked for, and it must be just as private.
        ASSERT_EQ(stat(home.sub(p).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // Creating again is fine.
    EXPECT_TRUE(fm.urlForDirectory(14, 1, std::nullopt, true, &error));

    // A single URL needs a mask that names one domain: 3, which is 1 and 2 together, fails
    // although 1 alone works. Kind 99 fails for want of a directory.
    for (auto [kind, mask] : {std::pair{13u, 2u}, std::pair{13u, 3u}, std::pair{99u, 1u}}) {
        SCOPED_TRACE(kind);
        // Cleared so that the error checked below comes from this round and not from an earlier
        // one.
        error.reset();
        EXPECT_FALSE(fm.urlForDirectory(kind, mask, std::nullopt, false, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
        EXPECT_EQ(error->code(), 4);
    }
    ManagerWithHome homeless("");
    EXPECT_FALSE(homeless.urlForDirectory(13, 1, std::nullopt, false));

    // The list form accepts the combined mask that the single form refuses, and the part without a
    // directory adds no entry.
    auto list = fm.urlsForDirectory(5, 1 | 2);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path(), home.sub("Library"));
    EXPECT_TRUE(fm.urlsForDirectory(5, 2).empty());
    EXPECT_TRUE(fm.urlsForDirectory(99, 1).empty());

    // The default manager answers for the process's home directory.
    env.set("HOME", home.path());
    auto docs = HostFileManager::defaultManager()->urlForDirectory(9, 1, std::nullopt, false);
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->path(), home.sub("Documents"));
}

} // namespace
