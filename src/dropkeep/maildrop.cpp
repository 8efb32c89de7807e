// Maildrop delivery: the whole-file fcntl lock serialises appends, and the
// entry is written straight to the descriptor, so it is all in the file
// before the lock is released and nothing stays buffered that closing could
// still append after the file has been cut back.
#include "maildrop.h"

#include "libc/quv/quv_paths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace dropkeep {

namespace {

constexpr int LOCK_ATTEMPTS = 5;
constexpr int OPEN_FLAGS = O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY;
// The writing out of the entry is started in steps this large.
constexpr size_t WRITEBACK_STEP = 8 << 20;

bool write_all(int fd, const char *data, size_t size)
{
    while (size != 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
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

// The most a lock file may age before it counts as left by a process that died.
constexpr time_t STALE_LOCK_SECONDS = 300;
// How often the bounded lock wait looks at the clock again.
constexpr long WAKE_INTERVAL_NS = 50 * 1000 * 1000;

long long now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// In transport mode a maildrop that is there must already belong to the
// recipient; a new one is made only by root, for the recipient, or by the
// recipient, and only the owner may read it.
bool may_create(const maildrop &drop)
{
    return !drop.transport || geteuid() == 0 || geteuid() == drop.uid;
}

bool give_to_recipient(const maildrop &drop, int fd)
{
    if (!drop.transport)
        return true;
    return (geteuid() != 0 || fchown(fd, drop.uid, drop.gid) == 0) && fchmod(fd, 0600) == 0;
}

// Opens an existing maildrop without O_CREAT, which the kernel refuses for a
// file of another owner in a sticky spool directory (fs.protected_regular),
// and creates a missing one exclusively. A spool directory that others can
// write must not let them redirect the delivery through a link, or hang it
// on a FIFO or a device: the open follows no symbolic link and does not wait.
// A lease (an NFS or Samba server's) refuses that open at once; then the
// open waits for the lease holder to give the file up.
int open_maildrop(maildrop &drop)
{
    for (int tries = 0; tries < LOCK_ATTEMPTS; ++tries) {
        drop.created = false;
        int fd = open(drop.path, OPEN_FLAGS | O_NONBLOCK);
        if (fd < 0 && errno == EWOULDBLOCK)
            fd = open(drop.path, OPEN_FLAGS);
        if (fd < 0 && errno == ENOENT) {
            if (!may_create(drop)) {
                std::fprintf(stderr, "%s: no maildrop; create it for %s\n", drop.path,
                             drop.recipient);
                return -1;
            }
            fd = open(drop.path, OPEN_FLAGS | O_NONBLOCK | O_CREAT | O_EXCL,
                      drop.transport ? 0600 : 0666);
            // One made meanwhile is opened as it stands, on the next round.
            if (fd < 0 && errno == EEXIST)
                continue;
            drop.created = fd >= 0;
        }
        return fd;
    }
    return -1;
}

int checked_open(maildrop &drop)
{
    int fd = open_maildrop(drop);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    if (drop.created && !give_to_recipient(drop, fd)) {
        // Nothing is in it yet, and no one else may take it over.
        unlink(drop.path);
        close(fd);
        return -1;
    }
    if (!drop.created && drop.transport && st.st_uid != drop.uid) {
        std::fprintf(stderr, "%s: not owned by %s\n", drop.path, drop.recipient);
        close(fd);
        return -1;
    }
    return fd;
}

// A reader that held the lock may have renamed a new file over the maildrop,
// or removed it: what is locked must still be what the path names.
bool is_the_maildrop(const maildrop &drop)
{
    struct stat named, locked;
    return lstat(drop.path, &named) == 0 && fstat(drop.fd, &locked) == 0 &&
           named.st_dev == locked.st_dev && named.st_ino == locked.st_ino &&
           S_ISREG(locked.st_mode) && locked.st_nlink == 1;
}

// Syncs the spool directory, which holds the new maildrop's name.
bool sync_directory(const char *path)
{
    char dir[MAILDROP_PATH_SIZE];
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr)
        std::snprintf(dir, sizeof dir, ".");
    else if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOCTTY);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

void wake(int) {}

// F_SETLKW with a time limit. A timer's signal interrupts the wait, and keeps
// coming, so that one that arrives just before the call cannot leave it
// waiting for good. The handler stays: a signal still on its way after the
// timer is gone must not end the run.
bool lock_within(int fd, struct flock *lock, long long deadline)
{
    if (fcntl(fd, F_SETLK, lock) == 0)
        return true;
    if (errno != EAGAIN && errno != EACCES)
        return false;
    long long left = deadline - now_ms();
    if (left <= 0) {
        errno = EAGAIN;
        return false;
    }
    struct sigaction wake_up {};
    wake_up.sa_handler = wake; // no SA_RESTART: the wait must end
    sigemptyset(&wake_up.sa_mask);
    // The signal may come blocked from the transport that started the run.
    sigset_t wake_signal;
    sigemptyset(&wake_signal);
    sigaddset(&wake_signal, SIGRTMIN);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    timer_t timer;
    if (sigaction(SIGRTMIN, &wake_up, nullptr) != 0 ||
        sigprocmask(SIG_UNBLOCK, &wake_signal, nullptr) != 0 ||
        timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        return false;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(left / 1000);
    when.it_value.tv_nsec = static_cast<long>(left % 1000) * 1000000;
    when.it_interval.tv_nsec = WAKE_INTERVAL_NS;
    bool locked = false;
    if (timer_settime(timer, 0, &when, nullptr) == 0) {
        while (!(locked = fcntl(fd, F_SETLKW, lock) == 0) && errno == EINTR &&
               now_ms() < deadline) {
        }
    }
    int lock_errno = locked || errno != EINTR ? errno : EAGAIN;
    timer_delete(timer);
    errno = lock_errno;
    return locked;
}

// The dot lock that mail readers take besides the fcntl lock. Where the
// directory refuses it, the fcntl lock alone guards the delivery.
bool take_dot_lock(maildrop &drop, long long deadline)
{
    for (;;) {
        int fd = open(drop.lock_path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
        if (fd >= 0) {
            close(fd);
            drop.dot_locked = true;
            return true;
        }
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return true;
        if (errno != EEXIST)
            return false;
        struct stat st;
        if (lstat(drop.lock_path, &st) != 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        if (std::time(nullptr) - st.st_mtime > STALE_LOCK_SECONDS && unlink(drop.lock_path) == 0)
            continue;
        long long left = deadline - now_ms();
        if (left <= 0) {
            errno = EAGAIN;
            return false;
        }
        long long pause = left < 1000 ? left : 1000;
        timespec nap = {static_cast<time_t>(pause / 1000),
                        static_cast<long>(pause % 1000) * 1000000};
        nanosleep(&nap, nullptr);
    }
}

} // namespace

bool maildrop_path(maildrop &drop, const char *name)
{
    char *path = drop.path;
    libc::quv_root_path("/spool/mail/", path, MAILDROP_PATH_SIZE);
    size_t length = std::strlen(path);
    // A directory part of the full length may itself have been cut.
    bool fits = length < MAILDROP_PATH_SIZE - 1 && std::strlen(name) < MAILDROP_PATH_SIZE - length;
    std::snprintf(path + length, MAILDROP_PATH_SIZE - length, "%s", name);
    return fits;
}

bool maildrop_lock_path(maildrop &drop)
{
    return std::snprintf(drop.lock_path, sizeof drop.lock_path, "%s.lock", drop.path) <
           static_cast<int>(sizeof drop.lock_path);
}

bool maildrop_lock(maildrop &drop)
{
    // One limit covers both locks, over every attempt.
    long long deadline = now_ms() + static_cast<long long>(drop.lock_wait) * 1000;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        drop.fd = checked_open(drop);
        if (drop.fd < 0)
            return false;

        drop.lock = {};
        drop.lock.l_type = F_WRLCK;
        drop.lock.l_whence = SEEK_SET;
        drop.lock.l_start = 0;
        drop.lock.l_len = 0;
        bool locked = drop.lock_wait < 0 ? fcntl(drop.fd, F_SETLKW, &drop.lock) == 0
                                         : lock_within(drop.fd, &drop.lock, deadline);
        bool replaced = locked && !is_the_maildrop(drop);
        // Closing the maildrop releases an fcntl lock already granted.
        if (!locked || (!replaced && drop.transport && !take_dot_lock(drop, deadline))) {
            int lock_errno = errno;
            std::fputs("Error locking", stderr);
            errno = lock_errno;
            std::perror(drop.path);
            close(drop.fd);
            drop.fd = -1;
            return false;
        }
        if (!replaced)
            return true;
        // Closing releases the lock on the file that is no longer the maildrop.
        close(drop.fd);
        drop.fd = -1;
    }
    return false;
}

bool maildrop_measure(maildrop &drop)
{
    struct stat st;
    if (fstat(drop.fd, &st) != 0)
        return false;
    drop.entry_start = st.st_size;
    return true;
}

append_result maildrop_append(maildrop &drop, const spool_copy &spool)
{
    // One newline before the entry makes an empty line after the previous one.
    if (drop.entry_start != 0 && !write_all(drop.fd, "\n", 1))
        return append_result::write_failed;
    off_t at = drop.entry_start, unsent = at;
    for (;;) {
        ssize_t n = spool_read(spool, drop.copy_buffer, sizeof drop.copy_buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return append_result::spool_unreadable;
        if (n == 0)
            return append_result::written;
        if (!write_all(drop.fd, drop.copy_buffer, static_cast<size_t>(n)))
            return append_result::write_failed;
        at += n;
        start_writeback(drop.fd, unsent, at);
    }
}

bool maildrop_sync(maildrop &drop)
{
    return fdatasync(drop.fd) == 0 && (!drop.created || sync_directory(drop.path));
}

bool maildrop_cut_back(maildrop &drop)
{
    return ftruncate(drop.fd, drop.entry_start) == 0;
}

bool maildrop_release(maildrop &drop)
{
    // Readers that trust the dot lock alone must not find it gone while the
    // entry is still going in, nor find it left behind.
    if (drop.dot_locked && unlink(drop.lock_path) != 0)
        std::perror(drop.lock_path);
    drop.dot_locked = false;
    drop.lock.l_type = F_UNLCK;
    fcntl(drop.fd, F_SETLK, &drop.lock);
    bool closed = close(drop.fd) == 0;
    drop.fd = -1;
    return closed;
}

} // namespace dropkeep
