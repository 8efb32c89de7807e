// The fixture shared by the tests of test and [: a scratch directory holding
// a file of each kind and mode the primaries tell apart, and runs of the
// built program in it, so that names in the cases are relative.
#pragma once

#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace test_test {

using testsupport::bin_path;
using testsupport::program_result;
using testsupport::run_program;

const std::string syntax_error = "syntax error\n";
const std::string too_complex = "expression is too complex\n";

// One run: its arguments and what it must give; standard output stays empty.
struct test_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

// The arguments as a shell would quote them, for a trace.
inline std::string shown(const std::vector<std::string> &args)
{
    std::string text = "test";
    for (const std::string &arg : args)
        text += " '" + arg + "'";
    return text;
}

struct file_fixture {
    testsupport::scratch_dir scratch{"quv-test"};
    std::string dir = scratch.path;

    // reg is empty and older than full, which holds 150 bytes and has a
    // second name, hard; the ownNNN files are the runner's own, of mode NNN.
    file_fixture()
    {
        if (dir.empty())
            std::abort();
        make_file("reg", 0644);
        make_file("full", 0644, 150);
        make_file("small", 0644, 50);
        make_file("3", 0644);
        make_file("suid", 04755);
        make_file("sgid", 02755);
        make_file("own000", 0);
        make_file("own044", 044);
        make_file("own070", 070);
        make_file("own007", 007);
        make_file("own400", 0400);
        make_file("own200", 0200);
        make_file("own100", 0100);
        make_file("own700", 0700);
        make_directory("dir", 0755);
        make_directory("xdir", 0100);
        if (mkfifo(path("fifo").c_str(), 0644) != 0 || symlink("reg", path("link").c_str()) != 0 ||
            symlink("missing", path("dangling").c_str()) != 0 ||
            link(path("full").c_str(), path("hard").c_str()) != 0)
            std::abort();
        set_mtime("reg", 100, 0);
        set_mtime("full", 200, 0);
    }

    // The scratch directory goes after this, once xdir may be searched.
    ~file_fixture()
    {
        chmod(path("xdir").c_str(), 0700);
    }

    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }

    void make_file(const std::string &name, mode_t mode, off_t size = 0) const
    {
        int fd = open(path(name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0 || ftruncate(fd, size) != 0 || close(fd) != 0 ||
            chmod(path(name).c_str(), mode) != 0)
            std::abort();
    }

    void make_directory(const std::string &name, mode_t mode) const
    {
        if (mkdir(path(name).c_str(), 0700) != 0 || chmod(path(name).c_str(), mode) != 0)
            std::abort();
    }

    void make_owned(const std::string &name, mode_t mode, uid_t uid, gid_t gid) const
    {
        make_file(name, 0600);
        if (chown(path(name).c_str(), uid, gid) != 0 || chmod(path(name).c_str(), mode) != 0)
            std::abort();
    }

    // Sets the modification time of a name, or with AT_SYMLINK_NOFOLLOW of a
    // link itself.
    void set_mtime(const std::string &name, time_t seconds, long nanoseconds, int flags = 0) const
    {
        timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
        if (utimensat(AT_FDCWD, path(name).c_str(), times, flags) != 0)
            std::abort();
    }

    // Adds a socket, links to a directory, a FIFO and the socket (dirlink,
    // fifolink, socklink). False when the socket's path is too long.
    bool add_socket_and_links() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string socket_path = path("sock");
        if (socket_path.size() >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            close(fd) != 0 || symlink("dir", path("dirlink").c_str()) != 0 ||
            symlink("fifo", path("fifolink").c_str()) != 0 ||
            symlink("sock", path("socklink").c_str()) != 0)
            std::abort();
        return true;
    }

    // Runs a program of the build, test unless named, in the fixture's
    // directory, with `also` run in the child before it.
    program_result run(const std::vector<std::string> &args,
                       const std::function<void()> &also = nullptr,
                       const std::string &program = "test") const
    {
        std::string where = dir;
        return run_program({.program = bin_path(program), .args = args, .in_child = [where, also] {
                                if (chdir(where.c_str()) != 0)
                                    _exit(126);
                                if (also)
                                    also();
                            }});
    }

    void check(const std::vector<test_case> &cases) const
    {
        for (const test_case &c : cases) {
            SCOPED_TRACE(c.name);
            program_result result = run(c.args);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(result.out, "");
        }
    }
};

} // namespace test_test
