// Running the test-only Node.js checks in tests/layers/tags/oracle (installed by
// `scripts/install-deps.sh test`): finding node, and running a script (support/process.h) with
// its output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace karvello::test {

// Skips the calling test when no node is on the PATH; fails it when node is there but the
// oracle's packages are not installed.
#define KARVELLO_REQUIRE_NODE_ORACLE()                                                           \
    do {                                                                                         \
        if (std::system("command -v node >/dev/null 2>&1") != 0) {                               \
            GTEST_SKIP() << "node is not installed: this cross-check needs Node.js "             \
                            "(scripts/install-deps.sh test installs it)";                        \
        }                                                                                        \
        ASSERT_TRUE(std::filesystem::exists(std::string(KARVELLO_ORACLE_DIR) + "/node_modules")) \
            << "the oracle's npm packages are missing: run scripts/install-deps.sh test "        \
               "(npm ci in "                                                                     \
            << KARVELLO_ORACLE_DIR << ")";                                                       \
    } while (false)

struct NodeRun {
    int status = -1;
    std::string output;  // standard output, then standard error
};

// node ORACLE_DIR/<script> <args...>, its standard input from `input_file` when one is named.
inline NodeRun RunNode(const std::string& script, const std::vector<std::string>& args,
                       const std::string& input_file = {}) {
    std::vector<std::string> argv{"node", std::string(KARVELLO_ORACLE_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    const int input = input_file.empty() ? -1 : open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (!input_file.empty() && input < 0) return {-1, "cannot read " + input_file};
    Launch launch{.program = "/usr/bin/env"};
    if (input >= 0) launch.stdin_fd = input;
    Process node(argv, launch);
    if (input >= 0) close(input);
    const Result r = node.Wait(std::chrono::seconds(120));
    return {r.code, r.out + r.err};
}

}  // namespace karvello::test
