// Each routine runs in a child process of its own, since half of them end it;
// the child's standard output, standard error and exit status are compared.
#include "libc/gen/err.h"

#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <printf.h>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's printf checks do not know the custom conversion below and
// would warn about it on standard error.
extern "C" const char *__asan_default_options()
{
    return "check_printf=0";
}
#endif

namespace {

// Packs its variable arguments into the va_list that vwarn takes. The va_end is reached because
// vwarn returns.
void call_vwarn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    libc::vwarn(format, args);
    va_end(args);
}

// Does the same for vwarnx, which prints no error text, so the callers need not set errno first.
void call_vwarnx(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    libc::vwarnx(format, args);
    va_end(args);
}

// There is no va_end here because verr ends the process instead of returning; [[noreturn]] makes
// that promise to the compiler.
[[noreturn]] void call_verr(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    libc::verr(status, format, args);
}

[[noreturn]] void call_verrx(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    libc::verrx(status, format, args);
}

// A conversion "%Q" that changes errno while the message is being written.
int print_clobber(FILE *stream, const printf_info *, const void *const *)
{
    // EDOM stands for any error that a write may leave behind. Its text differs from that of
    // ENOENT, so reading errno too late would show in the message.
    errno = EDOM;
    // A printf handler returns the number of characters it wrote, which fprintf supplies, or a
    // negative value on failure.
    return std::fprintf(stream, "clobbered");
}

int clobber_arginfo(const printf_info *, size_t, int *, int *)
{
    // Zero means that "%Q" takes no argument, so the "x" passed with "%Q %s" is left for the "%s".
    return 0;
}

struct err_case {
    const char *name;
    std::function<void()> body; // runs in the child; returning means status 0
    // Both outputs are compared whole, so a program name in front of the message would fail the
    // case.
    std::string err;
    std::string out;
    int status;
};

TEST(Err, OutputAndStatus)
{
    // Writes on standard output after a routine that returns.
    auto returned = [] { std::fputs("returned\n", stdout); };
    // Each body runs alone in its child, so neither errno nor buffered output carries over from
    // one case to the next. A body that sets errno does so right before the call under test,
    // because the calls in between could change it.
    const std::vector<err_case> cases = {
        {"errx: the message and a newline, nothing before it",
         [] { libc::errx(2, "syntax error"); }, "syntax error\n", "", 2},
        {"errx formats its values", [] { libc::errx(2, "%s: %s", "test", "argc is zero"); },
         "test: argc is zero\n", "", 2},
        {"errx with a null format: a lone newline", [] { libc::errx(5, nullptr); }, "\n", "", 5},
        {"errx passes the status through", [] { libc::errx(255, "x"); }, "x\n", "", 255},
        {"err with a null format: only the error text",
         [] {
             errno = ENOMEM;
             libc::err(2, nullptr);
         },
         "Cannot allocate memory\n", "", 2},
        {"err: message, colon, error text",
         [] {
             errno = ENOENT;
             libc::err(1, "%s", "data");
         },
         "data: No such file or directory\n", "", 1},
        {"err ends through exit, flushing standard output",
         [] {
             // The text has no newline and is not flushed here. It reaches the expected output
             // only if err ends through exit, which flushes stdio; with _exit it would be lost.
             std::fputs("pending", stdout);
             errno = EACCES;
             libc::err(3, "open %s", "f");
         },
         "open f: Permission denied\n", "pending", 3},
        {"errx ends through exit, flushing standard output",
         [] {
             std::fputs("pending", stdout);
             libc::errx(4, "bye");
         },
         "bye\n", "pending", 4},
        {"warn returns",
         [&] {
             errno = ENOENT;
             // The closing fputs in returned() proves that control came back; had warn ended the
             // process, "returned" would be missing from standard output.
             libc::warn("%s", "data");
             returned();
         },
         "data: No such file or directory\n", "returned\n", 0},
        {"warn with a null format",
         [&] {
             errno = EACCES;
             libc::warn(nullptr);
             returned();
         },
         "Permission denied\n", "returned\n", 0},
        {"warnx returns",
         [&] {
             // ENOENT is set on purpose: the expected "data\n" shows that warnx leaves the error
             // text out even when errno holds an error.
             errno = ENOENT;
             libc::warnx("%s", "data");
             returned();
         },
         "data\n", "returned\n", 0},
        {"warnx with a null format: a lone newline",
         [&] {
             libc::warnx(nullptr);
             returned();
         },
         "\n", "returned\n", 0},
        {"a message ending in a newline still gets one",
         [&] {
             // The newline in the message is neither dropped nor treated as the end. warnx gives
             // "line\n" plus its own newline, and warn puts the colon and error text after it, at
             // the start of the next line.
             libc::warnx("line\n");
             errno = ENOENT;
             libc::warn("line\n");
             returned();
         },
         "line\n\nline\n: No such file or directory\n", "returned\n", 0},
        {"vwarn uses the list",
         [&] {
             errno = ENOENT;
             // Two values of different types, 7 and "x", must come out as "7-x", which shows that
             // the list is passed on whole and in order.
             call_vwarn("%d-%s", 7, "x");
             returned();
         },
         "7-x: No such file or directory\n", "returned\n", 0},
        {"vwarnx uses the list",
         [&] {
             call_vwarnx("%d-%s", 7, "x");
             returned();
         },
         "7-x\n", "returned\n", 0},
        {"verr uses the list",
         [] {
             errno = ENOENT;
             call_verr(6, "%d-%s", 7, "x");
         },
         "7-x: No such file or directory\n", "", 6},
        {"verrx uses the list", [] { call_verrx(7, "%d-%s", 7, "x"); }, "7-x\n", "", 7},
    };
    for (const err_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The child inherits the body, so the lambda needs no command line of its own. The three
        // checks below are EXPECT, so one mismatch does not hide the others.
        testsupport::program_result r = testsupport::run_program({.in_child = c.body});
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

// The error text is that of the error current at the call, even when writing
// the message changes errno.
TEST(Err, ErrnoSavedBeforeWriting)
{
    // Not a literal, so that the compiler does not check the custom conversion.
    static const char *const format = "%Q %s";
    struct saved_case {
        const char *name;
        std::function<void()> body;
        int status;
    };
    // The bodies use format without capturing it, which works because it is static. Only the four
    // routines that print the error text appear here; the x forms have none to get wrong.
    const std::vector<saved_case> cases = {
        {"warn", [] { libc::warn(format, "x"); }, 0},
        {"vwarn", [] { call_vwarn(format, "x"); }, 0},
        {"err", [] { libc::err(2, format, "x"); }, 2},
        {"verr", [] { call_verr(2, format, "x"); }, 2},
    };
    for (const saved_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The conversion is registered in the child, which leaves the printf tables of the test
        // process unchanged. Exit status 99 marks a failed registration and matches neither
        // expected status, 0 or 2.
        testsupport::program_result r = testsupport::run_program({.in_child = [&] {
            if (register_printf_specifier('Q', print_clobber, clobber_arginfo) != 0)
                _exit(99);
            // This comes after the registration, which could itself change errno.
            errno = ENOENT;
            c.body();
        }});
        // "clobbered" proves that the handler ran and set EDOM before the error text was written,
        // yet the text is still that of ENOENT.
        EXPECT_EQ(r.err, "clobbered x: No such file or directory\n");
        EXPECT_EQ(r.status, c.status);
    }
}

} // namespace
