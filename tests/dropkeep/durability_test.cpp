// A delivery reported as done is whole, on disk, and in the maildrop that the
// path names: maildrops replaced under the lock, file size limits, syncs and
// their failures, failed cut-backs, where the spool copy lives, how maildrops
// are opened, leases and non-blocking input.
#include "dropkeep_fixture.h"
#include "system_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace dropkeep_test;

const std::string old_mail = "From old Mon Jan 01 00:00:00 2001\nSubject: old\n\nkept\n";

// Ends a run that never gets the lock, instead of hanging the test.
void time_limit()
{
    alarm(30);
}

struct flock whole_file(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Waits until some process queues for a lock on the file that the path names.
bool waiter_appears(const std::string &path)
{
    for (int i = 0; i < 1000; ++i) {
        if (std::ranges::any_of(locks_on(path), &lock_entry::waiting))
            return true;
        usleep(10000);
    }
    return false;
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

// strace runs the program; an empty reason when it can here.
std::string strace_refusal()
{
    if (access("/usr/bin/strace", X_OK) != 0)
        return "strace is not installed";
    program_result r =
        run_program({.program = "/usr/bin/strace", .args = {"-o", "/dev/null", "true"}});
    return r.status == 0 ? "" : "strace cannot trace here: " + r.err;
}

// The system calls of an strace log, one a line, without process ids.
std::vector<std::string> traced_calls(const std::string &log)
{
    std::vector<std::string> calls;
    for (size_t start = 0; start < log.size();) {
        size_t end = std::min(log.find('\n', start), log.size());
        std::string line = log.substr(start, end - start);
        start = end + 1;
        size_t call = line.find_first_not_of("0123456789 ");
        if (call != std::string::npos && call > 0 && line[call - 1] == ' ')
            line = line.substr(call);
        calls.push_back(line);
    }
    return calls;
}

// The descriptor that an openat line returns, or -1.
int opened_fd(const std::string &call)
{
    size_t equals = call.rfind(") = ");
    return equals == std::string::npos ? -1 : std::atoi(call.c_str() + equals + 4);
}

// A path as strace shows it.
std::string quoted(const std::string &path)
{
    std::string text(1, '"');
    text += path;
    text += '"';
    return text;
}

bool starts_call(const std::string &call, const std::string &name, int fd)
{
    return call.starts_with(name + "(" + std::to_string(fd) + ",") ||
           call.starts_with(name + "(" + std::to_string(fd) + ")");
}

class DropkeepDurability : public Dropkeep {
  protected:
    // Runs dropkeep under strace with these options; the log is returned in log.
    program_result traced(const std::vector<std::string> &options,
                          const std::vector<std::string> &args, const std::string &input,
                          std::string &log, std::function<void()> in_child = {})
    {
        const std::string log_path = base + "/strace.log";
        run_under = {"/usr/bin/strace", "-f", "-qq", "-o", log_path};
        run_under.insert(run_under.end(), options.begin(), options.end());
        program_result r = run(args, input, in_child);
        run_under.clear();
        log = read_file(log_path);
        unlink(log_path.c_str());
        return r;
    }

    // The maildrop with old_mail at its start as OLD, and DATE for the dates
    // after it.
    std::string kept_then(const std::string &user) const
    {
        std::string content = read_file(maildrop(user));
        return content.starts_with(old_mail) ? "OLD" + dated(content.substr(old_mail.size()))
                                             : dated(content);
    }
};

// ----------------------------------------------------------- the locked file

TEST_F(DropkeepDurability, MaildropReplacedOrRemovedUnderTheLock)
{
    // A mail reader holds the lock and writes the maildrop anew, renaming the
    // new file over the old, or removes it, as often as `times`.
    struct replace_case {
        const char *name;
        int times;
        bool remove;
        int status;
        std::string content; // with DATE for the From line's date
        std::string err;
    };
    const std::vector<replace_case> cases = {
        {"renamed over once", 1, false, 0, "OLD\n" + hello_entry, ""},
        {"removed", 1, true, 0, hello_entry, ""},
        {"renamed over four times", 4, false, 0, "OLD\n" + hello_entry, ""},
        {"renamed over five times", 5, false, 1, "OLD",
         "Can't open/lock ROOT/spool/mail/ann; skipping recipient ann\n"},
    };
    const std::string path = maildrop("ann"), fresh = maildrop("ann.new");
    for (const replace_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(spool());
        ASSERT_EQ(mkdir(spool().c_str(), 0755), 0);
        write_file(path, old_mail);
        int held = open(path.c_str(), O_RDWR);
        ASSERT_GE(held, 0);
        struct flock lock = whole_file(F_WRLCK);
        ASSERT_EQ(fcntl(held, F_SETLK, &lock), 0);

        program_result r;
        std::thread delivery([&] { r = run({"ann"}, hello, time_limit); });
        for (int k = 0; k < c.times; ++k) {
            if (!waiter_appears(path)) {
                ADD_FAILURE() << "the delivery never waited in round " << k;
                break;
            }
            if (c.remove) {
                ASSERT_EQ(unlink(path.c_str()), 0);
                close(held);
                held = -1;
                break;
            }
            // The new file is locked before it takes the name, as the reader
            // still holds the maildrop.
            write_file(fresh, old_mail);
            int next = open(fresh.c_str(), O_RDWR);
            ASSERT_GE(next, 0);
            ASSERT_EQ(fcntl(next, F_SETLK, &lock), 0);
            ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
            close(held);
            held = next;
        }
        if (held >= 0)
            close(held);
        delivery.join();

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, rooted(c.err));
        EXPECT_EQ(kept_then("ann"), c.content);
        EXPECT_EQ(maildrops(), std::set<std::string>{"ann"});
    }
}

// ----------------------------------------------------------- a file size limit

TEST_F(DropkeepDurability, FileSizeLimitWithTheSignalAtItsDefault)
{
    // The parent may ignore SIGXFSZ, and an ignored signal is inherited.
    auto limited = [] {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit {
            4096, 4096
        };
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    const std::string message = "Subject: big\n\n" + std::string(2000, 'm') + "\n";
    const std::string big_mail = std::string(2999, 'o') + "\n";
    write_file(maildrop("big"), big_mail);
    program_result r = run({"big", "ann"}, message, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, rooted("An error occurred while writing ROOT/spool/mail/big\n"));
    EXPECT_TRUE(read_file(maildrop("big")) == big_mail);
    EXPECT_EQ(delivered("ann"), entry(message));

    // A spool copy past the limit ends the run before any maildrop.
    std::filesystem::remove(maildrop("ann"));
    r = run({"ann"}, "Subject: huge\n\n" + std::string(5000, 'x') + "\n", limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fflush(): File too large\n");
    EXPECT_EQ(maildrops(), std::set<std::string>{"big"});
}

// ----------------------------------------------------------- syncs

TEST_F(DropkeepDurability, EntryIsSyncedBeforeTheLockIsReleased)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    write_file(maildrop("bob"), old_mail);
    std::string log;
    program_result r =
        traced({"-e", "trace=openat,fcntl,fsync,fdatasync,close"}, {"ann", "bob"}, hello, log);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered("ann"), hello_entry);
    const std::vector<std::string> calls = traced_calls(log);

    // For each maildrop: opened, locked, synced, unlocked, in that order; the
    // new one's directory is synced while the lock is held too.
    for (const char *name : {"ann", "bob"}) {
        SCOPED_TRACE(name);
        const std::string path = quoted(maildrop(name)), dir = quoted(spool());
        int fd = -1;
        bool locked = false, synced = false, dir_synced = false, unlocked = false;
        int dir_fd = -1;
        for (const std::string &call : calls) {
            if (call.starts_with("openat(") && call.find(path) != std::string::npos)
                fd = opened_fd(call);
            else if (call.starts_with("openat(") && call.find(dir) != std::string::npos)
                dir_fd = locked && !unlocked ? opened_fd(call) : -1;
            else if (fd >= 0 && starts_call(call, "fcntl", fd) &&
                     call.find("F_SETLKW") != std::string::npos)
                locked = true;
            else if (locked && !unlocked &&
                     (starts_call(call, "fdatasync", fd) || starts_call(call, "fsync", fd)) &&
                     call.ends_with("= 0"))
                synced = true;
            else if (dir_fd >= 0 && starts_call(call, "fsync", dir_fd) && call.ends_with("= 0"))
                dir_synced = true;
            else if (locked && starts_call(call, "fcntl", fd) &&
                     call.find("F_UNLCK") != std::string::npos) {
                unlocked = true;
                break;
            }
        }
        EXPECT_TRUE(locked && synced && unlocked) << log;
        EXPECT_EQ(dir_synced, std::string(name) == "ann") << log;
    }
}

TEST_F(DropkeepDurability, FailedSyncOrCloseIsAFailedDelivery)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    // The closes before the maildrop's own, counted in a clean run.
    std::string log;
    write_file(maildrop("bob"), old_mail);
    ASSERT_EQ(traced({"-e", "trace=close,fcntl"}, {"bob"}, hello, log).status, 0);
    int maildrop_close = 0;
    bool unlocked = false;
    for (const std::string &call : traced_calls(log)) {
        unlocked = unlocked || call.find("F_UNLCK") != std::string::npos;
        if (call.starts_with("close(")) {
            ++maildrop_close;
            if (unlocked)
                break;
        }
    }
    ASSERT_TRUE(unlocked) << log;

    struct sync_case {
        const char *name;
        std::vector<std::string> options, recipients;
        std::string ann, bob; // what each maildrop holds afterwards, DATE for dates
    };
    const std::vector<sync_case> cases = {
        // Both entries are cut back, the new maildrop to empty.
        {"sync", {"-e", "inject=fsync,fdatasync:error=EIO"}, {"ann", "bob"}, "", "OLD"},
        // The entry may be in the file: a retry then delivers twice, which is
        // better than never.
        {"close",
         {"-e", "inject=close:error=EIO:when=" + std::to_string(maildrop_close)},
         {"bob"},
         "",
         "OLD\n" + hello_entry},
    };
    for (const sync_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(spool());
        ASSERT_EQ(mkdir(spool().c_str(), 0755), 0);
        write_file(maildrop("bob"), old_mail);
        program_result r = traced(c.options, c.recipients, hello, log);
        std::string err;
        for (const std::string &name : c.recipients)
            err += "An error occurred while writing ROOT/spool/mail/" + name + "\n";
        EXPECT_EQ(r.status, static_cast<int>(c.recipients.size()));
        EXPECT_EQ(r.err, rooted(err));
        EXPECT_EQ(kept_then("bob"), c.bob);
        EXPECT_EQ(exists(maildrop("ann")), c.recipients.size() == 2);
        EXPECT_EQ(read_file(maildrop("ann")), c.ann);
    }
}

TEST_F(DropkeepDurability, UnreadableSpoolCopyEndsTheRun)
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
        if (call.starts_with("openat(") && call.find(quoted(maildrop("cy"))) != std::string::npos)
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

// ----------------------------------------------------------- failed cut-backs

TEST_F(DropkeepDurability, FailedCutBackAndUnlinkAreReported)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    // The separator goes in, the entry does not, and the file cannot be cut
    // back: the stray separator stays, and is reported.
    write_file(maildrop("bob"), old_mail);
    std::string log;
    program_result r =
        traced({"-e", "inject=write:error=ENOSPC:when=2", "-e", "inject=ftruncate:error=EIO"},
               {"bob"}, hello, log);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, rooted("An error occurred while writing ROOT/spool/mail/bob\n"
                            "An error occurred while truncating ROOT/spool/mail/bob\n"));
    EXPECT_EQ(read_file(maildrop("bob")), old_mail + "\n");

    // A spool name that cannot be removed keeps the message on disk.
    r = traced({"-e", "inject=unlink:error=EACCES"}, {"-vvv", "ann"}, hello, log);
    EXPECT_EQ(r.status, 0);
    const std::string note = "Note: temporary file is ";
    ASSERT_TRUE(r.err.starts_with(note)) << r.err;
    const std::string name = r.err.substr(note.size(), r.err.find('\n') - note.size());
    EXPECT_EQ(r.err, note + name + "\n" + name + ": Permission denied\n");
    EXPECT_TRUE(exists(name));
    EXPECT_EQ(delivered("ann"), hello_entry);

    // So is the fresh name that stands in for an unnamed spool copy where the
    // file system makes none.
    std::string clean;
    ASSERT_EQ(traced({"-e", "trace=openat"}, {"dan"}, hello, clean).status, 0);
    int opens = 0, unnamed_open = 0;
    for (const std::string &call : traced_calls(clean)) {
        opens += call.starts_with("openat(") ? 1 : 0;
        if (call.find("O_TMPFILE") != std::string::npos)
            unnamed_open = opens;
    }
    ASSERT_GT(unnamed_open, 0) << clean;
    std::filesystem::remove(maildrop("dan"));
    r = traced({"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed_open), "-e",
                "inject=unlink:error=EACCES"},
               {"dan"}, hello, log);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string fallback = root + "/tmp/MDA";
    ASSERT_TRUE(r.err.starts_with(fallback)) << r.err;
    const std::string fallback_name = r.err.substr(0, r.err.find(':'));
    EXPECT_EQ(r.err, fallback_name + ": Permission denied\n");
    EXPECT_TRUE(exists(fallback_name));
    EXPECT_EQ(delivered("dan"), hello_entry);
}

// ----------------------------------------------------------- the spool copy's place

TEST_F(DropkeepDurability, AnonymousSpoolCopyLivesBelowTheInstallRoot)
{
    // The host's /tmp is read-only in the run's own mount namespace, while
    // the install root (inside it) stays writable. The bind takes the mounts
    // below /tmp along, one of which may hold the install root.
    const std::string writable = root;
    program_result r = run({"ann"}, hello, [writable] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount(nullptr, "/tmp", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
            mount(writable.c_str(), writable.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, writable.c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr) != 0)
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

// ----------------------------------------------------------- opening the maildrop

TEST_F(DropkeepDurability, ExistingMaildropIsOpenedWithoutCreating)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    write_file(maildrop("bob"), old_mail);
    std::string log;
    program_result r = traced({"-e", "trace=openat"}, {"ann", "bob"}, hello, log);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ann_opens, bob_opens;
    for (const std::string &call : traced_calls(log)) {
        if (call.find(quoted(maildrop("ann"))) != std::string::npos)
            ann_opens.push_back(call);
        if (call.find(quoted(maildrop("bob"))) != std::string::npos)
            bob_opens.push_back(call);
    }
    ASSERT_FALSE(bob_opens.empty()) << log;
    for (const std::string &call : bob_opens)
        EXPECT_EQ(call.find("O_CREAT"), std::string::npos) << call;
    // The missing one is created exclusively, after an open that found nothing.
    ASSERT_EQ(ann_opens.size(), 2u) << log;
    EXPECT_EQ(ann_opens[0].find("O_CREAT"), std::string::npos) << ann_opens[0];
    EXPECT_NE(ann_opens[0].find("ENOENT"), std::string::npos) << ann_opens[0];
    EXPECT_NE(ann_opens[1].find("O_CREAT"), std::string::npos) << ann_opens[1];
    EXPECT_NE(ann_opens[1].find("O_EXCL"), std::string::npos) << ann_opens[1];
}

TEST_F(DropkeepDurability, MaildropOfAnotherOwnerInAStickySpool)
{
    // It meets fs.protected_regular at 2, which .ci/run sets for the system
    // tests.
    if (!testsupport::system_tests_wanted())
        GTEST_SKIP() << testsupport::system_tests_reason;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    const std::string protection = read_file("/proc/sys/fs/protected_regular");
    if (protection.empty() || protection[0] == '0')
        GTEST_SKIP() << "fs.protected_regular is 0 here, so O_CREAT is not refused";
    // The maildrop belongs to its user; a delivery account appends to it.
    const uid_t user = 54321, delivery = 54322;
    write_file(maildrop("ann"), old_mail);
    ASSERT_EQ(chown(maildrop("ann").c_str(), user, user), 0);
    ASSERT_EQ(chmod(maildrop("ann").c_str(), 0666), 0);
    program_result r = run_as(delivery, {"ann"}, hello);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kept_then("ann"), "OLD\n" + entry("Subject: hi\n\n>From here on\n",
                                                "(uid " + std::to_string(delivery) + ")"));
}

TEST_F(DropkeepDurability, LeaseIsWaitedFor)
{
    write_file(maildrop("ann"), old_mail);
    // The lease holder gives the file up when the kernel says that someone
    // wants it, and reports on the pipe: 'r' when it holds the lease, 'b'
    // when it was asked to break it.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const std::string path = maildrop("ann");
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        static volatile sig_atomic_t broken = 0;
        struct sigaction notice {};
        notice.sa_handler = [](int) { broken = 1; };
        sigaction(SIGIO, &notice, nullptr);
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
            (void)!write(report[1], "n", 1);
            _exit(1);
        }
        (void)!write(report[1], "r", 1);
        for (int i = 0; i < 3000 && !broken; ++i)
            usleep(10000);
        if (broken)
            (void)!write(report[1], "b", 1);
        fcntl(fd, F_SETLEASE, F_UNLCK);
        _exit(0);
    }
    close(report[1]);
    char state = 0;
    ASSERT_EQ(read(report[0], &state, 1), 1);
    if (state != 'r') {
        waitpid(holder, nullptr, 0);
        close(report[0]);
        GTEST_SKIP() << "no read lease on this file system";
    }

    program_result r = run({"ann"}, hello, time_limit);
    char broken = 0;
    EXPECT_EQ(read(report[0], &broken, 1), 1);
    close(report[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(broken, 'b') << "the delivery never asked for the lease";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kept_then("ann"), "OLD\n" + hello_entry);
}

// ----------------------------------------------------------- non-blocking input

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

TEST_F(DropkeepDurability, NonBlockingInputIsWaitedFor)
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

TEST_F(DropkeepDurability, SmallInputPiecesAreGatheredBeforeSpooling)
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
