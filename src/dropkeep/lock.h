// Locks on a file, as mail readers take them: a write lock on the whole
// file (fcntl) and a dot lock beside it (FILE.lock), each taken within one
// limit. Nothing here knows whose file it is or why it is locked; failures
// come back with errno set, for the caller to report.
#pragma once

#include <csignal>
#include <cstddef>
#include <ctime>
#include <sys/types.h>

namespace dropkeep {

// When a wait must end: at a moment of the monotonic clock, or never; and
// early, once `*stop` is non-zero (a signal handler's flag). A wait that
// ends so fails with errno EAGAIN when the time ran out, EINTR when stopped.
struct wait_limit {
    long long deadline_ms = -1; // CLOCK_MONOTONIC milliseconds; -1 for none
    const volatile sig_atomic_t *stop = nullptr;
};

// A limit `seconds` from now; none for a negative count.
wait_limit limit_after(int seconds, const volatile sig_atomic_t *stop);
// True once the wait must end; errno tells why.
bool limit_reached(const wait_limit &limit);

// Opens as open(2) does. A lease (an NFS or Samba server's) refuses an
// O_NONBLOCK open at once; the open is then made again without O_NONBLOCK,
// waiting within the limit for the lease holder to give the file up.
int open_within(const char *path, int flags, mode_t mode, const wait_limit &limit);

// A write lock on the whole file, waited for within the limit.
bool file_lock(int fd, const wait_limit &limit);
// A write lock on the whole file if no one else holds one; never waits.
bool file_lock_now(int fd);
void file_unlock(int fd);

// The directory part of `path`: "." for a bare name, "/" for a name in the
// root directory.
void directory_of(const char *path, char *dir, size_t size);

// A network file system's client answers for a name from what it kept, and
// may still see a file that another host has removed or renamed a new one
// over. Fetching the status of the directory that holds `path` from the
// server makes it look the names in it up again once the directory has
// changed. On a local disk it is a plain status call; a failure leaves the
// answer to the calls that follow.
void fetch_directory_status(const char *path);

constexpr size_t DOT_LOCK_PATH_SIZE = 512;

// A dot lock this process holds is known by the file it made, so that it
// never removes one that someone else made in its place. A file system may
// give a new file the inode number of one just removed: the change time
// tells them apart.
struct dot_lock {
    char path[DOT_LOCK_PATH_SIZE] = {};
    bool held = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed = {};
    // Set when a lock file this process made could not be removed after a
    // failure: the error of the removal, for the caller to report.
    int left_errno = 0;
};

enum class dot_lock_result {
    taken,
    busy,    // someone else holds it
    refused, // the directory lets no lock file be made here
    failed,  // errno says why
};

// Names the dot lock of `file`. False when the name would not fit.
bool dot_lock_name(dot_lock &lock, const char *file);
// Makes the lock file, never waiting. One whose last change is more than
// five minutes old was left by a process that died, and is removed first.
dot_lock_result dot_lock_try(dot_lock &lock);
// Waits until the lock file is gone, for `most_ms` at most and within the limit.
void dot_lock_wait(const dot_lock &lock, long long most_ms, const wait_limit &limit);
// Removes the lock file while it is still the one this process made. False,
// with errno, when the removal failed.
bool dot_lock_release(dot_lock &lock);

} // namespace dropkeep
