// dropkeep -t, -f and -w: what a mail transport relies on. Each behaviour is
// run with and without -t, since without it nothing may change.
#include "dropkeep_fixture.h"
#include "system_tests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace dropkeep_test;
using namespace std::string_literals;

// The sysexits codes a transport reads.
constexpr int usage_error = 64;
// Expected when each failure of a run is for good. A single failure that may pass turns the status
// of the whole run into try_again, whatever the others were.
constexpr int no_user = 67;
constexpr int try_again = 75;

// The body as the maildrop holds it after delivery, its From line already quoted. Tests hand it to
// entry() together with the sender they expect.
const std::string hello_body = "Subject: hi\n\n>From here on\n";
// Must have no account: ExitStatus asserts that before it relies on the name.
const std::string no_such_user = "quvnosuchuser";
// Expected without -t only. With -t the same senders are rewritten to one word and delivered.
const std::string invalid_sender = "Invalid sender address\n";

// The steady clock is not moved by changes of the system time, so the bounds on lock waits hold
// even if the time is set during a run.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The two lines reported for one recipient whose lock was not obtained in time: the lock error,
// then the skip. Runs that fail for several recipients are expected to print the pair once for
// each.
std::string lock_failure(const std::string &path, const std::string &name)
{
    return "Error locking" + path + ": Resource temporarily unavailable\nCan't open/lock " + path +
           "; skipping recipient " + name + "\n";
}

class Transport : public Dropkeep {
  protected:
    // Five bytes longer than the maildrop path, which is where the bound of 506 bytes in
    // PathWhoseLockNameDoesNotFit comes from.
    std::string lock_file(const std::string &user) const
    {
        return maildrop(user) + ".lock";
    }
    // Empties the spool, so that a case sees no maildrop or lock file of the case before it. A
    // failed ASSERT here leaves only this helper; the calling test goes on.
    void fresh_spool(mode_t mode = 0755)
    {
        std::filesystem::remove_all(spool());
        ASSERT_EQ(mkdir(spool().c_str(), 0700), 0);
        // The mode given to mkdir is cut by the umask, so the wanted bits, with the sticky bit of
        // 01777 among them, are set by chmod.
        ASSERT_EQ(chmod(spool().c_str(), mode), 0);
    }
};

// ----------------------------------------------------------- command line

struct command_case {
    std::string name;
    std::vector<std::string> args;
    int status;
    // The whole of standard error, compared byte for byte.
    std::string err;
    bool delivered;          // to the current user, with the standard input read
    std::string sender = ""; // the From line's, when delivered; empty: -f's, or the login name
};

// The order of the options decides the status. An error met before -t has been read ends the run
// with 1, one met after it with 64: "-q -t" gives 1 and "-t -q" gives 64. The sender is the
// exception. It is judged once all options are read, so a -t that follows it still counts, unless
// another error ends the run first.
TEST_F(Transport, CommandLine)
{
    std::vector<command_case> cases = {
        {"-t, no recipient", {"-t"}, usage_error, no_addressee, false},
        {"-t -v, no recipient", {"-t", "-v"}, usage_error, no_addressee, false},
        {"-t then -x", {"-t", "-x", me}, usage_error, usage_screen, false},
        {"-x ends the run before -t is seen", {"-x", "-t", me}, 1, usage_screen, false},
        {"-t in a cluster before -x", {"-vtx", me}, usage_error, usage_screen, false},
        {"-t then an invalid option", {"-t", "-q", me}, usage_error, usage_screen, false},
        {"an invalid option before -t", {"-q", "-t", me}, 1, usage_screen, false},
        {"-f without its sender", {"-f"}, 1, usage_screen, false},
        {"-t -f without its sender", {"-t", "-f"}, usage_error, usage_screen, false},
        {"-t -w without its seconds", {"-t", "-w"}, usage_error, usage_screen, false},
        // With -t anywhere, a sender the From line cannot hold becomes one word.
        {"an invalid sender before -t", {"-f", "a b", "-t", me}, 0, "", true, "a_b"},
        {"an invalid sender, then an invalid option before -t",
         {"-f", "a b", "-q", "-t", me},
         1,
         usage_screen,
         false},
        {"-t -i", {"-t", "-i", me}, 0, "", true},
        {"-f and -w without -t", {"-f", "a@b", "-w", "5", me}, 0, "", true},
    };
    // Both ends of the accepted range, and leading zeros, which do not make the number invalid.
    for (const char *seconds : {"0", "1", "86400", "007"}) {
        cases.push_back({"-w " + std::string(seconds), {"-w", seconds, me}, 0, "", true});
        cases.push_back({"-t -w " + std::string(seconds), {"-t", "-w", seconds, me}, 0, "", true});
    }
    // Everything but plain digits from 0 to 86400 is refused: empty text, signs, spaces,
    // fractions, other notations, units, and 86401 as the first value too large. The twenty nines
    // exceed 64 bits, so a conversion that overflows must not pass for a valid number.
    for (const char *seconds : {"", "x", "-1", "+1", "1.5", " 1", "1 ", "86401", "100000",
                                "99999999999999999999", "0x10", "1e3", "5s"}) {
        std::string name = "-w '" + std::string(seconds) + "'";
        cases.push_back({name, {"-w", seconds, me}, 1, usage_screen, false});
        cases.push_back(
            {"-t " + name, {"-t", "-w", seconds, me}, usage_error, usage_screen, false});
        // The seconds are checked as soon as they are read, so the -t behind them comes too late
        // to change the status.
        cases.push_back({name + " before -t", {"-w", seconds, "-t", me}, 1, usage_screen, false});
    }
    // Each sender with the word that -t makes of it. Spaces, control bytes and DEL become one
    // underscore each. Bytes are judged singly and not as UTF-8: of c2 9f the first byte stays and
    // the second is replaced. A sender of 256 bytes is cut to 255.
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
    // No sender in this list may be empty, since back() needs a last byte. The empty sender is
    // tested in SenderGivenWithF.
    for (const auto &[sender, word] : senders) {
        // The senders hold control bytes, so the trace describes them by size and last byte: "a b"
        // is shown as 3 bytes ending in 98.
        std::string name = "-f of " + std::to_string(sender.size()) + " bytes ending in " +
                           std::to_string(static_cast<unsigned char>(sender.back()));
        cases.push_back({name, {"-f", sender, me}, 1, invalid_sender, false});
        cases.push_back({"-t " + name, {"-t", "-f", sender, me}, 0, "", true, word});
        cases.push_back({name + " before -t", {"-f", sender, "-t", me}, 0, "", true, word});
    }

    for (const command_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The set of maildrops is compared as a whole below, so one left by an earlier case would
        // fail this one.
        fresh_spool();
        off_t offset = 0;
        program_result r = run_reading(c.args, hello, offset);

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // A refused command line must leave the standard input unread, at offset 0. A delivery
        // must have read it to the end.
        EXPECT_EQ(offset, c.delivered ? static_cast<off_t>(hello.size()) : 0);
        if (c.delivered) {
            bool sender_given = std::find(c.args.begin(), c.args.end(), "-f") != c.args.end();
            // The expected sender is the one the case names. Failing that it is a@b if -f was
            // given, which serves the row "-f and -w without -t", and otherwise the login name of
            // the user running the test.
            std::string sender = !c.sender.empty() ? c.sender : sender_given ? "a@b" : me;
            EXPECT_EQ(delivered(me), entry(hello_body, sender));
            EXPECT_EQ(maildrops(), std::set<std::string>{me});
        } else {
            EXPECT_EQ(maildrops(), std::set<std::string>{});
        }
    }
}

// Senders the From line can hold are written unchanged, with or without -t. 255 bytes still fit,
// and bytes of UTF-8 text outside the C1 range are kept. The null sender, given as "<>" or as an
// empty argument, is written as MAILER-DAEMON in both modes.
TEST_F(Transport, SenderGivenWithF)
{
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
            SCOPED_TRACE(transport ? "with -t" : "without -t");
            // A delivery appends, so without this the second run would leave two entries. Removing
            // a file that is not there is no error, which covers the first run.
            std::filesystem::remove(maildrop(me));
            std::vector<std::string> args = {"-f", sender, me};
            if (transport)
                args.insert(args.begin(), "-t");
            program_result r = run(args, hello);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(delivered(me), entry(hello_body, named));
        }
    }
}

// ----------------------------------------------------------- exit status

TEST_F(Transport, ExitStatus)
{
    // An account that must exist, so that with -t the name passes the user lookup and the run
    // fails only at the maildrop.
    const std::string daemon_user = "daemon";
    ASSERT_NE(getpwnam(daemon_user.c_str()), nullptr) << "the user database has no daemon";
    ASSERT_EQ(getpwnam(no_such_user.c_str()), nullptr) << no_such_user << " exists";
    const std::string unopenable = rooted("Can't open/lock ROOT/spool/mail/" + daemon_user +
                                          "; skipping recipient " + daemon_user + "\n");
    const std::string unknown = "Not delivering to " + no_such_user + "; no such local user.\n";
    // With -t the status tells the kind of failure; without it, it is the number of recipients
    // that failed. In the last case the directory and the remote address fail and the unknown name
    // is delivered, which makes 2 without -t and try_again with it.
    struct status_case {
        const char *name;
        std::vector<std::string> recipients;
        int with_t;
        // Not compared without -t, where an unknown name gets a maildrop and so no message.
        std::string err; // with -t
        int without_t;
    };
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
            SCOPED_TRACE(transport ? "with -t" : "without -t");
            fresh_spool();
            // A directory in the maildrop's place cannot be opened for writing, not even by root,
            // so the failure does not depend on who runs the test.
            ASSERT_EQ(mkdir(maildrop(daemon_user).c_str(), 0755), 0);
            std::vector<std::string> args = c.recipients;
            if (transport)
                args.insert(args.begin(), "-t");
            program_result r = run(args, hello);
            EXPECT_EQ(r.status, transport ? c.with_t : c.without_t);
            if (transport) {
                EXPECT_EQ(r.err, c.err);
            }
            size_t mine = std::count(c.recipients.begin(), c.recipients.end(), me);
            std::string expected;
            // Entries are separated by an empty line. For two deliveries the text is the entry, a
            // newline, then the entry again; for none it is empty.
            for (size_t i = 0; i < mine; ++i)
                expected += (i == 0 ? "" : "\n") + hello_entry;
            EXPECT_EQ(delivered(me), expected);
            // The directory made above is listed among the maildrops whether or not the run names
            // daemon.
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

// An exit status keeps only the low eight bits, so a count of 300 would arrive as 44, and one of
// 256 as success. With -t the status must stay no_user however many recipients fail.
TEST_F(Transport, StatusIsNotACount)
{
    std::vector<std::string> args = {"-t"};
    args.insert(args.end(), 300, no_such_user);
    program_result r = run(args, hello);
    EXPECT_EQ(r.status, no_user);
    args.push_back("x@y");
    // The one good recipient comes last, after 301 failures, and must still get its mail while the
    // status reports the failures.
    args.push_back(me);
    r = run(args, hello);
    EXPECT_EQ(r.status, no_user);
    EXPECT_EQ(delivered(me), hello_entry);
}

// With -v the output stops after the first line. The "maildrop is" line, which
// OperandsAreShownSafely expects of a run that gets as far as opening one, must not appear.
TEST_F(Transport, UnknownUserIsRefusedBeforeAnyFileIsOpened)
{
    program_result r = run({"-t", "-v", no_such_user}, hello);
    EXPECT_EQ(r.status, no_user);
    EXPECT_EQ(r.out, "sending message to " + no_such_user + "\n");
    EXPECT_EQ(r.err, "Not delivering to " + no_such_user + "; no such local user.\n");
    EXPECT_EQ(maildrops(), std::set<std::string>{});
}

// A user database that cannot be read, as in a name service outage, does
// not make the recipient unknown: the transport keeps the mail.
TEST_F(Transport, UserDatabaseThatCannotBeRead)
{
    // An empty file with no permission bits. It is mounted over the user file in the second case,
    // where the run has given up root, since root could read it in spite of its mode.
    const std::string unreadable = base + "/unreadable";
    write_file(unreadable, "");
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    struct lookup_case {
        const char *name;
        bool needs_root;
        // Runs in the child ahead of the program, which inherits the limits, mounts and ids set
        // here.
        std::function<void()> in_child;
        std::string err;
    };
    const std::vector<lookup_case> cases = {
        {"no descriptor left for it", false,
         [] {
             // The loader and the spool copy take what is left of four.
             close_range(3, ~0U, 0);
             // A limit of 4 allows descriptors 0 to 3: the three standard ones and one more. The
             // inherited ones are closed first, because lowering the limit does not close
             // descriptors that are already open.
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
             // The new namespace starts as a copy of the old one and may share its mounts. Making
             // them private must come before the bind mount, which could otherwise spread to the
             // rest of the system and hide its user file.
             if (unshare(CLONE_NEWNS) != 0 ||
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount(unreadable.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                 _exit(78);
             // The user id goes last: once it is given up, the process may no longer change its
             // groups. A failure ends the child with 77, and a failed mount with 78, so the two
             // can be told apart.
             if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                 _exit(77);
         },
         "Can't look up user daemon: Permission denied\n"},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP would leave the whole test, so this case is passed over by hand and the skip
        // is declared after the loop, when the other case has run.
        if (c.needs_root && geteuid() != 0) {
            std::printf("[ SKIPPED  ] %s: needs root for a mount namespace\n", c.name);
            continue;
        }
        if (c.needs_root)
            as_user(65534);
        // The leak checker of a sanitizer build needs descriptors of its own.
        program_result r =
            run({"-t", "-f", "a@b", "daemon"}, hello, c.in_child, {asan_options("detect_leaks=0")});
        // Tells a system that forbids the mount from a wrong answer of the program, which the
        // checks below report.
        ASSERT_NE(r.status, 78) << "the mount namespace was refused";
        // A failed lookup may pass, so it must give 75 and not the 67 of a user known to be
        // missing.
        EXPECT_EQ(r.status, try_again);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(maildrops(), std::set<std::string>{});
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "the unreadable user file needs root for a mount namespace";
}

// Operands reach the transport's log: their control bytes, C0 and C1, and
// DEL are written as octal escapes, other bytes as they are.
TEST_F(Transport, OperandsAreShownSafely)
{
    // A directory where the maildrop of the user "d\x1b" would be. Without -t the name is not
    // looked up, so the run gets as far as opening it and prints the path in both messages.
    ASSERT_EQ(mkdir((spool() + "/d\x1b").c_str(), 0755), 0);
    struct shown_case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // The escapes are three octal digits: 1b is shown as \033, a newline as \012, DEL as \177. In
    // c2 85 only the second byte is a control byte, so it alone becomes \205. A backslash in the
    // operand is not doubled.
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
         rooted("Can't open/lock ROOT/spool/mail/d\\033; skipping recipient d\\033\n")},
    };
    for (const shown_case &c : cases) {
        // PrintToString escapes the control bytes, which keeps them out of the test's own output.
        SCOPED_TRACE(testing::PrintToString(c.args));
        program_result r = run(c.args, hello);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Errors that end the run before any recipient is served. With -t they must give try_again, so
// that the transport keeps the mail; without it the status is 1.
TEST_F(Transport, FatalErrorsMayPass)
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
         [] {
             // By default SIGXFSZ would kill the run at the limit. Ignored, which the program
             // inherits, it lets the write fail with the error expected below. The input of over
             // 5000 bytes is sure to pass the limit of 1024.
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit limit {
                 1024, 1024
             };
             setrlimit(RLIMIT_FSIZE, &limit);
         },
         "fflush(): File too large\n"},
    };
    for (const fatal_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool transport : {false, true}) {
            SCOPED_TRACE(transport ? "with -t" : "without -t");
            std::vector<std::string> args = {me};
            if (transport)
                args.insert(args.begin(), "-t");
            program_result r = run(args, c.input, c.in_child);
            EXPECT_EQ(r.status, transport ? try_again : 1);
            EXPECT_EQ(r.err, c.err);
            // The input could not be read or copied in full, so no maildrop may have been created
            // for a part of it.
            EXPECT_EQ(maildrops(), std::set<std::string>{});
        }
    }
}

// The lock name needs five bytes more than the maildrop path: with -t a path
// of more than 506 bytes is refused for good, without -t up to 511 are served.
TEST_F(Transport, PathWhoseLockNameDoesNotFit)
{
    // Both sides of both bounds. 506 is served in either mode, 507 and 511 only without -t, 512 in
    // neither. With ".lock" added, 506 becomes 511 and 507 becomes 512.
    for (size_t length : {506, 507, 511, 512}) {
        SCOPED_TRACE(length);
        // A root of the length that gives the maildrop path `length` bytes.
        size_t root_length = length - std::string("/spool/mail/").size() - me.size();
        // Starts again from the base directory, since the pass before has lengthened the root.
        root = base;
        while (root.size() < root_length) {
            // Every component has a byte at least, and none more than 200.
            size_t left = root_length - root.size() - 1;
            root.push_back('/');
            // With 201 bytes left, taking 200 would leave a single byte, enough for a slash but
            // not for a name behind it. So 100 are taken, and the next round adds a slash and 100
            // more. With 202 left, taking 200 leaves a slash and a name of one byte.
            root.append(left <= 200 ? left : left >= 202 ? 200 : 100, 'd');
        }
        std::filesystem::create_directories(spool());
        std::filesystem::create_directories(root + "/tmp");
        set_root(root);
        const std::string path = maildrop(me);
        // Also catches a base directory already too long for the wanted length, in which case the
        // loop adds nothing.
        ASSERT_EQ(path.size(), length);
        // The message shows at most 511 bytes of the path, so for the path of 512 the last byte is
        // missing from it.
        const std::string refused =
            "Can't open/lock " + path.substr(0, 511) + "; skipping recipient " + me + "\n";
        for (bool transport : {false, true}) {
            SCOPED_TRACE(transport ? "with -t" : "without -t");
            std::filesystem::remove(path);
            std::vector<std::string> args = {me};
            if (transport)
                args.insert(args.begin(), "-t");
            program_result r = run(args, hello);
            bool served = length <= (transport ? 506 : 511);
            // A path does not get shorter by waiting, so with -t the refusal is no_user and not
            // try_again.
            EXPECT_EQ(r.status, served ? 0 : transport ? no_user : 1);
            EXPECT_EQ(r.err, served ? "" : refused);
            EXPECT_EQ(exists(path), served);
            EXPECT_FALSE(exists(path + ".lock"));
        }
    }
}

// ----------------------------------------------------------- envelope line

struct envelope_case {
    const char *name;
    std::string input;
    // The login name of the user running the test where the input has no envelope line to take a
    // sender from.
    std::string sender; // with -t
    // What is left once the envelope line is dropped: later From lines quoted, and a newline added
    // to a last line that lacks one.
    std::string body;   // with -t
};

// Begins with two spaces. The first ends the sender's word, so with nothing between "From " and
// the date the word is empty.
const std::string date = "  Mon Dec 21 10:00:00 2026";

// With an unclosed quote the word runs to the end of the line, so the spaces of the date turn into
// underscores too. With CRLF line ends the carriage return belongs to the word: "a@b\r" becomes
// "a@b_". Some literals are written in pieces on purpose. The NUL is added as a character, because
// a C string would end at it, and "\x9b" stands apart from "b", which would otherwise be read as
// another hex digit.
const std::vector<envelope_case> envelope_cases = {
    {"Postfix's line", "From a@b" + date + "\nSubject: s\n\nbody\n", "a@b", "Subject: s\n\nbody\n"},
    {"no date", "From a@b\nSubject: s\n", "a@b", "Subject: s\n"},
    {"the null sender", "From <>" + date + "\nx\n", "MAILER-DAEMON", "x\n"},
    {"MAILER-DAEMON", "From MAILER-DAEMON" + date + "\nx\n", "MAILER-DAEMON", "x\n"},
    {"an empty word", "From \nx\n", "MAILER-DAEMON", "x\n"},
    {"an empty word, then the date", "From " + date + "\nx\n", "MAILER-DAEMON", "x\n"},
    {"the line alone", "From a@b" + date + "\n", "a@b", ""},
    {"the line alone without its newline", "From a@b", "a@b", ""},
    {"\"From \" alone", "From ", "MAILER-DAEMON", ""},
    {"a sender of 255 bytes", "From " + std::string(255, 's') + date + "\nx\n",
     std::string(255, 's'), "x\n"},
    // A word the From line cannot hold as it is becomes one it can.
    {"a sender of 256 bytes", "From " + std::string(256, 's') + date + "\nx\n",
     std::string(255, 's'), "x\n"},
    {"a tab in the sender", "From a\tb" + date + "\nx\n", "a_b", "x\n"},
    {"DEL in the sender", "From a\x7f" + date + "\nx\n", "a_", "x\n"},
    {"NUL in the sender", "From a"s + '\0' + "b" + date + "\nx\n", "a_b", "x\n"},
    {"a C1 byte in the sender", "From a\x9b"s + "b" + date + "\nx\n", "a_b", "x\n"},
    {"a carriage return in the word", "From a@b\r\nx\r\n", "a@b_", "x\r\n"},
    // A quoted local part runs to its closing quote, spaces and escaped
    // quotes included, and the word on to the next space.
    {"a quoted local part with a space", "From \"john doe\"@localhost" + date + "\nx\n",
     "\"john_doe\"@localhost", "x\n"},
    {"an escaped quote in it", "From \"a\\\" b\"@x" + date + "\nx\n", "\"a\\\"_b\"@x", "x\n"},
    {"a quote that is never closed", "From \"a b" + date + "\nx\n",
     "\"a_b" + replace_all(date, " ", "_"), "x\n"},
    {"a quote inside the word is no quoting", "From a\"b c\"@x" + date + "\nx\n", "a\"b", "x\n"},
    {"a line far longer than a piece", "From a@b " + std::string(100000, 'd') + "\nFrom here\n",
     "a@b", ">From here\n"},
    {"only the first line", "From a@b\nFrom c@d\nSubject: s\n", "a@b", ">From c@d\nSubject: s\n"},
    {"a last line without newline", "From a@b\nlast", "a@b", "last\n"},
    {"bytes above 0x7f", "From \xc3\xa9@b" + date + "\nx\n", "\xc3\xa9@b", "x\n"},
    {"a header, not an envelope line", "From: a@b\nx\n", me, "From: a@b\nx\n"},
    {"lower case", "from a@b\nx\n", me, "from a@b\nx\n"},
    {"quoted already", ">From a@b\nx\n", me, ">From a@b\nx\n"},
    {"a space before it", " From a@b\nx\n", me, " From a@b\nx\n"},
    {"\"From\" without a space", "From\nx\n", me, "From\nx\n"},
    {"fewer than five bytes", "Fro", me, "Fro\n"},
    {"empty", "", me, ""},
};

// Each input is delivered in four ways, to separate two effects of -t: the first line is left out,
// and its word becomes the sender unless -f names one. Without -t the same line stays in the body
// and is quoted there.
TEST_F(Transport, EnvelopeLine)
{
    for (const envelope_case &c : envelope_cases) {
        SCOPED_TRACE(c.name);
        struct variant {
            const char *name;
            std::vector<std::string> args;
            std::string entry;
        };
        const std::vector<variant> variants = {
            {"with -t", {"-t", me}, entry(c.body, c.sender)},
            // -f names the sender; the line is still left out.
            {"with -t -f", {"-t", "-f", "given@x", me}, entry(c.body, "given@x")},
            // Without -t the line is a body line like any other.
            {"without -t", {me}, entry(escaped(c.input))},
            {"-f without -t", {"-f", "given@x", me}, entry(escaped(c.input), "given@x")},
        };
        for (const variant &v : variants) {
            SCOPED_TRACE(v.name);
            std::filesystem::remove(maildrop(me));
            program_result r = run(v.args, c.input);
            EXPECT_EQ(r.status, 0) << r.err;
            // Compared inside EXPECT_TRUE, and shown by the first 300 bytes only, because some
            // inputs are 100000 bytes long and EXPECT_EQ would print them whole.
            EXPECT_TRUE(delivered(me) == v.entry)
                << delivered(me).substr(0, 300) << "\n--- expected\n"
                << v.entry.substr(0, 300);
        }
    }
}

// Reads may end anywhere in the envelope line, even before its five bytes.
TEST_F(Transport, EnvelopeLineAcrossReads)
{
    struct fragments_case {
        const char *name;
        std::vector<std::string> fragments;
        std::string sender;
        std::string body;
    };
    // The first two cases end a read inside the five bytes of "From ", so the decision has to wait
    // for the next one. In the last the input ends after four bytes, and what was held back must
    // come out as body text. The line over many reads is more than 600000 bytes long and must be
    // dropped to its newline, not just up to the end of one read.
    const std::vector<fragments_case> cases = {
        {"one byte, then the rest", {"F", "rom a@b" + date + "\n", "From x\n"}, "a@b", ">From x\n"},
        {"four bytes, then the space", {"From", " a@b\nx\n"}, "a@b", "x\n"},
        {"the word alone", {"From ", "a@b", "\n", "rest\n"}, "a@b", "rest\n"},
        {"the newline alone", {"From a@b", "\n"}, "a@b", ""},
        {"a word over two reads", {"From a@", "b c\n", "x\n"}, "a@b", "x\n"},
        {"a line over many reads",
         {"From a@b ", std::string(300000, 'd'), std::string(300000, 'd'), "\nbody\n"},
         "a@b",
         "body\n"},
        {"\"From\" and the end of input", {"Fr", "om"}, me, "From\n"},
    };
    for (const fragments_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(maildrop(me));
        // The message comes from the fragments fed in the child, so the input given to run() is
        // left empty.
        program_result r = run({"-t", me}, "", [&c] { feed_in_fragments(c.fragments); });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(delivered(me), entry(c.body, c.sender));
    }
}

// ----------------------------------------------------------- locks

TEST_F(Transport, LockWaitIsBounded)
{
    // The parent's signal mask and ignored signals pass to the run: none of
    // them may stretch the wait. SIGALRM is spared for the time limit.
    const std::function<void()> block_all = [] {
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGALRM);
        sigprocmask(SIG_BLOCK, &all, nullptr);
    };
    // Ignored signals stay ignored when the program is started, while handlers would be reset. For
    // SIGKILL and SIGSTOP the call fails and changes nothing.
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
        // The limit counts for each recipient and not for the run: two of them at 2 seconds take
        // at least 4. The upper bounds are loose, because the time includes starting the program.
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
        // Held until the end of the pass, so the run under test never gets the lock.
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
        std::string err;
        for (int i = 0; i < c.failures; ++i)
            err += lock_failure(maildrop(me), me);
        EXPECT_EQ(r.err, err);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        // Nothing may be written without the lock.
        EXPECT_EQ(read_file(maildrop(me)), "");
        // The lock file is made only after the fcntl lock is granted, so a run that waited for
        // that lock in vain must leave none.
        EXPECT_FALSE(exists(lock_file(me)));
    }
}

// Without -w a run waits for the holder as long as it takes; with -t alone,
// five minutes.
TEST_F(Transport, WaitsForALockReleasedInTime)
{
    // The first element is spelled out as a vector because it gives the list its element type; the
    // bare braces behind it could not. The last one, empty, is a run without options.
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-t"}, {"-w", "30"}, {"-t", "-w", "30"}, {}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        fresh_spool();
        // On the heap, so that the lock can be released in the middle of the pass while the run is
        // waiting for it.
        auto holder = std::make_unique<held_lock>(maildrop(me));
        ASSERT_GE(holder->fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(holder->fd, &st), 0);
        std::vector<std::string> args = options;
        args.push_back(me);
        program_result r;
        // The thread writes r, so r may not be read before join(). Between here and the join only
        // EXPECT is used: an ASSERT that failed would return with the thread still joinable, and
        // that ends the whole test program.
        std::thread delivery([&] { r = run(args, hello); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // Asks for a waiting entry among the locks on the maildrop. A run that had given up, or
        // had written without the lock, would have none.
        EXPECT_TRUE(std::ranges::any_of(locks_on(maildrop(me)), &lock_entry::waiting))
            << "the run stopped waiting";
        // Must come before the join: the run without options waits as long as the lock is held, so
        // the other order would never finish.
        holder.reset();
        delivery.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(delivered(me), hello_entry);
        EXPECT_FALSE(exists(lock_file(me)));
    }
}

TEST_F(Transport, DotLockOfAReader)
{
    // Text the run would not write itself, so the check at the end shows that the reader's file
    // was neither removed nor replaced.
    const std::string readers = "a reader's lock\n";
    // With -t the run waits for the lock file and gives up at the limit,
    // leaving the reader's file alone; without -t it takes no notice of it.
    for (bool transport : {false, true}) {
        SCOPED_TRACE(transport ? "with -t" : "without -t");
        fresh_spool();
        write_file(lock_file(me), readers);
        std::vector<std::string> args = {"-w", "2", me};
        if (transport)
            args.insert(args.begin(), "-t");
        auto start = std::chrono::steady_clock::now();
        program_result r = run(args, hello);
        double took = seconds_since(start);
        EXPECT_EQ(r.status, transport ? try_again : 0);
        EXPECT_EQ(r.err, transport ? lock_failure(maildrop(me), me) : "");
        EXPECT_EQ(delivered(me), transport ? "" : hello_entry);
        EXPECT_EQ(read_file(lock_file(me)), readers);
        EXPECT_GE(took, transport ? 2 : 0);
        // Without -t the run must finish within a second in spite of -w 2, which shows that it did
        // not wait for the lock file at all.
        EXPECT_LT(took, transport ? 6 : 1);
    }
}

// The lock file goes away after 1.5 seconds, well within the limit of 10. The run must notice this
// and deliver.
TEST_F(Transport, DotLockRemovedWithinTheLimit)
{
    write_file(lock_file(me), "");
    std::thread reader([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        unlink(lock_file(me).c_str());
    });
    auto start = std::chrono::steady_clock::now();
    program_result r = run({"-t", "-w", "10", me}, hello);
    double took = seconds_since(start);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered(me), hello_entry);
    EXPECT_GE(took, 1.5);
    // Well under the limit of 10 seconds, so the run must look again while it waits and not just
    // once at the end.
    EXPECT_LT(took, 5);
    // By now the reader's file is gone and the run has made its own, which it must have removed
    // again.
    EXPECT_FALSE(exists(lock_file(me)));
}

// The dot lock is taken once the fcntl lock is granted, and given up once the
// entry is on disk, before the fcntl lock is.
TEST_F(Transport, DotLockIsHeldInsideTheFcntlLock)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string log_path = base + "/strace.log";
    // The program is started under strace, which logs just the calls that take locks, sync or
    // remove files. Following children with -f keeps the log complete if the program forks.
    run_under = {"/usr/bin/strace",
                 "-f",
                 "-qq",
                 "-o",
                 log_path,
                 "-e",
                 "trace=openat,fcntl,fsync,fdatasync,unlink,unlinkat"};
    program_result r = run({"-t", me}, hello);
    // Later runs of this fixture must not be traced.
    run_under.clear();
    // Tracing can be forbidden, as in some containers. The message is then strace's own and says
    // nothing about the program.
    if (r.status != 0 && r.err.starts_with("strace:"))
        GTEST_SKIP() << "strace cannot trace here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered(me), hello_entry);

    // The log shows paths in quotes. With both of them in the pattern, a longer path that merely
    // contains this one does not match.
    const std::string lock_name = "\"" + lock_file(me) + "\"";
    // The line number of the first call after `after` that matches.
    const std::string log = read_file(log_path);
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < log.size(); start = end + 1) {
        // find() gives npos for a last line without newline, and min() turns that into the end of
        // the log. For "a\nb" the ends are 1 and 3, which gives "a" and "b".
        end = std::min(log.find('\n', start), log.size());
        lines.push_back(log.substr(start, end - start));
    }
    auto first = [&lines](size_t after, const std::function<bool(const std::string &)> &is) {
        for (size_t i = after; i < lines.size(); ++i)
            if (is(lines[i]))
                return i;
        // One past the last line means not found. Each search starts where the one before it
        // ended, so after a miss the later ones miss as well, and the first check that fails below
        // names the step that is absent or out of order.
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
    // O_EXCL makes the call fail if the file exists, so success here means that this run created
    // the lock file.
    size_t taken = first(granted, [&](const std::string &l) {
        return has(l, {"openat(", lock_name.c_str(), "O_EXCL"}) && !l.ends_with(" = -1");
    });
    // "sync(" matches both fsync and fdatasync; either one puts the entry on disk.
    size_t synced = first(
        taken, [&](const std::string &l) { return has(l, {"sync("}) && l.ends_with(" = 0"); });
    size_t given_up = first(synced, [&](const std::string &l) {
        return has(l, {"unlink", lock_name.c_str()}) && l.ends_with(" = 0");
    });
    // An explicit unlock is required. A lock dropped by closing the file would not show up here.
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

TEST_F(Transport, LockFileIsGoneAfterAFailedWrite)
{
    // 4000 bytes, which leaves 96 below the limit of 4096. The message is 2015 bytes: its own copy
    // stays under the limit, but appending it to this mail does not, so the failure comes while
    // the maildrop is being written.
    const std::string old_mail = std::string(3999, 'o') + "\n";
    write_file(maildrop(me), old_mail);
    program_result r = run({"-t", me}, "Subject: big\n\n" + std::string(2000, 'm') + "\n", [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            4096, 4096
        };
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, try_again);
    EXPECT_EQ(r.err, "An error occurred while writing " + maildrop(me) + "\n");
    // What was written before the failure must be cut off again, or the transport's next attempt
    // would follow half a message.
    EXPECT_TRUE(read_file(maildrop(me)) == old_mail);
    EXPECT_FALSE(exists(lock_file(me)));
}

TEST_F(Transport, DirectoryThatRefusesTheLockFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write any directory; TransportAccounts covers this as another "
                        "account";
    // Made beforehand, since a directory without write permission would refuse a new maildrop as
    // well as the lock file.
    write_file(maildrop(me), "");
    ASSERT_EQ(chmod(spool().c_str(), 0555), 0);
    program_result r = run({"-t", me}, hello);
    // Made writable again before the checks, so that the spool can be emptied when the test is
    // over.
    chmod(spool().c_str(), 0755);
    // A lock file that the directory does not permit is done without: the mail is delivered under
    // the fcntl lock alone.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered(me), hello_entry);
    EXPECT_FALSE(exists(lock_file(me)));
}

// ----------------------------------------------------------- ownership

constexpr const char *account_comment = "quvtools transport test";

// The ids are copied out of the passwd entry, which lies in storage that later getpwnam calls may
// overwrite.
struct account {
    uid_t uid;
    gid_t gid;
};

// Runs a command of the shadow tools, again while another holds the user
// database's lock.
program_result account_tool(const std::string &tool, const std::vector<std::string> &args)
{
    program_result r;
    // Up to 25 attempts with 0.2 seconds between them, about five seconds in all. Any failure is
    // tried again, not just a held lock, and the result of the last attempt is returned for the
    // caller to judge.
    for (int attempt = 0; attempt < 25; ++attempt) {
        r = run_program({.program = "/usr/sbin/" + tool, .args = args});
        if (r.status == 0)
            break;
        usleep(200000);
    }
    return r;
}

// Accounts made for the test, with a group each, removed again at its end.
// One left by a run that was cut short is taken over.
class TransportAccounts : public Transport {
  protected:
    void SetUp() override
    {
        Transport::SetUp();
        if (!testsupport::system_tests_wanted())
            GTEST_SKIP() << testsupport::system_tests_reason;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make accounts and run as them";
        for (const char *name : {"quvtown", "quvtother"}) {
            const passwd *entry = getpwnam(name);
            if (entry == nullptr) {
                // A group left without its user would make useradd fail, because --user-group
                // creates a group of the same name. If removing it fails, the useradd below
                // reports the problem.
                if (getgrnam(name) != nullptr)
                    account_tool("groupdel", {name});
                program_result r =
                    account_tool("useradd", {"--no-create-home", "--user-group", "--home-dir",
                                             "/nonexistent", "--shell", "/usr/sbin/nologin",
                                             "--comment", account_comment, name});
                ASSERT_EQ(r.status, 0) << "useradd " << name << ": " << r.out << r.err;
                entry = getpwnam(name);
                ASSERT_NE(entry, nullptr) << name;
            } else {
                // An account is taken over only if its comment is the one this test gives.
                // Otherwise the name belongs to someone else, and the test stops before it could
                // be removed.
                ASSERT_EQ(std::string(entry->pw_gecos), account_comment)
                    << name << " exists and is not this test's own";
            }
            // Entered only once the account is known to be the test's own, because TearDown
            // deletes every name in this list.
            made.push_back(name);
            accounts[name] = {entry->pw_uid, entry->pw_gid};
        }
        // Lets the tables name root like the other accounts.
        accounts["root"] = {0, 0};
        // The accounts must reach the program, the registry and the root.
        reachable_program();
    }

    void TearDown() override
    {
        // Runs after a skipped or failed SetUp too; the list then holds just the accounts reached
        // so far, or none. EXPECT lets the loop go on to the next account if one cannot be
        // removed.
        for (const std::string &name : made) {
            program_result r = account_tool("userdel", {name});
            EXPECT_EQ(r.status, 0) << "userdel " << name << ": " << r.err;
        }
        Transport::TearDown();
    }

    std::vector<std::string> made;
    // Read with [], which adds a missing name with both ids 0. A mistyped name in a table would
    // therefore silently mean root.
    std::map<std::string, account> accounts;
};

struct owner_case {
    const char *name;
    const char *runner; // root, the recipient quvtown, or another account quvtother
    bool transport;
    const char *owner; // of the maildrop there before the run; null for none
    const char *group;
    mode_t mode;
    // Set after the maildrop has been put in place.
    mode_t spool_mode;
    // The run's own, set in the child. Maildrops that the run creates are expected with 0600 under
    // each of the values used.
    mode_t umask;
    int status;
    std::string err;         // ROOT for the install root
    const char *final_owner; // null: no maildrop after the run
    const char *final_group;
    mode_t final_mode;
    bool delivered;
};

// Both lines are expected from a run with -t whose maildrop belongs to someone other than the
// recipient, even if the owner is the account running it.
const std::string not_owned =
    "ROOT/spool/mail/quvtown: not owned by quvtown\n"
    "Can't open/lock ROOT/spool/mail/quvtown; skipping recipient quvtown\n";
// Expected if the run is neither root nor the recipient: it could not give a new maildrop to the
// right owner, so it makes none.
const std::string none_there =
    "ROOT/spool/mail/quvtown: no maildrop; create it for quvtown\n"
    "Can't open/lock ROOT/spool/mail/quvtown; skipping recipient quvtown\n";

// With -t a maildrop must belong to its recipient. Root creates it and hands it over, the
// recipient creates its own, and any other account may only append to one that is there and that
// its group may write. Without -t the owner is not checked, and a new maildrop belongs to the
// account running the program. Refusals give try_again, since the owner can be put right and the
// mail sent again.
TEST_F(TransportAccounts, MaildropsBelongToTheirUsers)
{
    const std::vector<owner_case> cases = {
        {"root creates it for the recipient", "root", true, nullptr, nullptr, 0, 01777, 0, 0, "",
         "quvtown", "quvtown", 0600, true},
        {"root creates it under a strict umask", "root", true, nullptr, nullptr, 0, 01777, 077, 0,
         "", "quvtown", "quvtown", 0600, true},
        {"root appends to the recipient's", "root", true, "quvtown", "quvtown", 0640, 01777, 0, 0,
         "", "quvtown", "quvtown", 0640, true},
        {"root refuses another user's", "root", true, "quvtother", "quvtother", 0666, 01777, 0,
         try_again, not_owned, "quvtother", "quvtother", 0666, false},
        {"root refuses its own", "root", true, "root", "root", 0600, 01777, 0, try_again, not_owned,
         "root", "root", 0600, false},
        {"the recipient creates it", "quvtown", true, nullptr, nullptr, 0, 01777, 0, 0, "",
         "quvtown", "quvtown", 0600, true},
        {"the recipient appends to its own", "quvtown", true, "quvtown", "quvtown", 0600, 01777, 0,
         0, "", "quvtown", "quvtown", 0600, true},
        {"the recipient refuses another's", "quvtown", true, "quvtother", "quvtother", 0666, 01777,
         0, try_again, not_owned, "quvtother", "quvtother", 0666, false},
        {"a delivery account creates none", "quvtother", true, nullptr, nullptr, 0, 01777, 0,
         try_again, none_there, nullptr, nullptr, 0, false},
        {"a delivery account appends through the group", "quvtother", true, "quvtown", "quvtother",
         0660, 01777, 0, 0, "", "quvtown", "quvtother", 0660, true},
        {"a delivery account refuses its own", "quvtother", true, "quvtother", "quvtother", 0600,
         01777, 0, try_again, not_owned, "quvtother", "quvtother", 0600, false},
        {"a directory that refuses the lock file", "quvtother", true, "quvtown", "quvtother", 0660,
         0755, 0, 0, "", "quvtown", "quvtother", 0660, true},
        {"without -t a delivery account creates its own", "quvtother", false, nullptr, nullptr, 0,
         01777, 022, 0, "", "quvtother", "quvtother", 0600, true},
        {"without -t any owner will do", "root", false, "quvtother", "quvtother", 0666, 01777, 0, 0,
         "", "quvtother", "quvtother", 0666, true},
        {"without -t through the group", "quvtother", false, "quvtown", "quvtother", 0660, 01777, 0,
         0, "", "quvtown", "quvtother", 0660, true},
    };
    const std::string old_mail = "old mail\n";
    for (const owner_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Open to all accounts while the case is set up; the mode under test follows once the
        // maildrop is there.
        fresh_spool(01777);
        const std::string path = maildrop("quvtown");
        if (c.owner != nullptr) {
            write_file(path, old_mail);
            ASSERT_EQ(chown(path.c_str(), accounts[c.owner].uid, accounts[c.group].gid), 0);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        // The 0755 of one row keeps quvtother from creating the lock file, yet it can still append
        // through the group. This is the case DirectoryThatRefusesTheLockFile skips for root.
        ASSERT_EQ(chmod(spool().c_str(), c.spool_mode), 0);
        const account runner = accounts[c.runner];
        mode_t mask = c.umask;
        std::vector<std::string> args = {"quvtown"};
        if (c.transport)
            args.insert(args.begin(), "-t");
        program_result r = run(args, hello, [runner, mask] {
            umask(mask);
            // The supplementary groups are replaced by the account's own group, or root's would
            // stay and could grant access the row does not intend. The user id is changed last,
            // while the process may still set its groups.
            if (runner.uid != 0 && (setgroups(1, &runner.gid) != 0 || setgid(runner.gid) != 0 ||
                                    setuid(runner.uid) != 0))
                _exit(77);
        });
        ASSERT_NE(r.status, 77) << "could not become " << c.runner;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, rooted(c.err));

        struct stat st;
        // lstat does not follow a symbolic link, so the owner and mode checked are those of the
        // maildrop's own name.
        bool there = lstat(path.c_str(), &st) == 0;
        EXPECT_EQ(there, c.final_owner != nullptr);
        // Both are tested because a maildrop that should not be there has no final owner, and the
        // null pointer must not be used as a key below.
        if (there && c.final_owner != nullptr) {
            EXPECT_EQ(st.st_uid, accounts[c.final_owner].uid);
            EXPECT_EQ(st.st_gid, accounts[c.final_group].gid);
            // The mask drops the file type and keeps the permission, set-id and sticky bits.
            EXPECT_EQ(st.st_mode & 07777, c.final_mode);
            std::string before = c.owner != nullptr ? old_mail : "";
            // Without -f the From line names the account that runs the program, not the recipient.
            std::string added = entry(hello_body, c.runner);
            // A new entry follows an empty line if there was mail before: "old mail", an empty
            // line, then the entry. A refused delivery leaves the old text as it was.
            EXPECT_EQ(delivered("quvtown"),
                      c.delivered ? (before.empty() ? added : before + "\n" + added) : before);
        }
        EXPECT_FALSE(exists(lock_file("quvtown")));
        // At most the one maildrop for quvtown: the run may not have put the mail under another
        // name.
        EXPECT_EQ(maildrops().size(), there ? 1u : 0u);
    }
}

} // namespace
