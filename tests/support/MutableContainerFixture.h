// A writable container object for com.example.App under a fresh home, with its Data directory on
// disk and a container file manager bound to it. For tests of what acts inside a container.
#pragma once

#include <orl/ORLContainerFileManager.h>

#include "support/TempDir.h"
#include "support/TestMutableContainer.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace orl::test {

class MutableContainerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.mkdir("home");
        containerPath = home + "/Library/Containers/com.example.App";
        data = tmp.mkdir("home/Library/Containers/com.example.App/Data");
        container = TestMutableContainer::make(home, containerPath);
        fm = std::make_shared<ORLContainerFileManager>(container);
    }

    TempDir tmp;
    std::string home, containerPath, data;
    std::shared_ptr<TestMutableContainer> container;
    std::shared_ptr<ORLContainerFileManager> fm;
};

} // namespace orl::test
