// The scanner keeps process-wide state with no reset, so every scan runs in a
// child process of its own and reports each call's results as one trace line.
#include "libc/std/getopt.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct scan_case {
    const char *name;
    // A letter followed by ":" takes an argument. A leading ":" selects quiet mode: nothing is
    // printed, and a missing argument returns ":" where it would otherwise return "?".
    const char *optstring;
    std::vector<std::string> args; // argv[1] on
    int opterr;
    const char *trace; // one line per call: result optind optarg optopt
    const char *err;   // what reaches standard error
};

std::string describe_result(int result)
{
    // -1 is no character and needs a text of its own; the other results are letters, "?", ":" or
    // "-".
    return result == -1 ? std::string("-1") : std::string(1, static_cast<char>(result));
}

std::string trace_scan(const scan_case &c)
{
    // The scan starts at argv[1], so a program name has to fill argv[0].
    std::vector<std::string> texts{"prog"};
    texts.insert(texts.end(), c.args.begin(), c.args.end());
    // The pointers lead into the strings of texts, which must not grow or change from here on, or
    // they would dangle.
    std::vector<char *> argv;
    for (std::string &text : texts)
        argv.push_back(text.data());
    // The closing null is not counted in argc, which comes from texts.
    argv.push_back(nullptr);
    int argc = static_cast<int>(texts.size());

    // This has to be set before the first call, since it decides whether that call may already
    // print a message.
    libc::opterr = c.opterr;
    std::string trace;
    // The bound keeps a scanner that never returns -1 from hanging the test; its trace of 20 lines
    // would then fail the comparison. The longest expected trace has 4 lines.
    for (int call = 0; call < 20; ++call) {
        // The result is stored first, so that the line below reads optind, optarg and optopt as
        // this call left them.
        int result = libc::getopt(argc, argv.data(), c.optstring);
        char line[256];
        // optarg may be null before any option has taken an argument, and passing null to "%s" is
        // not allowed, hence the substitute. An optopt of 0 is shown as "0", because as a
        // character it would end the line early.
        std::snprintf(line, sizeof line, "%s optind=%d optarg=%s optopt=%s\n",
                      describe_result(result).c_str(), libc::optind,
                      libc::optarg ? libc::optarg : "(null)",
                      libc::optopt ? std::string(1, static_cast<char>(libc::optopt)).c_str() : "0");
        trace += line;
        // The line for -1 is already in the trace at this point, so the final optind, where the
        // operands begin, is compared as well.
        if (result == -1)
            break;
    }
    return trace;
}

// The trace reaches standard output and the scanner's messages standard error.
testsupport::program_result run_case(const scan_case &c)
{
    // The whole scan runs inside the child, where the scanner's state is still fresh. Capturing by
    // reference is enough, because run_program returns only with the child's finished results.
    return testsupport::run_program(
        {.in_child = [&] { std::fputs(trace_scan(c).c_str(), stdout); }});
}

// Take "-cfmap" "-c" with "cf:i:". The first call returns c and leaves optind at 1, since letters
// remain. The next returns f with the rest, "map", as its argument and moves optind to 2. The
// third returns c from the next argument, with optarg null again and optind 3. The fourth returns
// -1. That last line repeats the letter in optopt, because the end of the scan does not clear it.
// The messages carry no program name.
const std::vector<scan_case> scan_cases = {
    // Separate options, then the first operand.
    {"separate",
     "ab",
     {"-a", "-b", "x"},
     1,
     "a optind=2 optarg=(null) optopt=a\n"
     "b optind=3 optarg=(null) optopt=b\n"
     "-1 optind=3 optarg=(null) optopt=b\n",
     ""},
    // Within a cluster optind moves on only with its last letter.
    {"cluster",
     "ab",
     {"-ab"},
     1,
     "a optind=1 optarg=(null) optopt=a\n"
     "b optind=2 optarg=(null) optopt=b\n"
     "-1 optind=2 optarg=(null) optopt=b\n",
     ""},
    {"double dash consumed", "ab", {"--", "-a"}, 1, "-1 optind=2 optarg=(null) optopt=0\n", ""},
    {"two dashes and more", "ab", {"--x", "-a"}, 1, "-1 optind=2 optarg=(null) optopt=0\n", ""},
    {"lone dash is an operand", "ab", {"-", "-a"}, 1, "-1 optind=1 optarg=(null) optopt=-\n", ""},
    {"empty argument", "ab", {"", "-a"}, 1, "-1 optind=1 optarg=(null) optopt=0\n", ""},
    {"no arguments", "ab", {}, 1, "-1 optind=1 optarg=(null) optopt=0\n", ""},
    {"first operand ends the scan",
     "ab",
     {"x", "-a"},
     1,
     "-1 optind=1 optarg=(null) optopt=0\n",
     ""},
    {"dash inside a cluster",
     "ab",
     {"-a-b"},
     1,
     "a optind=1 optarg=(null) optopt=a\n"
     "-1 optind=1 optarg=(null) optopt=-\n",
     ""},
    {"dash listed as a letter",
     "-a",
     {"-", "x"},
     1,
     "- optind=2 optarg=(null) optopt=-\n"
     "-1 optind=2 optarg=(null) optopt=-\n",
     ""},
    {"colon is never a letter",
     "a:",
     {"-:"},
     1,
     "? optind=2 optarg=(null) optopt=:\n"
     "-1 optind=2 optarg=(null) optopt=:\n",
     "illegal option -- :\n"},
    // Option arguments: glued, separate, whatever the next argument is.
    {"glued argument",
     "cf:i:",
     {"-fname", "x"},
     1,
     "f optind=2 optarg=name optopt=f\n"
     "-1 optind=2 optarg=name optopt=f\n",
     ""},
    {"separate argument",
     "cf:i:",
     {"-f", "name", "x"},
     1,
     "f optind=3 optarg=name optopt=f\n"
     "-1 optind=3 optarg=name optopt=f\n",
     ""},
    {"argument that looks like an option",
     "cf:i:",
     {"-f", "-c"},
     1,
     "f optind=3 optarg=-c optopt=f\n"
     "-1 optind=3 optarg=-c optopt=f\n",
     ""},
    {"empty argument taken",
     "cf:i:",
     {"-f", "", "-c"},
     1,
     "f optind=3 optarg= optopt=f\n"
     "c optind=4 optarg=(null) optopt=c\n"
     "-1 optind=4 optarg=(null) optopt=c\n",
     ""},
    {"argument ends a cluster",
     "cf:i:",
     {"-cfmap", "-c"},
     1,
     "c optind=1 optarg=(null) optopt=c\n"
     "f optind=2 optarg=map optopt=f\n"
     "c optind=3 optarg=(null) optopt=c\n"
     "-1 optind=3 optarg=(null) optopt=c\n",
     ""},
    // A missing argument, loud and quiet; optarg keeps the last value.
    {"missing argument",
     "cf:i:",
     {"-imap", "-f"},
     1,
     "i optind=2 optarg=map optopt=i\n"
     "? optind=3 optarg=map optopt=f\n"
     "-1 optind=3 optarg=map optopt=f\n",
     "option requires an argument -- f\n"},
    {"missing argument, opterr 0",
     "cf:i:",
     {"-f"},
     0,
     "? optind=2 optarg=(null) optopt=f\n"
     "-1 optind=2 optarg=(null) optopt=f\n",
     ""},
    {"missing argument, quiet mode",
     ":cf:i:",
     {"-f"},
     1,
     ": optind=2 optarg=(null) optopt=f\n"
     "-1 optind=2 optarg=(null) optopt=f\n",
     ""},
    // Invalid letters: reported unless quiet, and the cluster goes on.
    {"invalid letter",
     "cf:i:",
     {"-z", "x"},
     1,
     "? optind=2 optarg=(null) optopt=z\n"
     "-1 optind=2 optarg=(null) optopt=z\n",
     "illegal option -- z\n"},
    {"invalid letter, opterr 0",
     "cf:i:",
     {"-z"},
     0,
     "? optind=2 optarg=(null) optopt=z\n"
     "-1 optind=2 optarg=(null) optopt=z\n",
     ""},
    {"invalid letter, quiet mode",
     ":cf:i:",
     {"-z"},
     1,
     "? optind=2 optarg=(null) optopt=z\n"
     "-1 optind=2 optarg=(null) optopt=z\n",
     ""},
    {"invalid letter inside a cluster",
     "ab",
     {"-azb"},
     1,
     "a optind=1 optarg=(null) optopt=a\n"
     "? optind=1 optarg=(null) optopt=z\n"
     "b optind=2 optarg=(null) optopt=b\n"
     "-1 optind=2 optarg=(null) optopt=b\n",
     "illegal option -- z\n"},
};

TEST(Getopt, ScansAsTheTablesSay)
{
    for (const scan_case &c : scan_cases) {
        SCOPED_TRACE(c.name);
        testsupport::program_result result = run_case(c);
        // Status 0 shows that the child came to its normal end, so a trace cut short by a crash is
        // not mistaken for a wrong scan.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.trace);
        EXPECT_EQ(result.err, c.err);
    }
}

// Only argc bounds the scan: an entry at argv[argc] is never read.
TEST(Getopt, NeverReadsPastArgc)
{
    testsupport::program_result result = testsupport::run_program({.in_child = [] {
        // The arguments are arrays because argv holds pointers to non-const char, which string
        // literals do not convert to.
        char prog[] = "prog", dash_f[] = "-f", beyond[] = "beyond";
        char *argv[] = {prog, dash_f, beyond, nullptr};
        // With argc 2 the valid indexes are 0 and 1, so "beyond" at index 2 must not serve as the
        // argument of "-f". The call returns "?", and the second one finds nothing left and
        // returns -1.
        int first = libc::getopt(2, argv, "f:");
        int second = libc::getopt(2, argv, "f:");
        // The first result is printed as a character and the second as a number, which gives "?
        // -1".
        std::printf("%c %d optind=%d optarg=%s\n", first, second, libc::optind,
                    libc::optarg ? libc::optarg : "(null)");
    }});
    EXPECT_EQ(result.out, "? -1 optind=2 optarg=(null)\n");
    EXPECT_EQ(result.err, "option requires an argument -- f\n");
}

} // namespace
