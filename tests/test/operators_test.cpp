// test's operators one by one: what each spelling means, which arguments
// spell none or spell one of the other kind, the string and integer
// comparisons, the byte order of "<" and ">", and where the spellings that
// came later bind in the grammar.
#include "operators.h"
#include "run_program.h"
#include "test_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace test_test;

// The spellings of each kind, as the manual lists them.
const std::vector<std::string> unary_spellings = {"!",  "-b", "-c", "-d", "-e", "-f", "-g",
                                                  "-h", "-L", "-n", "-p", "-r", "-S", "-s",
                                                  "-t", "-u", "-w", "-x", "-z"};
// Both lists serve three tests: the table must match them, each entry needs a meaning case, and
// the entries of one kind must fail in the place of the other. A new operator therefore needs its
// spelling here and at least one case in EachSpellingMeansWhatTheManualSays.
const std::vector<std::string> binary_spellings = {
    "-o",  "|",   "-a",  "&",   "=",   "!=",  "<",   ">",  "-eq",
    "-ne", "-gt", "-lt", "-le", "-ge", "-ef", "-nt", "-ot"};

// The operator table has a row for each spelling above, of its kind, and no
// other.
TEST(TestOperators, TableHoldsTheSpellings)
{
    std::vector<std::string> unary, binary;
    // A row whose kind is not UNARY goes to the binary list, so a row of some further kind would
    // show up there as an unexpected spelling.
    for (int row = 0; row < test::operator_row_count; ++row)
        (test::operator_rows[row].kind == test::UNARY ? unary : binary)
            .push_back(test::operator_rows[row].spelling);
    std::vector<std::string> expected_unary = unary_spellings, expected_binary = binary_spellings;
    // Sorting all four leaves the order of the table's rows free. Duplicates survive it, so a
    // spelling with two rows still fails the comparison.
    for (std::vector<std::string> *list : {&unary, &binary, &expected_unary, &expected_binary})
        std::sort(list->begin(), list->end());
    EXPECT_EQ(unary, expected_unary);
    EXPECT_EQ(binary, expected_binary);
}

// Each spelling means what the manual says: for each, an expression that is
// true and one that is false where the fixture allows, evaluated both by the
// short form of its argument count and, inside two parentheses, by the
// general grammar.
TEST(TestOperators, EachSpellingMeansWhatTheManualSays)
{
    file_fixture f;
    // The spelling is the operator the case counts for, which need not be the only one in the
    // arguments: "-n abc -eq 3" counts for -n.
    struct meaning_case {
        const char *spelling;
        std::vector<std::string> args;
        int status;
    };
    // Since -n and -s leave numbers, they also have a case that compares the value: abc has length
    // 3 and full has 150 bytes. The -nt and -ot cases rest on the fixture's times, 100 for reg and
    // 200 for full. There is no true case for -b, -S and -t, as this fixture holds no block device
    // or socket and opens no terminal.
    const std::vector<meaning_case> cases = {
        {"!", {"!", ""}, 0},
        {"!", {"!", "x"}, 1},
        {"-b", {"-b", "full"}, 1},
        {"-c", {"-c", "/dev/null"}, 0},
        {"-c", {"-c", "full"}, 1},
        {"-d", {"-d", "dir"}, 0},
        {"-d", {"-d", "full"}, 1},
        {"-e", {"-e", "reg"}, 0},
        {"-e", {"-e", "missing"}, 1},
        {"-f", {"-f", "full"}, 0},
        {"-f", {"-f", "dir"}, 1},
        {"-g", {"-g", "sgid"}, 0},
        {"-g", {"-g", "suid"}, 1},
        {"-h", {"-h", "link"}, 0},
        {"-h", {"-h", "full"}, 1},
        {"-L", {"-L", "link"}, 0},
        {"-L", {"-L", "hard"}, 1},
        {"-n", {"-n", "abc"}, 0},
        {"-n", {"-n", ""}, 1},
        {"-n", {"-n", "abc", "-eq", "3"}, 0},
        {"-p", {"-p", "fifo"}, 0},
        {"-p", {"-p", "full"}, 1},
        {"-r", {"-r", "full"}, 0},
        {"-r", {"-r", "own200"}, 1},
        {"-S", {"-S", "full"}, 1},
        {"-s", {"-s", "full"}, 0},
        {"-s", {"-s", "reg"}, 1},
        {"-s", {"-s", "full", "-eq", "150"}, 0},
        {"-t", {"-t", "99"}, 1},
        {"-u", {"-u", "suid"}, 0},
        {"-u", {"-u", "sgid"}, 1},
        {"-w", {"-w", "full"}, 0},
        {"-w", {"-w", "own400"}, 1},
        {"-x", {"-x", "own700"}, 0},
        {"-x", {"-x", "full"}, 1},
        {"-z", {"-z", ""}, 0},
        {"-z", {"-z", "a"}, 1},
        {"-o", {"", "-o", "x"}, 0},
        {"-o", {"", "-o", ""}, 1},
        {"|", {"x", "|", ""}, 0},
        {"|", {"", "|", ""}, 1},
        {"-a", {"x", "-a", "y"}, 0},
        {"-a", {"x", "-a", ""}, 1},
        {"&", {"x", "&", "y"}, 0},
        {"&", {"", "&", "y"}, 1},
        {"=", {"a", "=", "a"}, 0},
        {"=", {"01", "=", "1"}, 1},
        {"!=", {"a", "!=", "b"}, 0},
        {"!=", {"a", "!=", "a"}, 1},
        {"<", {"a", "<", "b"}, 0},
        {"<", {"a", "<", "ab"}, 0},
        {"<", {"a", "<", "a"}, 1},
        {"<", {"\xff", "<", "a"}, 1}, // bytes are unsigned
        {">", {"b", ">", "a"}, 0},
        {">", {"a", ">", "a"}, 1},
        {"-eq", {"01", "-eq", "1"}, 0},
        {"-eq", {"1", "-eq", "2"}, 1},
        {"-ne", {"1", "-ne", "2"}, 0},
        {"-ne", {"2", "-ne", "2"}, 1},
        {"-gt", {"10", "-gt", "9"}, 0},
        {"-gt", {"9", "-gt", "9"}, 1},
        {"-lt", {"-2", "-lt", "1"}, 0},
        {"-lt", {"1", "-lt", "1"}, 1},
        {"-le", {"3", "-le", "3"}, 0},
        {"-le", {"4", "-le", "3"}, 1},
        {"-ge", {"3", "-ge", "3"}, 0},
        {"-ge", {"2", "-ge", "3"}, 1},
        {"-ef", {"full", "-ef", "hard"}, 0},
        {"-ef", {"full", "-ef", "reg"}, 1},
        {"-nt", {"full", "-nt", "reg"}, 0},
        {"-nt", {"reg", "-nt", "full"}, 1},
        {"-ot", {"reg", "-ot", "full"}, 0},
        {"-ot", {"full", "-ot", "reg"}, 1},
    };
    // The set-ID bits may be refused on some file systems.
    struct stat status {};
    // A chmod may succeed and still drop a set-ID bit, which the fixture would not notice, so the
    // modes are read back. Both files must have kept their bit; if one lost it, the cases of -u
    // and -g are all left out, the false ones included.
    bool set_ids = stat(f.path("suid").c_str(), &status) == 0 && (status.st_mode & S_ISUID) &&
                   stat(f.path("sgid").c_str(), &status) == 0 && (status.st_mode & S_ISGID);
    for (const meaning_case &c : cases) {
        if (!set_ids && (std::strcmp(c.spelling, "-u") == 0 || std::strcmp(c.spelling, "-g") == 0))
            continue;
        SCOPED_TRACE(shown(c.args));
        // The two pairs add four arguments, so even the shortest case has six: "-d dir" becomes "(
        // ( -d dir ) )". Parentheses leave the value as it is, so the status must be the same as
        // without them.
        std::vector<std::string> grouped = {"(", "("};
        grouped.insert(grouped.end(), c.args.begin(), c.args.end());
        grouped.insert(grouped.end(), {")", ")"});
        f.check({
            {"short form", c.args, c.status, ""},
            {"in the grammar", grouped, c.status, ""},
        });
    }
    // This reads the case list and not the runs, so -u and -g count as covered even where their
    // cases were left out. The comparison is of texts, since one side is a std::string.
    for (const std::string &spelling : unary_spellings) {
        bool covered = false;
        for (const meaning_case &c : cases)
            covered = covered || c.spelling == spelling;
        EXPECT_TRUE(covered) << "no case for '" << spelling << "'";
    }
    for (const std::string &spelling : binary_spellings) {
        bool covered = false;
        for (const meaning_case &c : cases)
            covered = covered || c.spelling == spelling;
        EXPECT_TRUE(covered) << "no case for '" << spelling << "'";
    }
}

// An argument is an operator only when it is the whole of a spelling of the
// kind its place needs: where a unary operator may stand ("NAME x") and where
// a binary one may ("a NAME b"), the others are syntax errors.
TEST(TestOperators, NotASpelling)
{
    file_fixture f;
    // These are near misses of real spellings: one character too many or too few, a trailing
    // blank, the wrong case. The byte 0xE6 is f (0x66) with the top bit set, so a lookup that
    // dropped that bit would take the last name for -f.
    const std::vector<std::string> not_unary = {
        "-ff", "-", "-f ", "f", "!!", "-hh", "", "(",
        // Case counts, and bytes above 0x7F are no spelling's.
        "-l", "-H", "-\xe6"};
    // Here "-e" is a real unary operator and also the start of -eq and -ef, so a match on a prefix
    // would show. The byte 0xEF is o (0x6F) with the top bit set, which puts the last name one bit
    // away from -o.
    const std::vector<std::string> not_binary = {"-eqq", "-ef ", "-e", "==", "<=",   ">>",   "-EQ",
                                                 "-NT",  "||",   "",   ")",  "\xff", "-\xef"};
    for (const std::vector<std::string> *names : {&not_unary, &binary_spellings}) {
        for (const std::string &name : *names) {
            SCOPED_TRACE("'" + name + "' where a unary operator may stand");
            // With two arguments the first must be a unary operator, so the name cannot pass as a
            // plain operand; alone, a name such as "-nt" would be true as a non-empty string.
            f.check({{"in a unary operator's place", {name, "x"}, 2, syntax_error}});
        }
    }
    for (const std::vector<std::string> *names : {&not_binary, &unary_spellings}) {
        for (const std::string &name : *names) {
            SCOPED_TRACE("'" + name + "' where a binary operator may stand");
            f.check({{"in a binary operator's place", {"a", name, "b"}, 2, syntax_error}});
        }
    }
}

// The same operands can differ as texts and agree as numbers, as 01 and 1 do. Each ordering
// operator is also tried on or next to its boundary, where a strict and a non-strict comparison
// part.
TEST(TestOperators, StringsAndIntegers)
{
    file_fixture f;
    // The signed extremes rule out comparing by a 32-bit subtraction: -2147483648 minus 2147483647
    // wraps round to 1, which would make the smaller number look greater. A blank is text like any
    // other, so -n " " is true.
    f.check({
        {"texts, not numbers", {"01", "=", "1"}, 1, ""},
        {"numbers", {"01", "-eq", "1"}, 0, ""},
        {"equal texts", {"a", "=", "a"}, 0, ""},
        {"empty texts", {"", "=", ""}, 0, ""},
        {"different texts", {"a", "!=", "b"}, 0, ""},
        {"same texts differ", {"a", "!=", "a"}, 1, ""},
        {"-n empty", {"-n", ""}, 1, ""},
        {"-n blank", {"-n", " "}, 0, ""},
        {"-z empty", {"-z", ""}, 0, ""},
        {"-z text", {"-z", "x"}, 1, ""},
        {"-eq", {"3", "-eq", "3"}, 0, ""},
        {"-eq differs", {"3", "-eq", "4"}, 1, ""},
        {"-ne", {"3", "-ne", "4"}, 0, ""},
        {"-ne equal", {"3", "-ne", "3"}, 1, ""},
        {"-gt", {"10", "-gt", "9"}, 0, ""},
        {"-gt equal", {"9", "-gt", "9"}, 1, ""},
        {"-lt", {"-1", "-lt", "0"}, 0, ""},
        {"-lt equal", {"0", "-lt", "0"}, 1, ""},
        {"-le equal", {"5", "-le", "5"}, 0, ""},
        {"-le greater", {"6", "-le", "5"}, 1, ""},
        {"-ge equal", {"5", "-ge", "5"}, 0, ""},
        {"-ge smaller", {"4", "-ge", "5"}, 1, ""},
        {"signed extremes", {"-2147483648", "-lt", "2147483647"}, 0, ""},
        {"signed extremes reversed", {"2147483647", "-lt", "-2147483648"}, 1, ""},
        {"blanks before digits", {" 5", "-eq", "\t5"}, 0, ""},
        {"-o both empty", {"", "-o", ""}, 1, ""},
        {"-o one true", {"x", "-o", ""}, 0, ""},
        {"-a one empty", {"x", "-a", ""}, 1, ""},
        {"-a both true", {"x", "-a", "y"}, 0, ""},
        {"bar both empty", {"", "|", ""}, 1, ""},
        {"bar one true", {"", "|", "x"}, 0, ""},
        {"ampersand one empty", {"x", "&", ""}, 1, ""},
        {"ampersand both true", {"x", "&", "y"}, 0, ""},
    });
}

// Bytes compare as unsigned values, the C locale's order, whatever the
// environment names.
TEST(TestOperators, StringOrder)
{
    // The members are exit statuses, so 0 stands for true: "a" against "b" has lt 0 and gt 1, and
    // equal texts have 1 in both.
    struct order_case {
        std::string left, right;
        int lt, gt; // status of left < right, of left > right
    };
    // The first differing byte decides, so "10" comes before "9" and "B" (0x42) before "a" (0x61);
    // a text that is the start of another comes first. Bytes from 0x80 up follow all of ASCII,
    // where a signed comparison would put them before it.
    const std::vector<order_case> cases = {
        {"a", "b", 0, 1},       {"b", "a", 1, 0},
        {"a", "a", 1, 1},       {"", "", 1, 1},
        {"", "a", 0, 1},        {"a", "ab", 0, 1},
        {"ab", "a", 1, 0},      {"B", "a", 0, 1},
        {"10", "9", 0, 1},      {"z", "\x80", 0, 1},
        {"\xff", "z", 1, 0},    {"\xc3\xa9", "f", 1, 0},
        {"\x7f", "\x80", 0, 1}, {"\xe2\x82\xac", "\xe2\x82", 1, 0},
    };
    for (const char *locale : {"LC_ALL=C", "LC_ALL=en_US.UTF-8"}) {
        for (const order_case &c : cases) {
            SCOPED_TRACE(std::string(locale) + ": '" + c.left + "' against '" + c.right + "'");
            struct form {
                std::vector<std::string> args;
                int status;
            };
            // Each form keeps the comparison's own result visible: x is true, so -a passes on
            // nothing but the left side's truth, and the empty left side of -o hands over to the
            // right. The bang swaps statuses 0 and 1, hence 1 - lt.
            const std::vector<form> forms = {
                {{c.left, "<", c.right}, c.lt},
                {{c.left, ">", c.right}, c.gt},
                {{"!", c.left, "<", c.right}, 1 - c.lt},
                {{"(", c.left, ">", c.right, ")"}, c.gt},
                {{c.left, "<", c.right, "-a", "x"}, c.lt},
                {{"", "-o", c.left, ">", c.right}, c.gt},
            };
            for (const form &fm : forms) {
                // The program is run directly because the fixture's check has no way to set the
                // environment. The operands are only texts, so no scratch directory is needed.
                auto result =
                    run_program({.program = bin_path("test"), .args = fm.args, .env = {locale}});
                EXPECT_EQ(result.status, fm.status);
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(result.out, "");
            }
        }
    }
}

// The new spellings in the grammar: where they bind, and where they are
// only operands.
TEST(TestOperators, NewSpellingsInTheGrammar)
{
    file_fixture f;
    // A comparison leaves a condition, which as text is "true" or empty: "( a < b ) = true" holds,
    // and so does "( reg -ef dir ) =" with an empty right side. In the third case b < a is false,
    // so -o gives its right side, where the true a < b leads -a to the empty string, hence 1. A
    // lone spelling is only a non-empty string and so true, as is one with no operand after it at
    // the end of a longer expression.
    f.check({
        {"comparison binds tighter than bang", {"!", "b", "<", "a", "-a", "x"}, 0, ""},
        {"comparison binds tighter than -a", {"a", "<", "b", "-a", "b", ">", "a"}, 0, ""},
        {"-a binds tighter than -o", {"b", "<", "a", "-o", "a", "<", "b", "-a", ""}, 1, ""},
        {"comparison result as text", {"(", "a", "<", "b", ")", "=", "true"}, 0, ""},
        {"file comparison result as text", {"(", "reg", "-ef", "dir", ")", "=", ""}, 0, ""},
        {"unary primary on the left of a comparison", {"-h", "link", "=", "true"}, 0, ""},
        {"bang before a file comparison", {"!", "reg", "-ef", "dir", "-a", "x"}, 0, ""},
        {"skipped file comparison", {"x", "-o", "reg", "-ef", "dir"}, 0, ""},
        {"skipped link primary", {"", "-a", "-h", "link"}, 1, ""},
        // As operands, like their kin.
        {"lone -h", {"-h"}, 0, ""},
        {"lone <", {"<"}, 0, ""},
        {"lone -nt", {"-nt"}, 0, ""},
        {"spellings compared", {"-L", "=", "-L"}, 0, ""},
        {"angle brackets compared", {"<", "=", ">"}, 1, ""},
        {"-h as the last operand", {"x", "-a", "-h"}, 0, ""},
        {"-S as the last operand in the grammar", {"(", "", ")", "-o", "-S"}, 0, ""},
        {"-nt as an operand", {"-nt", "=", "-nt", "-a", "x"}, 0, ""},
        {"-h inside parentheses, like -f", {"(", "-h", ")"}, 0, ""},
        {"-f inside parentheses", {"(", "-f", ")"}, 0, ""},
        // Still syntax errors.
        {"-nt without a right operand", {"x", "-nt"}, 2, syntax_error},
        {"< without a right operand", {"a", "<"}, 2, syntax_error},
        {"-ef as a unary primary", {"-ef", "x"}, 2, syntax_error},
        {"-h as a binary operator", {"a", "-h", "b", "-a", "x"}, 2, syntax_error},
        {"<= is no operator", {"a", "<=", "b"}, 2, syntax_error},
        {"-l is no primary", {"-l", "link"}, 2, syntax_error},
        {"-s is not -S", {"-s", "link", "-a", "-S", "link"}, 1, ""},
    });
}

} // namespace
