// Runs a program to completion, for tests of command-line tools: its exit status and everything
// it wrote to standard output and standard error.
#pragma once

#include <string>
#include <vector>

namespace orl::test {

struct ProcessResult {
    int exitCode = -1; // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] is the program's path) with standard input from /dev/null. Throws
// std::runtime_error when it cannot be started.
ProcessResult runProcess(const std::vector<std::string> &argv);

} // namespace orl::test
