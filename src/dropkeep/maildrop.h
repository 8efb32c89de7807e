// A recipient's maildrop: opened and checked, locked, appended to from the
// spool copy, cut back when the entry did not go in whole, and released.
#pragma once

#include "lock.h"
#include "spool.h"

#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>

namespace dropkeep {

constexpr size_t MAILDROP_PATH_SIZE = 512;

struct maildrop {
    char path[MAILDROP_PATH_SIZE] = {};
    dot_lock dot; // PATH.lock, taken in transport mode
    // Set by the driver for each recipient. In transport mode the maildrop
    // must belong to the recipient, and the dot lock is taken too.
    const char *recipient = nullptr;
    bool transport = false;
    // In transport mode and in a set-user-ID or set-group-ID run, a maildrop
    // must belong to its recipient, and only root or the recipient makes one.
    bool owner_checked = false;
    uid_t uid = 0; // the recipient's, when the owner is checked
    gid_t gid = 0;
    int lock_wait = 0; // seconds to wait for the locks, -1 for no limit
    // Set by a signal that ends the run: waits end, and an entry not yet on
    // disk is given up at the next safe point.
    const volatile sig_atomic_t *stop = nullptr;
    int fd = 0;            // set when the file is opened; zero keeps the state in .bss
    off_t entry_start = 0; // the size found under the lock
    bool created = false;  // by this delivery: its directory entry needs a sync too
    char copy_buffer[CHUNK_SIZE] = {};
};

enum class append_result {
    written,          // the whole entry is in the file
    write_failed,     // the file refused part of it
    spool_unreadable, // the spool copy could not be read back
    interrupted,      // a signal asked the run to end
};

// Fills drop.path with the recipient's maildrop path. False when it would not
// fit, in which case the path holds as much of it as does.
bool maildrop_path(maildrop &drop, const char *name);
// Names the dot lock from drop.path. False when it would not fit.
bool maildrop_lock_path(maildrop &drop);
// Opens the maildrop and takes its locks: the whole-file write lock, and in
// transport mode the dot lock, never waiting for one while holding the
// other, and all within the one wait limit. Then the path must still name
// the locked file. False when it cannot be opened, is not a plain file of
// one link, does not belong to the recipient, cannot be locked in time, or
// keeps being replaced; with errno EINTR when a signal stopped the wait.
bool maildrop_lock(maildrop &drop);
// Takes the maildrop's size, where the entry will start. False when fstat fails.
bool maildrop_measure(maildrop &drop);
// Writes the separator the size calls for, then the spool copy.
append_result maildrop_append(maildrop &drop, const spool_copy &spool);
// Puts the entry on disk; false when the file system could not.
bool maildrop_sync(maildrop &drop);
// Cuts an entry not written whole off, back to its start (separator included).
bool maildrop_cut_back(maildrop &drop);
// Removes a maildrop that this delivery created and that held nothing when
// it was locked, under its locks: so that a retry cannot find an entry that
// was not cut back, and so that none is left that no one wrote to. A removal
// that fails is reported.
void maildrop_discard(maildrop &drop);
// Removes the dot lock, releases the lock and closes the maildrop; false
// when the close failed.
bool maildrop_release(maildrop &drop);

} // namespace dropkeep
