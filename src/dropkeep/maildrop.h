// A recipient's maildrop: opened and checked, locked, appended to from the
// spool copy, cut back when the entry did not go in whole, and released.
#pragma once

#include "lock.h"
#include "policy.h"
#include "spool.h"

#include <cstddef>
#include <sys/types.h>

namespace dropkeep {

constexpr size_t MAILDROP_PATH_SIZE = 512;

// Whom a delivery is for and where the maildrop is: set for each recipient.
struct recipient {
    const char *name = nullptr;
    uid_t uid = 0; // the user's, where the maildrop must be theirs
    gid_t gid = 0;
    char path[MAILDROP_PATH_SIZE] = {};
};

// One open of a recipient's maildrop, from the open to the release of its
// locks.
struct maildrop {
    int fd = -1;
    off_t entry_start = 0; // the size found under the lock
    bool created = false;  // by this delivery: its directory entry needs a sync too
    dot_lock dot;          // PATH.lock, where its name fits
};

enum class append_result {
    written,          // the whole entry is in the file
    write_failed,     // the file refused part of it
    spool_unreadable, // the spool copy could not be read back
    interrupted,      // a signal asked the run to end
};

// What became of the opening and locking of a maildrop.
enum class lock_result {
    locked,          // both locks held (the dot lock where it can be had), path checked
    not_opened,      // it cannot be opened, or is not a plain file of one link
    may_not_create,  // it is missing, and this caller may not make it
    not_owned,       // it is not the recipient's, where it must be
    fcntl_timed_out, // the fcntl lock was not granted within the limit
    dot_timed_out,   // the lock file stayed there until the limit
    lock_failed,     // a lock could not be taken; errno says why
    replaced,        // the path named another file at every attempt
    interrupted,     // a signal asked the run to end
};

// Fills to.path with the recipient's maildrop path. False when it would not
// fit, in which case the path holds as much of it as does.
bool maildrop_path(recipient &to);
// Names the dot lock from to.path. False when it would not fit; a maildrop
// without a lock name is locked with the fcntl lock alone.
bool maildrop_lock_path(maildrop &drop, const recipient &to);
// The group of the directory that holds the maildrop. False when it cannot
// be looked at.
bool maildrop_directory_group(const recipient &to, gid_t &group);
// Opens the maildrop and takes the whole-file write lock, then the dot
// lock, never waiting for one while holding the other, and all within the
// one wait limit. Then the path must still name the locked file, a plain
// file of one link and the owner's the policy wants.
lock_result maildrop_lock(maildrop &drop, const recipient &to, const run_policy &policy);
// Takes the maildrop's size, where the entry will start. False when fstat fails.
bool maildrop_measure(maildrop &drop);
// Writes the separator the size calls for, then the spool copy.
append_result maildrop_append(maildrop &drop, const spool_copy &spool, const run_policy &policy);
// Puts the entry on disk, and a maildrop this delivery made with its owner,
// mode and name; false when the file system could not.
bool maildrop_sync(const maildrop &drop, const recipient &to);
// Cuts an entry not written whole off, back to its start (separator included).
bool maildrop_cut_back(const maildrop &drop);
// Removes a maildrop that this delivery created and that held nothing when
// it was locked, under its locks: so that a retry cannot find an entry that
// was not cut back, and so that none is left that no one wrote to. A removal
// that fails is reported.
void maildrop_discard(const maildrop &drop, const recipient &to);
// Removes the dot lock, releases the lock and closes the maildrop; false
// when the close failed.
bool maildrop_release(maildrop &drop);

} // namespace dropkeep
