// A delivery reported as done is whole and on disk, and one that fails
// leaves the maildrop as it was: writes past a file size limit or on a full
// disk, failed syncs, closes and cut-backs, deliveries killed or signalled
// part way.
#include "dropkeep_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace dropkeep_test;

constexpr int killed_status = 128 + SIGKILL;

// pidfd calls made directly: the C library's header for them lacks C linkage here.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_signal(int pidfd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

off_t size_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A run that the test can signal without risk: the child waits before exec
// until the test holds a pidfd for it, so a signal can never reach another
// process that took over the id after the run ended. It runs in a session of
// its own: in the process group of the test (which is CTest's, and that of
// whatever started CTest) a run that is stopped when the group becomes
// orphaned would get SIGHUP and SIGCONT from the kernel. Alone in its
// session, the run has no parent in it and no terminal, so no one's exit can
// orphan its group and no hang-up can reach it.
struct start_gate {
    std::atomic<pid_t> pid;
    std::atomic<int> open;
};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Gates in memory shared with the children.
start_gate *make_gates(size_t count)
{
    void *memory = mmap(nullptr, count * sizeof(start_gate), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    auto *gates = static_cast<start_gate *>(memory);
    for (size_t i = 0; i < count; ++i)
        new (gates + i) start_gate{};
    return gates;
}

std::function<void()> wait_at(start_gate *gate)
{
    return [gate] {
        if (setsid() < 0)
            _exit(126);
        gate->pid = getpid();
        for (int tries = 0; gate->open == 0; ++tries) {
            if (tries == 200000)
                _exit(126);
            usleep(100);
        }
        time_limit();
    };
}

// Waits for the run to reach its gate and lets it go on; a pidfd for it, or -1.
int open_gate(start_gate *gate)
{
    for (int tries = 0; gate->pid == 0 && tries < 200000; ++tries)
        usleep(100);
    int pidfd = gate->pid == 0 ? -1 : open_pidfd(gate->pid);
    gate->open = 1;
    return pidfd;
}

bool is_stopped(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() &&
           (stat[paren + 2] == 'T' || stat[paren + 2] == 't');
}

// A private mount namespace held by a child that only waits: dropkeep runs
// join it, the test reaches its files through /proc/<pid>/root, and nothing
// of it is seen on the host or outlives the holder.
struct mount_namespace {
    pid_t pid = -1;
    int release = -1; // closing it ends the holder

    ~mount_namespace()
    {
        if (pid > 0) {
            close(release);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string inside(const std::string &path) const
    {
        return "/proc/" + std::to_string(pid) + "/root" + path;
    }
    std::function<void()> enter() const
    {
        std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
        return [ns] {
            int fd = open(ns.c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNS) != 0)
                _exit(78);
            close(fd);
        };
    }
};

// Starts the holder, which makes its mounts with `mounts` (0 or an errno).
// Returns an empty text, or why the namespace could not be made.
std::string start_namespace(mount_namespace &ns, const std::function<int()> &mounts)
{
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
        return std::strerror(errno);
    pid_t pid = fork();
    if (pid < 0)
        return std::strerror(errno);
    if (pid == 0) {
        close(report[0]);
        close(release[1]);
        int error = 0;
        if (!private_mount_namespace())
            error = errno;
        else
            error = mounts();
        if (write(report[1], &error, sizeof error) != sizeof error)
            _exit(1);
        char byte;
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    int error = EIO;
    ssize_t n = read(report[0], &error, sizeof error);
    close(report[0]);
    ns.pid = pid;
    ns.release = release[1];
    return n == sizeof error && error == 0 ? "" : std::strerror(error);
}

// The descriptor that an openat line returns, or -1.
int opened_fd(const std::string &call)
{
    size_t equals = call.rfind(") = ");
    return equals == std::string::npos ? -1 : std::atoi(call.c_str() + equals + 4);
}

bool starts_call(const std::string &call, const std::string &name, int fd)
{
    return call.starts_with(name + "(" + std::to_string(fd) + ",") ||
           call.starts_with(name + "(" + std::to_string(fd) + ")");
}

class Faults : public Dropkeep {
  protected:
    // The maildrop holds the message's entry exactly once, whole: at a line
    // start, after its From line, and followed by the end of the file or the
    // next entry's separator.
    void expect_whole_once(const std::string &content, const std::string &subject,
                           const std::string &message)
    {
        SCOPED_TRACE(subject);
        const std::string header = "Subject: " + subject + "\n";
        const std::string text = escaped(message);
        size_t at = content.find(text);
        ASSERT_NE(at, std::string::npos) << "not delivered whole";
        EXPECT_EQ(content.find(header, at + 1), std::string::npos) << "delivered twice";
        EXPECT_TRUE(at == 0 || content.rfind(header, at - 1) == std::string::npos)
            << "delivered twice";
        const std::string from_line = "From " + me + " DATE\n";
        const size_t from_length = from_line_length(me);
        ASSERT_GE(at, from_length);
        size_t from = at - from_length;
        EXPECT_TRUE(from == 0 || content[from - 1] == '\n');
        EXPECT_EQ(dated(content.substr(from, from_length)), from_line);
        size_t end = at + text.size();
        EXPECT_TRUE(end == content.size() || content[end] == '\n');
    }
};

// ----------------------------------------------------------- writes that fail

TEST_F(Faults, FailedWriteLeavesTheMaildropAsItWas)
{
    const std::string message = "Subject: big\n\n" + std::string(2000, 'm') + "\n";
    // Under a file size limit of 4096 bytes the spool copy fits, and so do new
    // maildrops, but the entry does not fit behind the existing mail. The
    // caller may ignore SIGXFSZ or leave it at its default.
    for (xfsz_signal disposition : {xfsz_signal::ignored, xfsz_signal::at_default})
        for (size_t existing : {3000, 4095, 4096}) {
            SCOPED_TRACE(testing::Message()
                         << existing << " bytes there, SIGXFSZ "
                         << (disposition == xfsz_signal::ignored ? "ignored" : "at its default"));
            fresh_spool();
            const std::string existing_mail = std::string(existing - 1, 'o') + "\n";
            write_file(maildrop("big"), existing_mail);
            program_result r = run({"ann", "big", "cy"}, message,
                                   [disposition] { limit_file_size(4096, disposition); });
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, rooted("An error occurred while writing ROOT/spool/mail/big\n"));
            EXPECT_TRUE(read_file(maildrop("big")) == existing_mail);
            EXPECT_EQ(delivered("ann"), entry(message));
            EXPECT_EQ(delivered("cy"), entry(message));
        }
}

// A write that fails is cut back and its dot lock removed, also while
// standard error is a pipe nobody reads, where the report cannot be written.
TEST_F(Faults, FailedWriteIsCutBackInEachMode)
{
    for (bool readable_report : {true, false})
        for (bool transport : {true, false}) {
            SCOPED_TRACE(mode_name(transport));
            SCOPED_TRACE(readable_report ? "standard error read" : "standard error unread");
            std::filesystem::remove(lock_file(me));
            const std::string existing_mail = std::string(3999, 'o') + "\n";
            write_file(maildrop(me), existing_mail);
            std::vector<std::string> args = in_mode(transport, {me});
            program_result r =
                run(args, "Subject: big\n\n" + std::string(2000, 'm') + "\n", [readable_report] {
                    int unread[2];
                    if (!readable_report && pipe(unread) != 0)
                        _exit(126);
                    if (!readable_report) {
                        close(unread[0]);
                        dup2(unread[1], 2);
                    }
                    limit_file_size(4096);
                });
            EXPECT_EQ(r.status, transport ? try_again : 1);
            if (readable_report) {
                EXPECT_EQ(r.err, "An error occurred while writing " + maildrop(me) + "\n");
            }
            EXPECT_TRUE(read_file(maildrop(me)) == existing_mail);
            EXPECT_FALSE(exists(lock_file(me)));
        }
}

TEST_F(Faults, FailingRecipientLeavesTheOthersWhole)
{
    ASSERT_EQ(mkdir(maildrop("dir").c_str(), 0755), 0);
    std::string message = hello + std::string(100000, 'x') + "\n";
    program_result r = run({"ann", "dir", "cy"}, message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, skip_report(maildrop("dir"), "dir"));
    EXPECT_TRUE(delivered("ann") == entry(escaped(message)));
    EXPECT_TRUE(read_file(maildrop("cy")) == read_file(maildrop("ann")));
}

TEST_F(Faults, DiskFillsUpDuringADelivery)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The maildrop "full" lives on a 256 KiB tmpfs, bound over its place in
    // the spool; the other maildrops stay on the test's disk.
    const std::string small = base + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    write_file(maildrop("full"), "");
    mount_namespace ns;
    std::string refused = start_namespace(ns, [&] {
        const std::string file = small + "/full";
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            return errno;
        int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return errno;
        close(fd);
        return mount(file.c_str(), maildrop("full").c_str(), nullptr, MS_BIND, nullptr) == 0
                   ? 0
                   : errno;
    });
    if (!refused.empty())
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace: " << refused;

    const std::string full_old =
        "From old Mon Jan 01 00:00:00 2001\nSubject: old\n\n" + numbered_lines("old", 300);
    write_file(ns.inside(maildrop("full")), full_old);
    // Fill the tmpfs, then free 64 KiB: the entry starts to go in, then the
    // disk is full.
    const std::string filler = ns.inside(small + "/filler");
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t filled = 0;
    for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;)
        filled += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(fd, filled - 64 * 1024), 0);
    close(fd);

    const std::string message = "Subject: big\n\n" + numbered_lines("big", 5000);
    struct statvfs space {};
    ASSERT_EQ(statvfs(ns.inside(small).c_str(), &space), 0);
    const auto free_bytes = space.f_bavail * space.f_frsize;
    ASSERT_GT(free_bytes, 0u);
    ASSERT_LT(free_bytes, message.size());

    program_result r = run({"ann", "full", "cy"}, message, ns.enter());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, rooted("An error occurred while writing ROOT/spool/mail/full\n"));
    EXPECT_TRUE(read_file(ns.inside(maildrop("full"))) == full_old);
    EXPECT_TRUE(delivered("ann") == entry(escaped(message)));
    EXPECT_TRUE(read_file(maildrop("cy")) == read_file(maildrop("ann")));

    // The spool copy on the full disk ends the run before any maildrop.
    const std::string ann_before = read_file(maildrop("ann"));
    r = run({"-vvv", "ann", "full"}, message, ns.enter(), {"TMPDIR=" + small});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Note: temporary file is " + small + "/MDA")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nfflush(): No space left on device\n")) << r.err;
    EXPECT_TRUE(read_file(maildrop("ann")) == ann_before);
    EXPECT_TRUE(read_file(ns.inside(maildrop("full"))) == full_old);

    // Once there is room again, the next delivery lands whole.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    r = run({"full"}, message, ns.enter());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string content = read_file(ns.inside(maildrop("full")));
    ASSERT_TRUE(content.starts_with(full_old + "\n"));
    EXPECT_TRUE(dated(content.substr(full_old.size() + 1)) == entry(escaped(message)));
    EXPECT_EQ(read_file(maildrop("full")), "") << "the tmpfs showed through on the host";
}

// A user's maildrop is the user's: a disk quota on the spool's file system
// bounds what it can hold, and a delivery that meets the quota is cut back
// and deferred, as on a full disk.
TEST_F(Faults, QuotaExceededDuringADelivery)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs with quotas and running as its user need root";
    const uid_t user = 65534;
    const passwd *account = getpwuid(user);
    if (account == nullptr)
        GTEST_SKIP() << "no account with user ID " << user;
    const std::string name = account->pw_name;
    mount_namespace ns;
    std::string refused = start_namespace(ns, [&] {
        return mount("tmpfs", spool().c_str(), "tmpfs", 0, "size=1m,mode=01777,usrquota") == 0
                   ? 0
                   : errno;
    });
    if (!refused.empty())
        GTEST_SKIP() << "no tmpfs with user quotas in a private mount namespace (the kernel "
                        "needs CONFIG_TMPFS_QUOTA): "
                     << refused;
    auto set_quota = [&](const std::string &kib) {
        return run_program({.program = "/usr/sbin/setquota",
                            .args = {"-u", std::to_string(user), kib, kib, "0", "0", spool()},
                            .in_child = ns.enter()});
    };
    program_result limited = set_quota("64");
    if (limited.status != 0)
        GTEST_SKIP() << "setquota cannot limit the tmpfs: " << limited.err;

    const std::string path = ns.inside(maildrop(name));
    write_file(path, old_mail);
    ASSERT_EQ(chown(path.c_str(), user, user), 0);
    const std::string message = "Subject: big\n\n" + numbered_lines("big", 10000);
    ASSERT_GT(message.size(), 64u * 1024);
    const std::function<void()> become = as_user(user), enter = ns.enter();
    for (bool transport : {false, true}) {
        SCOPED_TRACE(mode_name(transport));
        program_result r = run(in_mode(transport, {name}), message, [&] {
            enter();
            become();
        });
        EXPECT_EQ(r.status, transport ? try_again : 1);
        EXPECT_EQ(r.err, rooted("An error occurred while writing ROOT/spool/mail/" + name + "\n"));
        EXPECT_TRUE(read_file(path) == old_mail) << "the maildrop is not as it was";
        EXPECT_FALSE(exists(ns.inside(lock_file(name))));
    }

    // With the quota raised the next delivery lands whole.
    ASSERT_EQ(set_quota("0").status, 0);
    program_result r = run({"-t", name}, message, [&] {
        enter();
        become();
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dated(read_file(path)) == old_mail + "\n" + entry(escaped(message), name));
}

TEST_F(Faults, FailedCutBackAndUnlinkAreReported)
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

    // A spool name that cannot be removed keeps the message on disk (the
    // first removal; the lock file goes as always).
    r = traced({"-e", "inject=unlink:error=EACCES:when=1"}, {"-vvv", "ann"}, hello, log);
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
                "inject=unlink:error=EACCES:when=1"},
               {"dan"}, hello, log);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string fallback = root + "/tmp/MDA";
    ASSERT_TRUE(r.err.starts_with(fallback)) << r.err;
    const std::string fallback_name = r.err.substr(0, r.err.find(':'));
    EXPECT_EQ(r.err, fallback_name + ": Permission denied\n");
    EXPECT_TRUE(exists(fallback_name));
    EXPECT_EQ(delivered("dan"), hello_entry);
}

// ----------------------------------------------------------- syncs

TEST_F(Faults, EntryIsSyncedBeforeTheLockIsReleased)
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
        const std::string path = strace_quoted(maildrop(name)), dir = strace_quoted(spool());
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

TEST_F(Faults, FailedSyncOrCloseIsAFailedDelivery)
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
        ASSERT_NO_FATAL_FAILURE(fresh_spool());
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

// ----------------------------------------------------------- killed and signalled deliveries

TEST_F(Faults, DeliveriesKilledAtRandomMoments)
{
    const char *given = std::getenv("DROPKEEP_KILL_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    std::printf("kill seed %u (DROPKEEP_KILL_SEED=%u repeats the plan)\n", seed, seed);
    SCOPED_TRACE("kill seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<std::string> boxes = {"box", "tray"};

    // A victim is killed a random time after it starts, or else it is killed
    // under a maildrop's lock, at a moment that depends on its message size
    // and on how often it is stopped to look.
    enum class fate { survives, killed_any_time, killed_holding_the_lock };
    struct planned {
        std::string subject, message;
        fate end = fate::survives;
        std::chrono::microseconds delay{};
        int status = -1;
        bool killed_under_lock = false;
    };
    auto plan_message = [](size_t i, size_t lines) {
        planned p;
        p.subject = "run " + std::to_string(i);
        p.message = "Subject: " + p.subject + "\n\n" + numbered_lines(p.subject, lines);
        return p;
    };
    // Small, middling and large messages, the large ones some 100 to 600 KiB.
    auto some_lines = [&rng] {
        unsigned size = rng() % 10;
        return size < 3 ? 30 : size < 7 ? 2000 : 5000 + rng() % 25000;
    };

    // Kills are spread over the time an unhindered run of a large message takes.
    planned reference = plan_message(0, 30000);
    auto started = std::chrono::steady_clock::now();
    reference.status = run(boxes, reference.message, time_limit).status;
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_EQ(reference.status, 0);
    std::printf("kills spread over %lld us\n", static_cast<long long>(span.count()));

    constexpr size_t workers = 6, runs_each = 8;
    std::vector<planned> plan;
    // Each worker has four runs that survive, two killed at any time and two
    // killed under the lock.
    for (size_t i = 1; i <= workers * runs_each; ++i) {
        fate end = i % 4 < 2    ? fate::survives
                   : i % 4 == 2 ? fate::killed_any_time
                                : fate::killed_holding_the_lock;
        // A kill under the lock needs an append long enough to land in.
        planned p = plan_message(i, end == fate::killed_holding_the_lock ? 20000 + rng() % 20000
                                                                         : some_lines());
        p.end = end;
        p.delay = std::chrono::microseconds(
            end == fate::killed_any_time ? rng() % (span.count() + 1) : 20 + rng() % 100);
        plan.push_back(std::move(p));
    }
    start_gate *gates = make_gates(plan.size());
    ASSERT_NE(gates, nullptr);
    // The maildrop whose fcntl lock the run holds, if any.
    auto held_by = [&](pid_t pid) -> const std::string * {
        for (const std::string &box : boxes)
            for (const lock_entry &lock : locks_on(maildrop(box)))
                if (lock.pid == pid && !lock.waiting)
                    return &box;
        return nullptr;
    };
    // Kills the stopped run. A lock file that it made would keep the others
    // waiting until it is stale, five minutes on: the test removes it as the
    // stale rule would then. A run makes the lock file only while it holds
    // the fcntl lock, and removes it before letting that go, so while it is
    // stopped holding that lock, the lock file there is its own.
    auto kill_stopped = [&](int pidfd, pid_t pid) {
        const std::string *box = held_by(pid);
        struct stat left {};
        bool made = box != nullptr && lstat(lock_file(*box).c_str(), &left) == 0;
        pidfd_signal(pidfd, SIGKILL);
        pollfd gone = {pidfd, POLLIN, 0};
        poll(&gone, 1, -1);
        struct stat now {};
        if (made && lstat(lock_file(*box).c_str(), &now) == 0 && now.st_ino == left.st_ino)
            unlink(lock_file(*box).c_str());
        return box != nullptr;
    };
    // Once a run has hung until its time limit, the rest are not started.
    std::atomic<bool> hung = false;
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (size_t i = w * runs_each; i < (w + 1) * runs_each && !hung; ++i) {
                planned &p = plan[i];
                if (p.end == fate::survives) {
                    program_result r = run(boxes, p.message, time_limit);
                    p.status = r.status;
                    hung = hung || ran_out_of_time(r);
                    continue;
                }
                std::thread killer([&, gate = gates + i] {
                    int pidfd = open_gate(gate);
                    if (pidfd < 0)
                        return;
                    const pid_t pid = gate->pid;
                    if (p.end == fate::killed_any_time) {
                        std::this_thread::sleep_for(p.delay);
                        pidfd_signal(pidfd, SIGSTOP);
                        while (!is_stopped(pid) && pidfd_signal(pidfd, 0) == 0)
                            usleep(20);
                        kill_stopped(pidfd, pid);
                    }
                    // The run is stopped again and again, a short while
                    // apart, and killed the second time it is found holding
                    // a lock, which is most often part way through an
                    // append. Polling ends when the run is over and reaped.
                    int seen_holding = 0;
                    while (p.end == fate::killed_holding_the_lock && pidfd_signal(pidfd, 0) == 0) {
                        std::this_thread::sleep_for(p.delay);
                        pidfd_signal(pidfd, SIGSTOP);
                        while (!is_stopped(pid) && pidfd_signal(pidfd, 0) == 0)
                            usleep(20);
                        if (is_stopped(pid) && held_by(pid) != nullptr && ++seen_holding == 2) {
                            p.killed_under_lock = kill_stopped(pidfd, pid);
                            break;
                        }
                        pidfd_signal(pidfd, SIGCONT);
                    }
                    close(pidfd);
                });
                program_result r = run(boxes, p.message, wait_at(gates + i));
                p.status = r.status;
                killer.join();
                hung = hung || ran_out_of_time(r);
            }
        });
    for (std::thread &t : threads)
        t.join();
    munmap(gates, plan.size() * sizeof(start_gate));
    ASSERT_FALSE(hung) << "a delivery waited until its time limit";

    // The lock died with the killed runs, so a later delivery goes through.
    for (const std::string &box : boxes)
        EXPECT_EQ(locks_on(maildrop(box)).size(), 0u) << box;
    planned last = plan_message(plan.size() + 1, some_lines());
    last.status = run(boxes, last.message, time_limit).status;
    EXPECT_EQ(last.status, 0);

    plan.push_back(std::move(reference));
    plan.push_back(std::move(last));
    int killed = 0, under_lock = 0, partial = 0;
    for (const std::string &box : boxes) {
        SCOPED_TRACE(box);
        const std::string content = read_file(maildrop(box));
        EXPECT_TRUE(content.starts_with("From " + me + " "));
        for (const planned &p : plan) {
            if (p.status == 0) {
                expect_whole_once(content, p.subject, p.message);
                continue;
            }
            EXPECT_TRUE(p.end != fate::survives && p.status == killed_status)
                << p.subject << " ended with status " << p.status;
            killed += box == boxes.front();
            under_lock += box == boxes.front() && p.killed_under_lock;
            // What a killed run left, if anything, is its own entry at most once.
            const std::string text = escaped(p.message);
            size_t at = content.find(text);
            EXPECT_TRUE(at == std::string::npos || content.find(text, at + 1) == std::string::npos)
                << p.subject << " delivered twice";
            partial += at == std::string::npos &&
                       content.find("Subject: " + p.subject + "\n") != std::string::npos;
        }
    }
    std::printf("%zu runs, %d killed (%d while holding a lock), %d left part of an entry with "
                "its Subject line\n",
                plan.size(), killed, under_lock, partial);
    for (const planned &p : plan)
        if (p.killed_under_lock) {
            EXPECT_EQ(p.status, killed_status) << p.subject << " was killed holding a lock";
        }
    EXPECT_GT(under_lock, 0) << "no run was killed while it held a lock";
}

TEST_F(Faults, LockHolderKilledMidAppend)
{
    ASSERT_EQ(run({"box"}, hello).status, 0);
    const std::string first_entry = read_file(maildrop("box"));
    const std::string big = "Subject: big\n\n" + numbered_lines("big", 1500000);
    const std::string waiter = "Subject: after\n\n" + numbered_lines("after", 10);
    const std::string big_text = escaped(big);
    const size_t from_length = from_line_length(me);

    start_gate *gate = make_gates(1);
    ASSERT_NE(gate, nullptr);

    // The holder is stopped once 4 MiB of its entry have reached the maildrop;
    // if it got through before that, the attempt is made again.
    off_t stopped_at = -1;
    program_result holder;
    for (int attempt = 0; attempt < 5 && stopped_at < 0; ++attempt) {
        write_file(maildrop("box"), first_entry);
        new (gate) start_gate{};
        std::thread holding([&] { holder = run({"box"}, big, wait_at(gate)); });
        int pidfd = open_gate(gate);
        if (pidfd < 0) {
            ADD_FAILURE() << "no pidfd for the holder: " << std::strerror(errno);
            holding.join();
            break;
        }
        const pid_t pid = gate->pid;
        while (size_of(maildrop("box")) <= static_cast<off_t>(first_entry.size() + (4 << 20)) &&
               pidfd_signal(pidfd, 0) == 0)
            sched_yield();
        pidfd_signal(pidfd, SIGSTOP);
        while (!is_stopped(pid) && pidfd_signal(pidfd, 0) == 0)
            usleep(100);
        std::vector<lock_entry> locks = locks_on(maildrop("box"));
        if (locks.size() == 1 && locks[0].pid == pid && !locks[0].waiting) {
            stopped_at = size_of(maildrop("box"));
            std::printf("holder stopped after %lld of %zu bytes of its entry\n",
                        static_cast<long long>(stopped_at) -
                            static_cast<long long>(first_entry.size()),
                        1 + from_length + big_text.size());
        } else {
            pidfd_signal(pidfd, SIGCONT);
            holding.join();
            close(pidfd);
            continue;
        }

        // A second delivery queues behind the stopped holder.
        program_result second;
        std::thread queued([&] { second = run({"box"}, waiter, time_limit); });
        bool waiting = false;
        for (int i = 0; i < 2000 && !(waiting = locks_on(maildrop("box")).size() == 2); ++i)
            usleep(5000);
        EXPECT_TRUE(waiting) << "the second delivery never queued for the lock";
        EXPECT_EQ(size_of(maildrop("box")), stopped_at);

        pidfd_signal(pidfd, SIGKILL);
        close(pidfd);
        holding.join();
        // The killed holder leaves its lock file, which the second delivery
        // would wait for until it is stale, five minutes on: it is removed
        // here as the stale rule would remove it then.
        EXPECT_TRUE(exists(lock_file("box"))) << "the killed holder left no lock file";
        unlink(lock_file("box").c_str());
        queued.join();
        EXPECT_EQ(holder.status, killed_status);
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.err, "");
    }
    munmap(gate, sizeof(start_gate));
    ASSERT_GE(stopped_at, 0) << "the holder was never caught holding the lock";

    EXPECT_EQ(locks_on(maildrop("box")).size(), 0u);
    // The old mail, then what the holder wrote before it was killed (a
    // prefix of its own entry, separator first), then the later entry whole,
    // after an empty line whether or not the cut-off text ended a line.
    const std::string content = read_file(maildrop("box"));
    const std::string after = escaped(waiter);
    const std::string separator = content[stopped_at - 1] == '\n' ? "\n" : "\n\n";
    ASSERT_EQ(content.size(),
              static_cast<size_t>(stopped_at) + separator.size() + from_length + after.size());
    EXPECT_TRUE(content.starts_with(first_entry));
    const std::string left = content.substr(first_entry.size(), stopped_at - first_entry.size());
    const std::string model = "\nFrom " + me + " " + std::string(24, '?') + "\n" + big_text;
    ASSERT_LE(left.size(), model.size());
    bool prefix = true;
    for (size_t i = 0; i < left.size() && prefix; ++i)
        prefix = model[i] == '?' || model[i] == left[i];
    EXPECT_TRUE(prefix) << "the killed delivery left something other than its own entry";
    EXPECT_EQ(dated(content.substr(stopped_at)), separator + entry(after));
}

TEST_F(Faults, SignalDuringAnAppend)
{
    const std::string big = "Subject: big\n\n" + std::string(256 << 20, 'b') + "\n";
    struct signal_case {
        int number;
        bool transport;
        int status; // two recipients, neither served
    };
    // Every signal whose default ends the run, and that the caller of a
    // set-group-ID run can send or have sent (a CPU limit gives SIGXCPU),
    // but for SIGKILL and the signals of a fault.
    std::vector<signal_case> cases = {
        {SIGTERM, true, try_again},   {SIGINT, true, try_again},  {SIGHUP, true, try_again},
        {SIGALRM, true, try_again},   {SIGQUIT, true, try_again}, {SIGUSR1, true, try_again},
        {SIGUSR2, true, try_again},   {SIGXCPU, true, try_again}, {SIGVTALRM, true, try_again},
        {SIGPROF, true, try_again},   {SIGIO, true, try_again},   {SIGPWR, true, try_again},
        {SIGSTKFLT, true, try_again}, {SIGTERM, false, 2},        {SIGQUIT, false, 2},
        {SIGUSR1, false, 2},
    };
    // The real-time signals but the lock wait's own, the first of them.
    for (int number : {SIGRTMIN + 1, SIGRTMIN + 5, SIGRTMAX})
        cases.push_back({number, true, try_again});
    for (const signal_case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.number)) + (c.transport ? " with -t" : ""));
        ASSERT_FALSE(exists(lock_file(me)));
        write_file(maildrop(me), old_text);
        std::vector<std::string> args = in_mode(c.transport, {me, me});
        *child_pid = 0;
        program_result r;
        std::thread delivery([&] { r = run(args, big); });
        // Stopped part way through the entry, the run gets the signal, and
        // goes on to see it.
        const off_t before = static_cast<off_t>(old_text.size());
        bool mid_entry = stop_part_way(maildrop(me), before + (16 << 20),
                                       before + static_cast<off_t>(big.size()));
        pid_t pid = *child_pid;
        kill(pid, c.number);
        auto resumed = std::chrono::steady_clock::now();
        kill(pid, SIGCONT);
        delivery.join();
        double took = seconds_since(resumed);
        ASSERT_TRUE(mid_entry) << "the run was not caught part way through the entry";
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "Delivery to " + me + " interrupted by signal " +
                             std::to_string(c.number) + "; entry removed\n");
        EXPECT_TRUE(read_file(maildrop(me)) == old_text) << "the maildrop is not as it was";
        EXPECT_FALSE(exists(lock_file(me)));
        EXPECT_LT(took, 3);
    }
}

// Outside a delivery a signal keeps its default action, and one that the
// caller ignores stays ignored during it.
TEST_F(Faults, SignalOutsideADeliveryOrIgnored)
{
    program_result killed = run({"-t", me}, "", [] {
        // Standard input never ends: the run is still spooling.
        int never_ends[2];
        if (pipe(never_ends) != 0)
            _exit(126);
        dup2(never_ends[0], 0);
        alarm(1);
    });
    EXPECT_EQ(killed.status, 128 + SIGALRM);
    EXPECT_EQ(killed.err, "");
    EXPECT_FALSE(exists(maildrop(me)));

    write_file(maildrop(me), old_text);
    const std::string big = "Subject: s\n\n" + std::string(64 << 20, 'x') + "\n";
    *child_pid = 0;
    program_result ignored;
    std::thread delivery([&] { ignored = run({"-t", me}, big, [] { signal(SIGTERM, SIG_IGN); }); });
    const off_t before = static_cast<off_t>(old_text.size());
    bool mid_entry =
        stop_part_way(maildrop(me), before + (4 << 20), before + static_cast<off_t>(big.size()));
    kill(*child_pid, SIGTERM);
    kill(*child_pid, SIGCONT);
    delivery.join();
    EXPECT_TRUE(mid_entry) << "the run was not caught part way through the entry";
    EXPECT_EQ(ignored.status, 0) << ignored.err;
    EXPECT_TRUE(read_file(maildrop(me)).ends_with(std::string(1000, 'x') + "\n"));
}

} // namespace
