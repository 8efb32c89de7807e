// Maildrop delivery: the whole-file fcntl lock serialises appends, and the
// entry is written straight to the descriptor, so it is all in the file
// before the lock is released and nothing stays buffered that closing could
// still append after the file has been cut back.
#include "maildrop.h"

#include "diagnostics.h"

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

bool stop_asked(const run_policy &policy)
{
    return policy.stop != nullptr && *policy.stop != 0;
}

bool write_all(int fd, const char *data, size_t size, const run_policy &policy)
{
    while (size != 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR && !stop_asked(policy))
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

// Where the maildrop must be the recipient's, one that is there must already
// belong to the recipient, and a new one is made only by root, for the
// recipient, or by the recipient: so that no one else can make it first and
// read what is delivered to it. The real user decides, whatever the
// program's own privileges.
bool may_create(const recipient &to, const run_policy &policy)
{
    return policy.owner != maildrop_owner::recipient || getuid() == 0 || getuid() == to.uid;
}

// The directory that holds the maildrop.
void spool_directory(const char *path, char (&dir)[MAILDROP_PATH_SIZE])
{
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr)
        std::snprintf(dir, sizeof dir, ".");
    else if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
}

// A new maildrop can be read by its owner alone, whatever the umask; in a
// set-group-ID spool directory also by the directory's group, which the
// delivery account of a transport writes through.
bool give_to_recipient(int fd, const recipient &to, const run_policy &policy)
{
    char dir[MAILDROP_PATH_SIZE];
    spool_directory(to.path, dir);
    struct stat spool;
    bool shared = stat(dir, &spool) == 0 && (spool.st_mode & S_ISGID) != 0;
    if (policy.owner == maildrop_owner::recipient && geteuid() == 0 &&
        fchown(fd, to.uid, shared ? spool.st_gid : to.gid) != 0)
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

// Opens an existing maildrop without O_CREAT, which the kernel refuses for a
// file of another owner in a sticky spool directory (fs.protected_regular),
// and creates a missing one exclusively. A spool directory that others can
// write must not let them redirect the delivery through a link, or hang it
// on a FIFO or a device: the open follows no symbolic link and does not wait,
// but for a lease holder, within the limit.
lock_result open_maildrop(maildrop &drop, const recipient &to, const run_policy &policy,
                          const wait_limit &limit)
{
    for (int tries = 0; tries < LOCK_ATTEMPTS; ++tries) {
        drop.created = false;
        drop.fd = open_within(to.path, OPEN_FLAGS | O_NONBLOCK, 0, limit);
        if (drop.fd >= 0)
            return lock_result::locked;
        if (errno != ENOENT)
            return lock_result::not_opened;
        if (!may_create(to, policy))
            return lock_result::may_not_create;
        int fd = open(to.path, OPEN_FLAGS | O_NONBLOCK | O_CREAT | O_EXCL, 0600);
        // One made meanwhile is opened as it stands, on the next round.
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return lock_result::not_opened;
        drop.created = true;
        // The recipient's from the first moment, before any other step.
        if (!give_to_recipient(fd, to, policy)) {
            remove_created(to.path, fd);
            close(fd);
            return lock_result::not_opened;
        }
        drop.fd = fd;
        return lock_result::locked;
    }
    return lock_result::not_opened;
}

// The maildrop open in drop.fd, or closed again with the reason it is refused.
lock_result checked_open(maildrop &drop, const recipient &to, const run_policy &policy,
                         const wait_limit &limit)
{
    if (lock_result opened = open_maildrop(drop, to, policy, limit); opened != lock_result::locked)
        return opened;
    struct stat st;
    lock_result result = lock_result::locked;
    if (fstat(drop.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        fcntl(drop.fd, F_SETFL, O_APPEND) != 0) {
        if (drop.created)
            remove_created(to.path, drop.fd);
        result = lock_result::not_opened;
    } else if (!drop.created && policy.owner == maildrop_owner::recipient && st.st_uid != to.uid) {
        result = lock_result::not_owned;
    }
    if (result != lock_result::locked) {
        close(drop.fd);
        drop.fd = -1;
    }
    return result;
}

// Once every lock is held, what is locked must still be what the path
// names: a reader that held either lock may have renamed a new file over
// the maildrop, or removed it.
bool is_the_maildrop(const maildrop &drop, const recipient &to, const run_policy &policy)
{
    struct stat locked;
    return fstat(drop.fd, &locked) == 0 && path_names(to.path, locked) && S_ISREG(locked.st_mode) &&
           locked.st_nlink == 1 &&
           (policy.owner != maildrop_owner::recipient || locked.st_uid == to.uid);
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

// Syncs the spool directory, which holds the new maildrop's name.
bool sync_directory(const char *path)
{
    char dir[MAILDROP_PATH_SIZE];
    spool_directory(path, dir);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOCTTY);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

void release_locks(maildrop &drop)
{
    if (!dot_lock_release(drop.dot))
        say_error(drop.dot.path);
    file_unlock(drop.fd);
}

} // namespace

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
    spool_directory(to.path, dir);
    struct stat st;
    if (stat(dir, &st) != 0)
        return false;
    group = st.st_gid;
    return true;
}

lock_result maildrop_lock(maildrop &drop, const recipient &to, const run_policy &policy)
{
    // One limit covers every wait for this recipient, over every attempt.
    wait_limit limit = limit_after(policy.lock_wait, policy.stop);
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        if (lock_result opened = checked_open(drop, to, policy, limit);
            opened != lock_result::locked)
            return stop_asked(policy) ? lock_result::interrupted : opened;
        if (lock_result locked = take_locks(drop, limit); locked != lock_result::locked) {
            int lock_errno = errno;
            if (drop.created)
                remove_created(to.path, drop.fd);
            close(drop.fd);
            drop.fd = -1;
            errno = lock_errno;
            return stop_asked(policy) ? lock_result::interrupted : locked;
        }
        if (is_the_maildrop(drop, to, policy))
            return lock_result::locked;
        // Closing releases the lock on the file that is no longer the maildrop.
        release_locks(drop);
        close(drop.fd);
        drop.fd = -1;
    }
    return lock_result::replaced;
}

bool maildrop_measure(maildrop &drop)
{
    struct stat st;
    drop.entry_start = -1; // not known
    if (fstat(drop.fd, &st) != 0)
        return false;
    drop.entry_start = st.st_size;
    return true;
}

append_result maildrop_append(maildrop &drop, const spool_copy &spool, const run_policy &policy)
{
    // The entry starts after an empty line: one newline after a maildrop
    // that ends in one, two after one that does not (an entry cut off by a
    // crash, another program's file), whose last line would otherwise hide
    // the From line from a reader.
    if (drop.entry_start != 0) {
        char last = '\0';
        ssize_t got;
        while ((got = pread(drop.fd, &last, 1, drop.entry_start - 1)) < 0 && errno == EINTR &&
               !stop_asked(policy)) {
        }
        if (got != 1)
            return stop_asked(policy) ? append_result::interrupted : append_result::write_failed;
        if (!write_all(drop.fd, "\n\n", last == '\n' ? 1 : 2, policy))
            return stop_asked(policy) ? append_result::interrupted : append_result::write_failed;
    }
    off_t at = drop.entry_start, unsent = at;
    for (;;) {
        // Between two writes is a safe point to give the entry up.
        if (stop_asked(policy))
            return append_result::interrupted;
        ssize_t n = spool_read(spool, copy_buffer, sizeof copy_buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return append_result::spool_unreadable;
        if (n == 0)
            return append_result::written;
        if (!write_all(drop.fd, copy_buffer, static_cast<size_t>(n), policy))
            return stop_asked(policy) ? append_result::interrupted : append_result::write_failed;
        at += n;
        start_writeback(drop.fd, unsent, at);
    }
}

bool maildrop_sync(const maildrop &drop, const recipient &to)
{
    if (!drop.created)
        return fdatasync(drop.fd) == 0;
    // A maildrop made by this delivery needs its owner and mode on disk too,
    // which fdatasync may leave behind: lost, the file would not be its
    // user's, and every later delivery to them would be refused.
    return fsync(drop.fd) == 0 && sync_directory(to.path);
}

bool maildrop_cut_back(const maildrop &drop)
{
    return ftruncate(drop.fd, drop.entry_start) == 0;
}

void maildrop_discard(const maildrop &drop, const recipient &to)
{
    if (!drop.created)
        return;
    // Unmeasured, it is taken as empty only when its end is at its start.
    off_t start = drop.entry_start >= 0 ? drop.entry_start : lseek(drop.fd, 0, SEEK_END);
    if (start == 0 && unlink(to.path) != 0)
        say_error(to.path);
}

bool maildrop_release(maildrop &drop)
{
    // Readers that trust the dot lock alone must not find it gone while the
    // entry is still going in, nor find it left behind.
    release_locks(drop);
    bool closed = close(drop.fd) == 0;
    drop.fd = -1;
    return closed;
}

} // namespace dropkeep
