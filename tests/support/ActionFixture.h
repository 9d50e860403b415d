// A writable container under a fresh home (MutableContainerFixture) with the helpers the action
// and script tests share: performing an action, where an item lands in the archive, and small
// file-system probes.
#pragma once

#include <orl/ORLContainerAction.h>

#include "support/MutableContainerFixture.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orl::test {

class ActionFixture : public MutableContainerFixture {
  protected:
    bool perform(const ORLContainerActionRef &action, ErrorRef *error = nullptr) {
        return action->performWithContainer(*container, *fm, error);
    }
    // Where the item at `relative` (to the data directory) lands when this object archives it.
    std::string archived(const std::string &relative) const {
        return container->backupURL()->path() + "/" + relative;
    }
    static bool exists(const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }
    static bool isFolder(const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static bool isLink(const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    static std::string linkContent(const std::string &path) {
        char buffer[4096];
        ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
        return n < 0 ? std::string("<not a link>") : std::string(buffer, n);
    }
};

} // namespace orl::test
