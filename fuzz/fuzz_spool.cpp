// dropkeep's escape and final-newline pass over arbitrary message bytes,
// checked against a plain model of the rule: every piece of at most 2047
// bytes (ending after a newline, or when 2047 bytes have no newline) that
// starts with "From " gains one ">", a newline ends a message that lacks
// one, and nothing else changes. The program's own translation unit is
// included so that its internal routines can be called.
#define main dropkeep_main
#include "dropkeep.cpp"
#undef main

#include <string>
#include <sys/mman.h>

namespace {

std::string escaped(const std::string &message)
{
    std::string result;
    for (size_t start = 0; start < message.size();) {
        size_t length = 0;
        while (start + length < message.size() && length < 2047) {
            ++length;
            if (message[start + length - 1] == '\n')
                break;
        }
        std::string piece = message.substr(start, length);
        if (piece.compare(0, 5, "From ") == 0)
            result += '>';
        result += piece;
        start += length;
    }
    if (!message.empty() && message.back() != '\n')
        result += '\n';
    return result;
}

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
    if (!write_all(input, message.data(), message.size()) || lseek(input, 0, SEEK_SET) != 0 ||
        dup2(input, 0) != 0)
        std::abort();
    close(input);
    int spool = memory_file("spool");

    spool_body(spool);
    spool_flush(spool);
    if (spool_write_errno != 0)
        std::abort();

    std::string copy;
    lseek(spool, 0, SEEK_SET);
    for (ssize_t n; (n = read(spool, copy_buffer, sizeof copy_buffer)) > 0;)
        copy.append(copy_buffer, static_cast<size_t>(n));
    close(spool);
    if (copy != escaped(message))
        std::abort();
    return 0;
}
