// Bounded waits: a blocking call (a lock, an open that meets a lease) is cut
// short by a timer's signal, and the process's signal state is put back as
// it was found once the wait is over.
#include "lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dropkeep {

namespace {

// How often a blocking call is woken to look at the clock and the stop flag.
constexpr long TICK_MS = 100;
// How often a dot lock held by someone else is looked at again.
constexpr long DOT_LOCK_POLL_MS = 50;
constexpr long FIRST_LOOK_MS = 10;
// The most a lock file may go unchanged before it counts as left by a
// process that died. Its change time, unlike its modification time, cannot
// be set by its owner.
constexpr time_t STALE_LOCK_SECONDS = 300;

long long now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool stopped(const wait_limit &limit)
{
    return limit.stop != nullptr && *limit.stop != 0;
}

void nap_ms(long long ms)
{
    timespec nap = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&nap, nullptr);
}

void wake(int) {}

// The timer's signal, handled and unblocked for the time of one wait.
struct wake_timer {
    timer_t timer{};
    struct sigaction saved_action {};
    sigset_t saved_mask{};
    bool armed = false;
};

bool arm(wake_timer &t)
{
    struct sigaction wake_up {};
    wake_up.sa_handler = wake; // no SA_RESTART: the call must return
    sigemptyset(&wake_up.sa_mask);
    sigset_t wake_signal;
    sigemptyset(&wake_signal);
    sigaddset(&wake_signal, SIGRTMIN);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    // The signal may come blocked from the transport that started the run.
    if (sigaction(SIGRTMIN, &wake_up, &t.saved_action) != 0)
        return false;
    if (sigprocmask(SIG_UNBLOCK, &wake_signal, &t.saved_mask) != 0) {
        sigaction(SIGRTMIN, &t.saved_action, nullptr);
        return false;
    }
    itimerspec every_tick{};
    every_tick.it_value.tv_nsec = TICK_MS * 1000000;
    every_tick.it_interval = every_tick.it_value;
    if (timer_create(CLOCK_MONOTONIC, &event, &t.timer) != 0) {
        sigprocmask(SIG_SETMASK, &t.saved_mask, nullptr);
        sigaction(SIGRTMIN, &t.saved_action, nullptr);
        return false;
    }
    t.armed = true;
    if (timer_settime(t.timer, 0, &every_tick, nullptr) != 0)
        return false;
    return true;
}

// A tick still on its way when the timer goes is taken here, while the
// signal is blocked, so that the action put back never sees it.
void disarm(wake_timer &t)
{
    if (!t.armed)
        return;
    int saved_errno = errno;
    timer_delete(t.timer);
    sigset_t wake_signal;
    sigemptyset(&wake_signal);
    sigaddset(&wake_signal, SIGRTMIN);
    sigprocmask(SIG_BLOCK, &wake_signal, nullptr);
    timespec no_wait{};
    while (sigtimedwait(&wake_signal, nullptr, &no_wait) > 0) {
    }
    sigaction(SIGRTMIN, &t.saved_action, nullptr);
    sigprocmask(SIG_SETMASK, &t.saved_mask, nullptr);
    t.armed = false;
    errno = saved_errno;
}

// Repeats a blocking call that the timer's ticks cut short until it
// succeeds, fails for a reason of its own, or the limit is reached.
template <typename Call> int within(const wait_limit &limit, Call call)
{
    if (limit.deadline_ms < 0 && limit.stop == nullptr) {
        int result;
        while ((result = call()) < 0 && errno == EINTR) {
        }
        return result;
    }
    if (limit_reached(limit))
        return -1;
    wake_timer timer;
    if (!arm(timer)) {
        disarm(timer);
        return -1;
    }
    int result;
    while ((result = call()) < 0 && errno == EINTR && !limit_reached(limit)) {
    }
    disarm(timer);
    return result;
}

struct flock whole_file(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

bool is_same_file(const struct stat &st, const dot_lock &lock)
{
    return st.st_dev == lock.device && st.st_ino == lock.inode &&
           st.st_ctim.tv_sec == lock.changed.tv_sec && st.st_ctim.tv_nsec == lock.changed.tv_nsec;
}

} // namespace

wait_limit limit_after(int seconds, const volatile sig_atomic_t *stop)
{
    wait_limit limit;
    limit.stop = stop;
    if (seconds >= 0)
        limit.deadline_ms = now_ms() + static_cast<long long>(seconds) * 1000;
    return limit;
}

bool limit_reached(const wait_limit &limit)
{
    if (stopped(limit)) {
        errno = EINTR;
        return true;
    }
    if (limit.deadline_ms >= 0 && now_ms() >= limit.deadline_ms) {
        errno = EAGAIN;
        return true;
    }
    return false;
}

int open_within(const char *path, int flags, mode_t mode, const wait_limit &limit)
{
    int fd = open(path, flags, mode);
    if (fd >= 0 || errno != EWOULDBLOCK || (flags & O_NONBLOCK) == 0)
        return fd;
    return within(limit, [&] { return open(path, flags & ~O_NONBLOCK, mode); });
}

bool file_lock(int fd, const wait_limit &limit)
{
    // A bounded wait tries first without waiting, so that a limit of zero
    // still takes a lock that is free.
    if (limit.deadline_ms >= 0) {
        if (file_lock_now(fd))
            return true;
        if (errno != EAGAIN && errno != EACCES)
            return false;
    }
    struct flock lock = whole_file(F_WRLCK);
    return within(limit, [&] { return fcntl(fd, F_SETLKW, &lock); }) == 0;
}

bool file_lock_now(int fd)
{
    struct flock lock = whole_file(F_WRLCK);
    return fcntl(fd, F_SETLK, &lock) == 0;
}

void file_unlock(int fd)
{
    struct flock lock = whole_file(F_UNLCK);
    fcntl(fd, F_SETLK, &lock);
}

void directory_of(const char *path, char *dir, size_t size)
{
    std::snprintf(dir, size, "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr)
        std::snprintf(dir, size, ".");
    else if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
}

void fetch_directory_status(const char *path)
{
    char dir[DOT_LOCK_PATH_SIZE];
    directory_of(path, dir, sizeof dir);
    struct statx fetched;
    statx(AT_FDCWD, dir, AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fetched);
}

bool dot_lock_name(dot_lock &lock, const char *file)
{
    return std::snprintf(lock.path, sizeof lock.path, "%s.lock", file) <
           static_cast<int>(sizeof lock.path);
}

dot_lock_result dot_lock_try(dot_lock &lock)
{
    // A stale lock removed gets one more try at once.
    for (int tries = 0; tries < 2; ++tries) {
        int fd = open(lock.path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) != 0) {
                int fstat_errno = errno;
                lock.left_errno = unlink(lock.path) == 0 ? 0 : errno;
                close(fd);
                errno = fstat_errno;
                return dot_lock_result::failed;
            }
            close(fd);
            lock.device = st.st_dev;
            lock.inode = st.st_ino;
            lock.changed = st.st_ctim;
            lock.held = true;
            return dot_lock_result::taken;
        }
        // An NFS server may answer the exclusive create of a lock file that
        // is there, and that the caller may not write, with EACCES rather
        // than EEXIST: the directory refuses the lock only when there is
        // none, or one so stale that a caller who cannot make it cannot
        // remove it either.
        bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
        if (!refused && errno != EEXIST)
            return dot_lock_result::failed;
        struct stat st;
        if (lstat(lock.path, &st) != 0) {
            if (errno != ENOENT)
                return dot_lock_result::failed;
            return refused ? dot_lock_result::refused : dot_lock_result::busy;
        }
        if (std::time(nullptr) - st.st_ctime <= STALE_LOCK_SECONDS)
            return dot_lock_result::busy;
        if (refused)
            return dot_lock_result::refused;
        // Another may have removed the stale lock and made a fresh one since
        // it was looked at: only the file just judged is removed.
        struct stat again;
        if (lstat(lock.path, &again) != 0 || again.st_dev != st.st_dev ||
            again.st_ino != st.st_ino || unlink(lock.path) != 0)
            return dot_lock_result::busy;
    }
    return dot_lock_result::busy;
}

void dot_lock_wait(const dot_lock &lock, long long most_ms, const wait_limit &limit)
{
    long long until = now_ms() + most_ms;
    if (limit.deadline_ms >= 0 && limit.deadline_ms < until)
        until = limit.deadline_ms;
    // The first look comes after a short nap, so that a lock that keeps
    // coming and going costs no spinning.
    for (long long nap = FIRST_LOOK_MS;; nap = DOT_LOCK_POLL_MS) {
        long long left = until - now_ms();
        if (left <= 0 || stopped(limit))
            return;
        nap_ms(left < nap ? left : nap);
        fetch_directory_status(lock.path);
        struct stat st;
        if (lstat(lock.path, &st) != 0)
            return;
    }
}

bool dot_lock_release(dot_lock &lock)
{
    if (!lock.held)
        return true;
    lock.held = false;
    struct stat st;
    if (lstat(lock.path, &st) != 0)
        return errno == ENOENT;
    // Not ours any more: someone judged it stale and made their own.
    if (!is_same_file(st, lock))
        return true;
    return unlink(lock.path) == 0;
}

} // namespace dropkeep
