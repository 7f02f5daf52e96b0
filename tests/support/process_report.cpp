// The process runner's problems are failures of the test that ran the process.
#include <gtest/gtest.h>

#include "support/process.h"

namespace karvello::test {

void ReportProcessProblem(const std::string& what) {
    ADD_FAILURE() << what;
}

}  // namespace karvello::test
