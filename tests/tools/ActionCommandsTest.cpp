// orlctl perform, orlctl script, and orlctl archive restore into missing folders, run as a
// separate program over containers made in a fresh directory.
#include "support/ContainerFiles.h"
#include "support/OrlctlContainerFixture.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

using nlohmann::json;
using orl::test::readFile;
using orl::test::runProcess;

// Each test hands argument lists to the fixture's run(), then checks the exit status, the text on
// stdout and stderr, and what changed in the container's data folder. The steps within a test
// build on each other: a file written before an unlink is what that unlink archives. Failures are
// told apart by exit status: 1 when an action or a restore fails, 2 for wrong usage, 3 when the
// container does not exist.
constexpr const char *kId = orl::test::OrlctlContainerFixture::kAppId;

class ActionCommands : public orl::test::OrlctlContainerFixture {
  protected:
    // lstat does not follow links, so a symlink to a folder gives false, and so does a missing
    // path. Only a folder at the path itself counts.
    static bool isFolder(const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

TEST_F(ActionCommands, PerformPrintsTheDescriptionWhatItArchivedAndOk) {
    // The action is given in upper case and described in lower case, so its name is matched
    // without regard to case.
    auto r = run({"perform", "--signing-id", kId, "MKDIR", "Library/x/y"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "mkdir \"Library/x/y\"\nok\n");
    EXPECT_TRUE(isFolder(data + "/Library/x/y"));

    dir.write("home/Library/Containers/com.example.App/Data/Documents/old.txt", "old");
    r = run({"perform", "--signing-id", kId, "unlink", "~/Documents/old.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The name of the folder under OldData is not known to the test, so the output is compared in
    // two parts: up to "OldData/", and from "/Documents/old.txt" to the end.
    const std::string prefix = "unlink \"~/Documents/old.txt\"\narchived " + data + "/Documents/old.txt -> " +
                               containerPath + "/OldData/";
    EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - std::string("/Documents/old.txt\nok\n").size()),
              "/Documents/old.txt\nok\n");

    r = run({"perform", "--signing-id", kId, "--json", "mkdir", "z"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // An action that archives nothing still prints the "archived" key, with an empty array. The
    // parentheses around the expected value keep the macro from splitting it at its commas.
    EXPECT_EQ(json::parse(r.out),
              (json{{"action", {{"action", "mkdir"}, {"source", "z"}, {"result", "done"}}},
                    {"archived", json::array()}}));

    // What it archived, as fields.
    dir.write("home/Library/Containers/com.example.App/Data/Documents/old.txt", "again");
    r = run({"perform", "--signing-id", kId, "--json", "unlink", "~/Documents/old.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json archived = json::parse(r.out)["archived"];
    ASSERT_EQ(archived.size(), 1u) << r.out;
    EXPECT_EQ(archived[0]["action"], "archive");
    EXPECT_EQ(archived[0]["source"], data + "/Documents/old.txt");
    EXPECT_EQ(archived[0]["result"], "archived");
    // rfind from position 0 can match only at the very start, so a result of 0 means that the
    // destination begins with the OldData folder.
    EXPECT_EQ(archived[0]["destination"].get<std::string>().rfind(containerPath + "/OldData/", 0), 0u);
}

TEST_F(ActionCommands, PerformFailures) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        // The whole of stderr, or "*" where any text that is not empty will do.
        std::string err;
    };
    // The first three get as far as the action and end with 1; the last names no container and
    // ends with 2. "Move" comes back as "move" in its message.
    const Case cases[] = {
        {{"perform", "--signing-id", kId, "frobnicate", "a"},
         1,
         "orlctl: unknown action \"frobnicate\" (com.tevik.sandbox.container 1264123910)\n"},
        {{"perform", "--signing-id", kId, "Move"},
         1,
         "orlctl: action \"move\" missing argument (com.tevik.sandbox.container 1264123910)\n"},
        {{"perform", "--signing-id", kId, "unlink", "${nosuch}"},
         1,
         "orlctl: unknown variable ${nosuch} (com.tevik.sandbox.container 1264123907)\n"},
        {{"perform", "mkdir", "a"}, 2, "*"},
    };
    for (const auto &c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.err == "*")
            EXPECT_FALSE(r.err.empty());
        else
            EXPECT_EQ(r.err, c.err);
    }
    // A container that is not there has an exit status and a message of its own.
    auto r = run({"perform", "--signing-id", "com.example.Missing", "mkdir", "a"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err,
              "orlctl: no such container: " + home + "/Library/Containers/com.example.Missing (orlctl 10)\n");
    // A missing application bundle is not a missing container: this ends with 1 and code 3, the
    // case above with 3 and code 10.
    r = run({"perform", "--app", dir.path() + "/Missing.app", "mkdir", "a"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "orlctl: no application bundle at " + dir.path() + "/Missing.app (orlctl 3)\n");
}

TEST_F(ActionCommands, ScriptPrintsTheSchemasActionsFromAVersion) {
    auto r = run({"script"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 17), "mkdir \"Documents\"");
    EXPECT_NE(r.out.find("\nbackup-exclude \".cache\"\nsymlink \"Desktop\" to \"${desktop}\"\n"),
              std::string::npos);
    r = run({"script", "--from", "1"});
    // 34 characters are this one line with its line break. In the full script it stands in the
    // middle, so --from 1 drops the mkdir and backup-exclude lines before it.
    EXPECT_EQ(r.out.substr(0, 34), "symlink \"Desktop\" to \"${desktop}\"\n");
    r = run({"script", "--enterprise", "--from", "1", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Here "from" equals "to": starting at the last version is valid and leaves no actions, unlike
    // the refused versions below.
    EXPECT_EQ(json::parse(r.out), (json{{"from", 1}, {"to", 1}, {"actions", json::array()}}));
    r = run({"script", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["actions"][0], (json{{"action", "mkdir"}, {"source", "Documents"}}));
    // A version that is not a layout version of the schema is a usage error, never an empty script.
    for (const char *from : {"x", "-1", "3", "18446744073709551616", ""}) {
        // 18446744073709551616 is 2^64, one more than 64 bits hold. It has to be refused, not
        // wrapped round to 0.
        r = run({"script", "--from", from});
        EXPECT_EQ(r.exitCode, 2) << from;
        EXPECT_EQ(r.out, "") << from;
        EXPECT_NE(r.err.find("orlctl: "), std::string::npos) << from;
    }
}

TEST_F(ActionCommands, ArchiveRestoreMakesTheMissingFolders) {
    const std::string archived =
        dir.write("home/Library/Containers/com.example.App/OldData/A/Library/Deep/er/x.plist", "archived");
    auto r = run({"archive", "restore", kId, "Library/Deep/er/x.plist"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(data + "/Library/Deep/er/x.plist"), "archived");

    // A link on the way out of the container is refused.
    dir.write("home/Library/Containers/com.example.App/OldData/A/Out/sub/y", "archived");
    // data/Out becomes a link to this folder, so making the missing "sub" on the way to Out/sub/y
    // would write outside the container.
    const std::string outside = dir.mkdir("outside");
    ASSERT_EQ(symlink(outside.c_str(), (data + "/Out").c_str()), 0);
    r = run({"archive", "restore", kId, "Out/sub/y"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("leads out of the container"), std::string::npos) << r.err;
    // The refusal has to come before any folder is made: "sub" would be the first thing created
    // beyond the link.
    EXPECT_FALSE(isFolder(outside + "/sub"));
}

} // namespace
