// dropkeep under load and faults: many deliveries at once, a disk that fills
// up, deliveries killed part way, unreadable input and unwritable maildrops.
#include "dropkeep_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace dropkeep_test;

constexpr int killed_status = 128 + SIGKILL;

// ----------------------------------------------------------- helpers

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

// Ends a run that never gets the lock, instead of hanging the test.
void time_limit()
{
    alarm(30);
}

// Lines that identify their message, some of them to be escaped.
std::string numbered_lines(const std::string &tag, size_t count)
{
    std::string text;
    for (size_t line = 0; line < count; ++line)
        text += (line % 7 == 3 ? "From " : "") + tag + " line " + std::to_string(line) + "\n";
    return text;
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
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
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

class DropkeepReliability : public Dropkeep {
  protected:
    const std::string kept_mail = "From old Mon Jan 01 00:00:00 2001\nSubject: old\n\nkept\n";
    const std::string whole_message = hello + numbered_lines("whole", 3000);

    // The run to ann, ro and cy could not write to ro, which it skipped and
    // left as it was; the others have the message whole.
    void expect_ro_skipped(const program_result &r, const std::string &sender)
    {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, rooted("Can't open/lock ROOT/spool/mail/ro; skipping recipient ro\n"));
        EXPECT_EQ(read_file(maildrop("ro")), kept_mail);
        EXPECT_TRUE(delivered("ann") == entry(escaped(whole_message), sender));
        EXPECT_TRUE(read_file(maildrop("cy")) == read_file(maildrop("ann")));
    }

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
        const size_t from_length = from_line.size() - 4 + 24;
        ASSERT_GE(at, from_length);
        size_t from = at - from_length;
        EXPECT_TRUE(from == 0 || content[from - 1] == '\n');
        EXPECT_EQ(dated(content.substr(from, from_length)), from_line);
        size_t end = at + text.size();
        EXPECT_TRUE(end == content.size() || content[end] == '\n');
    }
};

// ----------------------------------------------------------- load

TEST_F(DropkeepReliability, SixtyFourConcurrentSendersToThreeMaildrops)
{
    constexpr int senders = 64, messages_each = 4;
    const std::vector<std::string> boxes = {"ann", "bob", "cy"};
    std::mt19937 shapes(64);
    std::vector<std::string> messages;
    std::vector<mbox_message> expected;
    for (int sender = 0; sender < senders; ++sender)
        for (int k = 0; k < messages_each; ++k) {
            std::string subject =
                "sender " + std::to_string(sender) + " message " + std::to_string(k);
            // A few go in several writes, which without the lock could interleave.
            size_t lines = sender % 16 == 0 && k == 0 ? 20000 : 1 + shapes() % 300;
            std::string text = numbered_lines(subject, lines);
            if (k == messages_each - 1)
                text += "no final newline"; // the entry gains one
            messages.push_back("Subject: " + subject + "\n\n" + text);
            expected.push_back({me, subject, escaped(text)});
        }

    std::vector<int> statuses(messages.size(), -1);
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender)
        threads.emplace_back([&, sender] {
            for (int k = 0; k < messages_each; ++k) {
                size_t i = static_cast<size_t>(sender * messages_each + k);
                statuses[i] = run(boxes, messages[i], time_limit).status;
            }
        });
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(statuses, std::vector<int>(messages.size(), 0));
    std::sort(expected.begin(), expected.end());
    for (const std::string &box : boxes) {
        SCOPED_TRACE(box);
        std::vector<mbox_message> found = mbox_messages(maildrop(box));
        EXPECT_EQ(found.size(), 256u);
        std::sort(found.begin(), found.end());
        // Compared one by one so that a failure names the entry, not megabytes.
        for (size_t i = 0; i < std::min(found.size(), expected.size()); ++i)
            if (found[i] != expected[i]) {
                ADD_FAILURE() << "first difference: found \"" << found[i].subject
                              << "\", expected \"" << expected[i].subject << "\"";
                break;
            }
    }
}

// ----------------------------------------------------------- a full disk

TEST_F(DropkeepReliability, DiskFillsUpDuringADelivery)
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

    const std::string old_mail =
        "From old Mon Jan 01 00:00:00 2001\nSubject: old\n\n" + numbered_lines("old", 300);
    write_file(ns.inside(maildrop("full")), old_mail);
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
    EXPECT_TRUE(read_file(ns.inside(maildrop("full"))) == old_mail);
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
    EXPECT_TRUE(read_file(ns.inside(maildrop("full"))) == old_mail);

    // Once there is room again, the next delivery lands whole.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    r = run({"full"}, message, ns.enter());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string content = read_file(ns.inside(maildrop("full")));
    ASSERT_TRUE(content.starts_with(old_mail + "\n"));
    EXPECT_TRUE(dated(content.substr(old_mail.size() + 1)) == entry(escaped(message)));
    EXPECT_EQ(read_file(maildrop("full")), "") << "the tmpfs showed through on the host";
}

// ----------------------------------------------------------- killed deliveries

TEST_F(DropkeepReliability, DeliveriesKilledAtRandomMoments)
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
    auto holds_a_lock = [&](pid_t pid) {
        for (const std::string &box : boxes)
            for (const lock_entry &lock : locks_on(maildrop(box)))
                if (lock.pid == pid && !lock.waiting)
                    return true;
        return false;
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
                        pidfd_signal(pidfd, SIGKILL);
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
                        if (is_stopped(pid) && holds_a_lock(pid) && ++seen_holding == 2) {
                            pidfd_signal(pidfd, SIGKILL);
                            p.killed_under_lock = true;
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

TEST_F(DropkeepReliability, LockHolderKilledMidAppend)
{
    ASSERT_EQ(run({"box"}, hello).status, 0);
    const std::string old_mail = read_file(maildrop("box"));
    const std::string big = "Subject: big\n\n" + numbered_lines("big", 1500000);
    const std::string waiter = "Subject: after\n\n" + numbered_lines("after", 10);
    const std::string big_text = escaped(big);
    const size_t from_length = 5 + me.size() + 1 + 24 + 1;

    start_gate *gate = make_gates(1);
    ASSERT_NE(gate, nullptr);

    // The holder is stopped once 4 MiB of its entry have reached the maildrop;
    // if it got through before that, the attempt is made again.
    off_t stopped_at = -1;
    program_result holder;
    for (int attempt = 0; attempt < 5 && stopped_at < 0; ++attempt) {
        write_file(maildrop("box"), old_mail);
        new (gate) start_gate{};
        std::thread holding([&] { holder = run({"box"}, big, wait_at(gate)); });
        int pidfd = open_gate(gate);
        if (pidfd < 0) {
            ADD_FAILURE() << "no pidfd for the holder: " << std::strerror(errno);
            holding.join();
            break;
        }
        const pid_t pid = gate->pid;
        while (size_of(maildrop("box")) <= static_cast<off_t>(old_mail.size() + (4 << 20)) &&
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
                            static_cast<long long>(old_mail.size()),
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
        queued.join();
        EXPECT_EQ(holder.status, killed_status);
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.err, "");
    }
    munmap(gate, sizeof(start_gate));
    ASSERT_GE(stopped_at, 0) << "the holder was never caught holding the lock";

    EXPECT_EQ(locks_on(maildrop("box")).size(), 0u);
    // The old mail, then what the holder wrote before it was killed (a
    // prefix of its own entry, separator first), then the later entry whole.
    const std::string content = read_file(maildrop("box"));
    const std::string after = escaped(waiter);
    ASSERT_EQ(content.size(), static_cast<size_t>(stopped_at) + 1 + from_length + after.size());
    EXPECT_TRUE(content.starts_with(old_mail));
    const std::string left = content.substr(old_mail.size(), stopped_at - old_mail.size());
    const std::string model = "\nFrom " + me + " " + std::string(24, '?') + "\n" + big_text;
    ASSERT_LE(left.size(), model.size());
    bool prefix = true;
    for (size_t i = 0; i < left.size() && prefix; ++i)
        prefix = model[i] == '?' || model[i] == left[i];
    EXPECT_TRUE(prefix) << "the killed delivery left something other than its own entry";
    EXPECT_EQ(dated(content.substr(stopped_at)), "\n" + entry(after));
}

// ----------------------------------------------------------- unreadable input

TEST_F(DropkeepReliability, StandardInputReadErrorTouchesNoMaildrop)
{
    // A closed standard input and a directory are tried in dropkeep_test.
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
    const std::string old_mail = "From old Mon Jan 01 00:00:00 2001\nSubject: old\n\nkept\n";
    for (const input_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(spool());
        mkdir(spool().c_str(), 0755);
        write_file(maildrop("ann"), old_mail);
        program_result r = run({"-v", "ann", "bob"}, "", c.in_child);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(maildrop("ann")), old_mail);
        EXPECT_EQ(maildrops(), std::set<std::string>{"ann"});
    }
}

// ----------------------------------------------------------- unwritable maildrops

TEST_F(DropkeepReliability, UnwritableMaildropIsSkipped)
{
    // A maildrop that is a directory is tried in dropkeep_test. Root ignores
    // mode bits, so a root run takes an unused user ID.
    std::function<void()> in_child;
    std::string sender = me;
    if (geteuid() == 0) {
        const uid_t uid = unused_uid();
        in_child = as_user(uid);
        sender = "(uid " + std::to_string(uid) + ")";
    }
    write_file(maildrop("ro"), kept_mail);
    ASSERT_EQ(chmod(maildrop("ro").c_str(), 0444), 0);
    program_result r = run({"ann", "ro", "cy"}, whole_message, in_child);
    ASSERT_NE(r.status, 77) << "setuid failed";
    expect_ro_skipped(r, sender);
}

TEST_F(DropkeepReliability, MaildropOnAReadOnlyMountIsSkipped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root";
    const std::string ro = maildrop("ro");
    write_file(ro, kept_mail);
    program_result r = run({"ann", "ro", "cy"}, whole_message, [ro] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(77);
    });
    if (r.status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    expect_ro_skipped(r, me);
}

} // namespace
