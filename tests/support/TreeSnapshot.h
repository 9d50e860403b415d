// A record of everything below a directory, to show that an operation left a tree as it was.
#pragma once

#include <map>
#include <string>

namespace orl::test {

// Relative path -> "dir <mode>", "file <mode> <content>", "link -> <target>" or "other <mode>",
// for `root` itself ("") and everything below it; links are never followed. A missing root
// gives {"": "missing"}.
std::map<std::string, std::string> snapshotTree(const std::string &root);

} // namespace orl::test
