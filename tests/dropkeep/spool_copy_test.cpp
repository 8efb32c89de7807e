// The spool copy that holds the message while it is delivered: anonymous in
// the install root's tmp, or named (-vv, -vvv) where TMPDIR says, never made
// through a link or over another file; the reading of standard input into
// it, and the errors that end a run before any maildrop.
#include "dropkeep_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace dropkeep_test;

class SpoolCopy : public Dropkeep {};

// ----------------------------------------------------------- named and anonymous

std::string pid_name(const std::string &dir, pid_t pid)
{
    char tail[16];
    std::snprintf(tail, sizeof tail, "%06d", static_cast<int>(pid % 1000000));
    return dir + "/MDA" + tail;
}

TEST_F(SpoolCopy, NamedSpoolCopy)
{
    const std::string other = base + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    struct level_case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string dir;
        bool kept;
    };
    const std::vector<level_case> cases = {
        {"-vv keeps the file", {"-vv", "ann"}, {}, root + "/tmp", true},
        {"-v -v is the same", {"-v", "-v", "ann"}, {}, root + "/tmp", true},
        {"-vvv removes it at once", {"-vvv", "ann"}, {}, root + "/tmp", false},
        {"TMPDIR comes first", {"-vv", "ann"}, {"TMPDIR=" + other}, other, true},
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(maildrop("ann"));
        program_result r = run(c.args, hello, {}, c.env);
        std::string name = pid_name(c.dir, *child_pid);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "Note: temporary file is " + name + "\n");
        EXPECT_EQ(r.out, rooted("sending message to ann\nmaildrop is ROOT/spool/mail/ann\n"));
        EXPECT_EQ(delivered("ann"), hello_entry);
        EXPECT_EQ(exists(name), c.kept);
        if (c.kept) {
            EXPECT_EQ(read_file(name), read_file(maildrop("ann")));
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600);
            std::filesystem::remove(name);
        }
    }
}

TEST_F(SpoolCopy, NamedSpoolCopyNeverFollowsALink)
{
    // A dangling link is a free name to a name test; creating the spool copy
    // through it would make the file it points to.
    const std::string victim = base + "/victim";
    const std::string tmp = root + "/tmp";
    program_result r = run({"-vv", "ann"}, hello, [&] {
        if (symlink(victim.c_str(), pid_name(tmp, getpid()).c_str()) != 0)
            _exit(99);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fopen(tempfile): File exists\n");
    EXPECT_FALSE(exists(victim));
    EXPECT_EQ(maildrops(), std::set<std::string>{});
}

TEST_F(SpoolCopy, NamedSpoolCopyLeavesAnExistingFileAlone)
{
    const std::string tmp = root + "/tmp";
    program_result r = run({"-vv", "ann"}, hello, [&] {
        int fd = open(pid_name(tmp, getpid()).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (write(fd, "someone's file\n", 15) != 15)
            _exit(99);
        close(fd);
    });
    std::string taken = pid_name(tmp, *child_pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(taken), "someone's file\n");
    ASSERT_TRUE(r.err.starts_with("Note: temporary file is " + tmp + "/MDA")) << r.err;
    EXPECT_NE(r.err, "Note: temporary file is " + taken + "\n");
    EXPECT_EQ(delivered("ann"), hello_entry);
}

TEST_F(SpoolCopy, AnonymousSpoolCopyThatCannotBeCreated)
{
    // The anonymous spool copy lives in the install root's tmp: it is made
    // read-only, in a mount namespace of the child's own.
    const std::string tmp = root + "/tmp";
    program_result r = run({"ann"}, hello, [tmp] {
        if (!private_mount_namespace() || !bind_mount(tmp, tmp, bind_access::read_only))
            _exit(77);
    });
    if (r.status == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fopen(tempfile): Read-only file system\n");
    EXPECT_EQ(maildrops(), std::set<std::string>{});
}

TEST_F(SpoolCopy, AnonymousSpoolCopyLivesBelowTheInstallRoot)
{
    // The host's /tmp is read-only in the run's own mount namespace, while
    // the install root (inside it) stays writable. The bind takes the mounts
    // below /tmp along, one of which may hold the install root.
    const std::string writable = root;
    program_result r = run({"ann"}, hello, [writable] {
        if (!private_mount_namespace() ||
            !bind_mount("/tmp", "/tmp", bind_access::read_only, /*recursive=*/true) ||
            !bind_mount(writable, writable, bind_access::writable))
            _exit(77);
        if (access("/tmp", W_OK) == 0 || errno != EROFS)
            _exit(78);
    });
    if (r.status == 77)
        GTEST_SKIP() << "no mount namespace here (needs root)";
    ASSERT_NE(r.status, 78) << "/tmp did not become read-only";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered("ann"), hello_entry);

    // TMPDIR names the place of the named copy alone; without the install
    // root's tmp there is no spool copy.
    std::filesystem::remove(maildrop("ann"));
    r = run({"ann"}, hello, {}, {"TMPDIR=" + base + "/nowhere"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(rmdir((root + "/tmp").c_str()), 0);
    r = run({"ann", "bob"}, hello);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fopen(tempfile): No such file or directory\n");
    EXPECT_EQ(delivered("ann"), hello_entry);
    EXPECT_EQ(maildrops(), std::set<std::string>{"ann"});
}

// ----------------------------------------------------------- errors that end the run

TEST_F(SpoolCopy, FatalErrorsEndTheRunInEachMode)
{
    struct fatal_case {
        const char *name;
        std::string input;
        std::function<void()> in_child;
        std::string err;
    };
    const std::vector<fatal_case> cases = {
        {"standard input closed", hello, [] { close(0); }, "fgets(stdin): Bad file descriptor\n"},
        {"the spool copy over the file size limit", hello + std::string(5000, 'x') + "\n",
         [] { limit_file_size(1024); }, "fflush(): File too large\n"},
        // The caller may ignore SIGXFSZ or leave it at its default.
        {"over the limit with SIGXFSZ at its default", hello + std::string(5000, 'x') + "\n",
         [] { limit_file_size(4096, xfsz_signal::at_default); }, "fflush(): File too large\n"},
    };
    for (const fatal_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool transport : {false, true}) {
            SCOPED_TRACE(mode_name(transport));
            std::vector<std::string> args = in_mode(transport, {me});
            program_result r = run(args, c.input, c.in_child);
            EXPECT_EQ(r.status, transport ? try_again : 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(maildrops(), std::set<std::string>{});
        }
    }
}

struct descriptor_case {
    const char *name;
    std::vector<std::string> args;
    std::function<void()> in_child;
    int status;
    std::string out;
    std::string err;
    bool delivered;
};

TEST_F(SpoolCopy, ClosedStandardDescriptors)
{
    const std::string directory = base;
    const std::vector<descriptor_case> cases = {
        {"closed standard input is a read error",
         {"ann"},
         [] { close(0); },
         1,
         "",
         "fgets(stdin): Bad file descriptor\n",
         false},
        {"unreadable standard input",
         {"ann"},
         [directory] { dup2(open(directory.c_str(), O_RDONLY | O_DIRECTORY), 0); },
         1,
         "",
         "fgets(stdin): Is a directory\n",
         false},
        {"closed standard output", {"-v", "ann"}, [] { close(1); }, 0, "", "", true},
        {"closed standard error",
         {"-vvv", "ann"},
         [] { close(2); },
         0,
         "sending message to ann\nmaildrop is ROOT/spool/mail/ann\n",
         "",
         true},
        {"both closed",
         {"-vvv", "ann", "x@y"},
         [] {
             close(1);
             close(2);
         },
         1,
         "",
         "",
         true},
    };
    for (const descriptor_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(maildrop("ann"));
        program_result r = run(c.args, hello, c.in_child);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, rooted(c.out));
        EXPECT_EQ(r.err, c.err);
        if (c.delivered)
            EXPECT_EQ(delivered("ann"), hello_entry);
        else
            EXPECT_FALSE(exists(maildrop("ann")));
    }
}

// A closed standard descriptor that cannot be given /dev/null ends the run
// before the options are read; a transport still reads a status it retries.
TEST_F(SpoolCopy, ClosedDescriptorWithoutDevNull)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "/dev/null is replaced in a mount namespace, which needs root";
    const std::string unwritable = base + "/null";
    write_file(unwritable, "");
    for (bool transport : {false, true}) {
        SCOPED_TRACE(mode_name(transport));
        program_result r = run(in_mode(transport, {"ann"}), hello, [unwritable] {
            if (!private_mount_namespace() ||
                !bind_mount(unwritable, "/dev/null", bind_access::read_only))
                _exit(78);
            close(0);
        });
        ASSERT_NE(r.status, 78) << "the mount namespace was refused";
        EXPECT_EQ(r.status, transport ? try_again : 1);
        EXPECT_EQ(r.err, "/dev/null: Read-only file system\n");
        EXPECT_FALSE(exists(maildrop("ann")));
    }
}

TEST_F(SpoolCopy, StandardInputReadErrorTouchesNoMaildrop)
{
    // A closed standard input and a directory are tried in ClosedStandardDescriptors.
    const std::string input = base + "/input";
    write_file(input, hello);
    const std::string message = hello + numbered_lines("partly read", 2000);
    struct input_case {
        const char *name;
        std::function<void()> in_child;
        std::string err;
    };
    const std::vector<input_case> cases = {
        {"a write-only descriptor", [input] { dup2(open(input.c_str(), O_WRONLY), 0); },
         "fgets(stdin): Bad file descriptor\n"},
        {"a connection reset after part of the message",
         [message] {
             int pair[2];
             if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 ||
                 write(pair[1], message.data(), message.size()) !=
                     static_cast<ssize_t>(message.size()) ||
                 write(pair[0], "x", 1) != 1)
                 _exit(126);
             // Closing the peer with this byte unread resets the connection
             // once the message has been read.
             close(pair[1]);
             dup2(pair[0], 0);
             close(pair[0]);
         },
         "fgets(stdin): Connection reset by peer\n"},
    };
    for (const input_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_spool();
        write_file(maildrop("ann"), old_mail);
        program_result r = run({"-v", "ann", "bob"}, "", c.in_child);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(maildrop("ann")), old_mail);
        EXPECT_EQ(maildrops(), std::set<std::string>{"ann"});
    }
}

TEST_F(SpoolCopy, UnreadableSpoolCopyEndsTheRun)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    // The reads of the spool copy are those after the first maildrop's open,
    // counted in a clean run.
    write_file(maildrop("bob"), old_mail);
    std::string log;
    ASSERT_EQ(traced({"-e", "trace=openat,read"}, {"cy"}, hello, log).status, 0);
    int earlier_reads = 0;
    for (const std::string &call : traced_calls(log)) {
        if (call.starts_with("openat(") &&
            call.find(strace_quoted(maildrop("cy"))) != std::string::npos)
            break;
        earlier_reads += call.starts_with("read(") ? 1 : 0;
    }
    std::filesystem::remove(maildrop("cy"));
    program_result r =
        traced({"-e", "inject=read:error=EIO:when=" + std::to_string(earlier_reads + 1)},
               {"bob", "cy"}, hello, log);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "An error occurred while reading the temp file containing the mail message;\n"
                     "mail may or may not have been sent. Terminating.\n");
    EXPECT_EQ(read_file(maildrop("bob")), old_mail);
    EXPECT_EQ(maildrops(), std::set<std::string>{"bob"});
}

// ----------------------------------------------------------- reading standard input

// Standard input becomes a pipe that a process of its own fills with the
// pieces, pausing before each but the first.
std::function<void()> fed_in_pieces(std::vector<std::string> pieces, useconds_t pause,
                                    bool nonblocking)
{
    return [pieces, pause, nonblocking] {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            _exit(126);
        pid_t feeder = fork();
        if (feeder < 0)
            _exit(126);
        if (feeder == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            close(pipe_fds[0]);
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (i != 0)
                    usleep(pause);
                if (write(pipe_fds[1], pieces[i].data(), pieces[i].size()) !=
                    static_cast<ssize_t>(pieces[i].size()))
                    _exit(1);
            }
            _exit(0);
        }
        close(pipe_fds[1]);
        dup2(pipe_fds[0], 0);
        close(pipe_fds[0]);
        if (nonblocking)
            fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    };
}

TEST_F(SpoolCopy, NonBlockingInputIsWaitedFor)
{
    // The second part comes a while after the first, so a read finds the
    // pipe empty between them.
    program_result r = run(
        {"ann"}, "",
        fed_in_pieces({"Subject: slow\n\nFrom the first part\n", "and the rest\n"}, 300000, true));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(delivered("ann"), entry("Subject: slow\n\n>From the first part\nand the rest\n"));
}

// 4096 bytes of numbered lines, a few to be escaped.
std::string numbered_piece(int number)
{
    std::string piece;
    for (int line = 0; piece.size() < 4096; ++line)
        piece += (line % 60 == 2 ? "From " : "") + std::to_string(number) + " line " +
                 std::to_string(line) + "\n";
    return piece.substr(0, 4096);
}

TEST_F(SpoolCopy, SmallInputPiecesAreGatheredBeforeSpooling)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    // A transport's 4 KiB pieces: 64 of them fill the input buffer, so the
    // body goes to the spool copy in one or two writes, after the From
    // line's two, and not in one for each piece.
    std::vector<std::string> pieces;
    std::string message;
    for (int i = 0; i < 64; ++i) {
        std::string piece = numbered_piece(i);
        pieces.push_back(piece);
        message += piece;
    }
    std::string log;
    program_result r =
        traced({"-e", "trace=writev"}, {"ann"}, "", log, fed_in_pieces(pieces, 1000, false));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered("ann"), entry(escaped(message)));
    int writes = 0;
    for (const std::string &call : traced_calls(log))
        writes += call.starts_with("writev(") ? 1 : 0;
    EXPECT_LE(writes, 4) << log;
}

} // namespace
