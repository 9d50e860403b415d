// Path specifications: the variable table, the syntax and the checks of evaluation.
#include <orl/Log.h>
#include <orl/ORLContainerErrors.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/ORLMutableContainer.h>

#include "platform/ByHostIdentifier.h"
#include "support/FakeCodeIdentity.h"
#include "support/FaultInjectingFileManager.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedPersona.h"
#include "support/TempDir.h"
#include "support/TestMutableContainer.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using orl::test::FakeCodeIdentity;
using orl::test::TempDir;
using orl::test::TestMutableContainer;

// Evaluates path specifications, texts such as "${library}/x", and compares the resulting path or
// error. eval() turns both outcomes into one string, so a table can hold paths and failures side
// by side; unavailable() and invalid() build the expected failure texts. References are replaced
// from the last to the first, a relative result is taken from the container's home, and "../"
// parts and NUL bytes are refused even when a variable's value brings them in. Values come from
// the container, its owner, the environment or the file manager, and several tests take one of
// these sources away.
constexpr int64_t kInvalidSpec = ORLContainerErrorInvalidPathSpecification;
constexpr int64_t kUnavailable = ORLContainerErrorVariableUnavailable;

// A container at home/Library/Containers/com.example-App for an owner signed "com.example/App"
// with bundle identifier "com.example.bundle", while the process's own home is another directory
// (so the container file manager moves standard directories onto the container's home).
class PathSpecificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.mkdir("home");
        // Kept apart from home so that a mix-up shows: $HOME/Docs means process-home/Docs, and the
        // file manager must turn it into home/Docs.
        processHome = tmp.mkdir("process-home");
        // The documents folder comes from the XDG user-directory file of the process's home.
        tmp.write("process-home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
        temporary = tmp.mkdir("tmp");
        env.set("HOME", processHome);
        // Unset, so that the user-directory file is looked up in .config below HOME and not where
        // the machine running the test keeps it.
        env.set("XDG_CONFIG_HOME", std::nullopt);
        env.set("TMPDIR", temporary);
        containerPath = home + "/Library/Containers/com.example-App";
        bundle = tmp.path() + "/Apps/Example.app";
        // The signing identifier, the bundle's location and the bundle identifier all differ, so a
        // value taken from the wrong one is noticed.
        owner = std::make_shared<FakeCodeIdentity>("com.example/App", true, orl::URL::fileURLWithPath(bundle),
                                                   "com.example.bundle");
        container = TestMutableContainer::make(home, containerPath, owner);
        // Made after the container, to which it is bound. Other containers a test makes are still
        // evaluated with this file manager unless another is passed to eval().
        fm = std::make_shared<ORLContainerFileManager>(container);
    }

    // The evaluated path, or "error <code>: <description>".
    std::string eval(const std::string &spec, const std::shared_ptr<TestMutableContainer> &c = nullptr,
                     HostFileManager *fileManager = nullptr) {
        // A null container means the fixture's, which lets table rows leave it out.
        auto target = c ? c : container;
        ErrorRef error;
        auto url = target->evaluatePathSpecification(spec, fileManager ? *fileManager : *fm, &error);
        if (url) {
            // Success must leave the error unset. A failure without an error object gets a text of
            // its own below, which matches no expected one.
            EXPECT_FALSE(error) << spec;
            return url->path();
        }
        if (!error) return "error without error object";
        return "error " + std::to_string(error->code()) + ": " + error->localizedDescription().value_or("");
    }
    // app is the owner's bundle location, or empty when there is no owner or the owner has no
    // location.
    std::string unavailable(const std::string &name, const std::string &app) {
        return "error " + std::to_string(kUnavailable) + ": failed to get " + name + " for app \"" + app +
               "\"";
    }
    std::string invalid(const std::string &message) {
        return "error " + std::to_string(kInvalidSpec) + ": " + message;
    }

    TempDir tmp;
    orl::test::ScopedEnvironment env;
    std::string home, processHome, temporary, containerPath, bundle;
    std::shared_ptr<FakeCodeIdentity> owner;
    std::shared_ptr<TestMutableContainer> container;
    std::shared_ptr<ORLContainerFileManager> fm;
};

TEST_F(PathSpecificationTest, EveryVariableOfTheTable) {
    const std::string data = containerPath + "/Data";
    auto byHost = orl::byHostIdentifier();
    ASSERT_TRUE(byHost) << "this machine has no machine id";
    // One row for each variable that needs no persona, 31 in all. ${container} is the Data folder,
    // not the container's own folder. The identifiers are not absolute paths and so come out below
    // the home. ${document} and ${documents} both follow the user-directory file written in
    // SetUp().
    const std::pair<const char *, std::string> cases[] = {
        {"home", home},
        {"realhome", home},
        {"temporary", temporary},
        {"container", data},
        {"containerbackup", container->backupURL()->path()},
        {"signingid", home + "/com.example/App"}, // relative: taken from the home directory
        {"bundleid", home + "/com.example.bundle"},
        {"containerid", home + "/com.example-App"},
        {"preferencebyhostid", home + "/" + *byHost},
        {"application", home + "/Applications"},
        {"demoapplication", home + "/Applications/Demos"},
        {"developerapplication", home + "/Developer/Applications"},
        {"adminapplication", home + "/Applications/Utilities"},
        {"library", home + "/Library"},
        {"developer", home + "/Developer"},
        {"documentation", home + "/Library/Documentation"},
        {"document", home + "/Docs"},
        {"documents", home + "/Docs"},
        {"autosavedinformation", home + "/Library/Autosave Information"},
        {"desktop", home + "/Desktop"},
        {"caches", home + "/Library/Caches"},
        {"applicationsupport", home + "/Library/Application Support"},
        {"downloads", home + "/Downloads"},
        {"inputmethods", home + "/Library/Input Methods"},
        {"movies", home + "/Videos"},
        {"music", home + "/Music"},
        {"pictures", home + "/Pictures"},
        {"sharedpublic", home + "/Public"},
        {"preferencepanes", home + "/Library/PreferencePanes"},
        {"allapplications", home + "/Applications"},
        {"alllibraries", home + "/Library"},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(eval(std::string("${") + name + "}"), expected) << name;
        // Names are compared ignoring case.
        std::string upper = name;
        // The cast is needed because toupper() is undefined for a negative char other than EOF.
        for (auto &ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(eval("${" + upper + "}"), expected) << upper;
    }

    // The enterprise volume, the 32nd variable, needs a persona.
    EXPECT_EQ(eval("${enterprisevolume}"), unavailable("enterprisevolume", bundle));
    std::string volume = tmp.mkdir("volume");
    // The persona is in force until the end of the test, and the container below is given the same
    // volume. The fixture's container, made without either, could not supply the variable just
    // above.
    orl::test::ScopedPersona persona({7, orl::kPersonaTypeEnterprise, volume});
    auto onVolume = TestMutableContainer::make(
        {.home = home, .containerPath = containerPath, .owner = owner, .personaVolume = volume});
    EXPECT_EQ(eval("${EnterpriseVolume}/x", onVolume), volume + "/x");
}

TEST_F(PathSpecificationTest, UnavailableVariables) {
    auto ownerless = TestMutableContainer::make(home, containerPath);
    // The two nullopts are the bundle's location and its identifier. With no location, the message
    // names the app as "", just as it does without an owner.
    auto noBundleId = TestMutableContainer::make(
        home, containerPath,
        std::make_shared<FakeCodeIdentity>("com.example.App", true, std::nullopt, std::nullopt));
    auto withoutArchive = TestMutableContainer::make(
        {.home = home, .containerPath = containerPath, .owner = owner, .withArchiveFolder = false});

    EXPECT_EQ(eval("${signingid}", ownerless), unavailable("signingid", ""));
    EXPECT_EQ(eval("${bundleid}", ownerless), unavailable("bundleid", ""));
    EXPECT_EQ(eval("${containerid}", ownerless), unavailable("containerid", ""));
    EXPECT_EQ(eval("${bundleid}", noBundleId), unavailable("bundleid", ""));
    EXPECT_EQ(eval("${containerbackup}", withoutArchive), unavailable("containerbackup", bundle));
    // Everything else still works on an owner-less container.
    EXPECT_EQ(eval("${home}/x", ownerless), home + "/x");

    // A file manager without a container answers no user-domain lookup and sets no error.
    ORLContainerFileManager unbound;
    // The lookup fails without an error of its own, so evaluation supplies the
    // unavailable-variable error.
    EXPECT_EQ(eval("${library}", nullptr, &unbound), unavailable("library", bundle));

    // A failed lookup's own error is passed on unchanged.
    orl::test::FaultInjectingFileManager failing;
    // The injected EIO gives the lookup an error of its own, which must reach the caller in the
    // host domain instead of being replaced by the unavailable-variable error.
    failing.failEveryCall(orl::test::FaultInjectingFileManager::Operation::UrlForDirectory, EIO);
    ErrorRef error;
    EXPECT_FALSE(container->evaluatePathSpecification("${caches}/x", failing, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), orl::kHostErrorDomain);
    EXPECT_NE(error->code(), kUnavailable);
}

TEST_F(PathSpecificationTest, SyntaxAndChecks) {
    // The signing identifier holds a ".." and the bundle identifier a reference. "/x/${bundleid}"
    // must give "/x/com.${home}.x", while "${signingid}/y" becomes "up/../x/y" and is refused,
    // which shows that the check covers the expanded text.
    auto withOddValues = TestMutableContainer::make(
        home, containerPath,
        std::make_shared<FakeCodeIdentity>("up/../x", true, std::nullopt, std::string("com.${home}.x")));
    auto ownerless = TestMutableContainer::make(home, containerPath);
    // The length 3 is needed: built from the pointer alone, the string would end at the NUL and be
    // "a".
    auto withNulValue = TestMutableContainer::make(
        home, containerPath,
        std::make_shared<FakeCodeIdentity>("com.example.App", true, std::nullopt, std::string("a\0b", 3)));
    struct Case {
        std::string spec;
        std::string expected;
        std::shared_ptr<TestMutableContainer> on = nullptr;
    };
    // Names are not trimmed, so "${ home}" is unknown, and an unknown name is reported in lower
    // case. "${}" and the unclosed "${home" are no references: they stay as text and, standing
    // alone, count as relative. "~/" means the home, while "~" alone and "~bob/" are refused.
    // Single dots, doubled slashes and a trailing slash drop out: "/a/./b//c/" gives "/a/b/c".
    const Case cases[] = {
        {"${HOME}/Library", home + "/Library"},
        {"${home}/Library", home + "/Library"},
        {"${ home}", invalid("unknown variable ${ home}")},
        {"${nosuchvariable}/x", invalid("unknown variable ${nosuchvariable}")},
        {"${HÖME}", invalid("unknown variable ${höme}")},
        {"${library}/Preferences/${bundleid}.plist", home + "/Library/Preferences/com.example.bundle.plist"},
        // A value is inserted as it stands, never expanded again.
        {"/x/${bundleid}", "/x/com.${home}.x", withOddValues},
        {"/a/${}", "/a/${}"},
        {"${}", home + "/${}"},
        {"${home", home + "/${home"},
        {"Documents", home + "/Documents"},
        {"~/Documents", home + "/Documents"},
        {"~/", home},
        {"~", invalid("path specification contains unsupported '~user/' reference")},
        {"~bob/Documents", invalid("path specification contains unsupported '~user/' reference")},
        {"", invalid("path specification is empty")},
        {"/a/../b", invalid("path specification contains '../' component")},
        {"..", invalid("path specification contains '../' component")},
        {"${signingid}/y", invalid("path specification contains '../' component"), withOddValues},
        {"/a/./b//c/", "/a/b/c"},
        {"/", "/"},
        {"/private/var/folders/x", "/private/var/folders/x"},
        {"/private/var//folders/./x/", "/private/var/folders/x"},
        // A NUL byte, written or from a value, would cut the path short where the kernel reads it.
        {std::string("/a\0/b", 5), invalid("path specification contains a NUL byte")},
        {"/x/${bundleid}/y", invalid("path specification contains a NUL byte"), withNulValue},
        {"${document}", home + "/Docs"},
        {"${realhome}", home},
        // The references are visited from the last to the first: the unavailable owner variable
        // is met before the unknown name.
        {"${nosuch}/${signingid}", unavailable("signingid", ""), ownerless},
        {"${signingid}/${nosuch}", invalid("unknown variable ${nosuch}"), ownerless},
    };
    for (const auto &c : cases)
        EXPECT_EQ(eval(c.spec, c.on), c.expected) << "spec: '" << c.spec << "'";
}

// A file manager reads the user-directory file once for its lookups; the next file manager (the
// next run) and a lookup that names another file read it anew.
TEST_F(PathSpecificationTest, UserDirectoryFileChangesAreSeenByTheNextRun) {
    EXPECT_EQ(eval("${documents}"), home + "/Docs");
    tmp.write("process-home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    // A new file manager has read nothing yet, so it finds Papers, where fm has already read Docs.
    ORLContainerFileManager nextRun(container);
    EXPECT_EQ(eval("${documents}", nullptr, &nextRun), home + "/Papers");

    tmp.write("other-config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Elsewhere\"\n");
    // nextRun has read the first file by now; it sees Elsewhere because the variable leads it to a
    // file at another path.
    env.set("XDG_CONFIG_HOME", tmp.path() + "/other-config");
    EXPECT_EQ(eval("${documents}", nullptr, &nextRun), home + "/Elsewhere");
}

TEST_F(PathSpecificationTest, FailuresAreLoggedAndNeedNoErrorOutParameter) {
    // Set up before the call so that it catches the log line. With no error argument, the log is
    // where the test can see the reason.
    orl::log::ScopedCapture capture;
    EXPECT_FALSE(container->evaluatePathSpecification("${nope}", *fm));
    EXPECT_TRUE(capture.sink().contains(orl::log::Level::Debug, "Container error: unknown variable ${nope}"));
}

TEST_F(PathSpecificationTest, RelativeResultWithoutHomeDirectory) {
    // A relative result needs the home, so "Documents" fails as if ${home} had been asked for; an
    // absolute path does without it.
    auto homeless =
        TestMutableContainer::make({.home = std::nullopt, .containerPath = containerPath, .owner = owner});
    EXPECT_EQ(eval("Documents", homeless), unavailable("home", bundle));
    EXPECT_EQ(eval("/abs/x", homeless), "/abs/x");
}

TEST(MutableContainerIdentifier, FromOwnerOrContainerPath) {
    // The path alone would give no identifier here, so the answer must come from the owner, with
    // the slash turned into a dash.
    auto owned = TestMutableContainer::make("/h", "/elsewhere/x",
                                            std::make_shared<FakeCodeIdentity>("com.example/App", true));
    EXPECT_EQ(owned->containerIdentifier(), "com.example-App");
    // Without an owner, the last component counts only when it lies directly in Containers and
    // that directly in Library. What precedes Library does not matter: both /Users/a/Library and
    // /Library are accepted.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/Users/a/Library/Containers/com.example.app", "com.example.app"},
        {"/Library/Containers/com.example.app", "com.example.app"},
        {"/Users/a/Library/Stuff/com.example.app", std::nullopt},
        {"/Users/a/Other/Containers/com.example.app", std::nullopt},
        {"/Containers/com.example.app", std::nullopt},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(TestMutableContainer::make("/h", path)->containerIdentifier(), expected) << path;
}

} // namespace
