// Maildrop delivery: the whole-file fcntl lock serialises appends, and the
// entry is written straight to the descriptor, so it is all in the file
// before the lock is released and nothing stays buffered that closing could
// still append after the file has been cut back.
#include "maildrop.h"

#include "diagnostics.h"
#include "signals.h"

#include "libc/quv/quv_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dropkeep {

namespace {

constexpr int LOCK_ATTEMPTS = 5;
constexpr int OPEN_FLAGS = O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY;
// The writing out of the entry is started in steps this large.
constexpr size_t WRITEBACK_STEP = 8 << 20;
// A dot lock held by someone else is looked at again after this long at
// most, with the fcntl lock given up meanwhile.
constexpr long long DOT_LOCK_PAUSE_MS = 1000;

// The spool copy is read back through this buffer.
char copy_buffer[CHUNK_SIZE];

bool write_all(int fd, const char *data, size_t size)
{
    while (size != 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR && !stop_requested())
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The disk starts on each large part of the entry while the next is copied,
// so that the sync at the end, which alone decides whether the entry is on
// disk, has less left to wait for.
void start_writeback(int fd, off_t &unsent, off_t at)
{
    if (at - unsent < static_cast<off_t>(WRITEBACK_STEP))
        return;
    sync_file_range(fd, unsent, at - unsent, SYNC_FILE_RANGE_WRITE);
    unsent = at;
}

// A maildrop that must be its owner's is made only by root, for the owner,
// or by the owner: so that no one else can make it first and read what is
// delivered to it. The real user decides, whatever the program's own
// privileges.
bool may_create(const recipient &to)
{
    return !to.owner || getuid() == 0 || getuid() == to.owner->uid;
}

// A new maildrop can be read by its owner alone, whatever the umask; in a
// set-group-ID maildrop directory also by the directory's group, which the
// delivery account of a transport writes through. Root gives it to its owner.
bool give_to_owner(int fd, const recipient &to)
{
    char dir[MAILDROP_PATH_SIZE];
    directory_of(to.path, dir, sizeof dir);
    struct stat directory;
    bool shared = stat(dir, &directory) == 0 && (directory.st_mode & S_ISGID) != 0;
    if (to.owner && geteuid() == 0 &&
        fchown(fd, to.owner->uid, shared ? directory.st_gid : to.owner->gid) != 0)
        return false;
    return fchmod(fd, shared ? 0660 : 0600) == 0;
}

// True when the path names the open file whose status is `open_file`.
bool path_names(const char *path, const struct stat &open_file)
{
    struct stat named;
    return lstat(path, &named) == 0 && named.st_dev == open_file.st_dev &&
           named.st_ino == open_file.st_ino;
}

// A maildrop this run has just made, when a later step of its opening
// fails: nothing is in it, and left behind it would be nobody's or the
// wrong one's. One that another delivery has locked meanwhile is in use,
// and stays. When its status cannot be read, it is taken for the file just
// made, and empty.
void remove_created(const char *path, int fd)
{
    if (!file_lock_now(fd) && (errno == EAGAIN || errno == EACCES))
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && (!path_names(path, st) || st.st_size != 0))
        return;
    if (unlink(path) != 0)
        say_error(path);
}

// Closes the descriptor, keeping errno; false when the close failed.
bool close_maildrop(maildrop &drop)
{
    int saved_errno = errno;
    bool closed = close(drop.fd) == 0;
    drop.fd = -1;
    errno = saved_errno;
    return closed;
}

// Opens an existing maildrop without O_CREAT, which the kernel refuses for a
// file of another owner in a sticky maildrop directory (fs.protected_regular),
// and creates a missing one exclusively. A maildrop directory that others can
// write must not let them redirect the delivery through a link, or hang it
// on a FIFO or a device: the open follows no symbolic link and does not wait,
// but for a lease holder, within the limit.
lock_result open_maildrop(maildrop &drop, const recipient &to, const wait_limit &limit)
{
    for (int tries = 0; tries < LOCK_ATTEMPTS; ++tries) {
        drop.created = false;
        drop.fd = open_within(to.path, OPEN_FLAGS | O_NONBLOCK, 0, limit);
        if (drop.fd >= 0)
            return lock_result::locked;
        if (errno != ENOENT)
            return lock_result::not_opened;
        if (!may_create(to))
            return lock_result::may_not_create;
        drop.fd = open(to.path, OPEN_FLAGS | O_NONBLOCK | O_CREAT | O_EXCL, 0600);
        // One made meanwhile is opened as it stands, on the next round.
        if (drop.fd < 0 && errno == EEXIST)
            continue;
        if (drop.fd < 0)
            return lock_result::not_opened;
        drop.created = true;
        // The owner's from the first moment, before any other step.
        if (!give_to_owner(drop.fd, to)) {
            remove_created(to.path, drop.fd);
            close_maildrop(drop);
            return lock_result::not_opened;
        }
        return lock_result::locked;
    }
    return lock_result::not_opened;
}

// The maildrop open in drop.fd, or closed again with the reason it is refused.
lock_result checked_open(maildrop &drop, const recipient &to, const wait_limit &limit)
{
    if (lock_result opened = open_maildrop(drop, to, limit); opened != lock_result::locked)
        return opened;
    struct stat st;
    lock_result result = lock_result::locked;
    if (fstat(drop.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        fcntl(drop.fd, F_SETFL, O_APPEND) != 0) {
        if (drop.created)
            remove_created(to.path, drop.fd);
        result = lock_result::not_opened;
    } else if (!drop.created && to.owner && st.st_uid != to.owner->uid) {
        result = lock_result::not_owned;
    }
    if (result != lock_result::locked)
        close_maildrop(drop);
    return result;
}

// Why a wait for a lock ended early, from the errno it left.
lock_result wait_ended(lock_result timed_out)
{
    return errno == EINTR    ? lock_result::interrupted
           : errno == EAGAIN ? timed_out
                             : lock_result::lock_failed;
}

// The fcntl lock, then the dot lock without waiting. A reader that takes the
// dot lock first and then waits for the fcntl lock would wait for this run
// while it waits for the reader: so while the dot lock is held, the fcntl
// lock is given up for a while, and both are taken again from the start.
// Where the directory refuses the lock file, or its name does not fit, the
// fcntl lock alone guards the delivery.
lock_result take_locks(maildrop &drop, const wait_limit &limit)
{
    for (;;) {
        if (!file_lock(drop.fd, limit))
            return wait_ended(lock_result::fcntl_timed_out);
        if (drop.dot.path[0] == '\0')
            return lock_result::locked;
        switch (dot_lock_try(drop.dot)) {
        case dot_lock_result::taken:
        case dot_lock_result::refused: return lock_result::locked;
        case dot_lock_result::failed: {
            int lock_errno = errno;
            if (drop.dot.left_errno != 0) {
                errno = drop.dot.left_errno;
                say_error(drop.dot.path);
                drop.dot.left_errno = 0;
            }
            file_unlock(drop.fd);
            errno = lock_errno;
            return lock_result::lock_failed;
        }
        case dot_lock_result::busy: break;
        }
        file_unlock(drop.fd);
        if (limit_reached(limit))
            return wait_ended(lock_result::dot_timed_out);
        dot_lock_wait(drop.dot, DOT_LOCK_PAUSE_MS, limit);
    }
}

void release_locks(maildrop &drop)
{
    if (!dot_lock_release(drop.dot))
        say_error(drop.dot.path);
    file_unlock(drop.fd);
}

// Once every lock is held, what is locked must still be what the path
// names: a reader that held either lock may have renamed a new file over
// the maildrop, or removed it. Its status, taken here, is where the entry
// will start.
enum class identity { same, replaced, unreadable };

// The maildrop directory's status, then the locked file's, come from the
// server: a name that another host has bound to a new file since this
// client looked it up is looked up again.
void status_from_server(const maildrop &drop, const recipient &to)
{
    fetch_directory_status(to.path);
    struct statx fetched;
    statx(drop.fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fetched);
}

identity check_identity(const maildrop &drop, const recipient &to, struct stat &locked)
{
    status_from_server(drop, to);
    if (fstat(drop.fd, &locked) != 0)
        return identity::unreadable;
    return path_names(to.path, locked) && S_ISREG(locked.st_mode) && locked.st_nlink == 1 &&
                   (!to.owner || locked.st_uid == to.owner->uid)
               ? identity::same
               : identity::replaced;
}

// Syncs the maildrop directory, which holds the new maildrop's name.
bool sync_directory(const char *path)
{
    char dir[MAILDROP_PATH_SIZE];
    directory_of(path, dir, sizeof dir);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOCTTY);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

// Removes a maildrop that this delivery created and that held nothing when
// it was locked, under its locks: so that a retry cannot find an entry that
// was not cut back, and so that none is left that no one wrote to.
void discard(maildrop &drop, const recipient &to)
{
    if (drop.created && drop.entry_start == 0 && unlink(to.path) != 0)
        drop.removal_errno = errno;
}

// Cuts an entry not written whole off, back to its start (separator
// included). A maildrop this run made keeps no entry it could not cut back:
// a retry would deliver the message twice. False when the cut-back failed.
bool cut_back(maildrop &drop, const recipient &to)
{
    if (ftruncate(drop.fd, drop.entry_start) == 0)
        return true;
    discard(drop, to);
    return false;
}

enum class append_result {
    written,          // the whole entry is in the file
    write_failed,     // the file refused part of it
    spool_unreadable, // the spool copy could not be read back
    interrupted,      // a signal asked the run to end
};

// The failure of a write or read, or the signal that cut it short.
append_result failed(append_result result)
{
    return stop_requested() ? append_result::interrupted : result;
}

// The separator, then the spool copy.
append_result append(const maildrop &drop, const spool_copy &spool)
{
    // The entry starts after an empty line: one newline after a maildrop
    // that ends in one, two after one that does not (an entry cut off by a
    // crash, another program's file), whose last line would otherwise hide
    // the From line from a reader.
    if (drop.entry_start != 0) {
        char last = '\0';
        ssize_t got;
        while ((got = pread(drop.fd, &last, 1, drop.entry_start - 1)) < 0 && errno == EINTR &&
               !stop_requested()) {
        }
        if (got != 1 || !write_all(drop.fd, "\n\n", last == '\n' ? 1 : 2))
            return failed(append_result::write_failed);
    }
    off_t at = drop.entry_start, unsent = at;
    for (;;) {
        // Between two writes is a safe point to give the entry up.
        if (stop_requested())
            return append_result::interrupted;
        ssize_t n = spool_read(spool, copy_buffer, sizeof copy_buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return append_result::spool_unreadable;
        if (n == 0)
            return append_result::written;
        if (!write_all(drop.fd, copy_buffer, static_cast<size_t>(n)))
            return failed(append_result::write_failed);
        at += n;
        start_writeback(drop.fd, unsent, at);
    }
}

// Puts the entry on disk, and a maildrop this delivery made with its owner,
// mode and name; false when the file system could not.
bool sync_entry(const maildrop &drop, const recipient &to)
{
    if (!drop.created)
        return fdatasync(drop.fd) == 0;
    // A maildrop made by this delivery needs its owner and mode on disk too,
    // which fdatasync may leave behind: lost, the file would not be its
    // user's, and every later delivery to them would be refused.
    return fsync(drop.fd) == 0 && sync_directory(to.path);
}

} // namespace

maildrop::~maildrop()
{
    if (fd >= 0)
        maildrop_release(*this);
}

bool maildrop_path(recipient &to)
{
    const char *name = to.name;
    char *path = to.path;
    libc::quv_root_path("/spool/mail/", path, MAILDROP_PATH_SIZE);
    size_t length = std::strlen(path);
    // A directory part of the full length may itself have been cut.
    bool fits = length < MAILDROP_PATH_SIZE - 1 && std::strlen(name) < MAILDROP_PATH_SIZE - length;
    std::snprintf(path + length, MAILDROP_PATH_SIZE - length, "%s", name);
    return fits;
}

bool maildrop_lock_path(maildrop &drop, const recipient &to)
{
    if (dot_lock_name(drop.dot, to.path))
        return true;
    drop.dot.path[0] = '\0';
    return false;
}

bool maildrop_directory_group(const recipient &to, gid_t &group)
{
    char dir[MAILDROP_PATH_SIZE];
    directory_of(to.path, dir, sizeof dir);
    struct stat st;
    if (stat(dir, &st) != 0)
        return false;
    group = st.st_gid;
    return true;
}

lock_result maildrop_lock(maildrop &drop, const recipient &to, const run_policy &policy)
{
    // One limit covers every wait for this recipient, over every attempt.
    wait_limit limit = limit_after(policy.lock_wait, stop_flag());
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        if (lock_result opened = checked_open(drop, to, limit); opened != lock_result::locked)
            return stop_requested() ? lock_result::interrupted : opened;
        if (lock_result locked = take_locks(drop, limit); locked != lock_result::locked) {
            if (drop.created)
                remove_created(to.path, drop.fd);
            close_maildrop(drop);
            return stop_requested() ? lock_result::interrupted : locked;
        }
        struct stat status;
        switch (check_identity(drop, to, status)) {
        case identity::same: drop.entry_start = status.st_size; return lock_result::locked;
        case identity::unreadable:
            // Without its status it is taken as empty only when its end is at
            // its start.
            drop.entry_start = lseek(drop.fd, 0, SEEK_END);
            discard(drop, to);
            return lock_result::not_measured;
        case identity::replaced:
            // Closing releases the lock on the file that is no longer the maildrop.
            maildrop_release(drop);
            break;
        }
    }
    return lock_result::replaced;
}

entry_outcome maildrop_append_entry(maildrop &drop, const recipient &to, const spool_copy &spool)
{
    entry_outcome outcome;
    append_result appended = append(drop, spool);
    if (appended == append_result::spool_unreadable) {
        // The run ends: a maildrop it made is not left behind empty.
        outcome.result = entry_result::spool_unreadable;
        outcome.cut_back_failed = !cut_back(drop, to);
        if (!outcome.cut_back_failed)
            discard(drop, to);
    } else if (appended == append_result::interrupted ||
               (appended == append_result::written && stop_requested())) {
        // A signal that came before the entry is on disk takes it out again.
        outcome.result = entry_result::interrupted;
        outcome.cut_back_failed = !cut_back(drop, to);
    } else if (appended != append_result::written || !sync_entry(drop, to)) {
        // The entry is on disk before the lock is released; a sync that fails
        // is never tried again, since a second one can succeed without the data.
        outcome.result = entry_result::write_failed;
        outcome.cut_back_failed = !cut_back(drop, to);
    }
    return outcome;
}

bool maildrop_release(maildrop &drop)
{
    // Readers that trust the dot lock alone must not find it gone while the
    // entry is still going in, nor find it left behind.
    release_locks(drop);
    return close_maildrop(drop);
}

} // namespace dropkeep
