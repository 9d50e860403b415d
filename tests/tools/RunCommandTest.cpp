// orlctl run, env and repair --owner, and acting as the home's owner: the built tool starting real
// applications (shell scripts) with bubblewrap. Tests that start something skip, with the reason,
// where bwrap is missing or cannot make its namespaces.
#include <orl/LaunchDescription.h>
#include <orl/SignerTrustStore.h>
#include <orl/SigningKey.h>

#include "support/BundleFixture.h"
#include "support/RunProcess.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orl;
using namespace orl::test;

namespace {

constexpr uid_t kUser = 65534; // the account database's "nobody" on Debian

std::optional<std::string> bwrapPath() {
    for (const char *folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(folder) + "/bwrap";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Why `uid` cannot run orlctl from this build (it reads its schemas from the source tree), or
// absent when it can.
std::optional<std::string> toolUnreachable(uid_t uid) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
        _exit(access(ORLCTL_PATH, X_OK) == 0 &&
                      access(ORL_SOURCE_DIR "/resources/PersonalContainer.plist", R_OK) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    return "uid " + std::to_string(uid) + " cannot reach orlctl or the schemas of the source tree";
}

// Why bwrap cannot run a sandbox here as `uid` (the current user when absent), or absent.
std::optional<std::string> sandboxUnavailable(std::optional<uid_t> uid = std::nullopt) {
    if (uid)
        if (auto reason = toolUnreachable(*uid)) return reason;
    const auto bwrap = bwrapPath();
    if (!bwrap) return "bwrap is not installed (Debian package bubblewrap)";
    const pid_t child = fork();
    if (child == 0) {
        if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(120);

        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(bwrap->c_str(), "bwrap", "--unshare-user", "--unshare-ipc", "--unshare-pid", "--unshare-uts",
              "--unshare-cgroup", "--unshare-net", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
              "/bin/true", static_cast<char *>(nullptr));
        _exit(121);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return "cannot fork the probe";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;

    return "bwrap cannot create its namespaces here" +
           (uid ? " as uid " + std::to_string(*uid) : std::string());
}

#define SKIP_UNLESS_SANDBOX(...)                                                                             \
    do {                                                                                                     \
        if (auto reason = sandboxUnavailable(__VA_ARGS__)) GTEST_SKIP() << *reason;                          \
    } while (0)

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What the application does when started with ARGS: REAL-HOME STATUS. Each forbidden step that
// succeeds makes it exit with a status of its own (11 to 14).
const char *const kProbeScript = R"(#!/bin/sh
echo started > "$HOME/started"
echo hello > "$HOME/Documents/hello" || exit 10
if cat "$1/secret.txt"; then exit 11; fi
if ls "$1" > /dev/null; then exit 12; fi
echo shared > "$1/Library/Group Containers/com.example.shared/written" || exit 13
if echo other > "$1/Library/Group Containers/com.example.other/written"; then exit 14; fi
id -u > "$HOME/uid"
env > "$HOME/environment"
exit "$2"
)";

class RunCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        environment.set("XDG_CONFIG_HOME", tmp.sub("config"));
        key = SigningKey::generate();
        ASSERT_TRUE(key);
        ASSERT_TRUE(SignerTrustStore::addSigner(key->publicKey(), {"com.example.*"}, TrustScope::User));
        home = tmp.mkdir("home");
        app = tmp.sub("Probe.app");
        makeBundle(app, settings());
        data = home + "/Library/Containers/com.example.App/Data";
    }

    BundleSpec settings() const {
        BundleSpec s;
        s.key = key;
        s.entitlements.set(kApplicationGroupsEntitlement, PlistArray{"com.example.shared"});
        return s;
    }
    // A bundle at `path` whose executable is kProbeScript.
    static void makeBundle(const std::string &path, const BundleSpec &s) {
        fs::remove_all(path);
        makeSignedBundle(path, s);
        std::ofstream(path + "/Contents/bin/" + fs::path(path).stem().string()) << kProbeScript;
        signBundle(path, s);
    }

    ProcessResult orlctl(std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("XDG_CONFIG_HOME", tmp.sub("config"));
        env.emplace("ORL_TEST_SECRET", "from the caller");
        return runProcess(ORLCTL_PATH, args, env);
    }

    TempDir tmp;
    ScopedEnvironment environment;
    SigningKeyRef key;
    std::string home, app, data;
};

TEST_F(RunCommandTest, TheApplicationSeesItsContainerAndNothingElseOfTheHome) {
    SKIP_UNLESS_SANDBOX();
    tmp.write("home/secret.txt", "the user's secret");
    const std::string groups = home + "/Library/Group Containers/";
    fs::create_directories(groups + "com.example.other");

    auto r = orlctl({"--home", home, "run", app, "--", home, "7"});
    EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(data + "/Documents/hello"), "hello\n");
    EXPECT_EQ(readFile(groups + "com.example.shared/written"), "shared\n");
    EXPECT_FALSE(exists(groups + "com.example.other/written"));
    EXPECT_FALSE(exists(home + "/Documents/hello"));
    const std::string env = readFile(data + "/environment");
    EXPECT_NE(env.find("HOME=" + data + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("TMPDIR=" + data + "/.cache/tmp\n"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH=" + std::string(kLaunchSearchPath) + "\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("ORL_TEST_SECRET"), std::string::npos) << env;
    EXPECT_EQ(env.find("XDG_CONFIG_HOME=" + tmp.sub("config")), std::string::npos) << env;

    // Again, with its container existing now: the status is the application's, 0 included.
    r = orlctl({"--home", home, "run", app, "--", home, "0"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(RunCommandTest, DryRunPrintsACommandLineThatAShellRuns) {
    SKIP_UNLESS_SANDBOX();
    // A home whose name needs quoting.
    home = tmp.mkdir("home 'one'");
    data = home + "/Library/Containers/com.example.App/Data";
    fs::create_directories(home + "/Library/Group Containers/com.example.other");

    auto r = orlctl({"--home", home, "run", app, "--dry-run", "--", home, "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(exists(data + "/started")) << "a dry run started the application";
    ASSERT_EQ(r.out.back(), '\n');
    const std::string line = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.rfind(*bwrapPath() + " ", 0), 0u) << line;
    for (const char *option :
         {" --unshare-user ", " --unshare-pid ", " --unshare-ipc ", " --unshare-uts ", " --unshare-cgroup ",
          " --unshare-net ", " --die-with-parent ", " --new-session ", " --cap-drop ALL ", " --clearenv ",
          " --proc /proc ", " --dev /dev ", " --tmpfs /tmp "})
        EXPECT_NE(line.find(option), std::string::npos) << option;

    // The line, run by a shell, is the launch itself.
    auto shell = runProcess("/bin/sh", {"-c", line});
    EXPECT_EQ(shell.exitCode, 3) << shell.err;
    EXPECT_EQ(readFile(data + "/Documents/hello"), "hello\n");

    auto json = orlctl({"--home", home, "run", app, "--dry-run", "--json", "--", home, "3"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto words = nlohmann::json::parse(json.out, nullptr, false)["command"];
    ASSERT_TRUE(words.is_array());
    EXPECT_EQ(words.front(), *bwrapPath());
    EXPECT_EQ(words.back(), "3");
    EXPECT_EQ(words[words.size() - 3], app + "/Contents/bin/Probe");
}

TEST_F(RunCommandTest, EnvPrintsTheLaunchDescription) {
    auto r = orlctl({"--home", home, "env", app, "--json", "--pass-env", "ORL_TEST_SECRET"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto out = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(out["data"], data);
    EXPECT_EQ(out["environment"]["HOME"], data);
    EXPECT_EQ(out["environment"]["ORL_TEST_SECRET"], "from the caller"); // asked for
    EXPECT_EQ(out["network"], false);
    ASSERT_TRUE(out["mounts"].is_array());
    EXPECT_EQ(out["mounts"].back(),
              (nlohmann::json{{"type", "ro-bind"}, {"source", app}, {"destination", app}}));
    EXPECT_EQ(out["groups"][0]["identifier"], "com.example.shared");

    auto text = orlctl({"--home", home, "env", app});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const auto lines = orl::test::lines(text.out);
    EXPECT_EQ(lines.front(), "container: " + home + "/Library/Containers/com.example.App");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "env HOME=" + data), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "mount tmpfs " + home + " (mode 0111)"), lines.end());
    EXPECT_EQ(lines.back(),
              "group com.example.shared " + home + "/Library/Group Containers/com.example.shared");
}

TEST_F(RunCommandTest, RefusesToStartWhatMayNotRun) {
    // Its container exists: made for the signer whose key the ACL names.
    ASSERT_EQ(orlctl({"--home", home, "env", app}).exitCode, 0);
    const auto impostor = SigningKey::generate();
    const std::string notSandboxed = tmp.sub("Plain.app"), tampered = tmp.sub("Tampered.app"),
                      other = tmp.sub("Other.app");
    BundleSpec plain = settings();
    plain.sandboxed = false;
    makeBundle(notSandboxed, plain);
    makeBundle(tampered, settings());
    std::ofstream(tampered + "/" + kFixtureResource) << "changed after signing";
    BundleSpec claimed = settings();
    claimed.key = impostor;
    makeBundle(other, claimed);
    ASSERT_TRUE(SignerTrustStore::addSigner(impostor->publicKey(), {"com.example.*"}, TrustScope::User));

    struct Case {
        std::string bundle;
        std::map<std::string, std::optional<std::string>> env;
        std::string message;
    };
    const Case cases[] = {
        {notSandboxed, {}, "orlctl: application is not Velmed (com.tevik.sandbox.container 1264123911)\n"},
        {tampered, {}, "contents"},
        {other,
         {},
         "is not allowed to use the container \"" + home + "/Library/Containers/com.example.App\""},
        {tmp.sub("Missing.app"),
         {},
         "orlctl: no application bundle at " + tmp.sub("Missing.app") + " (orlctl 3)\n"},
        {app, {{"PATH", tmp.sub("empty")}}, "bubblewrap is not installed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bundle);
        auto r = orlctl({"--home", home, "run", c.bundle, "--", home, "0"}, c.env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        if (c.message.back() == '\n')
            EXPECT_EQ(r.err, c.message);
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(exists(data + "/started"));
    }
}

// Root on a user's home acts as the user: what create and run make is the user's, and the
// application runs as the user.
TEST_F(RunCommandTest, RootActsAsTheHomesOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    SKIP_UNLESS_SANDBOX(kUser);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    const std::string groups = home + "/Library/Group Containers/";
    // Made by root before: the run must not need to touch it.
    fs::create_directories(groups + "com.example.other");
    ASSERT_EQ(chown((home + "/Library").c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown(groups.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown((groups + "com.example.other").c_str(), kUser, kUser), 0);
    // The signer is trusted in the user's own trust folder now (HOME becomes the home).
    const std::string userTrust = home + "/.config";
    fs::create_directories(userTrust);
    fs::copy(tmp.sub("config"), userTrust, fs::copy_options::recursive);
    for (const auto &item : fs::recursive_directory_iterator(userTrust))
        ASSERT_EQ(lchown(item.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown(userTrust.c_str(), kUser, kUser), 0);

    // root's own trust folder, which the user cannot read, is not the user's: it is dropped.
    const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", tmp.sub("config")}};
    auto created = orlctl({"--home", home, "create", "--app", app}, env);
    ASSERT_EQ(created.exitCode, 0) << created.err;
    auto r = orlctl({"--home", home, "run", app, "--", home, "5"}, env);
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_EQ(readFile(data + "/uid"), std::to_string(kUser) + "\n");
    EXPECT_EQ(readFile(groups + "com.example.shared/written"), "shared\n");
    for (const auto &item : fs::recursive_directory_iterator(home)) {
        struct stat st {};
        ASSERT_EQ(lstat(item.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser) << item.path();
        EXPECT_EQ(st.st_gid, kUser) << item.path();
    }
}

TEST_F(RunCommandTest, RepairOwnerGivesTheContainerBackWithoutFollowingLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (auto reason = toolUnreachable(kUser)) GTEST_SKIP() << *reason;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    // Acting as the home's owner, orlctl cannot read root's trust folder: without one, nothing is
    // trusted and creation decides (an unreadable trust folder would leave trust undecided).
    const std::map<std::string, std::optional<std::string>> noTrustFolder = {
        {"XDG_CONFIG_HOME", std::nullopt}};
    auto created = orlctl({"--home", home, "create", "--app", app}, noTrustFolder);
    ASSERT_EQ(created.exitCode, 0) << created.err;
    // What root left in the container: folders and files, a link to a file of root's outside, and
    // a second name of a file outside.
    const std::string outside = tmp.write("outside.txt", "root's"), shared = tmp.write("shared.txt", "two");
    fs::create_directories(data + "/made/by/root");
    tmp.write(data.substr(tmp.path().size() + 1) + "/made/by/root/file", "x");
    fs::create_symlink(outside, data + "/link");
    fs::create_hard_link(shared, data + "/second-name");

    const std::string container = home + "/Library/Containers/com.example.App";
    auto r = orlctl({"--home", home, "repair", "--owner", data});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "gave 5 items of " + container + " to uid 65534 gid 65534\nskipped " + data +
                         "/second-name: 2 hard links\n");
    for (const auto &item : fs::recursive_directory_iterator(container)) {
        struct stat st {};
        ASSERT_EQ(lstat(item.path().c_str(), &st), 0);
        if (item.path() != data + "/second-name") {
            EXPECT_EQ(st.st_uid, kUser) << item.path();
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u); // not reached through the link
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(orlctl({"--home", home, "repair", "--owner", data}).out,
              "nothing to repair\nskipped " + data + "/second-name: 2 hard links\n");
}

// Only root may give items to another user; anyone else is refused before anything changes.
TEST_F(RunCommandTest, RepairOwnerIsForRootOnly) {
    std::vector<std::string> asUser; // the command prefix that runs orlctl without root
    if (geteuid() == 0) {
        if (auto reason = toolUnreachable(kUser)) GTEST_SKIP() << *reason;
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
        asUser = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
                  ORLCTL_PATH};
    }
    // As above: no trust folder that the home's owner cannot read.
    ASSERT_EQ(orlctl({"--home", home, "create", "--app", app}, {{"XDG_CONFIG_HOME", std::nullopt}}).exitCode,
              0);
    std::vector<std::string> args = asUser;
    for (const char *word : {"--home", home.c_str(), "repair", "--owner", data.c_str()})
        args.emplace_back(word);
    const std::string program = asUser.empty() ? std::string(ORLCTL_PATH) : "/usr/bin/setpriv";
    auto r = runProcess(program, args, {{"XDG_CONFIG_HOME", std::nullopt}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "orlctl: repair --owner: only root can give items to another user (orlctl 7)\n");
    EXPECT_TRUE(r.out.empty()) << r.out;
}

} // namespace
