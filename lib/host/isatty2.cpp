/*
 * Answers the terminal query by passing the descriptor to POSIX isatty.
 */
#include "host/isatty2.h"

#include <unistd.h>

namespace host {

int isatty2(int fd)
{
    return isatty(fd);
}

} // namespace host
