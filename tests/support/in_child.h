#pragma once

#include <string>
#include <sys/resource.h>

// What a run of a program does in its child before exec (program_run's
// in_child): limits and mounts that the run alone sees. A step that fails
// says so with false and errno; the caller picks the exit status that tells
// the test why.
namespace testsupport {

// Ends a run that never gets a lock, instead of hanging the test: SIGALRM
// after 30 seconds.
void time_limit();

// A file size limit of `bytes`. With SIGXFSZ ignored a write past it fails
// with EFBIG; at its default the signal ends the process unless it is
// handled. An ignored signal is inherited, so both are set either way.
enum class xfsz_signal { ignored, at_default };
void limit_file_size(rlim_t bytes, xfsz_signal signal = xfsz_signal::ignored);

// A mount namespace of this process's own, whose mounts propagate nowhere.
bool private_mount_namespace();

// Binds `from` over `to`, keeping the source mount's flags (as_is) or made
// read-only or writable; `recursive` takes the mounts below `from` along.
enum class bind_access { as_is, read_only, writable };
bool bind_mount(const std::string &from, const std::string &to, bind_access access,
                bool recursive = false);

} // namespace testsupport
