// ringlore: names, numbers and descriptions of the host's signals.
#include "libc/gen/c_space.h"
#include "libc/gen/print_lines.h"
#include "libc/std/getopt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// One printable signal. The name leaves out the "SIG" prefix, which print_signal adds.
struct signal_row {
    const char *name;
    int number;
    const char *description;
};

// Rows must stay in number order without gaps: main uses an operand as the index here, so row n
// has to hold number n, from 0 to 19.
constexpr signal_row signal_table[] = {
    {"XQUV", 0, "The Null Signal"},
    {"ABRT", 1, "Abnormal termination -- e.g. initiated by abort()."},
    {"ALRM", 2, "Timeout signal -- e.g. initiated by alarm()."},
    {"FPE", 3, "Erroneous arithmetic operation -- e.g. divide by zero."},
    {"HUP", 4, "Hangup detected on control tty, or death of controlling proc."},
    {"ILL", 5, "Illegal hardware instruction detected."},
    {"INT", 6, "Interactive attention signal."},
    {"KILL", 7, "Termination signal -- cannot be caught or ignored."},
    {"PIPE", 8, "Write on a pipe with no readers detected."},
    {"QUIT", 9, "Interactive terminiation signal."},
    {"SEGV", 10, "Detection of an invalid memory reference."},
    {"TERM", 11, "Termination signal."},
    {"USR1", 12, "Application-defined (User) signal #1."},
    {"USR2", 13, "Application-defined (User) signal #2."},
    {"CHLD", 14, "Child process has terminated or stopped. (JC)"},
    {"CONT", 15, "Continue if stopped. (JC)"},
    {"STOP", 16, "Stop signal -- cannot be caught or ignored. (JC)"},
    {"TSTP", 17, "Interactive stop signal. (JC)"},
    {"TTIN", 18, "Read from control tty attempted by background process. (JC)"},
    {"TTOU", 19, "Write to control tty attempted by background process. (JC)"},
};
// One past the highest valid number, taken from the table so that the range check in main follows
// added rows.
constexpr int signal_count = sizeof signal_table / sizeof signal_table[0];

// The closing null marks the end for print_lines, which is passed no count. The numbers here
// differ from the table's: 9 is SIGKILL in this list but SIGQUIT there.
constexpr const char *mapping_lines[] = {
    "POSIX.2 Mapping:", "1    SIGHUP",  "2    SIGINT",  "3    SIGQUIT", "6    SIGABRT",
    "9    SIGKILL",     "14   SIGALRM", "15   SIGTERM", nullptr,
};

constexpr const char *warning_lines[] = {
    " ",
    "WARNING!!!!!  NT maps signal numbers differently.  POSIX.2 mandates that",
    "certain historical numbers be recognised by the kill command.  Issuing a ",
    "kill -9 will send a SIGKILL and not SIGQUIT!  Use signal names for clarity.",
    "The -m flag will print the POSIX.2 mapping recognised by kill.",
    nullptr,
};

constexpr const char *usage_lines[] = {
    "synopsis: ",
    "    ringlore [-lmwx] [n ...]",
    "options:",
    "    -l        Print the list of signals.",
    "    -m        Print the POSIX.2 signal mapping.",
    "    -w        Suppress warning message on signals.",
    "    -x        Print this explanation.",
    "operands:",
    "    n         Signal # to print string.",
    "notes:",
    nullptr,
};

// Ends the run with status 1, so callers need no return after it.
[[noreturn]] void usage()
{
    libc::print_lines(stderr, usage_lines);
    std::exit(1);
}

// In the manner of atoi, but wrapping around in 32 bits as the host's
// conversion does, where atoi and strtol would saturate.
int32_t signal_number(const char *text)
{
    while (libc::is_c_space(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    // Unsigned arithmetic makes overflow well defined: 4294967298 wraps to 2 and so names SIGALRM.
    // Text with no digits leaves 0, and whatever follows the digits is ignored, so "9x" counts as
    // 9.
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

void print_signal(const signal_row &row)
{
    // The name is padded to five columns to line the numbers up, as in "SIGHUP    4  Hangup...".
    std::printf("SIG%-5s %2d  %s\n", row.name, row.number, row.description);
}

} // namespace

int main(int argc, char **argv)
{
    int list_count = 0;
    int no_warning_count = 0;

    // Silences getopt's own messages; a bad option is answered by the usage text alone.
    libc::opterr = 0;
    for (int ch; (ch = libc::getopt(argc, argv, ":lmwx")) != -1;) {
        switch (ch) {
        case 'l': ++list_count; break;
        // Acts at once: an -l or -w given earlier has no effect, and later arguments are not
        // looked at.
        case 'm': libc::print_lines(stdout, mapping_lines); return 0;
        case 'w': ++no_warning_count; break;
        // Takes -x as well as unknown options, so asking for the explanation also writes to stderr
        // and exits with 1.
        default: usage();
        }
    }

    // The list wins over operands, which are ignored when -l is given. Options are all parsed by
    // now, so -w works before or after -l.
    if (list_count != 0) {
        for (const signal_row &row : signal_table)
            print_signal(row);
        if (no_warning_count == 0)
            libc::print_lines(stdout, warning_lines);
        return 0;
    }

    if (libc::optind >= argc)
        usage();

    for (int i = libc::optind; i < argc; ++i) {
        int32_t number = signal_number(argv[i]);
        // Guards the table index at both ends. An operand of 20 prints the SIGUGLY line, and the
        // loop goes on to the next one without changing the exit status.
        if (number < 0 || number >= signal_count)
            std::printf("SIGUGLY %3d  No such signal!\n", static_cast<int>(number));
        else
            print_signal(signal_table[number]);
    }
    if (no_warning_count == 0)
        libc::print_lines(stdout, warning_lines);
    return 0;
}
