#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The record locks on a file, as the kernel's lock table (/proc/locks) lists
// them: both those held and those that a process waits for; and a lock held
// by the test, as a mail reader holds one.
namespace testsupport {

struct lock_entry {
    pid_t pid;
    bool waiting; // queued behind another lock rather than held
};

// The entries for the file at `path` (its device and inode), in table order;
// none when the file cannot be looked up.
std::vector<lock_entry> locks_on(const std::string &path);

// Waits up to ten seconds for some process to queue for a lock on the file
// at `path`; false when none did.
bool lock_waiter_appears(const std::string &path);

// A whole-file write lock (fcntl) on the file at `path`, made with mode 0600
// when missing and opened for appending, held by this process until the
// object goes. With `wait` it is waited for. fd is -1 when the lock could not
// be had. Closing any other descriptor of the file in this process would
// release the lock: read and write the file through fd.
struct held_lock {
    int fd = -1;

    explicit held_lock(const std::string &path, bool wait = false);
    ~held_lock();
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;
};

} // namespace testsupport
