// Maildrop delivery: the whole-file fcntl lock serialises appends, and the
// entry is written straight to the descriptor, so it is all in the file
// before the lock is released and nothing stays buffered that closing could
// still append after the file has been cut back.
#include "maildrop.h"

#include "libc/quv/quv_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace dropkeep {

namespace {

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

// A spool directory that others can write must not let them redirect the
// delivery through a link, or hang it on a FIFO or a device: the open
// follows no symbolic link and does not wait, and the file is checked.
int open_maildrop(const char *path)
{
    int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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

bool maildrop_lock(maildrop &drop)
{
    drop.fd = open_maildrop(drop.path);
    if (drop.fd < 0)
        return false;

    drop.lock = {};
    drop.lock.l_type = F_WRLCK;
    drop.lock.l_whence = SEEK_SET;
    drop.lock.l_start = 0;
    drop.lock.l_len = 0;
    if (fcntl(drop.fd, F_SETLKW, &drop.lock) != 0) {
        int lock_errno = errno;
        std::fputs("Error locking", stderr);
        errno = lock_errno;
        std::perror(drop.path);
        close(drop.fd);
        drop.fd = -1;
        return false;
    }
    return true;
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
    }
}

bool maildrop_cut_back(maildrop &drop)
{
    return ftruncate(drop.fd, drop.entry_start) == 0;
}

void maildrop_release(maildrop &drop)
{
    drop.lock.l_type = F_UNLCK;
    fcntl(drop.fd, F_SETLK, &drop.lock);
    close(drop.fd);
    drop.fd = -1;
}

} // namespace dropkeep
