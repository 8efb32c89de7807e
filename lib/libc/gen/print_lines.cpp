#include "libc/gen/print_lines.h"

namespace libc {

int print_lines(FILE *stream, const char *const *lines)
{
    // One call per line, so that on an unbuffered stream each line is one write.
    for (; *lines != nullptr; ++lines)
        if (std::fprintf(stream, "%s\n", *lines) < 0)
            return -1;
    return 0;
}

} // namespace libc
