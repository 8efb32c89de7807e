// A recipient's maildrop: opened and checked, locked, and given one entry
// from the spool copy, which is cut back when it did not go in whole, then
// released.
#pragma once

#include "lock.h"
#include "policy.h"
#include "spool.h"

#include <cstddef>
#include <optional>
#include <sys/types.h>

namespace dropkeep {

constexpr size_t MAILDROP_PATH_SIZE = 512;

// A user a maildrop belongs to.
struct account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Whom a delivery is for and where the maildrop is: set for each recipient.
struct recipient {
    const char *name = nullptr;
    // Whose the maildrop must be, and whom a new one is given to; without an
    // owner the maildrop is taken as it stands, and a new one is the
    // running user's.
    std::optional<account> owner;
    char path[MAILDROP_PATH_SIZE] = {};
};

// One open of a recipient's maildrop, from the open to the release of its
// locks. One that is still open when it goes is released then.
struct maildrop {
    int fd = -1;
    off_t entry_start = 0; // the size found under the locks, where the entry starts
    bool created = false;  // by this delivery: its directory entry needs a sync too
    dot_lock dot;          // PATH.lock, where its name fits
    // The error of a failed removal of the maildrop this delivery made, for
    // the caller to report after its own words on the failure that led to it.
    int removal_errno = 0;

    maildrop() = default;
    maildrop(const maildrop &) = delete;
    maildrop &operator=(const maildrop &) = delete;
    ~maildrop();
};

// What became of the opening and locking of a maildrop.
enum class lock_result {
    locked,         // both locks held (the dot lock where it can be had), path checked
    not_opened,     // it cannot be opened, or is not a plain file of one link
    may_not_create, // it is missing, and this caller may not make it
    not_owned,      // it is not the owner's
    // Its status could not be read once it was locked. It is still open and
    // locked, for the caller to release once it has said so.
    not_measured,
    fcntl_timed_out, // the fcntl lock was not granted within the limit
    dot_timed_out,   // the lock file stayed there until the limit
    lock_failed,     // a lock could not be taken; errno says why
    replaced,        // the path named another file at every attempt
    interrupted,     // a signal asked the run to end
};

// What became of the entry.
enum class entry_result {
    delivered,        // whole and on disk, in the file the path names
    write_failed,     // the file or the disk refused part of it, or its sync failed
    spool_unreadable, // the spool copy could not be read back
    interrupted,      // a signal asked the run to end before the entry was on disk
};

struct entry_outcome {
    entry_result result = entry_result::delivered;
    // An entry not delivered whole could not be cut back: the maildrop keeps
    // its start (a maildrop that this delivery created is removed instead).
    bool cut_back_failed = false;
};

// Fills to.path with the recipient's maildrop path. False when it would not
// fit, in which case the path holds as much of it as does.
bool maildrop_path(recipient &to);
// Names the dot lock from to.path. False when it would not fit; a maildrop
// without a lock name is locked with the fcntl lock alone.
bool maildrop_lock_path(maildrop &drop, const recipient &to);
// The group of the maildrop directory, the directory that holds the
// maildrop. False when it cannot be looked at.
bool maildrop_directory_group(const recipient &to, gid_t &group);
// Opens the maildrop and takes the whole-file write lock, then the dot
// lock, never waiting for one while holding the other, and all within the
// policy's one wait limit. Then the path must still name the locked file, a
// plain file of one link and the owner's.
lock_result maildrop_lock(maildrop &drop, const recipient &to, const run_policy &policy);
// Appends the spool copy to the locked maildrop after an empty line and
// syncs it; cuts it back when it did not go in whole.
entry_outcome maildrop_append_entry(maildrop &drop, const recipient &to, const spool_copy &spool);
// Removes the dot lock, releases the lock and closes the maildrop; false
// when the close failed, which may have lost the entry or kept it.
bool maildrop_release(maildrop &drop);

} // namespace dropkeep
