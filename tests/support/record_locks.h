#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The record locks on a file, as the kernel's lock table (/proc/locks) lists
// them: both those held and those that a process waits for.
namespace testsupport {

struct lock_entry {
    pid_t pid;
    bool waiting; // queued behind another lock rather than held
};

// The entries for the file at `path` (its device and inode), in table order;
// none when the file cannot be looked up.
std::vector<lock_entry> locks_on(const std::string &path);

} // namespace testsupport
