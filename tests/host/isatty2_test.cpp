/*
 * Checks host::isatty2 on a terminal, the far end of a pseudo-terminal pair so that the test run
 * needs none itself, and on descriptors that are not terminals.
 */
#include "host/isatty2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(Isatty2, TerminalsAndOthers)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // O_NOCTTY keeps this from becoming the process's controlling terminal.
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    EXPECT_NE(host::isatty2(terminal), 0);
    EXPECT_EQ(host::isatty2(null), 0);
    EXPECT_EQ(host::isatty2(pipe_fds[0]), 0);
    EXPECT_EQ(host::isatty2(-1), 0);

    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(null);
    close(terminal);
    close(master);
}

} // namespace
