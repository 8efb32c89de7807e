// The err family for fuzz targets: the message is formatted as the real
// routines would format it, kept, and control returns to the harness.
#include "fuzz_exit.h"
#include "libc/gen/err.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fuzz {

// The harness must have called setjmp on this, in a frame that is still active, before verr or
// verrx runs.
std::jmp_buf exit_point;
int exit_status = 0;
std::string exit_message;

} // namespace fuzz

namespace libc {

namespace {

void keep_message(const char *format, va_list args, bool with_error)
{
    // Formatting may change errno, so the value is taken first and strerror later describes the
    // error current at the call.
    int saved_errno = errno;
    // Starts empty so that a null format leaves no text; a message over 4095 characters is cut.
    char text[4096] = "";
    if (format != nullptr)
        std::vsnprintf(text, sizeof text, format, args);
    fuzz::exit_message = text;
    if (with_error) {
        // The separator needs a message before it: "open" with ENOENT gives "open: No such file or
        // directory", a null format the error text alone.
        if (format != nullptr)
            fuzz::exit_message += ": ";
        fuzz::exit_message += std::strerror(saved_errno);
    }
}

} // namespace

void vwarn(const char *format, va_list args)
{
    keep_message(format, args, true);
}

void vwarnx(const char *format, va_list args)
{
    keep_message(format, args, false);
}

void verr(int status, const char *format, va_list args)
{
    keep_message(format, args, true);
    // Stored before the jump, because nothing after longjmp runs; the harness sees setjmp return 1
    // and reads the status here.
    fuzz::exit_status = status;
    std::longjmp(fuzz::exit_point, 1);
}

void verrx(int status, const char *format, va_list args)
{
    keep_message(format, args, false);
    fuzz::exit_status = status;
    std::longjmp(fuzz::exit_point, 1);
}

void err(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    verr(status, format, args);
}

void errx(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    verrx(status, format, args);
}

void warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vwarn(format, args);
    va_end(args);
}

void warnx(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vwarnx(format, args);
    va_end(args);
}

} // namespace libc
