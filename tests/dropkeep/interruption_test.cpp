// Signals that end a run while a maildrop is locked: a shutdown's SIGTERM,
// a hang-up, an interrupt, an alarm. The entry not yet on disk is taken out
// again, the locks go, and the recipients after it wait for the next run.
#include "dropkeep_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace dropkeep_test;

constexpr int try_again = 75;

const std::string old_mail = "old mail\n";

class Interruption : public Dropkeep {
  protected:
    std::string lock_file() const
    {
        return maildrop(me) + ".lock";
    }
};

TEST_F(Interruption, SignalDuringAnAppend)
{
    const std::string big = "Subject: big\n\n" + std::string(256 << 20, 'b') + "\n";
    struct signal_case {
        int number;
        bool transport;
        int status; // two recipients, neither served
    };
    const std::vector<signal_case> cases = {
        {SIGTERM, true, try_again}, {SIGINT, true, try_again}, {SIGHUP, true, try_again},
        {SIGALRM, true, try_again}, {SIGTERM, false, 2},
    };
    for (const signal_case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.number)) + (c.transport ? " with -t" : ""));
        write_file(maildrop(me), old_mail);
        std::vector<std::string> args = {me, me};
        if (c.transport)
            args.insert(args.begin(), "-t");
        *child_pid = 0;
        program_result r;
        std::thread delivery([&] { r = run(args, big); });
        // Stopped part way through the entry, the run gets the signal, and
        // goes on to see it.
        const off_t before = static_cast<off_t>(old_mail.size());
        bool mid_entry = stop_part_way(maildrop(me), before + (16 << 20),
                                       before + static_cast<off_t>(big.size()));
        pid_t pid = *child_pid;
        kill(pid, c.number);
        auto resumed = std::chrono::steady_clock::now();
        kill(pid, SIGCONT);
        delivery.join();
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
        ASSERT_TRUE(mid_entry) << "the run was not caught part way through the entry";
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "Delivery to " + me + " interrupted by signal " +
                             std::to_string(c.number) + "; entry removed\n");
        EXPECT_TRUE(read_file(maildrop(me)) == old_mail) << "the maildrop is not as it was";
        EXPECT_FALSE(exists(lock_file()));
        EXPECT_LT(took, 3);
    }
}

// Outside a delivery a signal keeps its default action, and one that the
// caller ignores stays ignored during it.
TEST_F(Interruption, SignalOutsideADeliveryOrIgnored)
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

    write_file(maildrop(me), old_mail);
    const std::string big = "Subject: s\n\n" + std::string(64 << 20, 'x') + "\n";
    *child_pid = 0;
    program_result ignored;
    std::thread delivery([&] { ignored = run({"-t", me}, big, [] { signal(SIGTERM, SIG_IGN); }); });
    const off_t before = static_cast<off_t>(old_mail.size());
    bool mid_entry =
        stop_part_way(maildrop(me), before + (4 << 20), before + static_cast<off_t>(big.size()));
    kill(*child_pid, SIGTERM);
    kill(*child_pid, SIGCONT);
    delivery.join();
    EXPECT_TRUE(mid_entry) << "the run was not caught part way through the entry";
    EXPECT_EQ(ignored.status, 0) << ignored.err;
    EXPECT_TRUE(read_file(maildrop(me)).ends_with(std::string(1000, 'x') + "\n"));
}

// A write that fails while standard error is a pipe nobody reads: the
// report cannot be written, but the entry is still cut back and the lock
// removed.
TEST_F(Interruption, ReportToAClosedPipe)
{
    for (bool transport : {true, false}) {
        SCOPED_TRACE(transport ? "with -t" : "without -t");
        const std::string old_text = std::string(3999, 'o') + "\n";
        write_file(maildrop(me), old_text);
        std::vector<std::string> args = {me};
        if (transport)
            args.insert(args.begin(), "-t");
        program_result r = run(args, "Subject: big\n\n" + std::string(2000, 'm') + "\n", [] {
            int unread[2];
            if (pipe(unread) != 0)
                _exit(126);
            close(unread[0]);
            dup2(unread[1], 2);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                4096, 4096
            };
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(r.status, transport ? try_again : 1);
        EXPECT_TRUE(read_file(maildrop(me)) == old_text);
        EXPECT_FALSE(exists(lock_file()));
    }
}

} // namespace
