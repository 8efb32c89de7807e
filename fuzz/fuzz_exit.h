#pragma once

#include "libc/gen/err.h"

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// In the fuzz build a diagnostic returns to the harness instead of ending the
// process, and what it wrote to standard error is kept for the harness to check.
namespace fuzz {

inline std::jmp_buf exit_point;
inline int exit_status = 0;

[[noreturn]] inline void return_to_harness(int status)
{
    exit_status = status;
    std::longjmp(exit_point, 1);
}

// Standard error becomes a memory file of the harness's own; libFuzzer keeps
// a copy of the real one for its reports.
inline void capture_standard_error()
{
    static int capture = -1;
    if (capture < 0) {
        capture = memfd_create("stderr", 0);
        if (capture < 0 || dup2(capture, 2) != 2)
            std::abort();
        libc::err_exit_hook = return_to_harness;
    }
    if (ftruncate(2, 0) != 0 || lseek(2, 0, SEEK_SET) != 0)
        std::abort();
}

inline std::string captured_standard_error()
{
    std::string text;
    char buffer[4096];
    lseek(2, 0, SEEK_SET);
    for (ssize_t n; (n = read(2, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

} // namespace fuzz
