/*
 * Builds each diagnostic in one shared buffer and hands it to the stream with a single fwrite,
 * unless it outgrows the buffer. The formatter walks the format string, escapes caller-supplied
 * text byte by byte, and leaves errno as it found it.
 */
#include "diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace dropkeep {

namespace {

constexpr size_t MESSAGE_SIZE = 4096;

struct message {
    FILE *to = nullptr;
    char text[MESSAGE_SIZE] = {};
    size_t length = 0;
};

// One message at a time: the run has one thread, and no signal handler
// writes one.
message pending;

void flush(message &m)
{
    std::fwrite(m.text, 1, m.length, m.to);
    m.length = 0;
}

void put(message &m, char c)
{
    // A full buffer goes out first, so a message over 4096 bytes is split, not cut.
    if (m.length == sizeof m.text)
        flush(m);
    m.text[m.length++] = c;
}

void put_text(message &m, const char *text)
{
    while (*text != '\0')
        put(m, *text++);
}

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

void put_shown(message &m, const char *text)
{
    for (; *text != '\0'; ++text) {
        auto c = static_cast<unsigned char>(*text);
        if (!is_control(c)) {
            put(m, *text);
            continue;
        }
        put(m, '\\');
        // Three octal digits, high bits first: 0x1B gives 0, 3, 3 and shows as \033.
        put(m, static_cast<char>('0' + (c >> 6)));
        put(m, static_cast<char>('0' + ((c >> 3) & 7)));
        put(m, static_cast<char>('0' + (c & 7)));
    }
}

} // namespace

void say(FILE *to, const char *format, ...)
{
    // Taken before any call here can change errno, since %m needs the caller's value.
    int saved_errno = errno;
    message &m = pending;
    m.to = to;
    m.length = 0;
    va_list args;
    va_start(args, format);
    for (const char *at = format; *at != '\0'; ++at) {
        // A lone % at the end is printed as it stands; stepping past it would overrun the
        // terminator.
        if (*at != '%' || at[1] == '\0') {
            put(m, *at);
            continue;
        }
        switch (*++at) {
        case 's': put_shown(m, va_arg(args, const char *)); break;
        case 'd': {
            char number[16];
            std::snprintf(number, sizeof number, "%d", va_arg(args, int));
            put_text(m, number);
            break;
        }
        case 'm': put_text(m, std::strerror(saved_errno)); break;
        default: put(m, *at); break;
        }
    }
    va_end(args);
    flush(m);
    errno = saved_errno;
}

void say_error(const char *text)
{
    say(stderr, "%s: %m\n", text);
}

} // namespace dropkeep
