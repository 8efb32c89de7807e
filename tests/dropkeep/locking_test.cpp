// The maildrop's locks: the fcntl lock that every delivery waits for, and
// with -t the dot lock beside it and the bound of -w; concurrent deliveries,
// a maildrop replaced under the lock, leases, and mail readers that lock
// otherwise (readers that trust the dot lock alone and rewrite the maildrop,
// readers that take it first, lock files that someone else made or aged).
#include "dropkeep_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <glob.h>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace dropkeep_test;

class Locking : public Dropkeep {};

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The report of a lock wait that ran out: under -t one line that says which
// lock was held, for a transport's log.
std::string lock_failure(bool transport, const std::string &path, const std::string &name,
                         int seconds, const char *held = "fcntl")
{
    if (transport)
        return path + ": no lock within " + std::to_string(seconds) + " s (" + held +
               " lock held)\n";
    return "Error locking" + path + ": Resource temporarily unavailable\n" +
           skip_report(path, name);
}

// ----------------------------------------------------------- the fcntl lock

TEST_F(Locking, WaitsForTheLockHolderAndAppendsAfterIt)
{
    auto holder = std::make_unique<held_lock>(maildrop("ann"));
    ASSERT_GE(holder->fd, 0);

    program_result r;
    std::thread delivery([&] { r = run({"ann"}, hello); });
    EXPECT_TRUE(lock_waiter_appears(maildrop("ann"))) << "dropkeep never waited for the lock";
    char first;
    EXPECT_EQ(pread(holder->fd, &first, 1, 0), 0) << "dropkeep wrote before the lock was released";

    const std::string held = "From holder Mon Jan 01 00:00:00 2001\nwritten under the lock\n";
    EXPECT_EQ(write(holder->fd, held.data(), held.size()), static_cast<ssize_t>(held.size()));
    holder.reset();
    delivery.join();

    EXPECT_EQ(r.status, 0);
    std::string content = read_file(maildrop("ann"));
    ASSERT_TRUE(content.starts_with(held));
    EXPECT_EQ(dated(content.substr(held.size())), "\n" + hello_entry);
}

TEST_F(Locking, ConcurrentDeliveriesStayIntact)
{
    constexpr int count = 20;
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i) {
        std::string body = "Subject: " + std::to_string(i) + "\n\n";
        for (int line = 0; line < 2000; ++line)
            body += "message " + std::to_string(i) + " line " + std::to_string(line) + "\n";
        bodies.push_back(body);
    }
    std::vector<int> statuses(count, -1);
    std::vector<std::thread> runs;
    for (int i = 0; i < count; ++i)
        runs.emplace_back([&, i] {
            statuses[static_cast<size_t>(i)] = run({"box"}, bodies[static_cast<size_t>(i)]).status;
        });
    for (std::thread &t : runs)
        t.join();

    EXPECT_EQ(statuses, std::vector<int>(count, 0));
    std::string content = delivered("box");
    const std::string from_line = "From " + me + " DATE\n";
    std::vector<std::string> found;
    ASSERT_TRUE(content.starts_with(from_line));
    for (size_t start = from_line.size();;) {
        size_t next = content.find("\n" + from_line, start);
        if (next == std::string::npos) {
            found.push_back(content.substr(start));
            break;
        }
        // The entry's own final newline stays with it; the separator does not.
        found.push_back(content.substr(start, next - start));
        start = next + 1 + from_line.size();
    }
    std::sort(found.begin(), found.end());
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(found.size(), bodies.size());
    EXPECT_TRUE(found == bodies);
}

TEST_F(Locking, SixtyFourConcurrentSendersToThreeMaildrops)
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

TEST_F(Locking, MaildropReplacedOrRemovedUnderTheLock)
{
    // A mail reader holds the lock and writes the maildrop anew, renaming the
    // new file over the old, or removes it, as often as `times`.
    struct replace_case {
        const char *name;
        int times;
        bool remove;
        bool served;
        std::string content; // with DATE for the From line's date
    };
    const std::vector<replace_case> cases = {
        {"renamed over once", 1, false, true, "OLD\n" + hello_entry},
        {"removed", 1, true, true, hello_entry},
        {"renamed over four times", 4, false, true, "OLD\n" + hello_entry},
        {"renamed over five times", 5, false, false, "OLD"},
    };
    const std::string path = maildrop(me), fresh = maildrop(me + ".new");
    for (bool transport : {false, true}) {
        for (const replace_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode_name(transport));
            ASSERT_NO_FATAL_FAILURE(fresh_spool());
            write_file(path, old_mail);
            auto held = std::make_unique<held_lock>(path);
            ASSERT_GE(held->fd, 0);

            program_result r;
            std::thread delivery([&] { r = run(in_mode(transport, {me}), hello, time_limit); });
            for (int k = 0; k < c.times; ++k) {
                if (!lock_waiter_appears(path)) {
                    ADD_FAILURE() << "the delivery never waited in round " << k;
                    break;
                }
                if (c.remove) {
                    ASSERT_EQ(unlink(path.c_str()), 0);
                    held.reset();
                    break;
                }
                // The new file is locked before it takes the name, as the
                // reader still holds the maildrop.
                write_file(fresh, old_mail);
                auto next = std::make_unique<held_lock>(fresh);
                ASSERT_GE(next->fd, 0);
                ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
                held = std::move(next);
            }
            held.reset();
            delivery.join();

            // A transport is told in one line why it should try again.
            const std::string given_up = transport ? path + ": replaced while being locked; try "
                                                            "again later\n"
                                                   : skip_report(path, me);
            EXPECT_EQ(r.status, c.served ? 0 : transport ? try_again : 1);
            EXPECT_EQ(r.err, c.served ? "" : given_up);
            EXPECT_EQ(kept_then(me), c.content);
            EXPECT_EQ(maildrops(), std::set<std::string>{me});
        }
    }
}

TEST_F(Locking, LockWaitIsBounded)
{
    // The parent's signal mask and ignored signals pass to the run: none of
    // them may stretch the wait. SIGALRM is spared for the time limit.
    const std::function<void()> block_all = [] {
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGALRM);
        sigprocmask(SIG_BLOCK, &all, nullptr);
    };
    const std::function<void()> ignore_all = [] {
        for (int number = 1; number < NSIG; ++number)
            if (number != SIGALRM)
                signal(number, SIG_IGN);
    };
    struct wait_case {
        const char *name;
        std::vector<std::string> args;
        std::function<void()> in_child;
        int status;
        int failures;           // the lock failures reported
        double at_least, below; // seconds
    };
    const std::vector<wait_case> cases = {
        {"-w 1", {"-w", "1", me}, {}, 1, 1, 1, 5},
        {"-t -w 1", {"-t", "-w", "1", me}, {}, try_again, 1, 1, 5},
        {"-w 0", {"-w", "0", me}, {}, 1, 1, 0, 1},
        {"-t -w 0", {"-t", "-w", "0", me}, {}, try_again, 1, 0, 1},
        {"two recipients", {"-t", "-w", "2", me, me}, {}, try_again, 2, 4, 9},
        {"every signal blocked", {"-t", "-w", "1", me}, block_all, try_again, 1, 1, 5},
        {"every signal ignored", {"-t", "-w", "1", me}, ignore_all, try_again, 1, 1, 5},
    };
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_spool();
        held_lock holder(maildrop(me));
        ASSERT_GE(holder.fd, 0);
        auto start = std::chrono::steady_clock::now();
        program_result r = run(c.args, hello, [&c] {
            // A run that does not stop waiting is ended here.
            alarm(20);
            if (c.in_child)
                c.in_child();
        });
        double took = seconds_since(start);
        EXPECT_EQ(r.status, c.status);
        const bool transport = c.args.front() == "-t";
        const int seconds = std::stoi(c.args[transport ? 2 : 1]);
        std::string err;
        for (int i = 0; i < c.failures; ++i)
            err += lock_failure(transport, maildrop(me), me, seconds);
        EXPECT_EQ(r.err, err);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(read_file(maildrop(me)), "");
        EXPECT_FALSE(exists(lock_file(me)));
    }
}

// Without -w a run waits for the holder as long as it takes; with -t alone,
// five minutes.
TEST_F(Locking, WaitsForALockReleasedInTime)
{
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-t"}, {"-w", "30"}, {"-t", "-w", "30"}, {}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        fresh_spool();
        auto holder = std::make_unique<held_lock>(maildrop(me));
        ASSERT_GE(holder->fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(holder->fd, &st), 0);
        std::vector<std::string> args = options;
        args.push_back(me);
        program_result r;
        std::thread delivery([&] { r = run(args, hello); });
        sleep_ms(2500);
        EXPECT_TRUE(std::ranges::any_of(locks_on(maildrop(me)), &lock_entry::waiting))
            << "the run stopped waiting";
        holder.reset();
        delivery.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(delivered(me), hello_entry);
        EXPECT_FALSE(exists(lock_file(me)));
    }
}

// ----------------------------------------------------------- the dot lock

TEST_F(Locking, DotLockOfAReader)
{
    const std::string readers = "a reader's lock\n";
    // In either mode the run waits for the lock file and gives up at the
    // limit, leaving the reader's file alone.
    for (bool transport : {false, true}) {
        SCOPED_TRACE(mode_name(transport));
        fresh_spool();
        write_file(lock_file(me), readers);
        std::vector<std::string> args = in_mode(transport, {"-w", "2", me});
        auto start = std::chrono::steady_clock::now();
        program_result r = run(args, hello);
        double took = seconds_since(start);
        EXPECT_EQ(r.status, transport ? try_again : 1);
        EXPECT_EQ(r.err, lock_failure(transport, maildrop(me), me, 2, "dot"));
        EXPECT_EQ(delivered(me), "");
        EXPECT_EQ(read_file(lock_file(me)), readers);
        EXPECT_GE(took, 2);
        EXPECT_LT(took, 6);
    }
}

TEST_F(Locking, DotLockRemovedWithinTheLimit)
{
    write_file(lock_file(me), "");
    std::thread reader([this] {
        sleep_ms(1500);
        unlink(lock_file(me).c_str());
    });
    auto start = std::chrono::steady_clock::now();
    program_result r = run({"-t", "-w", "10", me}, hello);
    double took = seconds_since(start);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered(me), hello_entry);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 5);
    EXPECT_FALSE(exists(lock_file(me)));
}

// The dot lock is taken once the fcntl lock is granted, and given up once the
// entry is on disk, before the fcntl lock is.
TEST_F(Locking, DotLockIsHeldInsideTheFcntlLock)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    std::string log;
    program_result r = traced({"-e", "trace=openat,fcntl,fsync,fdatasync,unlink,unlinkat"},
                              {"-t", me}, hello, log);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered(me), hello_entry);

    const std::string lock_name = strace_quoted(lock_file(me));
    // The line number of the first call after `after` that matches.
    const std::vector<std::string> lines = traced_calls(log);
    auto first = [&lines](size_t after, const std::function<bool(const std::string &)> &is) {
        for (size_t i = after; i < lines.size(); ++i)
            if (is(lines[i]))
                return i;
        return lines.size();
    };
    auto has = [](const std::string &line, std::initializer_list<const char *> parts) {
        for (const char *part : parts)
            if (line.find(part) == std::string::npos)
                return false;
        return true;
    };
    size_t granted = first(0, [&](const std::string &l) {
        return has(l, {"fcntl(", "F_WRLCK"}) && l.ends_with(" = 0");
    });
    size_t taken = first(granted, [&](const std::string &l) {
        return has(l, {"openat(", lock_name.c_str(), "O_EXCL"}) && !l.ends_with(" = -1");
    });
    size_t synced = first(
        taken, [&](const std::string &l) { return has(l, {"sync("}) && l.ends_with(" = 0"); });
    size_t given_up = first(synced, [&](const std::string &l) {
        return has(l, {"unlink", lock_name.c_str()}) && l.ends_with(" = 0");
    });
    size_t released = first(given_up, [&](const std::string &l) {
        return has(l, {"fcntl(", "F_UNLCK"});
    });
    EXPECT_LT(granted, lines.size()) << log;
    EXPECT_LT(taken, lines.size()) << log;
    EXPECT_LT(synced, lines.size()) << log;
    EXPECT_LT(given_up, lines.size()) << log;
    EXPECT_LT(released, lines.size()) << log;
    EXPECT_FALSE(exists(lock_file(me)));
}

TEST_F(Locking, DirectoryThatRefusesTheLockFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write any directory; Ownership.MaildropsBelongToTheirUsers "
                        "covers this as another account";
    write_file(maildrop(me), "");
    ASSERT_EQ(chmod(spool().c_str(), 0555), 0);
    program_result r = run({"-t", me}, hello);
    chmod(spool().c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered(me), hello_entry);
    EXPECT_FALSE(exists(lock_file(me)));
}

// An NFS server may answer the exclusive create of a lock file that is there,
// and that the caller may not write, with EACCES: a reader's lock file is
// held whatever the create said. Only where there is none does the directory
// refuse it, and the fcntl lock alone guards the delivery.
TEST_F(Locking, LockFileCreateAnsweredWithEACCES)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    const std::string readers = "a reader's lock\n";
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "a reader's lock file there" : "no lock file");
        fresh_spool();
        if (held)
            write_file(lock_file(me), readers);
        std::string log;
        program_result r =
            traced({"-P", lock_file(me), "-e", "trace=openat", "-e", "inject=openat:error=EACCES"},
                   {"-t", "-w", "2", me}, hello, log);
        if (held) {
            EXPECT_EQ(r.status, try_again);
            EXPECT_EQ(r.err, lock_failure(true, maildrop(me), me, 2, "dot"));
            EXPECT_EQ(delivered(me), "");
            EXPECT_EQ(read_file(lock_file(me)), readers);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(delivered(me), hello_entry);
            EXPECT_FALSE(exists(lock_file(me)));
        }
        EXPECT_NE(log.find("EACCES (Permission denied) (INJECTED)"), std::string::npos) << log;
    }
}

// A reader that trusts the dot lock alone holds it while the delivery
// waits, then expunges: the entry must go into the file the path names
// afterwards, not into the one the reader took away.
TEST_F(Locking, ReaderThatHoldsTheDotLockReplacesTheMaildrop)
{
    struct expunge_case {
        const char *name;
        bool removes; // the emptied maildrop; otherwise a rewritten copy is renamed over it
        std::string left;
    };
    const std::vector<expunge_case> cases = {
        {"a rewritten copy renamed over it", false, "rewritten\n"},
        {"the emptied maildrop removed", true, ""},
    };
    for (const expunge_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(maildrop(me));
        write_file(maildrop(me), old_text);
        write_file(lock_file(me), "");
        program_result r;
        auto start = std::chrono::steady_clock::now();
        std::thread delivery([&] { r = run({"-t", "-w", "10", me}, hello); });
        sleep_ms(1500);
        if (c.removes) {
            ASSERT_EQ(unlink(maildrop(me).c_str()), 0);
        } else {
            write_file(maildrop(me) + ".new", c.left);
            ASSERT_EQ(rename((maildrop(me) + ".new").c_str(), maildrop(me).c_str()), 0);
        }
        ASSERT_EQ(unlink(lock_file(me).c_str()), 0);
        delivery.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(delivered(me), c.left + (c.left.empty() ? "" : "\n") + hello_entry);
        EXPECT_FALSE(exists(lock_file(me)));
        EXPECT_LT(seconds_since(start), 5);
    }
}

// A reader that takes the dot lock first and then waits for the fcntl
// lock: neither may wait for the other until the limit.
TEST_F(Locking, ReaderThatTakesTheDotLockFirst)
{
    write_file(maildrop(me), old_text);
    write_file(lock_file(me), "");
    program_result r;
    auto start = std::chrono::steady_clock::now();
    std::thread delivery([&] { r = run({"-t", "-w", "10", me}, hello); });
    sleep_ms(500);
    double reader_done = 0;
    std::thread reader([&] {
        held_lock lock(maildrop(me), /*wait=*/true);
        if (lock.fd < 0)
            return;
        // The reader's own change, under both of its locks.
        (void)!write(lock.fd, "\nreader\n", 8);
        unlink(lock_file(me).c_str());
        reader_done = seconds_since(start);
    });
    reader.join();
    delivery.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(reader_done, 0) << "the reader never got its lock";
    EXPECT_LT(reader_done, 5);
    EXPECT_LT(seconds_since(start), 5);
    EXPECT_EQ(delivered(me), old_text + "\nreader\n\n" + hello_entry);
    EXPECT_FALSE(exists(lock_file(me)));
}

// Where Debian keeps faketime's library: in the directory of the machine's
// architecture.
constexpr const char *faketime_pattern = "/usr/lib/*/faketime/libfaketime.so.1";

std::string faketime_library()
{
    glob_t found{};
    std::string library;
    if (glob(faketime_pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        library = found.gl_pathv[0];
    globfree(&found);
    return library;
}

// A lock file's age is its change time, which its owner cannot set back,
// not its modification time. The run's clock is put ahead with faketime to
// age a lock file made now.
TEST_F(Locking, StaleDotLockIsJudgedByItsChangeTime)
{
    const std::string faketime = faketime_library();
    if (faketime.empty())
        GTEST_SKIP() << "faketime is not installed (no " << faketime_pattern << ")";
    struct age_case {
        const char *name;
        int modified;    // seconds from now, set with utimensat
        int clock_ahead; // of the run
        bool stale;
    };
    const std::vector<age_case> cases = {
        {"changed 301 s before the run", 0, 301, true},
        {"changed an hour before", 0, 3600, true},
        {"changed 200 s before", 0, 200, false},
        {"changed just now", 0, 0, false},
        {"modified an hour ago, changed just now", -3600, 0, false},
        {"modified in an hour, changed 400 s before", 3600, 400, true},
    };
    // The sanitizer runtime must otherwise come first among the libraries.
    const std::string asan = asan_options("verify_asan_link_order=0");
    for (const age_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(maildrop(me));
        write_file(lock_file(me), "");
        timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec += c.modified;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, lock_file(me).c_str(), times, 0), 0);
        program_result r =
            run({"-t", "-w", "1", me}, hello, {},
                {std::string("LD_PRELOAD=") + faketime,
                 "FAKETIME=+" + std::to_string(c.clock_ahead) + "s", "NO_FAKE_STAT=1", asan});
        EXPECT_EQ(r.status, c.stale ? 0 : try_again) << r.err;
        // The From line's date is the run's own, ahead of this clock.
        const std::string kept = read_file(maildrop(me));
        EXPECT_EQ(kept.starts_with("From " + me + " ") && kept.ends_with("\n" + hello_body),
                  c.stale)
            << kept;
        EXPECT_EQ(kept.empty(), !c.stale);
        EXPECT_EQ(exists(lock_file(me)), !c.stale);
    }
}

// A reader that judged this run's lock stale and made its own in its place
// keeps it: the run removes only the lock file it made.
TEST_F(Locking, LockFileMadeInPlaceOfTheRunsOwnIsLeft)
{
    write_file(maildrop(me), old_text);
    const std::string big = "Subject: big\n\n" + std::string(64 << 20, 'b') + "\n";
    program_result r;
    std::thread delivery([&] { r = run({"-t", "-w", "10", me}, big); });
    // Once the entry is going in, the run holds both locks.
    const off_t before = static_cast<off_t>(old_text.size());
    bool mid_entry =
        stop_part_way(maildrop(me), before + 1, before + static_cast<off_t>(big.size()));
    bool lock_there = exists(lock_file(me));
    if (lock_there) {
        unlink(lock_file(me).c_str());
        write_file(lock_file(me), "a reader's\n");
    }
    kill(*child_pid, SIGCONT);
    delivery.join();
    ASSERT_TRUE(mid_entry && lock_there) << "the run was not caught holding its locks";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(lock_file(me)), "a reader's\n");
}

// ----------------------------------------------------------- leases

TEST_F(Locking, LeaseIsWaitedFor)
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

// A lease whose holder never gives it up is waited for within -w alone, not
// for the kernel's lease-break time.
TEST_F(Locking, LeaseNotGivenUpIsWaitedForWithinTheLimit)
{
    write_file(maildrop(me), old_text);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const std::string path = maildrop(me);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        signal(SIGIO, SIG_IGN);
        int fd = open(path.c_str(), O_RDONLY);
        char state = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'r' : 'n';
        (void)!write(report[1], &state, 1);
        for (;;)
            pause();
    }
    close(report[1]);
    char state = 0;
    bool leased = read(report[0], &state, 1) == 1 && state == 'r';
    close(report[0]);
    if (!leased) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "no read lease on this file system";
    }
    struct limit_case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<limit_case> cases = {
        {{"-t", "-w", "1", me}, try_again},
        {{"-w", "1", me}, 1},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto start = std::chrono::steady_clock::now();
        program_result r = run(c.args, hello);
        double took = seconds_since(start);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, skip_report(path, me));
        EXPECT_GE(took, 1);
        EXPECT_LT(took, 2);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(read_file(path), old_text);
}

} // namespace
