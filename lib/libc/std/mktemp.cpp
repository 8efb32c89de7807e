#include "libc/std/mktemp.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace libc {

int mktemp_search(char *templ, int *fd)
{
    size_t len = std::strlen(templ);
    size_t run = len;
    while (run > 0 && templ[run - 1] == 'X')
        --run;

    // The first name carries the process id, its last digits when the run is
    // shorter than the number.
    long p = getpid();
    for (size_t i = len; i-- > run;) {
        templ[i] = static_cast<char>('0' + p % 10);
        p /= 10;
    }

    // The directory part ends at the last "/" left of the run; one in the
    // first position leaves the name in "/" itself, which needs no test.
    size_t slash = run;
    while (slash > 0 && templ[slash] != '/')
        --slash;
    if (slash > 0) {
        templ[slash] = '\0';
        struct stat st;
        int failed = stat(templ, &st);
        templ[slash] = '/';
        if (failed != 0)
            return 0;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return 0;
        }
    }

    for (;;) {
        if (fd != nullptr) {
            int opened = open(templ, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (opened >= 0) {
                *fd = opened;
                return 1;
            }
            if (errno != EEXIST)
                return 0;
        } else {
            struct stat st;
            if (stat(templ, &st) != 0)
                return errno == ENOENT ? 1 : 0;
        }

        // The leftmost position changes fastest: digit, then "a" to "z",
        // wrapping to "a" and carrying into the position to its right.
        size_t pos = run;
        for (;;) {
            if (pos >= len) {
                // Every name is taken.
                errno = EEXIST;
                return 0;
            }
            if (templ[pos] != 'z')
                break;
            templ[pos++] = 'a';
        }
        if (std::isdigit(static_cast<unsigned char>(templ[pos])))
            templ[pos] = 'a';
        else
            ++templ[pos];
    }
}

char *mktemp(char *templ)
{
    return mktemp_search(templ, nullptr) ? templ : nullptr;
}

int mkstemp(char *templ)
{
    int fd = -1;
    return mktemp_search(templ, &fd) ? fd : -1;
}

} // namespace libc
