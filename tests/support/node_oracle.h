// Running the test-only Node.js checks in tests/layers/tags/oracle (installed by
// `scripts/install-deps.sh test`): finding node, and running a script with its output.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
    std::string output;  // stdout and stderr
};

// node ORACLE_DIR/<script> <args>; args are passed to the shell as written.
inline NodeRun RunNode(const std::string& script, const std::string& args) {
    const std::string command =
        "node '" + std::string(KARVELLO_ORACLE_DIR) + "/" + script + "' " + args + " 2>&1";
    NodeRun run;
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return run;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) run.output.append(buf.data(), n);
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace karvello::test
