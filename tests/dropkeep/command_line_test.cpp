// dropkeep's command line: options and operands without -t and with it (the
// mode for a mail transport), the sender that -f names, how operands are
// shown, the user lookup of -t, and the exit status in each mode.
#include "dropkeep_fixture.h"
#include "system_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace dropkeep_test;

// Runs the built program in a child process against a temporary install root and compares its exit
// status, both output streams and the files left in the spool with what is expected. Most tests
// are tables walked by one loop, which clears the spool or a single maildrop first where an
// earlier case's mail would change the result. Expected mail is composed with entry(), whose DATE
// matches because delivered() replaces each real date after checking it against the times of the
// runs. Where it matters whether standard input was consumed, run_reading reports the file offset
// the child left behind.
class CommandLine : public Dropkeep {};

// Must be absent from the user database, or the lookup tests would deliver instead of being
// refused; ExitStatusInEachMode asserts this before relying on it.
const std::string no_such_user = "quvnosuchuser";
const std::string invalid_sender = "Invalid sender address\n";

// ----------------------------------------------------------- options and operands

struct command_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // ROOT in this text and in err stands for the install root, whose path is known only once the
    // fixture is set up; rooted() puts it in just before the comparison.
    std::string out;
    std::string err;
    std::vector<std::pair<std::string, std::string>> maildrops; // every one there is
    // True demands that the offset ends at the full size of the message, false that it stays at 0,
    // so a partial read fails either way.
    bool input_read;
};

TEST_F(CommandLine, OptionsAndRecipients)
{
    // Without -t the status is the number of recipients refused: a@b, c!d and e/f give 3, although
    // ann, named after them, still gets the mail. The refusals of remote addresses end without a
    // newline, so the expected text runs them together.
    const std::vector<command_case> cases = {
        {"no arguments", {}, 1, "", no_addressee, {}, false},
        {"options only", {"-v"}, 1, "", no_addressee, {}, false},
        {"-x with a recipient", {"-x", "ann"}, 1, "", usage_screen, {}, false},
        {"-x in a cluster", {"-vx", "ann"}, 1, "", usage_screen, {}, false},
        {"invalid option, no message of its own", {"-q", "ann"}, 1, "", usage_screen, {}, false},
        {"one recipient", {"ann"}, 0, "", "", {{"ann", hello_entry}}, true},
        {"-i changes nothing", {"-i", "ann"}, 0, "", "", {{"ann", hello_entry}}, true},
        {"progress lines",
         {"-v", "ann"},
         0,
         "sending message to ann\nmaildrop is ROOT/spool/mail/ann\n",
         "",
         {{"ann", hello_entry}},
         true},
        {"options end at the first recipient",
         {"ann", "-v"},
         0,
         "",
         "",
         {{"-v", hello_entry}, {"ann", hello_entry}},
         true},
        {"recipients after --", {"--", "-x"}, 0, "", "", {{"-x", hello_entry}}, true},
        {"a recipient named twice",
         {"ann", "ann"},
         0,
         "",
         "",
         {{"ann", hello_entry + "\n" + hello_entry}},
         true},
        {"remote addresses and slashes",
         {"a@b", "c!d", "e/f", "ann"},
         3,
         "",
         "Not delivering to a@b; local delivery only."
         "Not delivering to c!d; local delivery only."
         "Not delivering to e/f; local delivery only.",
         {{"ann", hello_entry}},
         true},
        {"every recipient remote, input still read",
         {"-v", "x@y", "y!z"},
         2,
         "sending message to x@y\nsending message to y!z\n",
         "Not delivering to x@y; local delivery only.Not delivering to y!z; local delivery only.",
         {},
         true},
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Mail is appended to an existing maildrop, as the recipient named twice shows, so ann's
        // file from one case would spoil the next.
        fresh_spool();
        off_t offset = 0;
        // The child's standard input shares its file offset with this process, so offset tells how
        // far the run read: 26 bytes for the whole of hello, 0 when it stopped at the command
        // line.
        program_result r = run_reading(c.args, hello, offset);

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, rooted(c.out));
        EXPECT_EQ(r.err, rooted(c.err));
        EXPECT_EQ(offset, c.input_read ? static_cast<off_t>(hello.size()) : 0);
        std::set<std::string> expected_names;
        for (const auto &[user, text] : c.maildrops) {
            expected_names.insert(user);
            EXPECT_EQ(delivered(user), text) << user;
        }
        // The loop above checks only the files a case names; comparing the whole set also catches
        // one made for a refused address.
        EXPECT_EQ(maildrops(), expected_names);
    }
}

struct transport_command_case {
    // A std::string, unlike the pointer in command_case, because many names are built at run time
    // and a pointer into such a temporary would dangle.
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
    bool delivered;          // to the current user, with the standard input read
    std::string sender = ""; // the From line's, when delivered; empty: -f's, or the login name
};

TEST_F(CommandLine, TransportModeOptions)
{
    // Not const, since the loops below append to it. A bad command line ends with 1 without -t and
    // with usage_error (64) with it, and in both modes it must leave the input unread and the
    // spool empty.
    std::vector<transport_command_case> cases = {
        {"-t, no recipient", {"-t"}, usage_error, no_addressee, false},
        {"-t -v, no recipient", {"-t", "-v"}, usage_error, no_addressee, false},
        {"-t then -x", {"-t", "-x", me}, usage_error, usage_screen, false},
        // -t anywhere among the options makes every status a transport's.
        {"-x before -t", {"-x", "-t", me}, usage_error, usage_screen, false},
        {"-t in a cluster before -x", {"-vtx", me}, usage_error, usage_screen, false},
        {"-t then an invalid option", {"-t", "-q", me}, usage_error, usage_screen, false},
        {"an invalid option before -t", {"-q", "-t", me}, usage_error, usage_screen, false},
        {"-f without its sender", {"-f"}, 1, usage_screen, false},
        {"-t -f without its sender", {"-t", "-f"}, usage_error, usage_screen, false},
        {"-t -w without its seconds", {"-t", "-w"}, usage_error, usage_screen, false},
        // With -t anywhere, a sender the From line cannot hold becomes one word.
        {"an invalid sender before -t", {"-f", "a b", "-t", me}, 0, "", true, "a_b"},
        {"an invalid sender, then an invalid option before -t",
         {"-f", "a b", "-q", "-t", me},
         usage_error,
         usage_screen,
         false},
        {"-t -i", {"-t", "-i", me}, 0, "", true},
        {"-f and -w without -t", {"-f", "a@b", "-w", "5", me}, 0, "", true},
    };
    // The accepted range includes both ends: 0 and 86400 pass here, while 86401 is among the
    // refused values below. 007 shows that leading zeros are allowed.
    for (const char *seconds : {"0", "1", "86400", "007"}) {
        cases.push_back({"-w " + std::string(seconds), {"-w", seconds, me}, 0, "", true});
        cases.push_back({"-t -w " + std::string(seconds), {"-t", "-w", seconds, me}, 0, "", true});
    }
    // The whole text must be digits within the range: empty text, signs, spaces, fractions,
    // suffixes, hexadecimal and exponents are refused. The long row of nines does not fit a signed
    // 64-bit integer, so a conversion that overflowed into the range would be caught.
    for (const char *seconds : {"", "x", "-1", "+1", "1.5", " 1", "1 ", "86401", "100000",
                                "99999999999999999999", "0x10", "1e3", "5s"}) {
        std::string name = "-w '" + std::string(seconds) + "'";
        cases.push_back({name, {"-w", seconds, me}, 1, usage_screen, false});
        cases.push_back(
            {"-t " + name, {"-t", "-w", seconds, me}, usage_error, usage_screen, false});
        // Here the bad value is met before -t, yet the status must still be 64, so it cannot be
        // settled from the options read up to that point.
        cases.push_back(
            {name + " before -t", {"-w", seconds, "-t", me}, usage_error, usage_screen, false});
    }
    // Each pair is a sender and the word it becomes with -t. A space, a C0 or C1 control byte or
    // DEL turns into one underscore, byte by byte: of C2 9F only the second byte changes. A sender
    // of 256 bytes is cut to 255.
    const std::vector<std::pair<std::string, std::string>> senders = {
        {"a b", "a_b"},
        {"a\tb", "a_b"},
        {"a\nb", "a_b"},
        {"\x01", "_"},
        {"a\x7f", "a_"},
        {" ", "_"},
        {"a\x1f", "a_"},
        {"a\x85z", "a_z"},
        {"\xc2\x9f", "\xc2_"},
        {"\"john doe\"@localhost", "\"john_doe\"@localhost"},
        {std::string(256, 'x'), std::string(255, 'x')},
    };
    for (const auto &[sender, word] : senders) {
        // The sender is described rather than quoted, which keeps control bytes out of the trace.
        // Names may repeat: "a b" and "a\tb" both give 3 bytes ending in 98.
        std::string name = "-f of " + std::to_string(sender.size()) + " bytes ending in " +
                           std::to_string(static_cast<unsigned char>(sender.back()));
        // The same sender is refused without -t, before any input is read, and repaired with it,
        // whichever of -t and -f comes first.
        cases.push_back({name, {"-f", sender, me}, 1, invalid_sender, false});
        cases.push_back({"-t " + name, {"-t", "-f", sender, me}, 0, "", true, word});
        cases.push_back({name + " before -t", {"-f", sender, "-t", me}, 0, "", true, word});
    }

    for (const transport_command_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_spool();
        off_t offset = 0;
        program_result r = run_reading(c.args, hello, offset);

        EXPECT_EQ(r.status, c.status);
        // Holds for the cases with -v too, because each of those ends at the command line before a
        // progress line is due.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(offset, c.delivered ? static_cast<off_t>(hello.size()) : 0);
        if (c.delivered) {
            // A case that gives -f but leaves its sender field empty must pass a@b, the value
            // assumed here; without -f the From line carries the login name.
            bool sender_given = std::find(c.args.begin(), c.args.end(), "-f") != c.args.end();
            std::string sender = !c.sender.empty() ? c.sender : sender_given ? "a@b" : me;
            EXPECT_EQ(delivered(me), entry(hello_body, sender));
            EXPECT_EQ(maildrops(), std::set<std::string>{me});
        } else {
            EXPECT_EQ(maildrops(), std::set<std::string>{});
        }
    }
}

TEST_F(CommandLine, SenderGivenWithF)
{
    // Senders that both modes accept. They are kept as given, angle brackets included, except that
    // "<>" and the empty text become MAILER-DAEMON. The 255 bytes are the longest that pass
    // unchanged, and A9 passes because the C1 range ends at 9F.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sender@example.org", "sender@example.org"},
        {"<>", "MAILER-DAEMON"},
        {"", "MAILER-DAEMON"},
        {"<a@b>", "<a@b>"},
        {std::string(255, 'x'), std::string(255, 'x')},
        {"\xc3\xa9t\xc3\xa9@example.org", "\xc3\xa9t\xc3\xa9@example.org"},
        {"!#$%&'*+-/=?^_`{|}~@x", "!#$%&'*+-/=?^_`{|}~@x"},
    };
    for (const auto &[sender, named] : cases) {
        SCOPED_TRACE(sender);
        for (bool transport : {false, true}) {
            SCOPED_TRACE(mode_name(transport));
            // Both modes deliver to the same file, so it is removed before each run to leave
            // exactly one entry; removing a file that is not there is no error.
            std::filesystem::remove(maildrop(me));
            std::vector<std::string> args = in_mode(transport, {"-f", sender, me});
            program_result r = run(args, hello);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(delivered(me), entry(hello_body, named));
        }
    }
}

// Operands reach the transport's log: their control bytes, C0 and C1, and
// DEL are written as octal escapes, other bytes as they are.
TEST_F(CommandLine, OperandsAreShownSafely)
{
    // A directory stands where the last case's maildrop would be, so opening it fails and the name
    // with its control byte also reaches the report of the skipped recipient.
    ASSERT_EQ(mkdir((spool() + "/d\x1b").c_str(), 0755), 0);
    struct shown_case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Escapes have three octal digits: 1B becomes \033, a newline \012, DEL \177 and 85 becomes
    // \205. The bytes C3 A9 pass unchanged, and a backslash in the operand is not doubled.
    const std::vector<shown_case> cases = {
        {{"-v", "a\x1b[2J@b"},
         1,
         "sending message to a\\033[2J@b\n",
         "Not delivering to a\\033[2J@b; local delivery only."},
        {{"x\ny@z"}, 1, "", "Not delivering to x\\012y@z; local delivery only."},
        {{"\xc2\x85@b"}, 1, "", "Not delivering to \xc2\\205@b; local delivery only."},
        {{"\xc3\xa9@b\\"}, 1, "", "Not delivering to \xc3\xa9@b\\; local delivery only."},
        {{"-t", "no\x7fsuch"}, no_user, "", "Not delivering to no\\177such; no such local user.\n"},
        {{"-v", "d\x1b"},
         1,
         rooted("sending message to d\\033\nmaildrop is ROOT/spool/mail/d\\033\n"),
         rooted(skip_report("ROOT/spool/mail/d\\033", "d\\033"))},
    };
    for (const shown_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        program_result r = run(c.args, hello);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// ----------------------------------------------------------- user lookup

TEST_F(CommandLine, UnknownUserIsRefusedBeforeAnyFileIsOpened)
{
    program_result r = run({"-t", "-v", no_such_user}, hello);
    EXPECT_EQ(r.status, no_user);
    // With -v a delivery would also print where the maildrop is; that line is absent because the
    // refusal comes first.
    EXPECT_EQ(r.out, "sending message to " + no_such_user + "\n");
    EXPECT_EQ(r.err, "Not delivering to " + no_such_user + "; no such local user.\n");
    EXPECT_EQ(maildrops(), std::set<std::string>{});
}

// The local user file is read again before a user is called unknown; a
// line longer than the first buffer (a long comment field) is read whole.
TEST_F(CommandLine, LongLineInTheUserFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the user file is replaced in a mount namespace, which needs root";
    const std::string users = base + "/passwd";
    // The long entry stands first, so a reader must get past its 20000-byte field to reach the
    // real entries, which are kept for any other lookup the run makes.
    write_file(users, "long:x:54320:54320:" + std::string(20000, 'c') + ":/:/bin/sh\n" +
                          read_file("/etc/passwd"));
    // The mount is made in the child's own namespace, so this process and the system keep their
    // user file. Status 78 marks a refused mount and is checked before the program's own statuses.
    program_result r = run({"-t", no_such_user}, hello, [users] {
        if (!private_mount_namespace() || !bind_mount(users, "/etc/passwd", bind_access::as_is))
            _exit(78);
    });
    ASSERT_NE(r.status, 78) << "the mount namespace was refused";
    EXPECT_EQ(r.status, no_user);
    EXPECT_EQ(r.err, "Not delivering to " + no_such_user + "; no such local user.\n");
    EXPECT_EQ(maildrops(), std::set<std::string>{});
}

// A user database that cannot be read, as in a name service outage, does
// not make the recipient unknown: the transport keeps the mail.
TEST_F(CommandLine, UserDatabaseThatCannotBeRead)
{
    const std::string unreadable = base + "/unreadable";
    write_file(unreadable, "");
    // Mode 0 does not stop root from reading, so the case that uses this file must also give up
    // root before the program runs.
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    struct lookup_case {
        const char *name;
        bool needs_root;
        std::function<void()> in_child;
        std::string err;
    };
    const std::vector<lookup_case> cases = {
        {"no descriptor left for it", false,
         [] {
             // The loader and the spool copy take what is left of four.
             close_range(3, ~0U, 0);
             // Descriptors are numbered below the limit, so with 0 to 2 kept open only number 3 is
             // left to open.
             struct rlimit limit {
                 4, 4
             };
             setrlimit(RLIMIT_NOFILE, &limit);
         },
         "Can't look up user daemon: Too many open files\n"},
        // In a mount namespace of its own, the local user file is one the
        // delivery account may not read. A name service that looks further
        // (systemd's, which knows nothing of daemon) must not make that an
        // unknown user.
        {"the user file unreadable", true,
         [unreadable] {
             if (!private_mount_namespace() ||
                 !bind_mount(unreadable, "/etc/passwd", bind_access::as_is))
                 _exit(78);
         },
         "Can't look up user daemon: Permission denied\n"},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            // GTEST_SKIP would return from the whole test, so a case that needs root is passed
            // over with a printed line and the skip is reported after the loop.
            std::printf("[ SKIPPED  ] %s: needs root for a mount namespace\n", c.name);
            continue;
        }
        // The delivery account runs after the mount, which needs root.
        std::function<void()> become = c.needs_root ? as_user(65534) : std::function<void()>{};
        // The mount comes first because it needs root, which become then gives up. Capturing by
        // reference is enough, as the run ends within this turn of the loop. If the user ID cannot
        // be taken the child exits with 77, which fails the status check below.
        auto in_child = [&c, &become] {
            c.in_child();
            if (become)
                become();
        };
        // The leak checker of a sanitizer build needs descriptors of its own.
        program_result r =
            run({"-t", "-f", "a@b", "daemon"}, hello, in_child, {asan_options("detect_leaks=0")});
        ASSERT_NE(r.status, 78) << "the mount namespace was refused";
        // The status must be 75, a failure that may pass, and not 67, which would declare the
        // recipient unknown for good.
        EXPECT_EQ(r.status, try_again);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(maildrops(), std::set<std::string>{});
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "the unreadable user file needs root for a mount namespace";
}

// ----------------------------------------------------------- exit status

TEST_F(CommandLine, ExitStatusInEachMode)
{
    const std::string daemon_user = "daemon";
    // Were daemon unknown, -t would refuse it at the lookup with 67 and never reach the maildrop
    // that cannot be opened.
    ASSERT_NE(getpwnam(daemon_user.c_str()), nullptr) << "the user database has no daemon";
    ASSERT_EQ(getpwnam(no_such_user.c_str()), nullptr) << no_such_user << " exists";
    const std::string unopenable = skip_report(maildrop(daemon_user), daemon_user);
    const std::string unknown = "Not delivering to " + no_such_user + "; no such local user.\n";
    struct status_case {
        const char *name;
        std::vector<std::string> recipients;
        int with_t;
        std::string err; // with -t
        int without_t;
    };
    // With -t one failure that may pass outweighs those for good; without it the failures are
    // counted. In the last case daemon's maildrop makes the status 75 with -t, while without it
    // daemon and x@y count as 2, since the unknown name simply gets a file.
    const std::vector<status_case> cases = {
        {"delivered", {me}, 0, "", 0},
        {"delivered twice", {me, me}, 0, "", 0},
        {"a remote address",
         {"a@b", me},
         no_user,
         "Not delivering to a@b; local delivery only.",
         1},
        {"a slash", {"e/f"}, no_user, "Not delivering to e/f; local delivery only.", 1},
        {"no such user", {no_such_user}, no_user, unknown, 0},
        {"no such user, then a remote one",
         {no_such_user, "c!d"},
         no_user,
         unknown + "Not delivering to c!d; local delivery only.",
         1},
        {"a maildrop that cannot be opened", {daemon_user}, try_again, unopenable, 1},
        {"one that may pass among ones for good",
         {no_such_user, daemon_user, me, "x@y"},
         try_again,
         unknown + unopenable + "Not delivering to x@y; local delivery only.",
         2},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool transport : {false, true}) {
            SCOPED_TRACE(mode_name(transport));
            fresh_spool();
            // A directory cannot be opened for writing even by root, so delivery to daemon fails
            // whoever runs the tests. It has to be made after fresh_spool, which would delete it,
            // and it is there in every case.
            ASSERT_EQ(mkdir(maildrop(daemon_user).c_str(), 0755), 0);
            std::vector<std::string> args = in_mode(transport, c.recipients);
            program_result r = run(args, hello);
            EXPECT_EQ(r.status, transport ? c.with_t : c.without_t);
            // The err column describes -t only: without it an unknown name is delivered to, so its
            // refusal is not expected.
            if (transport) {
                EXPECT_EQ(r.err, c.err);
            }
            // A recipient named twice gets two entries with a blank line between them. When the
            // user is not named, expected stays empty, which is also what delivered() returns for
            // a missing file.
            size_t mine = std::count(c.recipients.begin(), c.recipients.end(), me);
            std::string expected;
            for (size_t i = 0; i < mine; ++i)
                expected += (i == 0 ? "" : "\n") + hello_entry;
            EXPECT_EQ(delivered(me), expected);
            std::set<std::string> names = {daemon_user};
            if (mine != 0)
                names.insert(me);
            // Without -t a name is not looked up: it gets a file of its own.
            if (!transport && std::count(c.recipients.begin(), c.recipients.end(), no_such_user))
                names.insert(no_such_user);
            EXPECT_EQ(maildrops(), names);
        }
    }
}

TEST_F(CommandLine, ExitStatusIsTheFailureCountCappedAt255)
{
    // An exit status keeps only its low eight bits, so without the cap 256 and 512 failures would
    // look like success and 300 like 44.
    const std::vector<std::pair<int, int>> cases = {{1, 1},     {254, 254}, {255, 255},
                                                    {256, 255}, {300, 255}, {512, 255}};
    for (const auto &[count, status] : cases) {
        SCOPED_TRACE(count);
        std::vector<std::string> args(static_cast<size_t>(count), "x@y");
        // A local recipient at the end must neither add to the count nor reset it.
        args.push_back("ann");
        program_result r = run(args, "");
        EXPECT_EQ(r.status, status);
        std::string refusals;
        for (int i = 0; i < count; ++i)
            refusals += "Not delivering to x@y; local delivery only.";
        EXPECT_EQ(r.err, refusals);
    }
}

TEST_F(CommandLine, TransportStatusIsNotACount)
{
    std::vector<std::string> args = {"-t"};
    // 300 failures would show as 255 if they were counted and capped; the status must be 67
    // however many there are.
    args.insert(args.end(), 300, no_such_user);
    program_result r = run(args, hello);
    EXPECT_EQ(r.status, no_user);
    // A remote address is also a failure for good, and the delivery that follows succeeds, so
    // neither may change the 67. The first run did not name this user, hence a single entry is
    // expected.
    args.push_back("x@y");
    args.push_back(me);
    r = run(args, hello);
    EXPECT_EQ(r.status, no_user);
    EXPECT_EQ(delivered(me), hello_entry);
}

} // namespace
