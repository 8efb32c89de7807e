// The spool copy: created once per run, filled once, then only read back.
#include "spool.h"

#include "policy.h"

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
#include <sys/uio.h>
#include <unistd.h>

namespace dropkeep {

namespace {

constexpr char from_escape[] = "From ";
constexpr size_t FROM_LENGTH = sizeof from_escape - 1;
constexpr size_t SPOOL_NAME_SIZE = 512;
// The line pieces of the message: a piece ends after a newline or after
// PIECE_MAX bytes, and only its first bytes decide the "From " escape.
constexpr size_t LINE_SIZE = 2048;
constexpr size_t PIECE_MAX = LINE_SIZE - 1;

// A spool name left behind keeps the whole message on disk, so a removal
// that fails is reported; the run goes on.
void remove_spool_name(const char *name)
{
    if (unlink(name) != 0)
        std::perror(name);
}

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
        remove_spool_name(name);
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

// Reads input after the `have` bytes already in the buffer until there are
// `want`, or the input ends. False when the input cannot be read.
bool read_at_least(spool_copy &spool, int input, size_t &have, size_t want)
{
    while (have < want) {
        ssize_t n = read_input(input, spool.input + have, CHUNK_SIZE - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    return true;
}

enum class envelope {
    taken,
    absent,
    unreadable, // the input could not be read
};

// A transport's envelope line, "From sender date", heads the message but is
// not part of it: the whole line, however long, is left out of the entry,
// and up to SENDER_MAX bytes of its sender word go into `word`. The word is
// read as a mail address is written: a local part that starts with a quote
// runs to its closing quote, spaces and escaped quotes included, and the
// word then to the next space. What follows the line stays at the start of
// the input buffer for the body, `carried` bytes.
envelope take_envelope_line(spool_copy &spool, int input, char *word, size_t &word_length,
                            size_t &carried)
{
    unsigned char *buffer = spool.input;
    size_t have = 0;
    if (!read_at_least(spool, input, have, FROM_LENGTH))
        return envelope::unreadable;
    if (have < FROM_LENGTH || std::memcmp(buffer, from_escape, FROM_LENGTH) != 0) {
        carried = have;
        return envelope::absent;
    }
    word_length = 0;
    bool in_word = true, quoted = false, escaped = false;
    for (size_t pos = FROM_LENGTH;; pos = 0) {
        for (; pos < have; ++pos) {
            unsigned char c = buffer[pos];
            if (c == '\n') {
                carried = have - pos - 1;
                std::memmove(buffer, buffer + pos + 1, carried);
                return envelope::taken;
            }
            if (!in_word)
                continue;
            if (c == ' ' && !quoted) {
                in_word = false;
                continue;
            }
            if (quoted && !escaped && c == '"')
                quoted = false;
            else if (word_length == 0 && c == '"')
                quoted = true;
            escaped = quoted && !escaped && c == '\\';
            if (word_length < SENDER_MAX)
                word[word_length++] = static_cast<char>(c);
        }
        // Only the line's end is still looked for: the bytes passed are dropped.
        have = 0;
        if (!read_at_least(spool, input, have, 1))
            return envelope::unreadable;
        if (have == 0) {
            carried = 0;
            return envelope::taken;
        }
    }
}

// Bytes that would split the From line's sender word, or that a terminal
// takes for a control.
bool unfit_for_from_line(unsigned char c)
{
    return c <= 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

// Writes out the spans queued.
void spool_flush(spool_copy &spool)
{
    iovec *next = spool.spans;
    int left = spool.span_count;
    spool.span_count = 0;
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

// Queues bytes that must stay in place until the next flush.
void spool_write(spool_copy &spool, const void *data, size_t size)
{
    if (size == 0)
        return;
    if (spool.span_count == SPOOL_SPAN_COUNT)
        spool_flush(spool);
    spool.spans[spool.span_count++] = {const_cast<void *>(data), size};
}

} // namespace

bool sender_valid(const char *sender, size_t length)
{
    if (length > SENDER_MAX)
        return false;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(sender[i]);
        if (unfit_for_from_line(c))
            return false;
    }
    return true;
}

const char *sender_name(const char *sender)
{
    return *sender == '\0' || std::strcmp(sender, "<>") == 0 ? "MAILER-DAEMON" : sender;
}

const char *sender_word(const char *sender, size_t length, char (&word)[SENDER_MAX + 1])
{
    if (length > SENDER_MAX)
        length = SENDER_MAX;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(sender[i]);
        word[i] = unfit_for_from_line(c) ? '_' : sender[i];
    }
    word[length] = '\0';
    return sender_name(word);
}

spool_result spool_create(spool_copy &spool, const run_policy &policy)
{
    if (policy.spool_name == spool_naming::anonymous) {
        // The descriptor stays open until the process ends, and the file with it.
        spool.fd = anonymous_spool_file();
        return spool.fd >= 0 ? spool_result::ready : spool_result::not_created;
    }

    char *name = libc::tempnam(libc::quv_root_path("/tmp", nullptr, 0), "MDA");
    if (name == nullptr)
        return spool_result::no_name;
    // The name is predictable, so it is created exclusively: whatever another
    // user put there, a file or a symbolic link, is neither followed nor truncated.
    spool.fd = open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (spool.fd < 0) {
        int open_errno = errno;
        std::free(name);
        errno = open_errno;
        return spool_result::not_created;
    }
    std::fprintf(stderr, "Note: temporary file is %s\n", name);
    if (policy.spool_name == spool_naming::named_removed)
        remove_spool_name(name);
    std::free(name);
    return spool_result::ready;
}

// Escapes every piece that begins with "From ", and ends the copy with a
// newline when the message does not: the next entry's From line must start
// a line.
bool spool_body(spool_copy &spool, int input, size_t carried)
{
    unsigned char *buffer = spool.input;
    size_t piece_length = 0; // bytes of the current piece already passed
    int last_byte = carried != 0 ? buffer[carried - 1] : -1;
    for (bool at_end = false; !at_end;) {
        // The buffer is filled before it is scanned: a transport that feeds
        // small pieces must not cost a spool write for each of them.
        size_t end = carried;
        if (!read_at_least(spool, input, end, CHUNK_SIZE))
            return false;
        at_end = end < CHUNK_SIZE;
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
    spool_flush(spool);
    return true;
}

spool_result spool_message(spool_copy &spool, const char *sender, const run_policy &policy)
{
    char line[LINE_SIZE];
    char word[SENDER_MAX + 1];
    size_t word_length = 0, carried = 0;
    if (policy.envelope_line) {
        envelope found = take_envelope_line(spool, 0, word, word_length, carried);
        if (found == envelope::unreadable)
            return spool_result::input_unreadable;
        if (found == envelope::taken && sender == nullptr)
            sender = sender_word(word, word_length, word);
    }
    if (sender == nullptr) {
        uid_t uid = getuid();
        if (const passwd *entry = getpwuid(uid); entry != nullptr) {
            sender = entry->pw_name;
        } else {
            std::snprintf(line, sizeof line, "(uid %ju)", static_cast<uintmax_t>(uid));
            sender = line;
        }
    }
    spool_write(spool, "From ", 5);
    spool_write(spool, sender, std::strlen(sender));
    // The sender may be in the line buffer, which the date is formatted into next.
    spool_flush(spool);

    time_t now = std::time(nullptr);
    const tm *local = std::localtime(&now);
    if (local == nullptr)
        return spool_result::no_local_time;
    spool_write(spool, line, std::strftime(line, sizeof line, " %a %b %d %H:%M:%S %Y\n", local));
    spool_flush(spool);

    if (!spool_body(spool, 0, carried))
        return spool_result::input_unreadable;

    if (spool.write_errno != 0) {
        errno = spool.write_errno;
        return spool_result::not_written;
    }
    return spool_rewind(spool) ? spool_result::ready : spool_result::not_rewound;
}

void report_spool_failure(spool_result result)
{
    switch (result) {
    case spool_result::ready: break;
    case spool_result::no_name: std::perror("tempnam"); break;
    case spool_result::not_created: std::perror("fopen(tempfile)"); break;
    case spool_result::input_unreadable: std::perror("fgets(stdin)"); break;
    case spool_result::no_local_time: std::perror("localtime"); break;
    case spool_result::not_written: std::perror("fflush()"); break;
    case spool_result::not_rewound: std::fputs("fseek failed\n", stderr); break;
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
