/*
 * Prints diagnostics to standard error and, in the err forms, ends the process with the given
 * status. The variadic functions start a va_list and hand it to their v counterparts; verr and
 * verrx print through vwarn and vwarnx, then call end_process. The forms without an x add the text
 * for errno.
 */
#include "libc/gen/err.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace libc {

#ifdef QUV_FUZZING
void (*err_exit_hook)(int status) = nullptr;
#endif

namespace {

[[noreturn]] void end_process(int status)
{
#ifdef QUV_FUZZING
    // A hook that jumps away, as the fuzz harness's does, never comes back here; if it returns,
    // the process still exits.
    if (err_exit_hook != nullptr)
        err_exit_hook(status);
#endif
    std::exit(status);
}

} // namespace

void vwarn(const char *format, va_list args)
{
    // Writing may change errno, so the text must come from the error current at the call.
    int saved_errno = errno;
    if (format != nullptr) {
        std::vfprintf(stderr, format, args);
        std::fputs(": ", stderr);
    }
    std::fprintf(stderr, "%s\n", std::strerror(saved_errno));
}

void vwarnx(const char *format, va_list args)
{
    if (format != nullptr)
        std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
}

void verr(int status, const char *format, va_list args)
{
    vwarn(format, args);
    end_process(status);
}

void verrx(int status, const char *format, va_list args)
{
    vwarnx(format, args);
    end_process(status);
}

void err(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Does not return, so no va_end follows.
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
