// dropkeep runs against an install root of its own in a temporary directory,
// named through a registry directory in QUV_REGISTRY.
#include "dropkeep_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <random>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace dropkeep_test;
using namespace std::string_literals;

// ----------------------------------------------------------- command line

struct command_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // ROOT in an expected text stands for the install root; the comparison passes the text through
    // rooted() first, because the temporary directory differs from run to run.
    std::string out;
    std::string err;
    std::vector<std::pair<std::string, std::string>> maildrops; // every one there is
    // True when dropkeep must have consumed standard input to its end, false when it must have
    // stopped before reading a byte.
    bool input_read;
};

// The cases share one fixture, so each starts from a fresh spool directory and the set of
// maildrops can be compared as a whole. The refusals carry no newline, which is why several of
// them run together in the expected error text.
TEST_F(Dropkeep, CommandLine)
{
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
        // Removing the directory, and not just ann's file, also clears maildrops with odd names
        // such as "-v" that an earlier case delivered to.
        std::filesystem::remove_all(spool());
        mkdir(spool().c_str(), 0755);
        // run_reading() reports here how far the input was read. This tells a refusal made before
        // reading from one made after it, which the exit status and the messages alone can't show.
        off_t offset = 0;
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
        // The loop above checks only the maildrops that are expected; comparing the sets also
        // catches one that shouldn't be there, such as a file made for a refused address.
        EXPECT_EQ(maildrops(), expected_names);
    }
}

// A process exit status keeps only eight bits. Without the cap, 256 failures would come out as 0,
// which means success, and 300 as 44.
TEST_F(Dropkeep, ExitStatusIsTheFailureCountCappedAt255)
{
    const std::vector<std::pair<int, int>> cases = {{1, 1},     {254, 254}, {255, 255},
                                                    {256, 255}, {300, 255}, {512, 255}};
    for (const auto &[count, status] : cases) {
        SCOPED_TRACE(count);
        std::vector<std::string> args(static_cast<size_t>(count), "x@y");
        // One local recipient follows the refused ones, so the status is shown to count failures
        // and not arguments: with a count of 1 there are two recipients and the status is 1.
        args.push_back("ann");
        program_result r = run(args, "");
        EXPECT_EQ(r.status, status);
        std::string refusals;
        for (int i = 0; i < count; ++i)
            refusals += "Not delivering to x@y; local delivery only.";
        EXPECT_EQ(r.err, refusals);
    }
}

// ----------------------------------------------------------- the entry

struct escape_case {
    const char *name;
    std::string input;
    // Holds the text with its escapes and final newline already in place; entry() puts the From
    // line in front of it.
    std::string body; // the entry after its From line
};

TEST_F(Dropkeep, FromLineAndEscape)
{
    // Input is handled in pieces that end at a newline or after 2047 bytes, and the "From " test
    // applies to the start of each piece, not just of each line. After 2047 bytes of 'a', "From x"
    // begins a piece and is escaped; after 2046, the first piece also takes the 'F', the next
    // starts with "rom x", and nothing is escaped.
    const std::string a2047(2047, 'a');
    const std::vector<escape_case> cases = {
        {"empty message: the From line alone", "", ""},
        {"only lines starting with \"From \" are escaped",
         "From here on\nFrom:\nfrom here\n From x\n>From x\nFrom\nFrom \nFromage\nFrom x\r\n",
         ">From here on\nFrom:\nfrom here\n From x\n>From x\nFrom\n>From \nFromage\n>From x\r\n"},
        {"a missing final newline is added", "a\nFrom b", "a\n>From b\n"},
        {"a single byte", "x", "x\n"},
        {"an empty line", "\n", "\n"},
        {"no newline added after one", "a\n\n", "a\n\n"},
        {"\"From \" at a piece boundary", a2047 + "From x\n", a2047 + ">From x\n"},
        {"one byte short of the boundary", std::string(2046, 'a') + "From x\n",
         std::string(2046, 'a') + "From x\n"},
        {"pieces of 2047, 2047 and 10 bytes",
         "From " + std::string(2042, 'a') + "From " + std::string(2042, 'b') + "From abcd\n",
         ">From " + std::string(2042, 'a') + ">From " + std::string(2042, 'b') + ">From abcd\n"},
        {"a line of 2047 bytes, then its newline alone", a2047 + "\nFrom x\n",
         a2047 + "\n>From x\n"},
        {"four bytes at the end of a long line", a2047 + "From", a2047 + "From\n"},
        {"a long last line without newline", a2047 + a2047 + "b", a2047 + a2047 + "b\n"},
        {"NUL bytes are delivered", "a\0b\nFrom \0x\n\0From y\n\0"s,
         "a\0b\n>From \0x\n\0From y\n\0\n"s},
        {"NUL bytes count in a piece", "ab\0"s + std::string(2044, 'x') + "From y\n",
         "ab\0"s + std::string(2044, 'x') + ">From y\n"},
    };
    for (const escape_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A maildrop left from the case before would put old mail and a separator in front of the
        // entry, and the comparison with a single entry would fail.
        std::filesystem::remove(maildrop("ann"));
        program_result r = run({"ann"}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(delivered("ann"), entry(c.body));
    }
}

// Builds a repeatable message of about 300000 bytes for a seed. It takes remainders of the raw
// generator output because the standard fixes the sequence of mt19937 but not the results of the
// distribution classes, so a failing seed gives the same message with any standard library.
std::string random_message(unsigned seed)
{
    std::mt19937 rng(seed);
    std::string message;
    while (message.size() < 300000) {
        unsigned kind = rng() % 10;
        // Kinds 0 to 5 give lines of 0 to 15 bytes, kinds 6 to 8 up to 1499, and kind 9 from 2000
        // to 7999. The last group makes lines that span several 2047-byte pieces.
        size_t length = kind < 6 ? rng() % 16 : kind < 9 ? rng() % 1500 : 2000 + rng() % 6000;
        std::string line;
        if (rng() % 3 == 0)
            line = "From ";
        // The length is a lower bound: a line that starts with "From " has five bytes even if the
        // length is 0, and an insertion on the last round can carry the line five bytes past it.
        while (line.size() < length) {
            unsigned pick = rng() % 40;
            // Pick 0 gives a NUL, 1 to 3 a space and the rest a lowercase letter, so a capital 'F'
            // comes only from the "From " strings put in on purpose.
            line += pick == 0 ? '\0' : pick < 4 ? ' ' : static_cast<char>('a' + pick % 26);
            // These fall anywhere in a line and must stay unescaped unless they happen to start a
            // piece.
            if (rng() % 700 == 0)
                line += "From ";
        }
        message += line;
        // About one line in fifty gets no newline and runs on into the next, so a "From " meant
        // for the start of a line can end up in the middle of one.
        if (rng() % 50 != 0)
            message += '\n';
    }
    if (seed % 2 == 0)
        message.pop_back(); // ends with or without a newline
    return message;
}

// Each message goes in once through a pipe and once from a regular file. A pipe may return fewer
// bytes than were asked for, while a file normally fills the buffer, so the reads end at different
// places in the same text; the maildrop must not depend on that.
TEST_F(Dropkeep, EscapeOfLongRandomMessages)
{
    const std::string input_path = base + "/input";
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::string message = random_message(seed);
        write_file(input_path, message);
        for (bool from_file : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (from_file ? ", file" : ", pipe"));
            std::filesystem::remove(maildrop("ann"));
            program_result r = from_file ? run({"ann"}, "",
                                               [&] {
                                                   // The hook runs in the child and puts the file in
                                                   // place of standard input, so the empty message
                                                   // given to run() plays no part.
                                                   int fd = open(input_path.c_str(), O_RDONLY);
                                                   dup2(fd, 0);
                                               })
                                         : run({"ann"}, message);
            EXPECT_EQ(r.status, 0);
            // A plain truth test, since EXPECT_EQ would print both texts of some 300000 bytes on a
            // failure.
            EXPECT_TRUE(delivered("ann") == entry(escaped(message)));
        }
    }
}

// A read may end anywhere in a piece: the escape is still decided on the
// piece's first five bytes, and a piece still ends after 2047 bytes.
TEST_F(Dropkeep, EscapeAcrossReads)
{
    const std::string a2047(2047, 'a');
    struct fragments_case {
        const char *name;
        // The pieces of the message in the order they are fed, each meant to arrive as a read of
        // its own. In the long-line case, 1000 and 1047 bytes of 'a' fill the first piece, "Fr"
        // opens the second in the same read, and "om x" completes it in the next.
        std::vector<std::string> fragments;
        std::string body;
    };
    const std::vector<fragments_case> cases = {
        {"read ends after a newline", {"x\n", "From a\n"}, "x\n>From a\n"},
        {"read ends one byte in", {"x\nF", "rom a\n"}, "x\n>From a\n"},
        {"read ends two bytes in", {"x\nFr", "om a\n"}, "x\n>From a\n"},
        {"read ends three bytes in", {"x\nFro", "m a\n"}, "x\n>From a\n"},
        {"read ends four bytes in", {"x\nFrom", " a\n"}, "x\n>From a\n"},
        {"one byte at a time",
         {"F", "r", "o", "m", " ", "a", "\n", "F", "r", "o", "m", "\n"},
         ">From a\nFrom\n"},
        {"\"From\" and end of input", {"x\n", "From"}, "x\nFrom\n"},
        {"a long line over several reads",
         {std::string(1000, 'a'), std::string(1047, 'a') + "Fr", "om x\n"},
         a2047 + ">From x\n"},
        {"a line of 2047 bytes, then its newline", {a2047, "\nFrom x\n"}, a2047 + "\n>From x\n"},
    };
    for (const fragments_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(maildrop("ann"));
        // Standard input is supplied by the hook, so the message argument stays empty.
        program_result r = run({"ann"}, "", [&c] { feed_in_fragments(c.fragments); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(delivered("ann"), entry(c.body));
    }
}

// ----------------------------------------------------------- maildrops

TEST_F(Dropkeep, MaildropLayoutOverSeveralDeliveries)
{
    // Between them the messages hold a line to escape, a missing final newline and a line already
    // starting with ">From ", which must not gain a second '>'.
    const std::vector<std::string> messages = {
        "Subject: one\n\nFrom here on\nline\n",
        "Subject: two\n\nno newline at the end",
        "Subject: three\n\n>From x\nFrom y\n",
    };
    for (const std::string &message : messages)
        ASSERT_EQ(run({"ann"}, message).status, 0);
    // A separator newline stands in front of each entry but the first, and none follows the last.
    // It comes on top of the entry's own final newline, so the second message, which had none,
    // gets one added before the separator.
    EXPECT_EQ(delivered("ann"), entry("Subject: one\n\n>From here on\nline\n") + "\n" +
                                    entry("Subject: two\n\nno newline at the end\n") + "\n" +
                                    entry("Subject: three\n\n>From x\n>From y\n"));

    // A real mbox reader finds the three messages, their senders and bodies.
    EXPECT_EQ(mbox_messages(maildrop("ann")), (std::vector<mbox_message>{
                                                  {me, "one", ">From here on\nline\n"},
                                                  {me, "two", "no newline at the end\n"},
                                                  {me, "three", ">From x\n>From y\n"},
                                              }));
}

// Whether the maildrop has any content decides on the separator, not whether it exists: a newline
// written here would leave a blank line ahead of the first From line.
TEST_F(Dropkeep, EmptyMaildropGetsNoSeparator)
{
    write_file(maildrop("ann"), "");
    ASSERT_EQ(run({"ann"}, hello).status, 0);
    EXPECT_EQ(delivered("ann"), hello_entry);
}

TEST_F(Dropkeep, SeveralRecipientsGetTheSameEntry)
{
    program_result r = run({"-v", "ann", "bob", "cy"}, hello);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, rooted("sending message to ann\nmaildrop is ROOT/spool/mail/ann\n"
                            "sending message to bob\nmaildrop is ROOT/spool/mail/bob\n"
                            "sending message to cy\nmaildrop is ROOT/spool/mail/cy\n"));
    EXPECT_EQ(delivered("ann"), hello_entry);
    // The raw files are compared, dates included, so all recipients must get one and the same From
    // line.
    EXPECT_EQ(read_file(maildrop("bob")), read_file(maildrop("ann")));
    EXPECT_EQ(read_file(maildrop("cy")), read_file(maildrop("ann")));
}

TEST_F(Dropkeep, FailingRecipientLeavesTheOthersWhole)
{
    // A directory under the maildrop's name can't be opened for writing, so this recipient fails
    // while those before and after it are deliverable.
    ASSERT_EQ(mkdir(maildrop("dir").c_str(), 0755), 0);
    // At over 100000 bytes the message doesn't fit in one usual stdio buffer. A copy that went on
    // from where the previous recipient left off, instead of from the start, would show up as
    // missing text for cy.
    std::string message = hello + std::string(100000, 'x') + "\n";
    program_result r = run({"ann", "dir", "cy"}, message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, rooted("Can't open/lock ROOT/spool/mail/dir; skipping recipient dir\n"));
    EXPECT_TRUE(delivered("ann") == entry(escaped(message)));
    EXPECT_TRUE(read_file(maildrop("cy")) == read_file(maildrop("ann")));
}

TEST_F(Dropkeep, MissingSpoolDirectory)
{
    // rmdir() succeeds only on an empty directory, so it also confirms that no mail was there.
    // Both recipients then fail on their own, giving status 2, and the directory must not be
    // created for them.
    ASSERT_EQ(rmdir(spool().c_str()), 0);
    program_result r = run({"ann", "bob"}, hello);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, rooted("Can't open/lock ROOT/spool/mail/ann; skipping recipient ann\n"
                            "Can't open/lock ROOT/spool/mail/bob; skipping recipient bob\n"));
    EXPECT_FALSE(exists(spool()));
}

// ----------------------------------------------------------- locking

TEST_F(Dropkeep, WaitsForTheLockHolderAndAppendsAfterIt)
{
    int fd = open(maildrop("ann").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    // The empty braces zero the start and length. A length of 0 reaches to the end of the file
    // however far it grows, so the lock also covers bytes appended later.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Record locks belong to a process and aren't inherited through fork(), so a child running
    // dropkeep conflicts with this lock even though the test started it.
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);

    program_result r;
    // run() returns only when dropkeep has ended, and dropkeep can't end until the lock is
    // released below; called on this thread, it would deadlock.
    std::thread delivery([&] { r = run({"ann"}, hello); });
    bool waiting = false;
    // Polls every 10 ms for up to 1000 rounds, about ten seconds, until a waiter for the lock is
    // listed. Releasing the lock before that would prove nothing about waiting.
    for (int i = 0; i < 1000 && !(waiting = std::ranges::any_of(locks_on(maildrop("ann")),
                                                                &lock_entry::waiting));
         ++i)
        usleep(10000);
    // From here to the join the checks are EXPECT and not ASSERT: an early return would destroy a
    // thread that is still joinable, which terminates the whole test program.
    EXPECT_TRUE(waiting) << "dropkeep never waited for the lock";
    // Read through the locked descriptor: closing any other descriptor of the
    // file would release this process's lock.
    char first;
    EXPECT_EQ(pread(fd, &first, 1, 0), 0) << "dropkeep wrote before the lock was released";

    const std::string held = "From holder Mon Jan 01 00:00:00 2001\nwritten under the lock\n";
    // The maildrop was empty when dropkeep began to wait and has content when it gets the lock. A
    // size taken before the lock would be 0, and the separator expected below would be missing.
    EXPECT_EQ(write(fd, held.data(), held.size()), static_cast<ssize_t>(held.size()));
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
    close(fd);
    // The thread writes r, so it may be read only after the join.
    delivery.join();

    EXPECT_EQ(r.status, 0);
    std::string content = read_file(maildrop("ann"));
    ASSERT_TRUE(content.starts_with(held));
    EXPECT_EQ(dated(content.substr(held.size())), "\n" + hello_entry);
}

TEST_F(Dropkeep, ConcurrentDeliveriesStayIntact)
{
    constexpr int count = 20;
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i) {
        // No line of a body starts with "From ", so nothing gets escaped and the delivered text
        // can be compared with the body directly. Each body comes to about 40 KB, enough to be
        // written in several parts that would mix if the lock failed.
        std::string body = "Subject: " + std::to_string(i) + "\n\n";
        for (int line = 0; line < 2000; ++line)
            body += "message " + std::to_string(i) + " line " + std::to_string(line) + "\n";
        bodies.push_back(body);
    }
    // The size is fixed before any thread starts, so every thread writes an element of its own
    // without a data race. A value of -1 marks a run that never reported.
    std::vector<int> statuses(count, -1);
    std::vector<std::thread> runs;
    for (int i = 0; i < count; ++i)
        runs.emplace_back([&, i] {
            statuses[static_cast<size_t>(i)] = run({"box"}, bodies[static_cast<size_t>(i)]).status;
        });
    for (std::thread &t : runs)
        t.join();

    EXPECT_EQ(statuses, std::vector<int>(count, 0));
    // With the dates replaced, every From line is the same string and can serve as the delimiter
    // in the search below.
    std::string content = dated(read_file(maildrop("box")));
    const std::string from_line = "From " + me + " DATE\n";
    std::vector<std::string> found;
    ASSERT_TRUE(content.starts_with(from_line));
    // start points at the first byte of a body, just past its From line. The search matches the
    // separator newline together with the From line after it; the body's own last newline can't
    // match, because another newline follows it.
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
    // The order in which the runs get the lock isn't determined, so both lists are sorted before
    // they are compared.
    std::sort(found.begin(), found.end());
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(found.size(), bodies.size());
    EXPECT_TRUE(found == bodies);
}

// ----------------------------------------------------------- faults

TEST_F(Dropkeep, FailedWriteLeavesTheMaildropAsItWas)
{
    // The text is 14 + 2000 + 1 = 2015 bytes, and the From line comes on top.
    const std::string message = "Subject: big\n\n" + std::string(2000, 'm') + "\n";
    // Under a file size limit of 4096 bytes the spool copy fits, and so do new
    // maildrops, but the entry does not fit behind the existing mail.
    for (size_t existing : {3000, 4095, 4096}) {
        SCOPED_TRACE(existing);
        std::filesystem::remove_all(spool());
        mkdir(spool().c_str(), 0755);
        const std::string old_mail = std::string(existing - 1, 'o') + "\n";
        write_file(maildrop("big"), old_mail);
        program_result r = run({"ann", "big", "cy"}, message, [] {
            // By default SIGXFSZ kills the process at the limit. Ignored, it lets the write fail
            // with EFBIG, and both the ignored signal and the limit stay in force across exec.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                4096, 4096
            };
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, rooted("An error occurred while writing ROOT/spool/mail/big\n"));
        EXPECT_TRUE(read_file(maildrop("big")) == old_mail);
        EXPECT_EQ(delivered("ann"), entry(message));
        // cy comes after the failing recipient, so this also shows that a failed write doesn't end
        // the run.
        EXPECT_EQ(delivered("cy"), entry(message));
    }
}

// The message is larger than the 1024-byte limit, so the spool copy itself can't be completed.
// Unlike a failure in one maildrop this ends the run before any delivery, and not even an empty
// maildrop may be left.
TEST_F(Dropkeep, FailedSpoolWriteEndsTheRun)
{
    program_result r = run({"ann"}, hello + std::string(5000, 'x') + "\n", [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            1024, 1024
        };
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fflush(): File too large\n");
    EXPECT_EQ(maildrops(), std::set<std::string>{});
}

TEST_F(Dropkeep, MaildropThatIsNotAPlainFileIsRefused)
{
    const std::string victim = base + "/victim";
    const std::string victim_text = "not a maildrop\n";
    struct kind {
        const char *name;
        // Makes the object at the maildrop's path and returns 0 on success, as the system calls
        // do, with errno set on failure.
        std::function<int(const std::string &)> make;
        // Whether the victim is there before the run. If so its text must be unchanged afterwards;
        // if not, it must not have been created through the link.
        bool victim_exists;
    };
    const std::vector<kind> kinds = {
        {"symbolic link to a file",
         [&](const std::string &path) { return symlink(victim.c_str(), path.c_str()); }, true},
        {"dangling symbolic link",
         [&](const std::string &path) {
             // The loop writes the victim before each case, so it has to be removed here for the
             // link to dangle.
             std::filesystem::remove(victim);
             return symlink(victim.c_str(), path.c_str());
         },
         false},
        {"second hard link",
         [&](const std::string &path) { return link(victim.c_str(), path.c_str()); }, true},
        {"FIFO", [](const std::string &path) { return mkfifo(path.c_str(), 0666); }, true},
        {"directory", [](const std::string &path) { return mkdir(path.c_str(), 0755); }, true},
    };
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove_all(spool());
        mkdir(spool().c_str(), 0755);
        write_file(victim, victim_text);
        ASSERT_EQ(k.make(maildrop("ann")), 0) << std::strerror(errno);
        expect_ann_refused();
        if (k.victim_exists)
            EXPECT_EQ(read_file(victim), victim_text);
        else
            EXPECT_FALSE(exists(victim));
    }
}

TEST_F(Dropkeep, DeviceMaildropIsRefused)
{
    // The null device would take the entry and lose it.
    if (mknod(maildrop("ann").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "a device cannot be made here: " << std::strerror(errno);
    // Making a device node normally needs privileges, so this is reached only where mknod()
    // succeeded.
    expect_ann_refused();
}

// Whatever the umask, a new maildrop is its owner's alone; in a set-group-ID
// spool directory, the directory's group may read and append too.
TEST_F(Dropkeep, NewMaildropIsPrivateWhateverTheUmask)
{
    struct mode_case {
        mode_t mask;
        mode_t spool_mode;
        mode_t mode;
    };
    // A umask can only take bits away: under 077, a file created with mode 0660 ends up as 0600.
    // The last case therefore passes only if the mode is set regardless of the umask, and the
    // cases with mask 0 show that no more bits are granted than intended.
    const std::vector<mode_case> cases = {
        {022, 0755, 0600},  {0, 0755, 0600},  {077, 0755, 0600},
        {022, 02775, 0660}, {0, 02775, 0660}, {077, 02775, 0660},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.mask << ", spool " << c.spool_mode);
        // Only a newly created maildrop shows the mode under test; an existing one would bring the
        // mode of the case before.
        std::filesystem::remove(maildrop("ann"));
        ASSERT_EQ(chmod(spool().c_str(), c.spool_mode), 0);
        // The umask is changed in the child, so that of the test process, which the other tests
        // run under, stays as it is.
        ASSERT_EQ(run({"ann"}, hello, [mask = c.mask] { umask(mask); }).status, 0);
        struct stat st, dir;
        ASSERT_EQ(stat(maildrop("ann").c_str(), &st), 0);
        ASSERT_EQ(stat(spool().c_str(), &dir), 0);
        // The mask drops the file type from st_mode but keeps the set-ID and sticky bits, so a
        // stray one of those fails the check too.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // Group access is right only if the group is the directory's; 0660 with another group
        // would open the mail to the wrong users.
        EXPECT_EQ(st.st_gid, dir.st_gid);
        EXPECT_EQ(delivered("ann"), hello_entry);
    }
}

TEST_F(Dropkeep, OverLongMaildropPathIsRefused)
{
    // A root deep enough that a path of 511 bytes has a short last component.
    root = base + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    std::filesystem::create_directories(spool());
    std::filesystem::create_directories(root + "/tmp");
    set_root(root);
    // The prefix is 414 bytes longer than base. A base of 20 bytes gives names of 77 and 78 bytes
    // for paths of 511 and 512. The base has to stay below 97 bytes, or the unsigned subtraction
    // reaches 0 or wraps around.
    const std::string prefix = root + "/spool/mail/";
    const std::string fits(511 - prefix.size(), 'n');
    const std::string too_long(512 - prefix.size(), 'n');
    const std::string far_too_long(1000, 'n');

    program_result r = run({"-v", fits}, hello);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sending message to " + fits + "\nmaildrop is " + prefix + fits + "\n");
    EXPECT_EQ(delivered(fits), hello_entry);

    for (const std::string &name : {too_long, far_too_long}) {
        SCOPED_TRACE(name.size());
        // The 512-byte path cut to 511 bytes is exactly the path of the name that fits. Mail
        // delivered to a truncated path would land in that maildrop, so it must be gone for the
        // check for no maildrops to notice.
        std::filesystem::remove(maildrop(fits));
        r = run({"-v", name}, hello);
        EXPECT_EQ(r.status, 1);
        // The "maildrop is" line is absent because the path is refused before there is a maildrop
        // to name; the error text shows its first 511 bytes.
        EXPECT_EQ(r.out, "sending message to " + name + "\n");
        EXPECT_EQ(r.err, "Can't open/lock " + (prefix + name).substr(0, 511) +
                             "; skipping recipient " + name + "\n");
        EXPECT_EQ(maildrops(), std::set<std::string>{});
    }
}

TEST_F(Dropkeep, InstallRootTooLongForTheSpoolPath)
{
    // 505 bytes of root leave room for "spool/" alone in 511, and for the
    // spool copy's "tmp".
    std::string long_root = base + "/";
    // Adds directory names of at most 200 bytes, within the usual limit for one name, until the
    // total is exact. From 21 bytes the length goes to 222 and 423, and then 81 letters and a
    // slash make 505.
    while (long_root.size() < 505)
        long_root += std::string(std::min<size_t>(200, 504 - long_root.size()), 'r') + "/";
    ASSERT_EQ(long_root.size(), 505u);
    std::filesystem::create_directories(long_root + "tmp");
    set_root(long_root);
    program_result r = run({"-v", "ann"}, hello);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "sending message to ann\n");
    EXPECT_EQ(r.err, "Can't open/lock " + long_root + "spool/; skipping recipient ann\n");
}

struct descriptor_case {
    const char *name;
    std::vector<std::string> args;
    // Runs in the child before dropkeep starts, so that it inherits the altered descriptors and
    // the test process keeps its own.
    std::function<void()> in_child;
    int status;
    std::string out;
    std::string err;
    bool delivered;
};

TEST_F(Dropkeep, ClosedStandardDescriptors)
{
    // A local copy that the lambda can capture by value; base is a fixture member and would need
    // this captured instead.
    const std::string directory = base;
    // A new file takes the lowest free descriptor, so with one of the first three closed, the
    // spool copy or a maildrop could become standard input, output or error. The read error shows
    // that no other file was read as the message, and the exact maildrop text shows that no
    // progress line or note went into the mail.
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

// ----------------------------------------------------------- spool copy

std::string pid_name(const std::string &dir, pid_t pid)
{
    // The process ID is cut to its last six digits and padded with zeros: 42 gives MDA000042 and
    // 1234567 gives MDA234567.
    char tail[16];
    std::snprintf(tail, sizeof tail, "%06d", static_cast<int>(pid % 1000000));
    return dir + "/MDA" + tail;
}

TEST_F(Dropkeep, NamedSpoolCopy)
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
    // Two -v options name the spool copy and keep it, whether clustered or separate, while a third
    // has it removed although the note still names it. TMPDIR takes precedence over the install
    // root's tmp.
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
        // The name depends on the child's process ID, which is known only after run(), so it can't
        // be part of the table.
        std::string name = pid_name(c.dir, *child_pid);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "Note: temporary file is " + name + "\n");
        EXPECT_EQ(r.out, rooted("sending message to ann\nmaildrop is ROOT/spool/mail/ann\n"));
        EXPECT_EQ(delivered("ann"), hello_entry);
        EXPECT_EQ(exists(name), c.kept);
        if (c.kept) {
            // The kept file holds the finished entry with its From line and escapes, not the raw
            // input.
            EXPECT_EQ(read_file(name), read_file(maildrop("ann")));
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            // The spool copy contains the mail, so it must be as private as the maildrop.
            EXPECT_EQ(st.st_mode & 0777, 0600);
            std::filesystem::remove(name);
        }
    }
}

TEST_F(Dropkeep, NamedSpoolCopyNeverFollowsALink)
{
    // A dangling link is a free name to a name test; creating the spool copy
    // through it would make the file it points to.
    const std::string victim = base + "/victim";
    const std::string tmp = root + "/tmp";
    program_result r = run({"-vv", "ann"}, hello, [&] {
        // The child keeps its process ID across exec, so getpid() in the hook gives the very name
        // dropkeep will try. Status 99 marks a setup failure and can't pass for the expected 1.
        if (symlink(victim.c_str(), pid_name(tmp, getpid()).c_str()) != 0)
            _exit(99);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fopen(tempfile): File exists\n");
    EXPECT_FALSE(exists(victim));
    EXPECT_EQ(maildrops(), std::set<std::string>{});
}

TEST_F(Dropkeep, NamedSpoolCopyLeavesAnExistingFileAlone)
{
    const std::string tmp = root + "/tmp";
    program_result r = run({"-vv", "ann"}, hello, [&] {
        // O_EXCL makes sure that the hook itself creates the file, so the text checked below is
        // known to be its own.
        int fd = open(pid_name(tmp, getpid()).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (write(fd, "someone's file\n", 15) != 15)
            _exit(99);
        close(fd);
    });
    std::string taken = pid_name(tmp, *child_pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(taken), "someone's file\n");
    ASSERT_TRUE(r.err.starts_with("Note: temporary file is " + tmp + "/MDA")) << r.err;
    // The note has to name some other file: a taken name leads to a new one and the delivery
    // succeeds, whereas the dangling link in the test above ends the run.
    EXPECT_NE(r.err, "Note: temporary file is " + taken + "\n");
    EXPECT_EQ(delivered("ann"), hello_entry);
}

TEST_F(Dropkeep, AnonymousSpoolCopyThatCannotBeCreated)
{
    // The anonymous spool copy lives in the install root's tmp: it is made
    // read-only, in a mount namespace of the child's own.
    const std::string tmp = root + "/tmp";
    program_result r = run({"ann"}, hello, [tmp] {
        // The order matters. The new namespace comes first so the mounts vanish with the child,
        // then private propagation keeps them from reaching the parent's namespace. A bind mount
        // doesn't take the read-only flag when it is made, so a remount has to set it.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tmp.c_str(), tmp.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, tmp.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(77);
    });
    // Status 77 comes from the hook when a mount step was refused, as it is without privileges, so
    // the test is skipped instead of failed.
    if (r.status == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fopen(tempfile): Read-only file system\n");
    EXPECT_EQ(maildrops(), std::set<std::string>{});
}

TEST_F(Dropkeep, SenderWithoutUserDatabaseEntry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run under another user ID";
    // An ID of 2^31 and above is printed unsigned.
    for (uid_t uid : {unused_uid(), static_cast<uid_t>(2147483648u)}) {
        SCOPED_TRACE(uid);
        // With a database entry the sender would have a name, and the "(uid N)" form would not be
        // tested.
        ASSERT_EQ(getpwuid(uid), nullptr) << "the user database has an entry";
        // The maildrop of the first round belongs to another user ID and is private to it, so the
        // second round couldn't append to it.
        std::filesystem::remove(maildrop("ann"));
        program_result r = run_as(uid, {"ann"}, hello);
        EXPECT_EQ(r.status, 0) << r.err;
        // 2147483648 is one more than a signed 32-bit integer holds; printed as signed it would
        // come out as -2147483648.
        EXPECT_EQ(delivered("ann"),
                  entry("Subject: hi\n\n>From here on\n", "(uid " + std::to_string(uid) + ")"));
    }
}

} // namespace
