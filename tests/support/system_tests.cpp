/*
 * Reads the opt-in for machine-changing tests from the environment.
 */
#include "system_tests.h"

#include <cstdlib>
#include <cstring>

namespace testsupport {

bool system_tests_wanted()
{
    const char *wanted = std::getenv("QUV_SYSTEM_TESTS");
    // Unset, empty, "01" and "yes" all mean no.
    return wanted != nullptr && std::strcmp(wanted, "1") == 0;
}

const char *const system_tests_reason =
    "a system test (it changes this machine); run it with QUV_SYSTEM_TESTS=1";

} // namespace testsupport
