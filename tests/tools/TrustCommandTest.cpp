// orlctl trust, and the trust lines of bundle show and info: the built tool with a temporary user
// folder (XDG_CONFIG_HOME) and system folder (--system-dir).
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <tuple>

namespace fs = std::filesystem;
using nlohmann::json;
using orl::test::ProcessResult;
using orl::test::TempDir;

namespace {

// Runs the built orlctl as a child process and checks its exit codes, text, JSON and the files it
// leaves. Calls within a test share state through files below tmp alone: a trust file added by one
// call is found by the next. The migration tests make keys, sign bundles with them, trust a signer
// or leave it out, put a preference file in a temporary home, and then call create or migrate.
// That order matters, because create decides about migration at the moment it makes the container.
class TrustCommandTest : public ::testing::Test {
  protected:
    // Sets just the user configuration folder. A call that should see the temporary system folder
    // or home has to pass --system-dir or --home itself.
    ProcessResult orlctl(std::vector<std::string> args) {
        return orl::test::runProcess(ORLCTL_PATH, args, {{"XDG_CONFIG_HOME", tmp.sub("config")}});
    }
    // ASSERT macros need a function returning void, so a failed exit is recorded with EXPECT and
    // the test goes on. Passing false to parse gives a discarded value for bad output instead of
    // an exception.
    json listJSON() {
        auto r = orlctl({"trust", "list", "--system-dir", systemDir, "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }
    // Leaves the private key at the given name and the public key beside it with ".pub" appended:
    // bundles are signed with the first, trust add takes the second.
    std::string keygen(const std::string &name) {
        auto r = orlctl({"bundle", "keygen", tmp.sub(name), "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return json::parse(r.out, nullptr, false).value("fingerprint", "");
    }

    // Must stay the first member: the initializers of the two paths below call tmp.sub(), and
    // members are initialized in declaration order.
    TempDir tmp;
    // The "config" part has to match the XDG_CONFIG_HOME value in orlctl(); otherwise the check
    // that a refused add wrote nothing would look at an unrelated folder and pass regardless.
    const std::string userDir = tmp.sub("config/orl-containers/trusted-signers.d");
    const std::string systemDir = tmp.sub("system");
};

} // namespace

TEST_F(TrustCommandTest, AddListAndRemoveSignersAndPins) {
    const std::string fingerprint = keygen("dev.key");
    // One comma-separated argument carries two patterns; the confirmation prints them joined with
    // a comma and a space.
    auto added =
        orlctl({"trust", "add", tmp.sub("dev.key.pub"), "--identifiers", "com.example.*,com.other.mail"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_NE(added.out.find("trusted " + fingerprint + " for com.example.*, com.other.mail"),
              std::string::npos)
        << added.out;
    // The same key goes into the system folder with another identifier, so the later removal by
    // fingerprint can show which of the two entries it touches.
    auto system = orlctl({"trust", "add", tmp.sub("dev.key.pub"), "--identifiers", "org.example.tool",
                          "--system", "--system-dir", systemDir});
    ASSERT_EQ(system.exitCode, 0) << system.err;

    // Without --key the bundle gets an ad-hoc signature, which is untrusted until it is pinned
    // below.
    auto app =
        orlctl({"bundle", "create", tmp.sub("Dev.app"), "--bundle-id", "com.example.dev", "--sandboxed"});
    ASSERT_EQ(app.exitCode, 0) << app.err;
    EXPECT_NE(app.out.find("Trusted: no (ad-hoc code "), std::string::npos) << app.out;
    // A pin takes the application instead of a key file and needs no --identifiers: the list
    // further down shows the bundle's own com.example.dev.
    auto pinned = orlctl({"trust", "add", "--ad-hoc", tmp.sub("Dev.app"), "--json"});
    ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
    const std::string pin = json::parse(pinned.out, nullptr, false).value("fingerprint", "");
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(pin.rfind("ad-hoc:", 0), 0u) << pinned.out;
    auto shown = orlctl({"bundle", "show", tmp.sub("Dev.app"), "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(json::parse(shown.out, nullptr, false).value("trusted", false), true) << shown.out;

    // A malformed file is listed as ignored and trusts nothing.
    tmp.write("config/orl-containers/trusted-signers.d/broken.trust", "orl-trusted-signer-v1\nkey xyz\n");

    json list = listJSON();
    // Three entries are the system key, the user key and the pin; broken.trust is not counted.
    // ASSERT guards the indexing that follows.
    ASSERT_EQ(list["entries"].size(), 3u) << list.dump();
    EXPECT_EQ(list["systemDirectory"], systemDir);
    EXPECT_EQ(list["userDirectory"], userDir);
    EXPECT_EQ(list["entries"][0]["scope"], "system");
    EXPECT_EQ(list["entries"][0]["identifiers"], json::array({"org.example.tool"}));
    // The user's files are read in name order, which the fingerprints decide.
    json user = {list["entries"][1], list["entries"][2]};
    // After the swap the key is at 0 and the pin at 1, whichever was read first. If neither has
    // the key's fingerprint, the next check fails.
    if (user[0]["fingerprint"] != fingerprint) std::swap(user[0], user[1]);
    EXPECT_EQ(user[0]["fingerprint"], fingerprint);
    EXPECT_EQ(user[0]["kind"], "key");
    EXPECT_EQ(user[0]["identifiers"], json::array({"com.example.*", "com.other.mail"}));
    EXPECT_EQ(user[1]["fingerprint"], pin);
    EXPECT_EQ(user[1]["kind"], "ad-hoc");
    EXPECT_EQ(user[1]["identifiers"], json::array({"com.example.dev"}));
    ASSERT_EQ(list["ignored"].size(), 1u);
    EXPECT_EQ(list["ignored"][0]["path"], userDir + "/broken.trust");
    EXPECT_EQ(list["ignored"][0]["reason"],
              "it is malformed: line 2: \"key\" needs 64 lower-case hex digits");
    auto text = orlctl({"trust", "list", "--system-dir", systemDir});
    EXPECT_NE(text.out.find("ignored user " + userDir + "/broken.trust: it is malformed"), std::string::npos)
        << text.out;

    auto removed = orlctl({"trust", "remove", fingerprint});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(orlctl({"trust", "remove", pin}).exitCode, 0);
    list = listJSON();
    ASSERT_EQ(list["entries"].size(), 1u);
    EXPECT_EQ(list["entries"][0]["scope"], "system"); // the user's removal leaves the system's entry
    // Removing a fingerprint twice is an error with exit code 1, not a silent success.
    auto again = orlctl({"trust", "remove", fingerprint});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("no user trust file names " + fingerprint), std::string::npos) << again.err;
}

TEST_F(TrustCommandTest, RefusesWhatCannotBeTrusted) {
    // Both key files must exist, so that each case below fails for its own reason and not for a
    // missing file.
    keygen("dev.key");
    // A missing FINGERPRINT exits with 2, while the trust add refusals exit with 1. "com.*.mail"
    // is refused for its wildcard in the middle, whereas "com.example.*" with the wildcard at the
    // end is accepted elsewhere.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char *message;
    } cases[] = {
        {{"trust", "add", tmp.sub("dev.key.pub")}, 1, "--identifiers PATTERN[,PATTERN...] is required"},
        {{"trust", "add", tmp.sub("dev.key.pub"), "--identifiers", "com.*.mail"},
         1,
         "\"com.*.mail\" is not a valid identifier pattern"},
        {{"trust", "add", tmp.sub("dev.key"), "--identifiers", "com.x"}, 1, "not a public key file"},
        {{"trust", "add"}, 1, "give KEYFILE.pub with --identifiers, or --ad-hoc APP"},
        {{"trust", "remove"}, 2, "FINGERPRINT is required"},
    };
    for (const auto &c : cases) {
        auto r = orlctl(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The folder itself must be absent, not merely empty.
    EXPECT_FALSE(fs::exists(userDir)); // nothing was written
}

TEST_F(TrustCommandTest, CreateMigratesOnlyForATrustedSignerAndSaysWhyNot) {
    const std::string home = tmp.mkdir("home");
    keygen("owner.key");
    const std::string impostor = keygen("impostor.key");
    ASSERT_EQ(orlctl({"trust", "add", tmp.sub("owner.key.pub"), "--identifiers", "com.example.*"}).exitCode,
              0);
    // Both identifiers match the trusted pattern com.example.*, so the signing key is the one
    // thing that decides between the two applications.
    for (const auto &[name, id, key] : {std::tuple{"Mail.app", "com.example.Mail", "owner.key"},
                                        std::tuple{"Notes.app", "com.example.Notes", "impostor.key"}}) {
        auto made = orlctl(
            {"bundle", "create", tmp.sub(name), "--bundle-id", id, "--sandboxed", "--key", tmp.sub(key)});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        tmp.write(std::string("home/Library/Preferences/") + id + ".plist", "prefs");
    }

    auto trusted = orlctl({"--home", home, "create", "--app", tmp.sub("Mail.app")});
    ASSERT_EQ(trusted.exitCode, 0) << trusted.err;
    EXPECT_NE(trusted.out.find("migrated: move \"Library/Preferences/com.example.Mail.plist\""),
              std::string::npos)
        << trusted.out;
    // The item is moved, not copied: the old place must be empty afterwards.
    EXPECT_FALSE(fs::exists(home + "/Library/Preferences/com.example.Mail.plist"));

    auto untrusted = orlctl({"--home", home, "create", "--app", tmp.sub("Notes.app"), "--json"});
    // An untrusted signer does not make create fail. The container is made, the data stays where
    // it was, and the reason is reported in migrationSkipped.
    ASSERT_EQ(untrusted.exitCode, 0) << untrusted.err;
    json out = json::parse(untrusted.out, nullptr, false);
    EXPECT_EQ(out.value("created", false), true) << untrusted.out;
    EXPECT_EQ(out.value("migrationSkipped", ""), "signer " + impostor + " is not a trusted signer")
        << untrusted.out;
    EXPECT_EQ(out["migrated"], json::array());
    EXPECT_TRUE(fs::exists(home + "/Library/Preferences/com.example.Notes.plist"));
    EXPECT_TRUE(fs::exists(home + "/Library/Containers/com.example.Notes/Container.plist"));

    // The plan says that creation would not run it.
    fs::remove_all(home + "/Library/Containers/com.example.Notes");
    // Planning for an untrusted signer also exits with 0 and gives the same reason that create
    // gave.
    auto plan = orlctl({"--home", home, "migration", "plan", "--app", tmp.sub("Notes.app")});
    ASSERT_EQ(plan.exitCode, 0) << plan.err;
    EXPECT_NE(plan.out.find("not run by creation: signer " + impostor + " is not a trusted signer"),
              std::string::npos)
        << plan.out;
}

// Follows one container from skipped, through a refused migrate, to finished. The signer's trust
// is what changes in between.
TEST_F(TrustCommandTest, ASkippedMigrationRunsOnceWhenTheSignerIsTrustedLater) {
    const std::string home = tmp.mkdir("home");
    keygen("late.key");
    const std::string app = tmp.sub("Notes.app");
    ASSERT_EQ(orlctl({"bundle", "create", app, "--bundle-id", "com.example.Notes", "--sandboxed", "--key",
                      tmp.sub("late.key")})
                  .exitCode,
              0);
    const std::string prefs = tmp.write("home/Library/Preferences/com.example.Notes.plist", "prefs");

    auto created = orlctl({"--home", home, "create", "--app", app});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    EXPECT_NE(created.out.find("`orlctl migrate --app " + app + "` migrates the data"), std::string::npos)
        << created.out;
    // A second create finds the container, succeeds, and repeats that migration was skipped
    // instead of trying it.
    auto again = orlctl({"--home", home, "create", "--app", app});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("container exists: "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("migration skipped when it was created: signer "), std::string::npos)
        << again.out;
    // The newlines on both sides make this match a whole line of the info output.
    EXPECT_NE(orlctl({"--home", home, "info", app}).out.find("\nmigration: skipped\n"), std::string::npos);

    // Still untrusted: refused, nothing moves.
    auto refused = orlctl({"--home", home, "migrate", "--app", app});
    // An explicit migrate fails where create merely skipped, because here moving the data is the
    // whole request.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("is not a trusted signer"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(prefs));

    ASSERT_EQ(
        orlctl({"trust", "add", tmp.sub("late.key.pub"), "--identifiers", "com.example.Notes"}).exitCode, 0);
    auto migrated = orlctl({"--home", home, "migrate", "--app", app});
    ASSERT_EQ(migrated.exitCode, 0) << migrated.err;
    EXPECT_NE(migrated.out.find("migrated: move \"Library/Preferences/com.example.Notes.plist\""),
              std::string::npos)
        << migrated.out;
    EXPECT_FALSE(fs::exists(prefs));
    EXPECT_TRUE(fs::exists(home + "/Library/Containers/com.example.Notes/Data/Library/Preferences/"
                                  "com.example.Notes.plist"));
    // Once: the state is gone.
    auto twice = orlctl({"--home", home, "migrate", "--app", app});
    // Repeating a finished migration is harmless: exit code 0 and output that starts with "nothing
    // to migrate: ".
    ASSERT_EQ(twice.exitCode, 0) << twice.err;
    EXPECT_EQ(twice.out.rfind("nothing to migrate: ", 0), 0u) << twice.out;
    EXPECT_NE(orlctl({"--home", home, "info", app}).out.find("\nmigration: finished\n"), std::string::npos);
}

TEST_F(TrustCommandTest, CreateSaysWhyPreferencesOfAnotherIdentifierStay) {
    const std::string home = tmp.mkdir("home");
    keygen("adv.key");
    ASSERT_EQ(orlctl({"trust", "add", tmp.sub("adv.key.pub"), "--identifiers", "com.adv.*"}).exitCode, 0);
    // Signed for com.adv.App, but naming another application's bundle identifier.
    const std::string app = tmp.sub("Adv.app");
    // The signing identifier com.adv.App fits the trusted pattern com.adv.*, but the bundle
    // identifier com.victim.Mail does not. Trust in the signer must therefore not reach that
    // application's preferences.
    ASSERT_EQ(orlctl({"bundle", "create", app, "--bundle-id", "com.victim.Mail", "--signing-id",
                      "com.adv.App", "--sandboxed", "--key", tmp.sub("adv.key")})
                  .exitCode,
              0);
    const std::string prefs = tmp.write("home/Library/Preferences/com.victim.Mail.plist", "victim");
    auto r = orlctl({"--home", home, "create", "--app", app});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("not migrated: preferences and autosaved documents: the bundle identifier "
                         "\"com.victim.Mail\" is not one "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(prefs));
}

TEST_F(TrustCommandTest, ContainerMadeByAnImpostorFirstIsNotHandedToTheTrustedApplication) {
    const std::string home = tmp.mkdir("home");
    keygen("owner.key");
    const std::string impostor = keygen("impostor.key");
    ASSERT_EQ(
        orlctl({"trust", "add", tmp.sub("owner.key.pub"), "--identifiers", "com.example.Mail"}).exitCode, 0);
    // Both bundles claim com.example.Mail and differ in their key alone.
    for (const auto &[name, key] :
         {std::pair{"Mail.app", "owner.key"}, std::pair{"Fake.app", "impostor.key"}})
        ASSERT_EQ(orlctl({"bundle", "create", tmp.sub(name), "--bundle-id", "com.example.Mail", "--sandboxed",
                          "--key", tmp.sub(key)})
                      .exitCode,
                  0);
    const std::string prefs = tmp.write("home/Library/Preferences/com.example.Mail.plist", "mail");
    // The impostor has to come first, so that the container already exists and belongs to its
    // signer when the trusted application arrives.
    ASSERT_EQ(orlctl({"--home", home, "create", "--app", tmp.sub("Fake.app")}).exitCode, 0);
    EXPECT_TRUE(fs::exists(prefs));

    auto r = orlctl({"--home", home, "create", "--app", tmp.sub("Mail.app")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("the container does not allow this application: it is signed by "),
              std::string::npos)
        << r.out;
    // Trust in the signer is not enough for migrate: the existing container must allow the
    // application too.
    auto migrate = orlctl({"--home", home, "migrate", "--app", tmp.sub("Mail.app")});
    EXPECT_EQ(migrate.exitCode, 1);
    EXPECT_NE(migrate.err.find("is not allowed to use the container"), std::string::npos) << migrate.err;
    EXPECT_TRUE(fs::exists(prefs)) << "neither the impostor nor the refused container got the data";
}
