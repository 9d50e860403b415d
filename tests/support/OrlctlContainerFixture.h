// A fixture for the orlctl tests that act on an existing writable container: a fresh home holding
// the version-2 container of kAppId, and run(), which runs orlctl as a separate program with
// --home set to that home and HOME set to another folder (so nothing is read from the caller's).
#pragma once

#include "support/ContainerFiles.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orl::test {

class OrlctlContainerFixture : public ::testing::Test {
  public:
    static constexpr const char *kAppId = "com.example.App";

  protected:
    void SetUp() override {
        home = dir.mkdir("home");
        processHome = dir.mkdir("process-home");
        containerPath = writeContainer(home, kAppId, PlistValue(containerMetadata(2)));
        data = containerPath + "/Data";
    }
    ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home});
        return runProcess(ORLCTL_PATH, args, {{"HOME", processHome}, {"XDG_CONFIG_HOME", std::nullopt}});
    }

    TempDir dir;
    std::string home, processHome, containerPath, data;
};

} // namespace orl::test
