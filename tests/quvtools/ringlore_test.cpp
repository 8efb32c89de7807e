/*
 * Runs the ringlore program once for each row of a table and compares its exit status, standard
 * output and standard error with the expected texts, byte for byte. The long texts are constants
 * that the rows join with single signal lines, so a change in the program's wording is made in one
 * place here. Those constants must be defined above the table, because objects in one source file
 * are initialised in order and the table copies their contents.
 */
#include "run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::bin_path;
using testsupport::run_program;

// Expected on standard output, after the descriptions or the list, and once per run however many
// operands there are. The lone space on the first line and the one after "Issuing a" are part of
// the comparison.
const std::string warning =
    " \n"
    "WARNING!!!!!  NT maps signal numbers differently.  POSIX.2 mandates that\n"
    "certain historical numbers be recognised by the kill command.  Issuing a \n"
    "kill -9 will send a SIGKILL and not SIGQUIT!  Use signal names for clarity.\n"
    "The -m flag will print the POSIX.2 mapping recognised by kill.\n";

// Expected on standard error, with status 1 and nothing on standard output, for -x as well as for
// wrong or missing arguments.
const std::string usage = "synopsis: \n"
                          "    ringlore [-lmwx] [n ...]\n"
                          "options:\n"
                          "    -l        Print the list of signals.\n"
                          "    -m        Print the POSIX.2 signal mapping.\n"
                          "    -w        Suppress warning message on signals.\n"
                          "    -x        Print this explanation.\n"
                          "operands:\n"
                          "    n         Signal # to print string.\n"
                          "notes:\n";

// These numbers are not the ones ringlore takes as operands: 9 is SIGKILL here, while the operand
// 9 describes SIGQUIT. No warning follows this text, with or without -w.
const std::string mapping = "POSIX.2 Mapping:\n"
                            "1    SIGHUP\n"
                            "2    SIGINT\n"
                            "3    SIGQUIT\n"
                            "6    SIGABRT\n"
                            "9    SIGKILL\n"
                            "14   SIGALRM\n"
                            "15   SIGTERM\n";

// The name is padded to seven characters, then come a space and the number, right-aligned in three
// columns. A wider number pushes the text along, as in "SIGUGLY 1000". The valid numbers run from
// 0 to 19, so 20 is the first to be refused.
const std::string signal_list =
    "SIGXQUV   0  The Null Signal\n"
    "SIGABRT   1  Abnormal termination -- e.g. initiated by abort().\n"
    "SIGALRM   2  Timeout signal -- e.g. initiated by alarm().\n"
    "SIGFPE    3  Erroneous arithmetic operation -- e.g. divide by zero.\n"
    "SIGHUP    4  Hangup detected on control tty, or death of controlling proc.\n"
    "SIGILL    5  Illegal hardware instruction detected.\n"
    "SIGINT    6  Interactive attention signal.\n"
    "SIGKILL   7  Termination signal -- cannot be caught or ignored.\n"
    "SIGPIPE   8  Write on a pipe with no readers detected.\n"
    "SIGQUIT   9  Interactive terminiation signal.\n"
    "SIGSEGV  10  Detection of an invalid memory reference.\n"
    "SIGTERM  11  Termination signal.\n"
    "SIGUSR1  12  Application-defined (User) signal #1.\n"
    "SIGUSR2  13  Application-defined (User) signal #2.\n"
    "SIGCHLD  14  Child process has terminated or stopped. (JC)\n"
    "SIGCONT  15  Continue if stopped. (JC)\n"
    "SIGSTOP  16  Stop signal -- cannot be caught or ignored. (JC)\n"
    "SIGTSTP  17  Interactive stop signal. (JC)\n"
    "SIGTTIN  18  Read from control tty attempted by background process. (JC)\n"
    "SIGTTOU  19  Write to control tty attempted by background process. (JC)\n";

// Also the answer to operands that convert to zero, such as "abc", the empty string and "-0".
const std::string null_signal = "SIGXQUV   0  The Null Signal\n";
const std::string kill_signal = "SIGKILL   7  Termination signal -- cannot be caught or ignored.\n";

struct ringlore_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Options take effect at different times. -m and -x act as soon as they are scanned, so "-lm"
// prints only the mapping and "-xm" only the usage, while -l waits for the end of the options, so
// a later -w still silences it. Scanning stops at the first operand: "-l" after "5" is converted
// to 0, and "-99999" after "1000" is a number, but a leading "-3" needs "--" before it. In 32
// bits, 4294967297 is 2^32 + 1 and becomes 1, and 2147483648 becomes -2147483648.
const std::vector<ringlore_case> cases = {
    // Describing operands.
    {"one operand", {"9"}, 0, "SIGQUIT   9  Interactive terminiation signal.\n" + warning, ""},
    {"signal zero", {"0"}, 0, null_signal + warning, ""},
    {"hangup",
     {"4"},
     0,
     "SIGHUP    4  Hangup detected on control tty, or death of controlling proc.\n" + warning,
     ""},
    {"several operands, one warning",
     {"7", "0", "19"},
     0,
     kill_signal + null_signal +
         "SIGTTOU  19  Write to control tty attempted by background process. (JC)\n" + warning,
     ""},
    {"no warning with -w", {"-w", "7"}, 0, kill_signal, ""},
    {"out of range", {"20"}, 0, "SIGUGLY  20  No such signal!\n" + warning, ""},
    {"negative after --", {"--", "-1"}, 0, "SIGUGLY  -1  No such signal!\n" + warning, ""},
    {"negative three after --", {"--", "-3"}, 0, "SIGUGLY  -3  No such signal!\n" + warning, ""},
    {"wide number",
     {"-w", "1000", "-99999"},
     0,
     "SIGUGLY 1000  No such signal!\nSIGUGLY -99999  No such signal!\n",
     ""},
    // The conversion in the manner of atoi, wrapping in 32 bits.
    {"conversion",
     {"-w", "abc", "", "7x", " 7", "+3", "\t\n-0"},
     0,
     null_signal + null_signal + kill_signal + kill_signal +
         "SIGFPE    3  Erroneous arithmetic operation -- e.g. divide by zero.\n" + null_signal,
     ""},
    {"wraps around",
     {"-w", "4294967297", "2147483648", "4294967295"},
     0,
     "SIGABRT   1  Abnormal termination -- e.g. initiated by abort().\n"
     "SIGUGLY -2147483648  No such signal!\n"
     "SIGUGLY  -1  No such signal!\n",
     ""},
    {"later operand is not an option",
     {"5", "-l"},
     0,
     "SIGILL    5  Illegal hardware instruction detected.\n" + null_signal + warning,
     ""},
    // Listing and mapping.
    {"list", {"-l"}, 0, signal_list + warning, ""},
    {"list, no warning", {"-lw"}, 0, signal_list, ""},
    {"list, separate -w", {"-l", "-w"}, 0, signal_list, ""},
    {"list ignores operands", {"-l", "5"}, 0, signal_list + warning, ""},
    {"mapping", {"-m"}, 0, mapping, ""},
    {"mapping acts when scanned", {"-lm"}, 0, mapping, ""},
    {"mapping before list", {"-ml"}, 0, mapping, ""},
    {"mapping ignores operands", {"-m", "3"}, 0, mapping, ""},
    {"mapping before a bad option", {"-m", "-z"}, 0, mapping, ""},
    // The usage screen.
    {"usage", {"-x"}, 1, "", usage},
    {"usage before mapping", {"-xm"}, 1, "", usage},
    {"invalid option", {"-z"}, 1, "", usage},
    {"negative number is an option", {"-3"}, 1, "", usage},
    {"no warning without operands", {"-w"}, 1, "", usage},
    {"no arguments", {}, 1, "", usage},
};

TEST(Ringlore, WhatAUserSees)
{
    for (const ringlore_case &c : cases) {
        // Names the row in each failure message, since all rows share the same three checks.
        SCOPED_TRACE(c.name);
        auto result = run_program({.program = bin_path("ringlore"), .args = c.args});
        // These checks are not fatal, so one failing row shows all its differences and the later
        // rows still run.
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

} // namespace
