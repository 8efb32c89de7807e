// The spool copy: created once per run, filled once, then only read back.
#include "spool.h"

#include "libc/quv/quv_paths.h"
#include "libc/std/mktemp.h"
#include "libc/std/tempnam.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

namespace dropkeep {

namespace {

constexpr char from_escape[] = "From ";
constexpr size_t FROM_LENGTH = sizeof from_escape - 1;
constexpr size_t SPOOL_NAME_SIZE = 512;

// An unnamed file in the install root's temporary directory: TMPDIR is for
// the named copy alone. Where the file system cannot make one, a fresh name
// is taken and given up at once.
int anonymous_spool_file()
{
    const char *dir = libc::quv_root_path("/tmp", nullptr, 0);
    int fd = open(dir, O_RDWR | O_TMPFILE | O_EXCL, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    char name[SPOOL_NAME_SIZE];
    if (std::snprintf(name, sizeof name, "%s/MDAXXXXXX", dir) >= static_cast<int>(sizeof name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = libc::mkstemp(name);
    if (fd >= 0)
        unlink(name);
    return fd;
}

// A non-blocking standard input is waited for rather than taken as broken.
ssize_t read_input(int input, void *buffer, size_t size)
{
    for (;;) {
        ssize_t n = read(input, buffer, size);
        if (n >= 0 || errno != EAGAIN)
            return n;
        pollfd ready = {input, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}

} // namespace

void spool_flush(spool_copy &spool)
{
    iovec *next = spool.pending;
    int left = spool.pending_count;
    spool.pending_count = 0;
    while (left > 0 && spool.write_errno == 0) {
        ssize_t n = writev(spool.fd, next, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            spool.write_errno = n < 0 ? errno : EIO;
            break;
        }
        for (auto done = static_cast<size_t>(n); done != 0;) {
            size_t step = done < next->iov_len ? done : next->iov_len;
            next->iov_base = static_cast<char *>(next->iov_base) + step;
            next->iov_len -= step;
            done -= step;
            if (next->iov_len == 0) {
                ++next;
                --left;
            }
        }
    }
}

void spool_write(spool_copy &spool, const void *data, size_t size)
{
    if (size == 0)
        return;
    if (spool.pending_count == SPOOL_IOV_COUNT)
        spool_flush(spool);
    spool.pending[spool.pending_count++] = {const_cast<void *>(data), size};
}

void spool_create(spool_copy &spool, int verbose)
{
    if (verbose < 2) {
        // The descriptor stays open until the process ends, and the file with it.
        spool.fd = anonymous_spool_file();
        if (spool.fd < 0) {
            std::perror("fopen(tempfile)");
            std::exit(1);
        }
        return;
    }

    char *name = libc::tempnam(libc::quv_root_path("/tmp", nullptr, 0), "MDA");
    if (name == nullptr) {
        std::perror("tempnam");
        std::exit(1);
    }
    // The name is predictable, so it is created exclusively: whatever another
    // user put there, a file or a symbolic link, is neither followed nor truncated.
    spool.fd = open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (spool.fd < 0) {
        std::perror("fopen(tempfile)");
        std::exit(1);
    }
    std::fprintf(stderr, "Note: temporary file is %s\n", name);
    // A name left behind keeps the whole message on disk, so it is reported.
    if (verbose >= 3 && unlink(name) != 0)
        std::perror(name);
    std::free(name);
}

// Escapes every piece that begins with "From ", and ends the copy with a
// newline when the message does not: the next entry's From line must start
// a line.
void spool_body(spool_copy &spool, int input)
{
    unsigned char *buffer = spool.input;
    size_t piece_length = 0; // bytes of the current piece already passed
    size_t carried = 0;      // unscanned bytes kept at the buffer's start
    int last_byte = -1;
    for (bool at_end = false; !at_end;) {
        // The buffer is filled before it is scanned: a transport that feeds
        // small pieces must not cost a spool write for each of them.
        size_t end = carried;
        while (end < CHUNK_SIZE && !at_end) {
            ssize_t n = read_input(input, buffer + end, CHUNK_SIZE - end);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                std::perror("fgets(stdin)");
                std::exit(1);
            }
            at_end = n == 0;
            end += static_cast<size_t>(n);
        }
        if (end > carried)
            last_byte = buffer[end - 1];

        size_t pos = 0, unwritten = 0;
        while (pos < end) {
            if (piece_length == 0) {
                // A piece start needs its first five bytes before the escape
                // can be decided; fewer are carried over to the next read.
                if (end - pos < FROM_LENGTH && !at_end)
                    break;
                if (end - pos >= FROM_LENGTH &&
                    std::memcmp(buffer + pos, from_escape, FROM_LENGTH) == 0) {
                    spool_write(spool, buffer + unwritten, pos - unwritten);
                    spool_write(spool, ">", 1);
                    unwritten = pos;
                }
            }
            size_t room = PIECE_MAX - piece_length;
            size_t look = end - pos < room ? end - pos : room;
            const auto *newline =
                static_cast<const unsigned char *>(std::memchr(buffer + pos, '\n', look));
            if (newline != nullptr) {
                pos = static_cast<size_t>(newline - buffer) + 1;
                piece_length = 0;
            } else if (look == room) {
                pos += room;
                piece_length = 0;
            } else {
                pos = end;
                piece_length += look;
            }
        }
        spool_write(spool, buffer + unwritten, pos - unwritten);
        // The spans point into the buffer, which the next read overwrites.
        spool_flush(spool);
        carried = end - pos;
        std::memmove(buffer, buffer + pos, carried);
    }
    if (last_byte != -1 && last_byte != '\n')
        spool_write(spool, "\n", 1);
}

void spool_message(spool_copy &spool)
{
    char line[LINE_SIZE];
    const char *sender;
    uid_t uid = getuid();
    if (const passwd *entry = getpwuid(uid); entry != nullptr) {
        sender = entry->pw_name;
    } else {
        std::snprintf(line, sizeof line, "(uid %ju)", static_cast<uintmax_t>(uid));
        sender = line;
    }
    spool_write(spool, "From ", 5);
    spool_write(spool, sender, std::strlen(sender));
    // The sender may be in the line buffer, which the date is formatted into next.
    spool_flush(spool);

    time_t now = std::time(nullptr);
    const tm *local = std::localtime(&now);
    if (local == nullptr) {
        std::perror("localtime");
        std::exit(1);
    }
    spool_write(spool, line, std::strftime(line, sizeof line, " %a %b %d %H:%M:%S %Y\n", local));
    spool_flush(spool);

    spool_body(spool, 0);
    spool_flush(spool);

    if (spool.write_errno != 0) {
        errno = spool.write_errno;
        std::perror("fflush()");
        std::exit(1);
    }
    if (!spool_rewind(spool)) {
        std::fputs("fseek failed\n", stderr);
        std::exit(1);
    }
}

bool spool_rewind(const spool_copy &spool)
{
    return lseek(spool.fd, 0, SEEK_SET) == 0;
}

ssize_t spool_read(const spool_copy &spool, void *buffer, size_t size)
{
    return read(spool.fd, buffer, size);
}

} // namespace dropkeep
