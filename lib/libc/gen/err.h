#pragma once

#include <cstdarg>

// Diagnostics without a program-name prefix: the message as the caller formats
// it, optionally ": " and the current error's text, then a newline.
namespace libc {

[[noreturn]] void err(int status, const char *format, ...);
[[noreturn]] void verr(int status, const char *format, va_list args);
[[noreturn]] void errx(int status, const char *format, ...);
[[noreturn]] void verrx(int status, const char *format, va_list args);
void warn(const char *format, ...);
void vwarn(const char *format, va_list args);
void warnx(const char *format, ...);
void vwarnx(const char *format, va_list args);

#ifdef QUV_FUZZING
// Only the fuzz build survives a diagnostic: when set, the hook is called
// instead of exit, and must not return.
extern void (*err_exit_hook)(int status);
#endif

} // namespace libc
