// The entry that a delivery appends: its From line, the escape of body lines
// that start with "From ", the envelope line that -t takes the sender from,
// however the reads fall, and the layout of a maildrop over several
// deliveries and recipients.
#include "dropkeep_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace dropkeep_test;
using namespace std::string_literals;

// An empty fixture: it puts these tests in a suite of their own and takes its setup and helpers
// from Dropkeep. Tests that loop over cases remove the maildrop before each run, because a
// delivery appends and the comparisons are made on the whole file.
class Entry : public Dropkeep {};

// ----------------------------------------------------------- From line and escape

struct escape_case {
    const char *name;
    std::string input;
    // Written out by hand in each case rather than computed with escaped(), so these cases do not
    // depend on that helper.
    std::string body; // the entry after its From line
};

TEST_F(Entry, FromLineAndEscape)
{
    // Exactly one full piece, so whatever follows it in a case starts a new piece although no
    // newline came before.
    const std::string a2047(2047, 'a');
    // The long cases pin down where a piece ends. After 2047 bytes of 'a', "From x" opens the
    // second piece and is escaped in the middle of its line. After 2046 bytes the 'F' still
    // belongs to the first piece, the second opens with "rom x", and nothing is escaped. The cases
    // with NUL need the s suffix, since a plain literal would be cut at its first NUL when it
    // becomes a std::string.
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
        // Without this the second case would be appended to the first one's entry. In the first
        // round there may be no file, which remove() reports by its return value and not by
        // throwing.
        std::filesystem::remove(maildrop("ann"));
        program_result r = run({"ann"}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(delivered("ann"), entry(c.body));
    }
}

// The same seed gives the same message on every platform: the standard fixes the output of
// mt19937, and the values are cut down with % instead of the library's distributions, whose
// results differ between implementations. A failing seed can therefore be run again.
std::string random_message(unsigned seed)
{
    std::mt19937 rng(seed);
    std::string message;
    // The size is checked between lines only, so the message ends up at 300000 bytes or somewhat
    // more.
    while (message.size() < 300000) {
        unsigned kind = rng() % 10;
        // Six lines in ten aim at 0 to 15 bytes, three at up to 1499, and one at 2000 to 7999,
        // which mostly takes several pieces. A line of 5000 bytes and its newline, for example, is
        // read as pieces of 2047, 2047 and 907 bytes.
        size_t length = kind < 6 ? rng() % 16 : kind < 9 ? rng() % 1500 : 2000 + rng() % 6000;
        std::string line;
        if (rng() % 3 == 0)
            line = "From ";
        // The length is a lower bound: a line that starts with "From " has 5 bytes even when 3
        // were drawn, and an insertion near the end overshoots.
        while (line.size() < length) {
            unsigned pick = rng() % 40;
            // One byte in 40 is NUL, three are spaces and the rest lower-case letters. No newline
            // or capital F is produced here, so "From " comes only from the two explicit
            // insertions.
            line += pick == 0 ? '\0' : pick < 4 ? ' ' : static_cast<char>('a' + pick % 26);
            // Puts "From " at arbitrary offsets, where it must stay as it is unless it happens to
            // open a piece.
            if (rng() % 700 == 0)
                line += "From ";
        }
        message += line;
        // One line in 50 runs straight into the next, so a "From " at the start of that next line
        // is then in the middle of a longer one.
        if (rng() % 50 != 0)
            message += '\n';
    }
    // This drops the last byte whatever it is: usually the newline, but a byte of the text if the
    // last line got none.
    if (seed % 2 == 0)
        message.pop_back(); // ends with or without a newline
    return message;
}

TEST_F(Entry, EscapeOfLongRandomMessages)
{
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::string message = random_message(seed);
        for (bool from_file : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (from_file ? ", file" : ", pipe"));
            std::filesystem::remove(maildrop("ann"));
            off_t offset = 0;
            program_result r =
                from_file ? run_reading({"ann"}, message, offset) : run({"ann"}, message);
            EXPECT_EQ(r.status, 0);
            // Compared inside EXPECT_TRUE so that a failure does not print two texts of 300000
            // bytes.
            EXPECT_TRUE(delivered("ann") == entry(escaped(message)));
        }
    }
}

// A read may end anywhere in a piece: the escape is still decided on the
// piece's first five bytes, and a piece still ends after 2047 bytes.
TEST_F(Entry, EscapeAcrossReads)
{
    const std::string a2047(2047, 'a');
    struct fragments_case {
        const char *name;
        std::vector<std::string> fragments;
        std::string body;
    };
    // In the long case 1000 and 1047 bytes fill the first piece, and the second opens with the
    // "Fr" at the end of that same read. The decision has to wait for "om x" from the next read.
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
        // The input argument stays empty because the hook supplies standard input. Capturing c by
        // reference is fine, as run() returns only with the finished result, while c still exists.
        program_result r = run({"ann"}, "", [&c] { feed_in_fragments(c.fragments); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(delivered("ann"), entry(c.body));
    }
}

TEST_F(Entry, SenderWithoutUserDatabaseEntry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run under another user ID";
    // An ID of 2^31 and above is printed unsigned.
    for (uid_t uid : {unused_uid(), static_cast<uid_t>(2147483648u)}) {
        SCOPED_TRACE(uid);
        // The expected sender is made from the number, which holds only for an ID that has no name
        // in the user database.
        ASSERT_EQ(getpwuid(uid), nullptr) << "the user database has an entry";
        std::filesystem::remove(maildrop("ann"));
        program_result r = run_as(uid, {"ann"}, hello);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(delivered("ann"), entry(hello_body, uid_sender(uid)));
    }
}

// ----------------------------------------------------------- envelope line

struct envelope_case {
    const char *name;
    // Also the source of the expectation without -t, which is computed with escaped(); only the
    // outcome with -t is written out.
    std::string input;
    // It is me in the cases whose first line is not an envelope line.
    std::string sender; // with -t
    std::string body;   // with -t
};

// It begins with its own two spaces, so "From " followed directly by it has an empty word. It must
// stay above envelope_cases, which uses it: objects at namespace scope are initialized in the
// order of their definitions within a file.
const std::string date = "  Mon Dec 21 10:00:00 2026";

// Unusable bytes are replaced one for one: "a\tb" becomes a_b, and the space in "john doe" an
// underscore. A word of 256 bytes is cut to 255. An unclosed quote takes the rest of the line, so
// the date ends up in the sender with its spaces replaced. The literal with \x9b is split before
// the b because a hex escape would take that b as another digit.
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

TEST_F(Entry, EnvelopeLine)
{
    for (const envelope_case &c : envelope_cases) {
        SCOPED_TRACE(c.name);
        struct variant {
            const char *name;
            std::vector<std::string> args;
            std::string entry;
        };
        // For "From a@b\nlast", -t gives the sender a@b and the body "last\n"; adding -f changes
        // only the sender. Without -t the body is ">From a@b\nlast\n" and the sender is the
        // default or the one from -f.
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
            // Only the first 300 bytes of each side are shown, as one case has a line of more than
            // 100000 bytes.
            EXPECT_TRUE(delivered(me) == v.entry)
                << delivered(me).substr(0, 300) << "\n--- expected\n"
                << v.entry.substr(0, 300);
        }
    }
}

// Reads may end anywhere in the envelope line, even before its five bytes.
TEST_F(Entry, EnvelopeLineAcrossReads)
{
    struct fragments_case {
        const char *name;
        std::vector<std::string> fragments;
        std::string sender;
        std::string body;
    };
    // The line over many reads has over 600000 bytes to be dropped before the body starts. With
    // "Fr" and "om" the input ends one byte short of "From ", so the four bytes held back must
    // still be delivered as body.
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
        program_result r = run({"-t", me}, "", [&c] { feed_in_fragments(c.fragments); });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(delivered(me), entry(c.body, c.sender));
    }
}

// ----------------------------------------------------------- maildrop layout

TEST_F(Entry, MaildropLayoutOverSeveralDeliveries)
{
    // The second message lacks its final newline. Were none added, the separator would merely end
    // that line, and no empty line would stand before the third entry.
    const std::vector<std::string> messages = {
        "Subject: one\n\nFrom here on\nline\n",
        "Subject: two\n\nno newline at the end",
        "Subject: three\n\n>From x\nFrom y\n",
    };
    // The maildrop is deliberately kept between these runs. A failed run stops the test, since the
    // comparisons below need all three entries.
    for (const std::string &message : messages)
        ASSERT_EQ(run({"ann"}, message).status, 0);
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

TEST_F(Entry, EmptyMaildropGetsNoSeparator)
{
    // The file exists but has no bytes, which shows that the separator depends on content and not
    // on whether the maildrop was there before.
    write_file(maildrop("ann"), "");
    ASSERT_EQ(run({"ann"}, hello).status, 0);
    EXPECT_EQ(delivered("ann"), hello_entry);
}

// An entry starts after an empty line, whatever the maildrop ends in: a
// delivery killed part way leaves text without its final newline, and a
// From line straight after it would hide the new message inside the cut-off
// one.
struct ending_case {
    const char *name;
    std::string before;    // the maildrop before the delivery
    std::string separator; // what comes between it and the new From line
    size_t messages;       // what a mail reader finds afterwards
};

const std::vector<ending_case> &ending_cases()
{
    static const std::vector<ending_case> cases = {
        {"empty", "", "", 1},
        {"ending in a newline", old_mail, "\n", 2},
        {"ending in an empty line", old_mail + "\n", "\n", 2},
        {"cut off", "From old Mon Jan 01 00:00:00 2001\nSubject: old\n\ncut off te", "\n\n", 2},
        {"cut off after the separator", "\n", "\n", 1},
    };
    return cases;
}

TEST_F(Entry, EntryStartsAfterAnEmptyLine)
{
    for (bool transport : {false, true}) {
        for (const ending_case &c : ending_cases()) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode_name(transport));
            write_file(maildrop(me), c.before);
            ASSERT_EQ(run(in_mode(transport, {me}), hello).status, 0);
            std::string content = read_file(maildrop(me));
            ASSERT_TRUE(content.starts_with(c.before));
            EXPECT_EQ(dated(content.substr(c.before.size())), c.separator + hello_entry);
        }
    }
}

// A mail reader that splits a maildrop at From lines after an empty line, as
// s-nail does, finds every message; Python's mailbox module would split even
// a From line that follows the cut-off text at once.
TEST_F(Entry, MailReaderFindsEveryMessage)
{
    const std::string reader = "/usr/bin/s-nail";
    if (!exists(reader))
        GTEST_SKIP() << "s-nail is not installed";
    for (const ending_case &c : ending_cases()) {
        SCOPED_TRACE(c.name);
        write_file(maildrop(me), c.before);
        ASSERT_EQ(run({me}, hello).status, 0);
        // -H lists one line for each message it finds; -:/ reads no
        // configuration file.
        program_result listed = run_program({.program = reader,
                                             .args = {"-:/", "-H", "-f", maildrop(me)},
                                             .clean_environment = true,
                                             .env = {"HOME=" + base, "LC_ALL=C"}});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(static_cast<size_t>(std::count(listed.out.begin(), listed.out.end(), '\n')),
                  c.messages)
            << listed.out;
    }
}

TEST_F(Entry, SeveralRecipientsGetTheSameEntry)
{
    program_result r = run({"-v", "ann", "bob", "cy"}, hello);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, rooted("sending message to ann\nmaildrop is ROOT/spool/mail/ann\n"
                            "sending message to bob\nmaildrop is ROOT/spool/mail/bob\n"
                            "sending message to cy\nmaildrop is ROOT/spool/mail/cy\n"));
    EXPECT_EQ(delivered("ann"), hello_entry);
    // The raw files are compared, dates included, so one run must give all its recipients the same
    // From line even if the clock moves on between deliveries.
    EXPECT_EQ(read_file(maildrop("bob")), read_file(maildrop("ann")));
    EXPECT_EQ(read_file(maildrop("cy")), read_file(maildrop("ann")));
}

} // namespace
