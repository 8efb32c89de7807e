#pragma once

// Tests that change this machine outside the build tree (accounts in the
// user database, the installed package, a mail transport, sysctls) run only
// when asked for with QUV_SYSTEM_TESTS=1, as .ci/run does; elsewhere they
// report themselves skipped, so that the suite leaves the machine as it was.
//
//     TEST_F(Fixture, MakesAnAccount)
//     {
//         if (!testsupport::system_tests_wanted())
//             GTEST_SKIP() << testsupport::system_tests_reason;
//         ...
//     }
namespace testsupport {

bool system_tests_wanted();

extern const char *const system_tests_reason;

} // namespace testsupport
