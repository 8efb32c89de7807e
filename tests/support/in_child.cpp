/*
 * Wraps the system calls that limit a child process or change its mounts, each acting on the
 * calling process.
 */
#include "in_child.h"

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

void time_limit()
{
    alarm(30);
}

void limit_file_size(rlim_t bytes, xfsz_signal disposition)
{
    signal(SIGXFSZ, disposition == xfsz_signal::ignored ? SIG_IGN : SIG_DFL);
    struct rlimit limit {
        bytes, bytes
    };
    setrlimit(RLIMIT_FSIZE, &limit);
}

bool private_mount_namespace()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bind_mount(const std::string &from, const std::string &to, bind_access access, bool recursive)
{
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) != 0)
        return false;
    if (access == bind_access::as_is)
        return true;
    // Linux ignores the read-only flag on the first bind, so a second call has to remount it. That
    // remount reaches only the top mount, even after a recursive bind.
    const unsigned long read_only = access == bind_access::read_only ? MS_RDONLY : 0;
    return mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | read_only, nullptr) == 0;
}

} // namespace testsupport
