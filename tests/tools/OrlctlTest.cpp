#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orl::test::runProcess;

struct CliCase {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err; // exact stderr; "*" accepts any non-empty text (usage messages are CLI11's)
};

void expectCase(const CliCase &c, const std::map<std::string, std::optional<std::string>> &env = {}) {
    auto r = runProcess(ORLCTL_PATH, c.args, env);
    std::string shown;
    for (auto &a : c.args)
        shown += "'" + a + "' ";
    EXPECT_EQ(r.exitCode, c.exitCode) << shown << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    if (c.err == "*")
        EXPECT_FALSE(r.err.empty()) << shown;
    else
        EXPECT_EQ(r.err, c.err) << shown;
}

TEST(OrlctlPath, PrintsTheContainerDirectory) {
    const CliCase cases[] = {
        {{"--home", "/tmp/h", "path", "com.example/App 2"},
         0,
         "/tmp/h/Library/Containers/com.example-App-2\n",
         ""},
        {{"path", "com.example.App", "--home", "/tmp/h"},
         0,
         "/tmp/h/Library/Containers/com.example.App\n",
         ""},
        {{"--home", "/tmp/h", "path", "com.café.日本語"},
         0,
         "/tmp/h/Library/Containers/com.cafe.-ri-ben-yu\n",
         ""},
        {{"--home", "/tmp/h", "--json", "path", "a b"},
         0,
         "{\"containerPath\":\"/tmp/h/Library/Containers/a-b\"}\n",
         ""},
        {{"--home", "/tmp/h", "path", "x", "--json"},
         0,
         "{\"containerPath\":\"/tmp/h/Library/Containers/x\"}\n",
         ""},
        {{"--home", "/tmp/h", "path", ""},
         1,
         "",
         "orlctl: no container location: the signing identifier is empty (orlctl 5)\n"},
    };
    for (const auto &c : cases)
        expectCase(c);
}

TEST(OrlctlPath, DefaultsToTheUsersHome) {
    orl::test::TempDir home;
    expectCase({{"path", "com.example.App"}, 0, home.path() + "/Library/Containers/com.example.App\n", ""},
               {{"HOME", home.path()}});
}

TEST(OrlctlPath, UsageErrors) {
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

TEST(OrlctlCheckBundleId, Table) {
    const CliCase cases[] = {
        {{"check-bundle-id", "com.example.app"}, 0, "ok\n", ""},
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
