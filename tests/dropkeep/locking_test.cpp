// dropkeep among mail readers that lock otherwise: readers that trust the
// dot lock alone and rewrite the maildrop, readers that take the dot lock
// first, lock files that someone else made or aged, and leases that are not
// given up. Each run is bounded by its -w.
#include "dropkeep_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace dropkeep_test;

constexpr int try_again = 75;

const std::string old_mail = "old mail\n";

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class Locking : public Dropkeep {
  protected:
    std::string lock_file() const
    {
        return maildrop(me) + ".lock";
    }
};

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
        write_file(maildrop(me), old_mail);
        write_file(lock_file(), "");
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
        ASSERT_EQ(unlink(lock_file().c_str()), 0);
        delivery.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(delivered(me), c.left + (c.left.empty() ? "" : "\n") + hello_entry);
        EXPECT_FALSE(exists(lock_file()));
        EXPECT_LT(seconds_since(start), 5);
    }
}

// A reader that takes the dot lock first and then waits for the fcntl
// lock: neither may wait for the other until the limit.
TEST_F(Locking, ReaderThatTakesTheDotLockFirst)
{
    write_file(maildrop(me), old_mail);
    write_file(lock_file(), "");
    program_result r;
    auto start = std::chrono::steady_clock::now();
    std::thread delivery([&] { r = run({"-t", "-w", "10", me}, hello); });
    sleep_ms(500);
    double reader_done = 0;
    std::thread reader([&] {
        int fd = open(maildrop(me).c_str(), O_RDWR | O_APPEND);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0)
            return;
        // The reader's own change, under both of its locks.
        (void)!write(fd, "\nreader\n", 8);
        unlink(lock_file().c_str());
        close(fd);
        reader_done = seconds_since(start);
    });
    reader.join();
    delivery.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(reader_done, 0) << "the reader never got its lock";
    EXPECT_LT(reader_done, 5);
    EXPECT_LT(seconds_since(start), 5);
    EXPECT_EQ(delivered(me), old_mail + "\nreader\n\n" + hello_entry);
    EXPECT_FALSE(exists(lock_file()));
}

// A lock file's age is its change time, which its owner cannot set back,
// not its modification time. The run's clock is put ahead with faketime to
// age a lock file made now.
TEST_F(Locking, StaleDotLockIsJudgedByItsChangeTime)
{
    const char *faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(faketime, R_OK) != 0)
        GTEST_SKIP() << "faketime is not installed (" << faketime << ")";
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
        write_file(lock_file(), "");
        timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec += c.modified;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, lock_file().c_str(), times, 0), 0);
        program_result r =
            run({"-t", "-w", "1", me}, hello, {},
                {std::string("LD_PRELOAD=") + faketime,
                 "FAKETIME=+" + std::to_string(c.clock_ahead) + "s", "NO_FAKE_STAT=1", asan});
        EXPECT_EQ(r.status, c.stale ? 0 : try_again) << r.err;
        // The From line's date is the run's own, ahead of this clock.
        const std::string kept = read_file(maildrop(me));
        EXPECT_EQ(kept.starts_with("From " + me + " ") &&
                      kept.ends_with("\nSubject: hi\n\n>From here on\n"),
                  c.stale)
            << kept;
        EXPECT_EQ(kept.empty(), !c.stale);
        EXPECT_EQ(exists(lock_file()), !c.stale);
    }
}

// A reader that judged this run's lock stale and made its own in its place
// keeps it: the run removes only the lock file it made.
TEST_F(Locking, LockFileMadeInPlaceOfTheRunsOwnIsLeft)
{
    write_file(maildrop(me), old_mail);
    const std::string big = "Subject: big\n\n" + std::string(64 << 20, 'b') + "\n";
    program_result r;
    std::thread delivery([&] { r = run({"-t", "-w", "10", me}, big); });
    // Once the entry is going in, the run holds both locks.
    const off_t before = static_cast<off_t>(old_mail.size());
    bool mid_entry =
        stop_part_way(maildrop(me), before + 1, before + static_cast<off_t>(big.size()));
    bool lock_there = exists(lock_file());
    if (lock_there) {
        unlink(lock_file().c_str());
        write_file(lock_file(), "a reader's\n");
    }
    kill(*child_pid, SIGCONT);
    delivery.join();
    ASSERT_TRUE(mid_entry && lock_there) << "the run was not caught holding its locks";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(lock_file()), "a reader's\n");
}

// A lease whose holder never gives it up is waited for within -w alone, not
// for the kernel's lease-break time.
TEST_F(Locking, LeaseNotGivenUpIsWaitedForWithinTheLimit)
{
    write_file(maildrop(me), old_mail);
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
        EXPECT_EQ(r.err, "Can't open/lock " + path + "; skipping recipient " + me + "\n");
        EXPECT_GE(took, 1);
        EXPECT_LT(took, 2);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(read_file(path), old_mail);
}

} // namespace
