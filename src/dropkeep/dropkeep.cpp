// dropkeep: local mail delivery. The message on standard input is spooled
// once and appended to the locked maildrop of every recipient in turn.
#include "libc/gen/print_lines.h"
#include "libc/quv/quv_paths.h"
#include "libc/std/getopt.h"
#include "libc/std/tempnam.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr const char *usage_text[] = {
    "synopsis: ",
    "    dropkeep address ...",
    "    dropkeep -x",
    "options:",
    "    -x        Print this explanation.",
    "operands:",
    "    address   User to whose mailbox a copy of the message on stdin should",
    "              be delivered.",
    nullptr,
};

// The line pieces of the message: a piece ends after a newline or after
// PIECE_MAX bytes, and only its first bytes decide the "From " escape.
constexpr size_t LINE_SIZE = 2048;
constexpr size_t PIECE_MAX = LINE_SIZE - 1;
constexpr size_t MAILDROP_PATH_SIZE = 512;
// Standard input and the spool copy move in chunks this large; the bytes
// written are the same as with 2048-byte pieces.
constexpr size_t CHUNK_SIZE = 256 * 1024;
constexpr int SPOOL_IOV_COUNT = 1024;

constexpr char from_escape[] = "From ";
constexpr size_t FROM_LENGTH = sizeof from_escape - 1;
constexpr size_t MAX_STATUS = 255;

int verbose = 0;

unsigned char input_buffer[CHUNK_SIZE];
char copy_buffer[CHUNK_SIZE];

[[noreturn]] void usage()
{
    libc::print_lines(stderr, usage_text);
    std::exit(1);
}

// A closed standard descriptor would be taken by the spool copy or a
// maildrop, and a progress line or diagnostic would then land in the mail.
// Standard input gets a write-only /dev/null so that reading it is an error
// rather than an empty message.
void occupy_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", O_WRONLY) != fd) {
            std::perror("/dev/null");
            std::exit(1);
        }
    }
}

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

// The spool copy is written by gathering the spans of the input buffer and
// the escapes between them, so the body is copied once, by the kernel. The
// writes are not checked one by one: the first failure is kept for the final
// flush to report.
iovec spool_pending[SPOOL_IOV_COUNT];
int spool_pending_count = 0;
int spool_write_errno = 0;

void spool_flush(int spool)
{
    iovec *next = spool_pending;
    int left = spool_pending_count;
    spool_pending_count = 0;
    while (left > 0 && spool_write_errno == 0) {
        ssize_t n = writev(spool, next, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            spool_write_errno = n < 0 ? errno : EIO;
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

void spool_write(int spool, const void *data, size_t size)
{
    if (size == 0)
        return;
    if (spool_pending_count == SPOOL_IOV_COUNT)
        spool_flush(spool);
    spool_pending[spool_pending_count++] = {const_cast<void *>(data), size};
}

int create_spool_copy()
{
    if (verbose < 2) {
        FILE *spool = std::tmpfile();
        if (spool == nullptr) {
            std::perror("fopen(tempfile)");
            std::exit(1);
        }
        // The stream stays open until the process ends, and the file with it.
        return fileno(spool);
    }

    char *name = libc::tempnam(libc::quv_root_path("/tmp", nullptr, 0), "MDA");
    if (name == nullptr) {
        std::perror("tempnam");
        std::exit(1);
    }
    // The name is predictable, so it is created exclusively: whatever another
    // user put there, a file or a symbolic link, is neither followed nor truncated.
    int spool = open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (spool < 0) {
        std::perror("fopen(tempfile)");
        std::exit(1);
    }
    std::fprintf(stderr, "Note: temporary file is %s\n", name);
    if (verbose >= 3)
        unlink(name);
    std::free(name);
    return spool;
}

// Copies standard input into the spool copy, escaping every piece that
// begins with "From ", and ends the copy with a newline when the message
// does not: the next entry's From line must start a line.
void spool_body(int spool)
{
    size_t piece_length = 0; // bytes of the current piece already passed
    size_t carried = 0;      // unscanned bytes kept at the buffer's start
    int last_byte = -1;
    for (bool at_end = false; !at_end;) {
        ssize_t n = read(0, input_buffer + carried, sizeof input_buffer - carried);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("fgets(stdin)");
            std::exit(1);
        }
        at_end = n == 0;
        size_t end = carried + static_cast<size_t>(n);
        if (n > 0)
            last_byte = input_buffer[end - 1];

        size_t pos = 0, unwritten = 0;
        while (pos < end) {
            if (piece_length == 0) {
                // A piece start needs its first five bytes before the escape
                // can be decided; fewer are carried over to the next read.
                if (end - pos < FROM_LENGTH && !at_end)
                    break;
                if (end - pos >= FROM_LENGTH &&
                    std::memcmp(input_buffer + pos, from_escape, FROM_LENGTH) == 0) {
                    spool_write(spool, input_buffer + unwritten, pos - unwritten);
                    spool_write(spool, ">", 1);
                    unwritten = pos;
                }
            }
            size_t room = PIECE_MAX - piece_length;
            size_t look = end - pos < room ? end - pos : room;
            const auto *newline =
                static_cast<const unsigned char *>(std::memchr(input_buffer + pos, '\n', look));
            if (newline != nullptr) {
                pos = static_cast<size_t>(newline - input_buffer) + 1;
                piece_length = 0;
            } else if (look == room) {
                pos += room;
                piece_length = 0;
            } else {
                pos = end;
                piece_length += look;
            }
        }
        spool_write(spool, input_buffer + unwritten, pos - unwritten);
        // The spans point into the buffer, which the next read overwrites.
        spool_flush(spool);
        carried = end - pos;
        std::memmove(input_buffer, input_buffer + pos, carried);
    }
    if (last_byte != -1 && last_byte != '\n')
        spool_write(spool, "\n", 1);
}

int spool_message()
{
    char line[LINE_SIZE];
    int spool = create_spool_copy();

    const char *sender;
    uid_t uid = getuid();
    if (const passwd *entry = getpwuid(uid); entry != nullptr) {
        sender = entry->pw_name;
    } else {
        std::snprintf(line, sizeof line, "(uid %d)", static_cast<int>(uid));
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

    spool_body(spool);
    spool_flush(spool);

    if (spool_write_errno != 0) {
        errno = spool_write_errno;
        std::perror("fflush()");
        std::exit(1);
    }
    if (lseek(spool, 0, SEEK_SET) != 0) {
        std::fputs("fseek failed\n", stderr);
        std::exit(1);
    }
    return spool;
}

// Fills path with the recipient's maildrop path. False when it would not fit,
// in which case path holds as much of it as does.
bool maildrop_path(char *path, const char *name)
{
    libc::quv_root_path("/spool/mail/", path, MAILDROP_PATH_SIZE);
    size_t length = std::strlen(path);
    // A directory part of the full length may itself have been cut.
    bool fits = length < MAILDROP_PATH_SIZE - 1 && std::strlen(name) < MAILDROP_PATH_SIZE - length;
    std::snprintf(path + length, MAILDROP_PATH_SIZE - length, "%s", name);
    return fits;
}

// Opens the maildrop for reading and appending and waits for a write lock on
// the whole file. -1 when it cannot be opened, is not a plain file of one
// link, or cannot be locked.
int lock_maildrop(const char *path, struct flock *lock)
{
    // A spool directory that others can write must not let them redirect the
    // delivery through a link, or hang it on a FIFO or a device: the open
    // follows no symbolic link and does not wait, and the file is checked.
    int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return -1;
    }

    lock->l_type = F_WRLCK;
    lock->l_whence = SEEK_SET;
    lock->l_start = 0;
    lock->l_len = 0;
    if (fcntl(fd, F_SETLKW, lock) != 0) {
        int lock_errno = errno;
        std::fputs("Error locking", stderr);
        errno = lock_errno;
        std::perror(path);
        close(fd);
        return -1;
    }
    return fd;
}

// The entry is written straight to the maildrop's descriptor, so it is all in
// the file before the lock is released, and nothing stays buffered that
// closing could still append after the file has been cut back. An entry not
// written whole is cut off, back to entry_start (separator included).
void unlock_maildrop(int maildrop, struct flock *lock, bool written, off_t entry_start)
{
    // A cut-back that fails too leaves the partial entry; the recipient is
    // counted as failed either way.
    if (!written && ftruncate(maildrop, entry_start) != 0) {
    }
    lock->l_type = F_UNLCK;
    fcntl(maildrop, F_SETLK, lock);
    close(maildrop);
}

void rewind_spool(int spool)
{
    if (lseek(spool, 0, SEEK_SET) != 0) {
        std::fputs("fseek on temp file failed\n", stderr);
        std::exit(1);
    }
}

// Appends the spool copy to the recipient's maildrop. Returns 0 when the whole
// entry is in it, 1 when the recipient was refused or skipped; the spool copy
// is back at its start on every return, so the next recipient gets all of it.
int deliver(const char *name, int spool)
{
    if (verbose >= 1)
        std::printf("sending message to %s\n", name);
    if (std::strpbrk(name, "@!/") != nullptr) {
        std::fprintf(stderr, "Not delivering to %s; local delivery only.", name);
        return 1;
    }

    char path[MAILDROP_PATH_SIZE];
    if (!maildrop_path(path, name)) {
        std::fprintf(stderr, "Can't open/lock %s; skipping recipient %s\n", path, name);
        return 1;
    }
    if (verbose >= 1)
        std::printf("maildrop is %s\n", path);

    struct flock lock = {};
    int maildrop = lock_maildrop(path, &lock);
    if (maildrop < 0) {
        std::fprintf(stderr, "Can't open/lock %s; skipping recipient %s\n", path, name);
        return 1;
    }
    struct stat st;
    if (fstat(maildrop, &st) != 0) {
        std::fprintf(stderr, "Can't fstat(%s); skipping recipient %s\n", path, name);
        unlock_maildrop(maildrop, &lock, true, 0);
        return 1;
    }

    // One newline before the entry makes an empty line after the previous one.
    bool written = st.st_size == 0 || write_all(maildrop, "\n", 1);
    while (written) {
        ssize_t n = read(spool, copy_buffer, sizeof copy_buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fputs("An error occurred while reading the temp file containing the mail "
                       "message;\nmail may or may not have been sent. Terminating.\n",
                       stderr);
            unlock_maildrop(maildrop, &lock, false, st.st_size);
            std::exit(1);
        }
        if (n == 0)
            break;
        written = write_all(maildrop, copy_buffer, static_cast<size_t>(n));
    }
    if (!written)
        std::fprintf(stderr, "An error occurred while writing %s\n", path);
    unlock_maildrop(maildrop, &lock, written, st.st_size);
    rewind_spool(spool);
    return written ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    occupy_standard_descriptors();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    libc::opterr = 0;
    for (int ch; (ch = libc::getopt(argc, argv, ":xiv")) != -1;) {
        switch (ch) {
        case 'i': break;
        case 'v': ++verbose; break;
        default: usage();
        }
    }
    if (libc::optind >= argc) {
        std::fputs("At least one addressee is required\n", stderr);
        return 1;
    }

    int spool = spool_message();
    size_t failures = 0;
    for (int i = libc::optind; i < argc; ++i)
        failures += static_cast<size_t>(deliver(argv[i], spool));
    // 256 failed recipients must never read as success.
    return static_cast<int>(failures < MAX_STATUS ? failures : MAX_STATUS);
}
