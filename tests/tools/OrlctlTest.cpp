/*
 * Runs the orlctl program as a child process and compares its exit status, stdout and stderr with
 * expected text, so wording, spacing and quoting are all part of what is tested. Most tables go
 * through expectCase, which runs one row and labels failures with the arguments. The completion
 * tests source the shell scripts inside real shells and call the tool through them. Tests that
 * need files build them in a temporary directory, and homes are passed by --home or HOME. Changing
 * a message, a command name or the order of listed commands means changing the expectations here
 * too.
 */
#include "support/ContainerFiles.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using orl::test::runProcess;

// One run of the tool and what it must produce. An empty out or err means that the stream must
// stay empty, not that it goes unchecked.
struct CliCase {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err; // exact stderr; "*" accepts any non-empty text (usage messages are CLI11's)
};

// Runs the tool once and checks all three results with expectations, not assertions, so one
// failing row does not stop the rest of its table.
void expectCase(const CliCase &c, const std::map<std::string, std::optional<std::string>> &env = {}) {
    auto r = runProcess(ORLCTL_PATH, c.args, env);
    std::string shown;
    // Quoting each argument keeps an empty one, or one with spaces, visible in the failure text.
    for (auto &a : c.args)
        shown += "'" + a + "' ";
    EXPECT_EQ(r.exitCode, c.exitCode) << shown << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    if (c.err == "*")
        EXPECT_FALSE(r.err.empty()) << shown;
    else
        EXPECT_EQ(r.err, c.err) << shown;
}

// The path is worked out from the identifier, and no container has to exist: the temporary home is
// empty. A slash and a space each become a hyphen, so "com.example/App 2" gives com.example-App-2,
// and non-ASCII letters are turned into ASCII ones. An empty identifier is a failure with status
// 1, not a usage error.
TEST(OrlctlPath, PrintsTheContainerDirectory) {
    const orl::test::TempDir tmp;
    const std::string h = tmp.path();
    const CliCase cases[] = {
        {{"--home", h, "path", "com.example/App 2"}, 0, h + "/Library/Containers/com.example-App-2\n", ""},
        {{"path", "com.example.App", "--home", h}, 0, h + "/Library/Containers/com.example.App\n", ""},
        {{"--home", h, "path", "com.café.日本語"}, 0, h + "/Library/Containers/com.cafe.-ri-ben-yu\n", ""},
        {{"--home", h, "--json", "path", "a b"},
         0,
         "{\"containerPath\":\"" + h + "/Library/Containers/a-b\"}\n",
         ""},
        {{"--home", h, "path", "x", "--json"},
         0,
         "{\"containerPath\":\"" + h + "/Library/Containers/x\"}\n",
         ""},
        {{"--home", h, "path", ""},
         1,
         "",
         "orlctl: no container location: the signing identifier is empty (orlctl 5)\n"},
    };
    for (const auto &c : cases)
        expectCase(c);
}

// The home must be an existing folder, named by an absolute path.
TEST(OrlctlPath, RefusesHomesThatAreNoFolders) {
    const orl::test::TempDir tmp;
    // A regular file is refused with the same message as a missing path, so existing is not enough
    // for a home.
    const std::string file = tmp.write("file");
    const CliCase cases[] = {
        {{"--home", "relative", "path", "x"},
         2,
         "",
         "orlctl: --home: the home directory must be an absolute path: relative (orlctl 2)\n"},
        {{"path", "x", "--home", tmp.sub("missing")},
         2,
         "",
         "orlctl: --home: no home directory at " + tmp.sub("missing") + " (orlctl 2)\n"},
        {{"--home", file, "path", "x"},
         2,
         "",
         "orlctl: --home: no home directory at " + file + " (orlctl 2)\n"},
    };
    for (const auto &c : cases)
        expectCase(c);
}

// Without --home the tool takes the home from HOME, set here for the child process.
TEST(OrlctlPath, DefaultsToTheUsersHome) {
    orl::test::TempDir home;
    expectCase({{"path", "com.example.App"}, 0, home.path() + "/Library/Containers/com.example.App\n", ""},
               {{"HOME", home.path()}});
}

TEST(OrlctlPath, UsageErrors) {
    // An empty --home value is refused as wrong usage; it does not fall back to the default home.
    const CliCase cases[] = {
        {{"path"}, 2, "", "*"},
        {{}, 2, "", "*"},
        {{"--home", "", "path", "x"}, 2, "", "*"},
        {{"path", "x", "--no-such-option"}, 2, "", "*"},
        {{"no-such-command"}, 2, "", "*"},
    };
    for (const auto &c : cases)
        expectCase(c);
}

// Covers what is answered before a command does its work: unknown or absent commands, help in its
// several spellings, and the version.
TEST(Orlctl, HelpVersionAndUnknownCommands) {
    // Matched as one whole string up to the newline, so adding, removing or reordering a command
    // breaks this test until the list is updated.
    const std::string commands =
        "orlctl commands: archive, autosave, bookmark, bundle, check-bundle-id, create, diagnose, env, "
        "export, group, help, import, info, list, manifest, migrate, migration, open, path, perform, remove, "
        "repair, "
        "reset, resolve, run, schema, script, snapshot, stress, trust, unshare-preference, upgrade";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    // An unknown command is reported even when --help is present. For a known group with an
    // unknown subcommand, the message names both words.
    const Case cases[] = {
        {{"frobnicate"}, 2, "orlctl: unknown command: frobnicate (orlctl 2)\n"},
        {{"--json", "frobnicate", "--help"}, 2, "orlctl: unknown command: frobnicate (orlctl 2)\n"},
        {{"help", "frobnicate"}, 2, "orlctl: unknown command: frobnicate (orlctl 2)\n"},
        {{}, 2, "orlctl: a command is required (orlctl 2)\n"},
        {{"archive", "frob"}, 2, "orlctl: unknown command: archive frob (orlctl 2)\n"},
    };
    for (const auto &c : cases) {
        auto r = runProcess(ORLCTL_PATH, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // The error line, then the commands there are.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
        // The size test has to come first because one row has no arguments, and c.args[0] would
        // read past its end. The archive row lists that group's own subcommands instead of the
        // top-level ones.
        EXPECT_NE(r.err.find(c.args.size() && c.args[0] == "archive"
                                 ? "orlctl archive commands: list, prune, restore\n"
                                 : commands + "\n"),
                  std::string::npos)
            << r.err;
    }
    // Under --json the error is also one object on stdout.
    auto r = runProcess(ORLCTL_PATH, {"--json", "frobnicate"});
    // The description in the object leaves out the "orlctl:" prefix and the trailing domain and
    // code, which have fields of their own.
    EXPECT_EQ(
        r.out,
        "{\"error\":{\"domain\":\"orlctl\",\"code\":2,\"description\":\"unknown command: frobnicate\"}}\n");

    // help [COMMAND] and --help show the command's own options and the global ones, on stdout.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"help", "archive", "list"},
                                                 {"archive", "list", "--help"},
                                                 {"--help", "archive", "list"}}) {
        r = runProcess(ORLCTL_PATH, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("Usage: orlctl archive list [OPTIONS] SIGNING-ID [RELATIVE-PATH]"),
                  std::string::npos)
            << r.out;
        // These options are global ones, not particular to archive list, yet its help must show
        // them as well.
        for (const char *option : {"--home DIR", "--json", "--verbose"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option << " in\n" << r.out;
    }
    r = runProcess(ORLCTL_PATH, {"help"});
    EXPECT_EQ(r.exitCode, 0);
    // The newline and indentation before the name and the space after it make this match an entry
    // in the command list, not a mention of the word in some description.
    for (const char *command : {"archive", "bundle", "check-bundle-id", "diagnose", "info", "path", "repair"})
        EXPECT_NE(r.out.find("\n  " + std::string(command) + " "), std::string::npos) << command;

    r = runProcess(ORLCTL_PATH, {"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "orlctl 0.1.0\nliborlcontainers 0.1.0 (liborlcontainers.so.0)\n");
    r = runProcess(ORLCTL_PATH, {"--version", "--json"});
    EXPECT_EQ(r.out, "{\"orlctl\":\"0.1.0\",\"library\":\"0.1.0\",\"soname\":\"liborlcontainers.so.0\"}\n");
}

// Parser errors are reworded into the tool's own format, starting with the full command name, such
// as "archive list:", and ending with its domain and code.
TEST(Orlctl, UsageErrorsAreOneLineWithTheToolsDomain) {
    auto r = runProcess(ORLCTL_PATH, {"path", "a", "b"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "orlctl: path: The following argument was not expected: b (orlctl 2)\n");
    r = runProcess(ORLCTL_PATH, {"--json", "archive", "list"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "orlctl: archive list: SIGNING-ID is required (orlctl 2)\n");
    EXPECT_EQ(r.out, "{\"error\":{\"domain\":\"orlctl\",\"code\":2,\"description\":\"archive list: "
                     "SIGNING-ID is required\"}}\n");
}

// Every path is printed through one quoting function: distinct paths stay distinct, one a line.
TEST(Orlctl, QuotesNewlinesBackslashesAndInvalidUTF8) {
    // One home directory name and its two expected spellings, since text and JSON escape
    // differently.
    struct Case {
        std::string home;
        std::string text; // how the home shows in text
        std::string json; // and in JSON
    };
    // Each home is made in a temporary folder (the home must exist); only its name matters.
    const Case cases[] = {
        {"/a\nb", "/a\\nb", "/a\\nb"},
        {"/a\\nb", "/a\\\\nb", "/a\\\\nb"},
        {"/\xff\xc3", "/\\xff\\xc3", "/\\udcff\\udcc3"},
        {"/\t\x1b[31m", "/\\t\\x1b[31m", "/\\t\\u001b[31m"},
        {"/\u202e\u00e9", "/\\u202e\u00e9", "/\\u202e\u00e9"},
    };
    const orl::test::TempDir tmp;
    for (const auto &c : cases) {
        const std::string home = tmp.path() + c.home;
        // Asserted because the tool refuses a home that does not exist, which would make the
        // checks below fail for another reason.
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0) << home;
        auto r = runProcess(ORLCTL_PATH, {"--home", home, "path", "x"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, tmp.path() + c.text + "/Library/Containers/x\n");
        r = runProcess(ORLCTL_PATH, {"--home", home, "path", "x", "--json"});
        EXPECT_EQ(r.out, "{\"containerPath\":\"" + tmp.path() + c.json + "/Library/Containers/x\"}\n");
    }
    // Error descriptions go through it too.
    auto r = runProcess(ORLCTL_PATH, {"check-bundle-id", "a\\\nb"});
    // The offset counts in the identifier as given: a is 0, the backslash 1 and the newline 2. In
    // the escaped text the newline's escape starts at 3. It also shows that a backslash is not a
    // forbidden character.
    EXPECT_EQ(r.err, "orlctl: invalid character in bundle Id \"a\\\\\\nb\" at offset 2 (POSIX 100022)\n");
}

TEST(OrlctlCheckBundleId, Table) {
    // Offsets count from zero: in "com.example/app" eleven characters come before the slash, so it
    // is reported at offset 11.
    const CliCase cases[] = {
        {{"check-bundle-id", "com.example.app"}, 0, "ok\n", ""},
        // The check looks for forbidden characters only, and a space is none of them.
        {{"check-bundle-id", "com.exa mple"}, 0, "ok\n", ""},
        {{"check-bundle-id", "com.example/app"},
         1,
         "",
         "orlctl: invalid character in bundle Id \"com.example/app\" at offset 11 (POSIX 100022)\n"},
        {{"check-bundle-id", "a$b"},
         1,
         "",
         "orlctl: invalid character in bundle Id \"a$b\" at offset 1 (POSIX 100022)\n"},
        // The message stays on one line: the newline is shown escaped.
        {{"check-bundle-id", "a\nb"},
         1,
         "",
         "orlctl: invalid character in bundle Id \"a\\nb\" at offset 1 (POSIX 100022)\n"},
        {{"check-bundle-id", "--json", "com.example.app"},
         0,
         "{\"bundleId\":\"com.example.app\",\"ok\":true}\n",
         ""},
        {{"check-bundle-id"}, 2, "", "*"},
    };
    for (const auto &c : cases)
        expectCase(c);
}

} // namespace

namespace {

// What the bash completion offers after `words` (the last one is being completed).
std::string completions(const std::vector<std::string> &words) {
    // Builds a bash script that fills in the variables bash itself would set, then calls the
    // completion function directly. ORL_SOURCE_DIR must be a string literal, as it is joined to
    // its neighbours at compile time.
    std::string script = "source '" ORL_SOURCE_DIR "/tools/orlctl/orlctl.bash-completion'; COMP_WORDS=(";
    // Single quotes keep empty words and spaces intact, but a word must not contain a single quote
    // itself.
    for (const auto &word : words)
        script += "'" + word + "' ";
    // COMP_CWORD is the zero-based index of the last word: for the tool and "ar" there are two
    // words, so it is 1. The [*] form joins the candidates with spaces on one line in the order
    // the function gave them, and no candidates give a bare newline.
    script += "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orlctl; echo \"${COMPREPLY[*]}\"";
    auto r = runProcess("/bin/bash", {"--norc", "-c", script});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Results are compared unsorted, so the order in which the completion offers them counts: snapshot
// gives save, list, restore, forget. Options and their values before the command must be skipped,
// as with --home /tmp before archive.
TEST(OrlctlCompletion, CommandsAndOptionsComeFromTheToolsHelp) {
    const std::string tool = ORLCTL_PATH;
    EXPECT_EQ(completions({tool, "ar"}), "archive\n");
    EXPECT_EQ(completions({tool, "--home", "/tmp", "archive", ""}), "list prune restore\n");
    EXPECT_EQ(completions({tool, "snapshot", ""}), "save list restore forget\n");
    EXPECT_EQ(completions({tool, "bundle", "sign", "x", "--a"}), "--ad-hoc\n");
    EXPECT_EQ(completions({tool, "path", "--"}), "--help --app --home --json --verbose\n");
    EXPECT_EQ(completions({tool, "help", "trust", ""}), "add list remove\n");
    EXPECT_EQ(completions({tool, "stress", "registry", "--"}),
              "--help --threads --keys --seconds --home --json --verbose\n");
    EXPECT_EQ(completions({tool, "run", "X.app", "--dr"}), "--dry-run\n");
    EXPECT_EQ(completions({tool, "env", "X.app", "--pass-env", "HOM"}), "HOME\n");
    // Names are looked up one at a time here, so a newly added command does not break this check,
    // unlike the exact list in the help test.
    const std::string all = completions({tool, ""});
    for (const char *command : {"archive", "bundle",    "diagnose", "help",     "info",
                                "path",    "repair",    "schema",   "create",   "open",
                                "upgrade", "migration", "manifest", "perform",  "script",
                                "trust",   "group",     "bookmark", "autosave", "unshare-preference",
                                "stress",  "list",      "remove",   "reset",    "snapshot",
                                "export",  "import",    "run",      "env"})
        EXPECT_NE(all.find(command), std::string::npos) << command << " in " << all;
}

// What each shell's completion offers after `words` (the last one is being completed), one
// candidate a line, sorted; orlctl is found on PATH as a user's shell finds it. zsh's completion
// functions run only inside its completion system: compadd and _files are stood in for, and the
// prefix is matched here as compadd would.
std::string offered(const std::string &shell, const std::vector<std::string> &words,
                    const std::map<std::string, std::optional<std::string>> &env) {
    std::string tool = ORLCTL_PATH;
    auto environment = env;
    // Puts the directory of the built tool first, so the name orlctl finds this build before an
    // installed one. The text up to the last slash is taken, so ORLCTL_PATH must contain a
    // directory.
    environment["PATH"] = tool.substr(0, tool.rfind('/')) + ":/usr/bin:/bin";
    std::string list, line;
    for (const auto &word : words) {
        list += "'" + word + "' ";
        // The plain line is for fish, which takes a command line instead of a word array. An empty
        // last word leaves a trailing space, as in "orlctl info ", which asks for a new word.
        // Words are not quoted here, so none may contain a space.
        line += (line.empty() ? "" : " ") + word;
    }
    const std::string dir = ORL_SOURCE_DIR "/tools/orlctl/";
    orl::test::ProcessResult r;
    if (shell == "bash") {
        // Unlike the helper above, this prints one candidate a line. An empty array still prints
        // one blank line, which is dropped further down.
        r = runProcess("/bin/bash",
                       {"--norc", "-c",
                        "source '" + dir + "orlctl.bash-completion'; COMP_WORDS=(" + list +
                            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orlctl; "
                            "printf '%s\\n' \"${COMPREPLY[@]}\""},
                       environment);
    } else if (shell == "zsh") {
        // zsh arrays count from 1, so CURRENT is the word count itself. The compadd substitute
        // handles the -a form: it takes the array named by its second argument and keeps the
        // elements that start with the current word. Both substitutes are defined before the
        // script is sourced, because sourcing it runs the completion.
        r = runProcess("/usr/bin/zsh",
                       {"-f", "-c",
                        "words=(" + list +
                            "); CURRENT=${#words}; compadd() { [[ $1 == -a ]] && print -rl -- "
                            "${(M)${(P)2}:#${words[CURRENT]}*}; }; _files() { }; source '" +
                            dir + "orlctl.zsh-completion'"},
                       environment);
    } else {
        // complete -C makes fish print the candidates for the given line. Any shell name other
        // than bash and zsh ends up here.
        r = runProcess(
            "/usr/bin/fish",
            {"--no-config", "-c", "source '" + dir + "orlctl.fish-completion'; complete -C '" + line + "'"},
            environment);
    }
    EXPECT_EQ(r.exitCode, 0) << shell << ": " << r.err;
    auto candidates = orl::test::lines(r.out);
    // remove only moves the kept lines to the front; erase then cuts off the rest.
    candidates.erase(std::remove(candidates.begin(), candidates.end(), ""), candidates.end());
    // The shells offer candidates in different orders, so the expected strings must be written in
    // sorted order.
    std::sort(candidates.begin(), candidates.end());
    std::string out;
    for (const auto &candidate : candidates)
        out += candidate + "\n";
    return out;
}

// bash, zsh and fish complete commands, and the values of arguments: signing identifiers from the
// home's containers, fingerprints from the trust store, action names.
TEST(OrlctlCompletion, TheThreeShellsCompleteIdentifiersFingerprintsAndActions) {
    orl::test::TempDir tmp;
    const std::string home = tmp.mkdir("home");
    orl::test::writeContainer(home, "com.example.One", orl::PlistValue(orl::test::containerMetadata(2)));
    // A bare directory without metadata is enough to be offered, as the expected org.other.Two
    // shows.
    tmp.mkdir("home/Library/Containers/org.other.Two");
    // Keeps the user's own trust store, snapshots and containers out of the test. The setup
    // commands and the completions must share this environment, or the shells would not see what
    // was saved.
    const std::map<std::string, std::optional<std::string>> env{
        {"XDG_CONFIG_HOME", tmp.sub("config")}, {"XDG_STATE_HOME", tmp.sub("state")}, {"HOME", home}};
    auto r = runProcess(ORLCTL_PATH, {"--json", "snapshot", "save", "com.example.One"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The tool chooses the snapshot's name, so it has to be read from the output before it can be
    // expected below.
    const std::string snapshot = nlohmann::json::parse(r.out).at("name");
    // Creates the key pair; the public half lands beside the private one as k.key.pub and is what
    // trust add reads.
    r = runProcess(ORLCTL_PATH, {"bundle", "keygen", tmp.sub("k.key")}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = runProcess(ORLCTL_PATH, {"trust", "add", tmp.sub("k.key.pub"), "--identifiers", "com.example.*"},
                   env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Cuts out the word that starts at "SHA256:" and runs to the next space. The second argument
    // of substr is a length, hence the subtraction of the start position.
    const std::string fingerprint =
        r.out.substr(r.out.find("SHA256:"), r.out.find(' ', r.out.find("SHA256:")) - r.out.find("SHA256:"));
    // Rows without --home rely on HOME from the environment, which names the same directory. The
    // last word picks the kind of value: the same prefix rule serves identifiers, actions ("mo"
    // gives move and move-contents), fingerprints and snapshot names.
    const struct {
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {{"orlctl", "ar"}, "archive\n"},
        {{"orlctl", "--home", home, "info", ""}, "com.example.One\norg.other.Two\n"},
        {{"orlctl", "--home", home, "archive", "list", "com"}, "com.example.One\n"},
        {{"orlctl", "info", "org"}, "org.other.Two\n"}, // the user's home
        {{"orlctl", "--home", home, "perform", "--signing-id", "o"}, "org.other.Two\n"},
        {{"orlctl", "perform", "--signing-id", "x", "mo"}, "move\nmove-contents\n"},
        {{"orlctl", "trust", "remove", "SHA"}, fingerprint + "\n"},
        {{"orlctl", "snapshot", "restore", "com.example.O"}, snapshot + "\n"},
        {{"orlctl", "snapshot", "save", "org"}, "org.other.Two\n"},
    };
    // Each of the nine rows runs in each shell, 27 runs in all, so the three scripts are held to
    // identical answers. All three shells must be installed at the paths used in offered.
    for (const char *shell : {"bash", "zsh", "fish"})
        for (const auto &c : cases) {
            std::string shown;
            for (const auto &word : c.words)
                shown += word + " ";
            EXPECT_EQ(offered(shell, c.words, env), c.expected) << shell << ": " << shown;
        }
}

} // namespace
