// dropkeep's escape and final-newline pass over arbitrary message bytes,
// checked against a plain model of the rule: every piece of at most 2047
// bytes (ending after a newline, or when 2047 bytes have no newline) that
// starts with "From " gains one ">", a newline ends a message that lacks
// one, and nothing else changes (the tests' model, tests/support). The
// program's spool module does the work.
#include "from_escape.h"
#include "spool.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int memory_file(const char *name)
{
    int fd = memfd_create(name, 0);
    if (fd < 0)
        std::abort();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The message is repeated so that pieces also cross the program's reads.
    std::string message(reinterpret_cast<const char *>(data), size);
    if (!message.empty() && message[0] == '\x01')
        while (message.size() < 300000)
            message += message;

    int input = memory_file("message");
    if (write(input, message.data(), message.size()) != static_cast<ssize_t>(message.size()) ||
        lseek(input, 0, SEEK_SET) != 0)
        std::abort();
    static dropkeep::spool_copy spool;
    spool.fd = memory_file("spool");
    spool.write_errno = 0;

    if (!dropkeep::spool_body(spool, input, 0))
        std::abort();
    close(input);
    if (spool.write_errno != 0 || !dropkeep::spool_rewind(spool))
        std::abort();

    std::string copy;
    static char buffer[65536];
    for (ssize_t n; (n = dropkeep::spool_read(spool, buffer, sizeof buffer)) > 0;)
        copy.append(buffer, static_cast<size_t>(n));
    close(spool.fd);
    if (copy != testsupport::escaped(message))
        std::abort();
    return 0;
}
