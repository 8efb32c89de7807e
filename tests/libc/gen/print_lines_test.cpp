// Text tables written to an unbuffered stream, as the programs' standard error
// is, over a socket that keeps the bounds of each write.
#include "libc/gen/print_lines.h"

#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The writes that reached the socket, one text each.
std::vector<std::string> writes_of(const char *const *table, int *result)
{
    std::vector<std::string> writes;
    int pair[2];
    // SOCK_SEQPACKET delivers each write as one record, so one recv returns one write. A stream
    // socket could join neighbouring lines and hide how they were written.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return writes;
    }
    FILE *stream = fdopen(pair[0], "w");
    // The mode has to be set before the first output on the stream. With a buffer, the lines would
    // reach the socket together at fclose.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    *result = libc::print_lines(stream, table);
    // This also closes pair[0]. Without it the last recv would wait for more data instead of
    // returning 0.
    std::fclose(stream);
    char buffer[4096];
    // The records queued before the close are still delivered, in order; then recv returns 0 and
    // the loop ends.
    for (ssize_t n; (n = recv(pair[1], buffer, sizeof buffer, 0)) > 0;)
        writes.emplace_back(buffer, static_cast<size_t>(n));
    close(pair[1]);
    return writes;
}

TEST(PrintLines, EachLineIsOneWriteWithItsNewline)
{
    struct table_case {
        const char *name;
        std::vector<const char *> lines; // without the null entry
        std::vector<std::string> writes;
    };
    const std::vector<table_case> cases = {
        {"no lines", {}, {}},
        {"lines as they are",
         {"synopsis: ", "    ringlore [-lmwx] [n ...]"},
         {"synopsis: \n", "    ringlore [-lmwx] [n ...]\n"}},
        {"an empty line", {"a", "", "b"}, {"a\n", "\n", "b\n"}},
        {"no conversions in a line", {"100%s %d %n"}, {"100%s %d %n\n"}},
    };
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char *> table = c.lines;
        // The table has no count, so the null entry is what ends it. An empty string does not:
        // {"a", "", "b"} gives three writes.
        table.push_back(nullptr);
        // No case expects -2, so if writes_of gives up before it calls print_lines, the check of
        // the result fails too.
        int result = -2;
        EXPECT_EQ(writes_of(table.data(), &result), c.writes);
        EXPECT_EQ(result, 0);
    }
}

TEST(PrintLines, StopsAtTheFirstLineThatCannotBeWritten)
{
    // Under a file size limit of 4 bytes the first line fits and the second
    // does not; the child reports the result and the error.
    char name[] = "/tmp/print_lines_test.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = name;
    testsupport::program_result r = testsupport::run_program({.in_child = [path] {
        // By default SIGXFSZ would kill the child at the limit. When it is ignored, the write
        // fails with EFBIG, which is the error under test.
        signal(SIGXFSZ, SIG_IGN);
        // "one\n" is exactly 4 bytes and fills the file. "two\n" would start at offset 4, so not
        // even a part of it fits.
        struct rlimit limit {
            4, 4
        };
        setrlimit(RLIMIT_FSIZE, &limit);
        FILE *stream = std::fopen(path.c_str(), "w");
        std::setvbuf(stream, nullptr, _IONBF, 0);
        constexpr const char *table[] = {"one", "two", "three", nullptr};
        errno = 0;
        int result = libc::print_lines(stream, table);
        std::printf("%d %s\n", result, std::strerror(errno));
    }});
    char text[16] = {};
    fd = open(path.c_str(), O_RDONLY);
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    unlink(path.c_str());
    EXPECT_EQ(r.out, "-1 File too large\n");
    // The file holds only the first line, so nothing of "two" or "three" was written after the
    // failure.
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), "one\n");
}

TEST(PrintLines, BufferedStreamGetsTheWholeTable)
{
    constexpr const char *table[] = {"POSIX.2 Mapping:", "1    SIGHUP", nullptr};
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(libc::print_lines(stream, table), 0);
    // Closing the stream brings text and size up to date, so both are read only afterwards. The
    // buffer then belongs to the caller, who frees it.
    std::fclose(stream);
    EXPECT_EQ(std::string(text, size), "POSIX.2 Mapping:\n1    SIGHUP\n");
    std::free(text);
}

} // namespace
