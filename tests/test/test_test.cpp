// test and [ as a user or a script sees them: exit status and standard error
// for each argument vector; standard output always stays empty.
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::bin_path;
using testsupport::run_program;

// These numeric ids need no account behind them, since chown takes bare numbers. They must differ
// from the ids of the user running the tests, and that user must not belong to this group, or the
// files would fall into the wrong permission class.
constexpr uid_t OTHER_UID = 54321;
constexpr gid_t OTHER_GID = 54322;

// One row of a table. The arguments leave out the program name, and the status is 0 for a true
// expression, 1 for a false one and 2 for one that is rejected. The error text is compared whole,
// so an expected message has to carry its newline.
struct test_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

// Files of every kind the operators tell apart, in a directory of their own.
struct fixture {
    // Declared before dir because members are initialised in declaration order and dir copies its
    // path from here. Swapping the two would read an object that has not been constructed yet.
    testsupport::scratch_dir scratch{"quv-test"};
    std::string dir = scratch.path;

    // Any step that fails aborts the whole run, because a fixture with a missing or wrongly set
    // file would give statuses that say nothing about the program. Tests may add names of their
    // own afterwards, but not one already taken here.
    fixture()
    {
        // With an empty directory name, path("reg") would become "/reg" and the files would be
        // made in the root directory.
        if (dir.empty())
            std::abort();
        // The sizes serve -s: reg stays empty and so counts as false, while 150 and 50 bytes lie
        // on either side of the 100 that the cases compare with.
        make_file("reg", 0644);
        make_file("full", 0644, 150);
        make_file("small", 0644, 50);
        // The name is a digit on purpose. In "-f -n abc" the inner operator yields the length 3,
        // which -f then takes as a file name, so the case is true just because this file exists.
        make_file("3", 0644);
        make_file("suid", 04755);
        make_file("sgid", 02755);
        // The digits after "own" are the permission bits. These files belong to the user who runs
        // the tests, so 044, 070 and 007 grant something to other classes and nothing to the
        // owner.
        make_file("own000", 0);
        make_file("own044", 044);
        make_file("own070", 070);
        make_file("own007", 007);
        make_file("own400", 0400);
        make_file("own200", 0200);
        make_file("own100", 0100);
        make_file("own700", 0700);
        make_directory("dir", 0755);
        // Search permission without read permission makes -x true and -r false on the same
        // directory.
        make_directory("xdir", 0100);
        // The link texts are relative, so they resolve within the scratch directory whatever its
        // path. The second link dangles because no test creates a file called "missing", and the
        // cases also use that name as an absent file.
        if (mkfifo(path("fifo").c_str(), 0644) != 0 || symlink("reg", path("link").c_str()) != 0 ||
            symlink("missing", path("dangling").c_str()) != 0)
            std::abort();
    }

    // The scratch directory goes after this, once xdir may be searched.
    ~fixture()
    {
        // A destructor's body runs before the members are destroyed, so the mode is back before
        // scratch itself is torn down.
        chmod(path("xdir").c_str(), 0700);
    }

    // The test process never changes its own directory, so its system calls need this prefix. The
    // arguments given to the program use the bare names instead.
    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }

    // The mode is set by chmod at the end for two reasons: the umask would strip bits from a mode
    // given to open, and changing the size may clear the set-user-id and set-group-id bits. O_EXCL
    // turns a name used twice into an abort instead of a silent change to the earlier file.
    void make_file(const std::string &name, mode_t mode, off_t size = 0)
    {
        int fd = open(path(name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        // Growing an empty file with ftruncate leaves a hole, so even the 4 GiB file in the file
        // operator test has its full length without that much data being written.
        if (fd < 0 || ftruncate(fd, size) != 0 || close(fd) != 0 ||
            chmod(path(name).c_str(), mode) != 0)
            std::abort();
    }

    // As with files, the final mode comes from chmod so that the umask has no say in it.
    void make_directory(const std::string &name, mode_t mode)
    {
        if (mkdir(path(name).c_str(), 0700) != 0 || chmod(path(name).c_str(), mode) != 0)
            std::abort();
    }

    // The caller must be root, since giving a file away needs that privilege. The mode is applied
    // after chown because a change of owner may clear mode bits, and root may still set the mode
    // of a file it no longer owns.
    void make_owned(const std::string &name, mode_t mode, uid_t uid, gid_t gid)
    {
        make_file(name, 0600);
        if (chown(path(name).c_str(), uid, gid) != 0 || chmod(path(name).c_str(), mode) != 0)
            std::abort();
    }

    // Runs test in the fixture's directory, so names in the cases are relative.
    testsupport::program_result run(const std::vector<std::string> &args,
                                    const std::function<void()> &also = nullptr) const
    {
        // A member cannot be captured by name, so a local copy is made. The lambda then owns its
        // string and holds no pointer to the fixture.
        std::string where = dir;
        // Status 126 is outside the 0, 1 and 2 that the tables expect, so a failed chdir shows up
        // as a mismatch and is not taken for a false expression. _exit leaves without running the
        // exit handlers and buffered output inherited from the test process.
        return run_program({.program = bin_path("test"), .args = args, .in_child = [where, also] {
                                if (chdir(where.c_str()) != 0)
                                    _exit(126);
                                // The default argument makes an empty std::function, and calling
                                // one of those throws, hence the test. The extra step comes after
                                // chdir, so relative names in it would refer to the fixture's
                                // directory.
                                if (also)
                                    also();
                            }});
    }

    // Expectations are used instead of assertions, so one wrong row does not hide the rows after
    // it. Each row is a separate process and the rows share just the files, which makes their
    // order irrelevant.
    void check(const std::vector<test_case> &cases) const
    {
        for (const test_case &c : cases) {
            // The expectations below are the same source lines for each row, so without this name
            // a failure would not tell which row it came from.
            SCOPED_TRACE(c.name);
            auto result = run(c.args);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(result.out, "");
        }
    }
};

// The count must not be negative: the cast to an unsigned type would turn -1 into the largest
// possible length.
std::vector<std::string> repeated(const std::string &arg, int count)
{
    return std::vector<std::string>(static_cast<size_t>(count), arg);
}

// Appends the parts in order, and an empty part adds nothing. For example, joined({repeated("!",
// 2), {"x"}}) gives the three arguments "!", "!" and "x".
std::vector<std::string> joined(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> result;
    for (const auto &part : parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

// "a -o ( a -o ( ... a ) )" with `count` operators, each nested deeper than
// the one before, so none is reduced before the last operand.
std::vector<std::string> nested_or(int count)
{
    // Each turn adds three arguments, then come one last operand and one closing parenthesis for
    // each turn, which makes 4 * count + 1 in total. A count of 2 gives "a -o ( a -o ( a ) )",
    // nine arguments, and 12 gives 49.
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.insert(args.end(), {"a", "-o", "("});
    args.push_back("a");
    return joined({args, repeated(")", count)});
}

// The result holds twice the depth plus the inner arguments. At depth 2047 around "-n x" that is
// 4096 arguments, and a depth of 0 returns the inner arguments unchanged.
std::vector<std::string> in_parentheses(int depth, const std::vector<std::string> &inner)
{
    return joined({repeated("(", depth), inner, repeated(")", depth)});
}

// These are the complete standard error output. They carry no program name in front, and a change
// of wording in the program has to be repeated here.
const std::string syntax_error = "syntax error\n";
const std::string too_complex = "expression is too complex\n";

// With few arguments their number decides the meaning before any operator does. A lone "-f" is
// just text that is not empty and so true, and in "= = =" the middle one compares the two outer
// ones.
TEST(TestProgram, FormsByArgumentCount)
{
    fixture f;
    // The two rows with a bang and -a show the difference that the count makes. With four
    // arguments, "! '' -a ''" negates the rest as a whole: '' -a '' is false, so the status is 0.
    // Grouped as "( ! '' ) -a ''", the bang applies to the first operand alone, and the empty
    // right operand makes the whole false, status 1.
    f.check({
        {"no arguments", {}, 1, ""},
        {"empty argument", {""}, 1, ""},
        {"one argument", {"x"}, 0, ""},
        {"lone unary spelling", {"-f"}, 0, ""},
        {"lone bang", {"!"}, 0, ""},
        {"lone parenthesis", {"("}, 0, ""},
        {"not a spelling", {"-ff"}, 0, ""},
        {"bang empty", {"!", ""}, 0, ""},
        {"bang text", {"!", "x"}, 1, ""},
        {"bang bang", {"!", "!"}, 1, ""},
        {"unary form", {"-n", "x"}, 0, ""},
        {"unary form false", {"-n", ""}, 1, ""},
        {"two operands", {"a", "b"}, 2, syntax_error},
        {"whole spelling only", {"-ff", "x"}, 2, syntax_error},
        {"bang unary form", {"!", "-f", "("}, 0, ""},
        {"bang unary form false", {"!", "-d", "dir"}, 1, ""},
        {"bang before non-unary", {"!", "x", "y"}, 2, syntax_error},
        {"parenthesised operand", {"(", "x", ")"}, 0, ""},
        {"parenthesised empty", {"(", "", ")"}, 1, ""},
        {"binary spellings as operands", {"=", "=", "="}, 0, ""},
        {"binary spelling compared", {"-a", "=", "-a"}, 0, ""},
        {"bang binary form", {"!", "a", "=", "a"}, 1, ""},
        {"bang binary form false", {"!", "x", "=", ""}, 0, ""},
        {"bang bang form", {"!", "!", "=", "x"}, 0, ""},
        {"four-argument bang negates -a", {"!", "", "-a", ""}, 0, ""},
        {"grouped bang in the grammar", {"(", "!", "", ")", "-a", ""}, 1, ""},
        {"four arguments, general", {"-n", "abc", "-eq", "3"}, 0, ""},
    });
}

TEST(TestProgram, BracketForm)
{
    // A row type of its own, because these cases vary the name under which the program is started,
    // which test_case has no room for.
    struct bracket_case {
        const char *name;
        std::string argv0;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The name decides whether a closing bracket is required. "/bin/[" ends in the bracket and
    // needs one, while "[x" does not, so its arguments "x" and "]" stay two operands and give a
    // syntax error. Just one bracket is taken off: "x ] ]" leaves "x ]", which fails in the same
    // way.
    const std::vector<bracket_case> cases = {
        {"empty brackets", "[", {"]"}, 1, ""},
        {"operand", "[", {"x", "]"}, 0, ""},
        {"empty operand", "[", {"", "]"}, 1, ""},
        {"expression", "[", {"a", "=", "a", "]"}, 0, ""},
        {"missing bracket", "[", {"x"}, 2, "missing ]\n"},
        {"name alone", "[", {}, 2, "missing ]\n"},
        {"bracket not last", "[", {"]", "x"}, 2, "missing ]\n"},
        {"bracket with a blank", "[", {"x", "] "}, 2, "missing ]\n"},
        {"only the last bracket is removed", "[", {"x", "]", "]"}, 2, syntax_error},
        {"path ending in a bracket", "/bin/[", {"x", "]"}, 0, ""},
        {"name merely containing a bracket", "[x", {"x", "]"}, 2, syntax_error},
        {"plain name keeps the bracket", "test", {"]"}, 0, ""},
        {"empty name", "", {"x"}, 0, ""},
    };
    for (const bracket_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same executable runs in each row and argv0 alone changes. No fixture is needed
        // because the operands are plain text and no file is looked up.
        auto result = run_program({.program = bin_path("test"), .args = c.args, .argv0 = c.argv0});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }

    // The link beside the program, under its own name.
    auto result = run_program({.program = bin_path("["), .args = {"x", "]"}});
    EXPECT_EQ(result.status, 0);
    result = run_program({.program = bin_path("["), .args = {"]"}});
    EXPECT_EQ(result.status, 1);
    result = run_program({.program = bin_path("["), .args = {"x"}});
    EXPECT_EQ(result.status, 2);
    // Each run above replaces the result, so the message and the empty output are checked for the
    // last one, where the bracket is absent.
    EXPECT_EQ(result.err, "missing ]\n");
    EXPECT_EQ(result.out, "");
}

// Shapes that the argument count does not settle, with the ways in which they can be malformed. A
// syntax error gives status 2, so it cannot be confused with a false expression.
TEST(TestProgram, Grammar)
{
    fixture f;
    // Some rows turn on a spelling that is read as an operand. In "( -n ) )" the first closing
    // parenthesis is the text that -n measures, and the second one closes the group. In "! -z -n
    // '' -a x" the length 0 becomes the text "0", which is not empty, so -z is false and the bang
    // makes it true.
    f.check({
        {"unclosed parenthesis", {"(", "x"}, 2, syntax_error},
        {"unopened parenthesis", {"x", ")"}, 2, syntax_error},
        {"empty parentheses", {"(", ")"}, 2, syntax_error},
        {"one parenthesis too many", {"(", "x", ")", ")"}, 2, syntax_error},
        {"operator without right operand", {"x", "-a"}, 2, syntax_error},
        {"parenthesis where an operator belongs", {"x", "(", "y"}, 2, syntax_error},
        {"open at the end", {"x", "-a", "(", "y"}, 2, syntax_error},
        {"unary operator at the end", {"x", "-a", "y", "-o", "-n"}, 0, ""},
        {"unary spelling as last operand", {"(", "", ")", "-o", "-f"}, 0, ""},
        {"closing parenthesis as operand", {"(", "-n", ")", ")"}, 0, ""},
        {"binary spelling as operand", {"(", "-a", "=", "-a", ")"}, 0, ""},
        {"nested parentheses", {"(", "(", "x", ")", "-a", "(", "y", ")", ")"}, 0, ""},
        {"unary chain on the text 0", {"!", "-z", "-n", "", "-a", "x"}, 0, ""},
        {"unary on a converted number", {"-f", "-n", "abc"}, 0, ""},
        {"unary on a false boolean", {"-f", "-z", "x"}, 1, ""},
    });
}

// A result can serve as the operand of another operator, so these rows fix both the order of
// binding and how a result reads as text: a length as its digits, true as "true" and false as the
// empty string.
TEST(TestProgram, Precedence)
{
    fixture f;
    // Several rows would change their status under another grouping. "x -o y -a ''" is 0 because
    // -a binds first and x alone decides; taken from the left it would be (x -o y) -a '', which is
    // 1. For equal priorities, "a = a = true" works as (a = a) = true, that is "true" = "true".
    f.check({
        {"unary binds tightest", {"-n", "abc", "-eq", "3"}, 0, ""},
        {"length as text", {"-n", "abc", "=", "3"}, 0, ""},
        {"length compared", {"-n", "abc", "-eq", "4"}, 1, ""},
        {"zero length as text", {"-n", "", "=", "0"}, 0, ""},
        {"true boolean as text", {"-z", "", "=", "true"}, 0, ""},
        {"false boolean as text", {"(", "-z", "x", "=", "", ")"}, 0, ""},
        {"bang looser than =", {"!", "a", "=", "b", "-a", "x"}, 0, ""},
        {"bang tighter than -a", {"(", "!", "", "-a", "", ")"}, 1, ""},
        {"-a tighter than -o", {"x", "-o", "y", "-a", ""}, 0, ""},
        {"-a before -o", {"", "-a", "x", "-o", "y"}, 0, ""},
        {"parentheses override", {"(", "x", "-o", "y", ")", "-a", ""}, 1, ""},
        {"equal priorities group from the left", {"a", "=", "a", "=", "true"}, 0, ""},
        {"comparison result compared", {"1", "-eq", "1", "=", "true"}, 0, ""},
        {"integers in parentheses", {"(", "3", "-le", "3", ")"}, 0, ""},
        {"integers in parentheses, false", {"(", "4", "-le", "3", ")"}, 1, ""},
    });
}

// -o and -a yield one of their operands and not a plain truth value. The parentheses matter in
// these rows, since they let the yielded operand reach the comparison that reveals it.
TEST(TestProgram, ValuesOfOrAndAnd)
{
    fixture f;
    // In "( -n abc -o x ) -eq 3" the left side is true and passes through as the number 3, so the
    // comparison holds. In "x -o y -a z -a ''" the left x decides and the rest cannot change the
    // result. Operands in such an undecided branch must still be well formed: "'' -a abc -eq 1"
    // ends with status 2 although its left side is already false.
    f.check({
        {"true -o keeps the left", {"(", "a", "-o", "b", ")", "=", "a"}, 0, ""},
        {"true -o is not the right", {"(", "a", "-o", "b", ")", "=", "b"}, 1, ""},
        {"false -o gives the right", {"(", "", "-o", "b", ")", "=", "b"}, 0, ""},
        {"true -a gives the right", {"(", "a", "-a", "b", ")", "=", "b"}, 0, ""},
        {"false -a keeps the left", {"(", "", "-a", "b", ")", "=", ""}, 0, ""},
        {"value keeps its kind", {"(", "-n", "abc", "-o", "x", ")", "-eq", "3"}, 0, ""},
        {"bar keeps the left", {"(", "a", "|", "b", ")", "=", "a"}, 0, ""},
        {"ampersand gives the right", {"(", "a", "&", "b", ")", "=", "b"}, 0, ""},
        {"chain of -o", {"", "-o", "", "-o", "x"}, 0, ""},
        {"chain of -o, all empty", {"", "-o", "", "-o", ""}, 1, ""},
        {"-a then -o", {"x", "-a", "", "-o", "y"}, 0, ""},
        {"bars", {"", "|", "", "|", "x"}, 0, ""},
        {"ampersand then -o", {"x", "&", "", "-o", "y"}, 0, ""},
        {"skipped branch inside a skipped branch", {"x", "-o", "(", "", "-a", "y", ")"}, 0, ""},
        {"-a after a skipped -o", {"x", "-o", "y", "-a", "z", "-a", ""}, 0, ""},
        // Preparation still runs in a skipped branch.
        {"skipped -a still parses", {"", "-a", "abc", "-eq", "1"}, 2, "abc: expected integer\n"},
        {"skipped -o still parses",
         {"x", "-o", "1", "-eq", "2x"},
         2,
         "2x: trailing non-numeric characters\n"},
        {"skipped -t still parses", {"x", "-o", "-t", "x"}, 2, "x: expected integer\n"},
    });
}

// Each message starts with the offending operand, so these rows pin down which operand is blamed
// and how much of its text is shown, as well as the kind of error.
TEST(TestProgram, IntegerDiagnostics)
{
    fixture f;
    // Leading blanks are dropped from the text shown, so " 12abc" is reported as "12abc" and two
    // blanks as nothing, while the trailing blank in "42 " stays and is itself the error. Trailing
    // characters are reported before the range: "99999999999x" is not called an overflow. The
    // range is that of a signed 32-bit integer, so 2147483648 is one too many and -2147483649 one
    // too few. With three arguments the left operand is blamed first, in a longer expression the
    // right one.
    f.check({
        {"expected integer", {"abc", "-eq", "1"}, 2, "abc: expected integer\n"},
        {"empty operand", {"", "-eq", "1"}, 2, ": expected integer\n"},
        {"blank operand", {"1", "-ne", "  "}, 2, ": expected integer\n"},
        {"plus sign", {"+7", "-eq", "7"}, 2, "+7: expected integer\n"},
        {"trailing blank", {"42 ", "-eq", "42"}, 2, "42 : trailing non-numeric characters\n"},
        {"trimmed text shown",
         {" 12abc", "-eq", "1"},
         2,
         "12abc: trailing non-numeric characters\n"},
        {"hexadecimal", {"0x10", "-eq", "16"}, 2, "0x10: trailing non-numeric characters\n"},
        {"trailing before overflow",
         {"99999999999x", "-eq", "1"},
         2,
         "99999999999x: trailing non-numeric characters\n"},
        {"overflow", {"1", "-eq", "2147483648"}, 2, "2147483648: overflow\n"},
        {"far overflow",
         {"1", "-eq", "99999999999999999999"},
         2,
         "99999999999999999999: overflow\n"},
        {"underflow", {"1", "-lt", "-2147483649"}, 2, "-2147483649: underflow\n"},
        {"far underflow",
         {"-99999999999999999999", "-lt", "1"},
         2,
         "-99999999999999999999: underflow\n"},
        {"binary form reports the left", {"a", "-eq", "b"}, 2, "a: expected integer\n"},
        {"grammar reports the right", {"a", "-eq", "b", "-o", "z"}, 2, "b: expected integer\n"},
        {"-t operand", {"-t", "x"}, 2, "x: expected integer\n"},
        {"-t empty operand", {"-t", ""}, 2, ": expected integer\n"},
    });
}

// Two separate limits meet here: how many operators may wait for their operands at once, and how
// deep in parentheses an operator may stand. Both give the same message, so a row has to stay
// clear of one limit to test the other.
TEST(TestProgram, NestingLimits)
{
    fixture f;
    std::vector<std::string> x_eq_x = {"x", "=", "x"};
    // Twelve waiting operators pass and a thirteenth fails, so twelve bangs before "x = x" are one
    // too many, while eleven fit and, being odd in number, turn true into status 1. In twelve
    // bangs followed by "x -o y" the negations are finished before -o has to wait, so the limit is
    // not reached. Depth counts for operators: 5000 parentheses around a lone operand pass.
    f.check({
        {"twelve negations", joined({repeated("!", 12), {"x"}}), 0, ""},
        {"eleven negations", joined({repeated("!", 11), {"x"}}), 1, ""},
        {"thirteen negations", joined({repeated("!", 13), {"x"}}), 2, too_complex},
        {"twelve negations and a comparison", joined({repeated("!", 12), x_eq_x}), 2, too_complex},
        {"eleven negations and a comparison", joined({repeated("!", 11), x_eq_x}), 1, ""},
        {"reductions come first", joined({repeated("!", 12), {"x", "-o", "y"}}), 0, ""},
        {"twelve binary operators", nested_or(12), 0, ""},
        {"thirteen binary operators", nested_or(13), 2, too_complex},
        // Priorities are 16-bit: the 2048th open parenthesis no longer fits.
        {"deepest unary operator", in_parentheses(2047, {"-n", "x"}), 0, ""},
        {"unary operator too deep", in_parentheses(2048, {"-n", "x"}), 2, too_complex},
        {"deepest binary operator", in_parentheses(2047, x_eq_x), 0, ""},
        {"binary operator too deep", in_parentheses(2048, x_eq_x), 2, too_complex},
        {"deep operand alone", in_parentheses(5000, {"x"}), 0, ""},
    });
}

// Each operator appears with at least one true and one false case. For the ordering operators the
// equal pair matters most, since 9 against 9 is what tells -gt from -ge.
TEST(TestProgram, StringAndIntegerOperators)
{
    fixture f;
    // "01" and "1" are different texts but equal numbers. "10 -gt 9" would fail if the digits were
    // compared as text, because "1" sorts before "9". The two extremes guard against comparing by
    // subtraction: -2147483648 minus 2147483647 does not fit in 32 bits and could come out with
    // the wrong sign.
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

TEST(TestProgram, FileOperators)
{
    fixture f;
    // The size becomes a 32-bit number, and these two lengths show that it is clamped, not cut
    // off. 2147483648 is one more than the largest value and would turn negative if cut;
    // 4294967296 has 32 zero bits at the bottom and would look like an empty file. Both must read
    // as 2147483647.
    f.make_file("big2g", 0644, off_t{2147483648});
    f.make_file("big4g", 0644, off_t{4294967296});
    // -s yields the size itself, so "-s full -gt 100" compares 150 with 100, and a missing file
    // gives 0, which is false alone but equal to 0 in a comparison. The file type operators follow
    // links: -f is true for a link to a regular file, and -e is false for one whose target is
    // absent.
    f.check({
        {"-f regular", {"-f", "reg"}, 0, ""},
        {"-f directory", {"-f", "dir"}, 1, ""},
        {"-f FIFO", {"-f", "fifo"}, 1, ""},
        {"-f device", {"-f", "/dev/null"}, 1, ""},
        {"-f missing", {"-f", "missing"}, 1, ""},
        {"-f follows a link", {"-f", "link"}, 0, ""},
        {"-d directory", {"-d", "dir"}, 0, ""},
        {"-d regular", {"-d", "reg"}, 1, ""},
        {"-p FIFO", {"-p", "fifo"}, 0, ""},
        {"-p regular", {"-p", "reg"}, 1, ""},
        {"-c character device", {"-c", "/dev/null"}, 0, ""},
        {"-c directory", {"-c", "dir"}, 1, ""},
        {"-b character device", {"-b", "/dev/null"}, 1, ""},
        {"-b regular", {"-b", "reg"}, 1, ""},
        {"-e regular", {"-e", "reg"}, 0, ""},
        {"-e directory", {"-e", "dir"}, 0, ""},
        {"-e missing", {"-e", "missing"}, 1, ""},
        {"-e dangling link", {"-e", "dangling"}, 1, ""},
        {"-e empty name", {"-e", ""}, 1, ""},
        {"-s empty file", {"-s", "reg"}, 1, ""},
        {"-s file with data", {"-s", "full"}, 0, ""},
        {"-s missing", {"-s", "missing"}, 1, ""},
        {"-s compared", {"-s", "full", "-gt", "100"}, 0, ""},
        {"-s compared, smaller", {"-s", "small", "-gt", "100"}, 1, ""},
        {"-s exact", {"-s", "full", "-eq", "150"}, 0, ""},
        {"-s missing is 0", {"-s", "missing", "-eq", "0"}, 0, ""},
        {"-s of 4 GiB is not empty", {"-s", "big4g"}, 0, ""},
        {"-s of 4 GiB saturates", {"-s", "big4g", "-eq", "2147483647"}, 0, ""},
        {"-s of 2 GiB saturates", {"-s", "big2g", "-eq", "2147483647"}, 0, ""},
        {"-u set", {"-u", "suid"}, 0, ""},
        {"-u clear", {"-u", "reg"}, 1, ""},
        {"-u on set-group-id", {"-u", "sgid"}, 1, ""},
        {"-u missing", {"-u", "missing"}, 1, ""},
        {"-g set", {"-g", "sgid"}, 0, ""},
        {"-g on set-user-id", {"-g", "suid"}, 1, ""},
        {"-g missing", {"-g", "missing"}, 1, ""},
        {"file operators combined", {"-d", "dir", "-a", "-f", "reg"}, 0, ""},
        {"same file twice", {"-f", "reg", "-a", "-d", "reg"}, 1, ""},
        {"negated in the grammar", {"!", "-d", "reg", "-a", "-p", "fifo"}, 0, ""},
    });
}

TEST(TestProgram, PermissionsOfOwnFiles)
{
    // The user who makes these files also runs the program, so the owner's class applies. The
    // statuses are the same for root, which the kernel's own access check would let read a file of
    // mode 000; the answer must therefore come from the mode bits.
    fixture f;
    // Only the owner's bits count for the owner, whoever the owner is.
    f.check({
        {"-r no bits", {"-r", "own000"}, 1, ""},
        {"-w no bits", {"-w", "own000"}, 1, ""},
        {"-x no bits", {"-x", "own000"}, 1, ""},
        {"-r group and other only", {"-r", "own044"}, 1, ""},
        {"-r group only", {"-r", "own070"}, 1, ""},
        {"-r other only", {"-r", "own007"}, 1, ""},
        {"-w group only", {"-w", "own070"}, 1, ""},
        {"-x other only", {"-x", "own007"}, 1, ""},
        {"-r owner read", {"-r", "own400"}, 0, ""},
        {"-w owner read", {"-w", "own400"}, 1, ""},
        {"-x owner read", {"-x", "own400"}, 1, ""},
        {"-w owner write", {"-w", "own200"}, 0, ""},
        {"-r owner write", {"-r", "own200"}, 1, ""},
        {"-x owner execute", {"-x", "own100"}, 0, ""},
        {"-r owner execute", {"-r", "own100"}, 1, ""},
        {"-r all owner bits", {"-r", "own700"}, 0, ""},
        {"-w all owner bits", {"-w", "own700"}, 0, ""},
        {"-x all owner bits", {"-x", "own700"}, 0, ""},
        {"-x directory", {"-x", "xdir"}, 0, ""},
        {"-r directory", {"-r", "xdir"}, 1, ""},
        {"-x regular without execute", {"-x", "reg"}, 1, ""},
        {"-r missing", {"-r", "missing"}, 1, ""},
        {"-w missing", {"-w", "missing"}, 1, ""},
        {"-x missing", {"-x", "missing"}, 1, ""},
    });
}

TEST(TestProgram, PermissionsOfOtherOwners)
{
    // Skipping reports that nothing was tested, where returning early would count as a pass.
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another owner can only be made as root";
    fixture f;
    // Files given this group and a foreign owner put the program in the group class, because the
    // owner does not match and the group does.
    gid_t group = getegid();
    // In these names the letter is the class that should apply and the digits are the mode. Here
    // owner and other may read but the group may not, so -r has to be false; using the bits of
    // another class would make it true.
    f.make_owned("g404", 0404, OTHER_UID, group);
    f.make_owned("g040", 0040, OTHER_UID, group);
    f.make_owned("g020", 0020, OTHER_UID, group);
    f.make_owned("g010", 0010, OTHER_UID, group);
    f.make_owned("g707", 0707, OTHER_UID, group);
    // With neither id matching, the last three bits decide. Mode 0440 below is the counterpart,
    // with read permission for everyone except this class.
    f.make_owned("o004", 0004, OTHER_UID, OTHER_GID);
    f.make_owned("o002", 0002, OTHER_UID, OTHER_GID);
    f.make_owned("o001", 0001, OTHER_UID, OTHER_GID);
    f.make_owned("o440", 0440, OTHER_UID, OTHER_GID);
    // Owned by the user running the test, with read permission for a foreign group alone. The
    // match on the owner ends the choice of class, so the group's bit must not help.
    f.make_owned("u040", 0040, geteuid(), OTHER_GID);
    f.check({
        {"group: owner and other bits ignored", {"-r", "g404"}, 1, ""},
        {"group: -w ignores owner and other", {"-w", "g707"}, 1, ""},
        {"group: read", {"-r", "g040"}, 0, ""},
        {"group: write", {"-w", "g020"}, 0, ""},
        {"group: execute", {"-x", "g010"}, 0, ""},
        {"group: read bit is not write", {"-w", "g040"}, 1, ""},
        {"other: read", {"-r", "o004"}, 0, ""},
        {"other: write", {"-w", "o002"}, 0, ""},
        {"other: execute", {"-x", "o001"}, 0, ""},
        {"other: owner and group bits ignored", {"-r", "o440"}, 1, ""},
        {"owner wins over a foreign group", {"-r", "u040"}, 1, ""},
    });
}

TEST(TestProgram, BlockDevice)
{
    fixture f;
    // Either a name relative to the fixture's directory or an absolute path under /dev. Both work
    // in the table, because changing directory does not affect an absolute path.
    std::string device;
    // Making a device node takes privileges, so an ordinary user normally ends up in the other
    // branch. The cases look at the node's type and never open it, so it does not matter whether a
    // device answers behind it.
    if (mknod(f.path("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
        device = "blk";
    } else {
        // With this argument a directory that cannot be opened gives an empty range instead of an
        // exception, and the test then goes on to skip.
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator("/dev", ignored)) {
            struct stat status {};
            // stat follows links, so an entry that merely points to a block device is good enough.
            // An entry that cannot be looked up is passed over.
            if (stat(entry.path().c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
                device = entry.path().string();
                break;
            }
        }
    }
    if (device.empty())
        GTEST_SKIP() << "no block device can be made or found";
    // The device differs from machine to machine, so a failure has to name the one that was used.
    SCOPED_TRACE(device);
    f.check({
        {"-b block device", {"-b", device}, 0, ""},
        {"-c block device", {"-c", device}, 1, ""},
        {"-f block device", {"-f", device}, 1, ""},
        {"-e block device", {"-e", device}, 0, ""},
    });
}

// Puts the terminal end of a new pseudo-terminal on descriptor fd.
std::function<void()> terminal_on(int fd)
{
    // The work is put off until the returned function is called, so that the terminal is set up in
    // the child. The descriptor is captured by value because the parameter is gone by then.
    return [fd] {
        // The controlling end is left open on purpose. Once it is closed the terminal end is hung
        // up and no longer answers as a terminal. O_NOCTTY keeps the new terminal from becoming
        // the controlling one.
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            _exit(125);
        // The terminal end can be opened only after grantpt and unlockpt have succeeded. Status
        // 125 differs from the 126 of a failed chdir, so the two failures can be told apart.
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0 || dup2(slave, fd) < 0)
            _exit(125);
    };
}

TEST(TestProgram, Terminal)
{
    fixture f;
    struct terminal_case {
        const char *name;
        std::vector<std::string> args;
        int terminal_fd; // -1: no terminal anywhere
        int status;
    };
    // A terminal sits on one descriptor at most, so "-t 1" with the terminal on 0 shows that the
    // number given is the one examined. A negative number is a valid integer that names no open
    // descriptor, hence false and not an error.
    const std::vector<terminal_case> cases = {
        {"standard input is a terminal", {"-t", "0"}, 0, 0},
        {"standard input is a pipe", {"-t", "0"}, -1, 1},
        {"standard output is a pipe", {"-t", "1"}, 0, 1},
        {"other descriptor", {"-t", "7"}, 7, 0},
        {"other descriptor closed", {"-t", "7"}, -1, 1},
        {"blanks before the number", {"-t", " 7"}, 7, 0},
        {"negative descriptor", {"-t", "-1"}, -1, 1},
        {"negated", {"!", "-t", "0"}, 0, 1},
        {"in an expression", {"-t", "0", "-a", "x"}, 0, 0},
    };
    for (const terminal_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Passing nullptr leaves the descriptors as run_program set them up, which is what the
        // rows with -1 rely on.
        auto result = f.run(c.args, c.terminal_fd >= 0 ? terminal_on(c.terminal_fd) : nullptr);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
    }
}

// Whether tracing worked is handed back and not asserted here, because the callers skip the test
// when strace is present but not permitted to trace.
struct traced_run {
    bool traced;
    std::string err;                    // strace's, when it could not trace
    std::vector<std::string> x_lookups; // the calls on the name "x"
};

// The stat calls of one run of test in the fixture's directory, as strace
// records them. Every expression traced is false, so another status means
// that strace could not trace.
traced_run trace_lookups(const fixture &f, const std::vector<std::string> &test_args)
{
    // The child opens this path after it has changed directory, so f.dir has to be absolute. The
    // file lies in the scratch directory, and each call writes it anew.
    std::string trace = f.path("trace");
    // The class %%stat covers the whole family of status calls, so the count does not depend on
    // which of them the C library uses. -o sends the trace to a file and leaves standard error for
    // messages, and -qq silences strace's remarks about attaching and exiting. The options must
    // come before the program's path, because what follows it belongs to the program.
    std::vector<std::string> args = {"-f",  "-qq",           "-e", "trace=%%stat", "-o",
                                     trace, bin_path("test")};
    args.insert(args.end(), test_args.begin(), test_args.end());
    std::string where = f.dir;
    auto result = run_program({.program = "/usr/bin/strace", .args = args, .in_child = [where] {
                                   if (chdir(where.c_str()) != 0)
                                       _exit(126);
                               }});
    // strace ends with the status of the program it ran. A new case must therefore be false: a
    // true or malformed expression would be taken for a failure to trace, and the test would be
    // skipped instead of failing.
    traced_run run{result.status == 1, result.err, {}};
    std::ifstream lines(trace);
    // The quotes are part of the search, so that just the exact name counts and not a longer path
    // containing an x, such as those looked up while the program is being loaded. If the trace
    // file does not exist the loop does not run and the list stays empty.
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"x\"") != std::string::npos)
            run.x_lookups.push_back(line);
    return run;
}

// The file status cache: the stat calls of one run, as strace records them.
TEST(TestProgram, SameFileLookedUpOnce)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    fixture f;
    struct lookup_case {
        const char *name;
        std::vector<std::string> args;
        int x_lookups;
    };
    // Neither x nor y exists, which keeps the expressions false. A failed lookup is remembered
    // too, as the single call in the first row shows. Only the latest name is kept: with y in
    // between, x is looked up again, which makes two. In the last row the left side is already
    // false, yet x is still looked up.
    const std::vector<lookup_case> cases = {
        {"same name twice", {"-f", "x", "-a", "-d", "x"}, 1},
        {"another name between", {"-f", "x", "-a", "-f", "y", "-a", "-f", "x"}, 2},
        {"skipped branch still looks up", {"-f", "y", "-a", "-d", "x"}, 1},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.name);
        traced_run run = trace_lookups(f, c.args);
        // The skip returns from the whole test at the first case, since a tracer that is refused
        // once will be refused for the rest as well.
        if (!run.traced)
            GTEST_SKIP() << "strace cannot trace here: " << run.err;
        EXPECT_EQ(static_cast<int>(run.x_lookups.size()), c.x_lookups);
    }
}

// Beside the fixture's files: a socket, links to a directory, a FIFO and the
// socket, and a second name of "reg". False when the socket's path is too long.
bool add_every_kind(const fixture &f)
{
    // Starting from zero leaves no stray bytes behind the path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = f.path("sock");
    // The comparison includes equality because the terminating null needs a byte as well. It comes
    // before anything is created, so a false result leaves the fixture as it was.
    if (socket_path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket's file, and closing the descriptor does not remove it, so the name
    // stays for the tests. The hard link shares its inode with "reg", which makes them one file
    // under two names.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        close(fd) != 0 || symlink("dir", f.path("dirlink").c_str()) != 0 ||
        symlink("fifo", f.path("fifolink").c_str()) != 0 ||
        symlink("sock", f.path("socklink").c_str()) != 0 ||
        link(f.path("reg").c_str(), f.path("hard").c_str()) != 0)
        std::abort();
    return true;
}

// Sets the modification time of a name, or of a link itself.
void set_mtime(const fixture &f, const std::string &name, time_t seconds, long nanoseconds,
               int flags = 0)
{
    // The first entry is the access time, which UTIME_OMIT leaves alone, and the second is the
    // modification time.
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    // With flags of 0 a link is followed and its target changes. AT_SYMLINK_NOFOLLOW is what
    // reaches the link itself.
    if (utimensat(AT_FDCWD, f.path(name).c_str(), times, flags) != 0)
        std::abort();
}

// Each file type, the links to it and a missing name, under the three unary
// primaries of links and sockets.
TEST(TestProgram, LinkAndSocketPrimaries)
{
    fixture f;
    if (!add_every_kind(f))
        GTEST_SKIP() << "the temporary directory's path is too long for a socket";
    struct kind_case {
        const char *name;
        int h; // status of -h and -L
        int s; // status of -S
    };
    // -h and -L look at the name itself, so "dangling" is a link although its target is absent. -S
    // follows links, so "socklink" is both a link and a socket, and both of its statuses are 0.
    const std::vector<kind_case> kinds = {
        {"reg", 1, 1},      {"dir", 1, 1},     {"fifo", 1, 1},     {"sock", 1, 0},
        {"link", 0, 1},     {"dirlink", 0, 1}, {"fifolink", 0, 1}, {"socklink", 0, 0},
        {"dangling", 0, 1}, {"missing", 1, 1}, {"", 1, 1},
    };
    for (const kind_case &k : kinds) {
        // The quotes make the empty name visible in the trace.
        SCOPED_TRACE(std::string("'") + k.name + "'");
        // The same question is asked with different argument counts, since short forms and the
        // grammar take different routes. The added terms do not change the result: "x -a" puts
        // something true before it and "-o ''" something false after it. A negated status is 1
        // minus the plain one, which works because no row here expects an error.
        f.check({
            {"-h", {"-h", k.name}, k.h, ""},
            {"-L", {"-L", k.name}, k.h, ""},
            {"-S", {"-S", k.name}, k.s, ""},
            {"! -h", {"!", "-h", k.name}, 1 - k.h, ""},
            {"! -S", {"!", "-S", k.name}, 1 - k.s, ""},
            {"-h in parentheses", {"(", "-h", k.name, ")"}, k.h, ""},
            {"-L in the grammar", {"(", "-L", k.name, ")", "-a", "x"}, k.h, ""},
            {"-L negated in the grammar", {"x", "-a", "!", "-L", k.name}, 1 - k.h, ""},
            {"-S in the grammar", {"x", "-a", "-S", k.name, "-o", ""}, k.s, ""},
            {"-S negated in parentheses", {"!", "(", "-S", k.name, ")"}, 1 - k.s, ""},
        });
    }
}

TEST(TestProgram, SameFile)
{
    fixture f;
    if (!add_every_kind(f))
        GTEST_SKIP() << "the temporary directory's path is too long for a socket";
    struct pair_case {
        const char *name;
        const char *left, *right;
        int status;
    };
    // Two names match when they lead to the same file, whether by hard link, by symbolic link or
    // by another path such as "dir/.". Both lookups have to succeed, so a missing name does not
    // match even itself, and neither does a dangling link.
    const std::vector<pair_case> cases = {
        {"itself", "reg", "reg", 0},
        {"a second name", "reg", "hard", 0},
        {"through a link", "link", "reg", 0},
        {"through a link, right", "reg", "link", 0},
        {"another file", "reg", "full", 1},
        {"a directory and a link to it", "dir", "dirlink", 0},
        {"a directory and its dot", "dir", "dir/.", 0},
        {"a directory and its parent", "dir", "dir/..", 1},
        {"a FIFO and a link to it", "fifolink", "fifo", 0},
        {"a socket and a link to it", "sock", "socklink", 0},
        {"dangling link to itself", "dangling", "dangling", 1},
        {"missing to itself", "missing", "missing", 1},
        {"missing right", "reg", "missing", 1},
        {"missing left", "missing", "reg", 1},
        {"empty names", "", "", 1},
    };
    for (const pair_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each pair goes through the three-argument form, its negation, the parentheses and the
        // longer grammar. The empty string before -o is false, so the status there is that of the
        // comparison.
        f.check({
            {"-ef", {c.left, "-ef", c.right}, c.status, ""},
            {"! -ef", {"!", c.left, "-ef", c.right}, 1 - c.status, ""},
            {"-ef in parentheses", {"(", c.left, "-ef", c.right, ")"}, c.status, ""},
            {"-ef after -o", {"", "-o", c.left, "-ef", c.right}, c.status, ""},
            {"! -ef before -a", {"!", c.left, "-ef", c.right, "-a", "x"}, 1 - c.status, ""},
        });
    }
    // A failed lookup must not be read as the status the cache held before.
    f.check({
        {"missing left after a lookup of the right",
         {"-e", "reg", "-a", "missing", "-ef", "reg"},
         1,
         ""},
        {"missing right after a lookup of the left",
         {"-e", "reg", "-a", "reg", "-ef", "missing"},
         1,
         ""},
    });
}

TEST(TestProgram, NewerAndOlder)
{
    fixture f;
    // The times are a step apart at each level: t1 and t1b are equal, t1n is one nanosecond later
    // and t2 a full second later than t1.
    f.make_file("t1", 0644);
    f.make_file("t1b", 0644);
    f.make_file("t1n", 0644);
    f.make_file("t2", 0644);
    set_mtime(f, "t1", 1000000000, 0);
    set_mtime(f, "t1b", 1000000000, 0);
    set_mtime(f, "t1n", 1000000000, 1);
    // t2 has fewer nanoseconds than t1n but one more second, so the pair fails if the nanoseconds
    // are compared before the seconds.
    set_mtime(f, "t2", 1000000001, 0);
    // The link is older than everything, what it points to newer.
    if (symlink("t2", f.path("t2link").c_str()) != 0)
        std::abort();
    // This must act on the link itself. Without the flag it would reach t2 and undo the time just
    // set.
    set_mtime(f, "t2link", 1, 0, AT_SYMLINK_NOFOLLOW);
    struct stat status {};
    // The value is read back because some file systems store coarser times. There t1n would equal
    // t1, and the rows that depend on one nanosecond could not hold.
    if (stat(f.path("t1n").c_str(), &status) != 0 || status.st_mtim.tv_nsec != 1)
        GTEST_SKIP() << "the temporary directory does not keep nanoseconds";
    struct time_case {
        const char *left, *right;
        int nt, ot; // status of left -nt right, of left -ot right
    };
    // An existing file counts as newer than a missing one, and two missing names are neither newer
    // nor older, so both statuses are 1, as they are for equal times. A dangling link and the
    // empty name behave as missing. The t2link rows show that the target's time is used and not
    // the link's.
    const std::vector<time_case> cases = {
        {"t1", "t1b", 1, 1},      {"t1", "t1", 1, 1},       {"t1n", "t1", 0, 1},
        {"t1", "t1n", 1, 0},      {"t2", "t1n", 0, 1},      {"t1n", "t2", 1, 0},
        {"t1", "missing", 0, 1},  {"missing", "t1", 1, 0},  {"missing", "missing", 1, 1},
        {"t2link", "t1", 0, 1},   {"t1", "t2link", 1, 0},   {"dangling", "t1", 1, 0},
        {"t1", "dangling", 0, 1}, {"dir", "missing", 0, 1}, {"", "t1", 1, 0},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(std::string(c.left) + " against " + c.right);
        // Both operators are run on each pair, because -ot is not simply the negation of -nt:
        // equal times make both false. The surrounding terms again leave the result of the
        // comparison as it is.
        f.check({
            {"-nt", {c.left, "-nt", c.right}, c.nt, ""},
            {"-ot", {c.left, "-ot", c.right}, c.ot, ""},
            {"! -nt", {"!", c.left, "-nt", c.right}, 1 - c.nt, ""},
            {"-ot in parentheses", {"(", c.left, "-ot", c.right, ")"}, c.ot, ""},
            {"-nt after -a", {"x", "-a", c.left, "-nt", c.right}, c.nt, ""},
            {"-ot before -o", {c.left, "-ot", c.right, "-o", ""}, c.ot, ""},
        });
    }
    // Chains of comparisons, and the terms of other shapes that end them.
    f.check({
        {"comparisons joined by -a",
         {"t2", "-nt", "t1", "-a", "t1n", "-nt", "t1", "-a", "t1", "-ot", "t2"},
         0,
         ""},
        {"a false one among them",
         {"t2", "-nt", "t1", "-a", "t1", "-nt", "t2", "-a", "t2", "-nt", "t1"},
         1,
         ""},
        {"then -o", {"t2", "-nt", "t1", "-a", "t1", "-nt", "t2", "-o", "t2", "-nt", "t1"}, 0, ""},
        {"then a group",
         {"t2", "-nt", "t1", "-a", "t1", "-nt", "t2", "-a", "(", "t2", "-nt", "t1", ")"},
         1,
         ""},
        {"a group after -o",
         {"t1", "-nt", "t2", "-a", "t2", "-nt", "t1", "-o", "(", "t2", "-nt", "t1", ")"},
         0,
         ""},
        {"then a file test", {"t2", "-nt", "t1", "-a", "t2", "-ot", "t1", "-a", "-f", "t2"}, 1, ""},
        {"then a string comparison",
         {"t2", "-nt", "t1", "-a", "t1n", "-nt", "t1", "-a", "t1", "=", "t1"},
         0,
         ""},
        {"then a negation",
         {"t2", "-nt", "t1", "-a", "t1n", "-nt", "t1", "-a", "!", "t1", "-nt", "t2"},
         0,
         ""},
        {"joined by &", {"t2", "-nt", "t1", "&", "t1", "-nt", "t2"}, 1, ""},
        {"-a at the end", {"t2", "-nt", "t1", "-a", "t1n", "-nt", "t1", "-a"}, 2, syntax_error},
        {"no right operand at the end", {"t2", "-nt", "t1", "-a", "t1n", "-nt"}, 2, syntax_error},
        {"a primary for an operand", {"t2", "-nt", "t1", "-a", "-x", "-nt", "t1"}, 2, syntax_error},
    });
}

// Bytes compare as unsigned values, the C locale's order, whatever the
// environment names.
TEST(TestProgram, StringOrder)
{
    struct order_case {
        // These hold raw bytes, some of them not valid UTF-8 by themselves.
        std::string left, right;
        int lt, gt; // status of left < right, of left > right
    };
    // Comparing signed characters would fail on "z" against "\x80", since that byte would count as
    // -128. Digits compare as text, so "10" comes before "9", and a string comes before any longer
    // one that starts with it. Equal strings are neither less nor greater.
    const std::vector<order_case> cases = {
        {"a", "b", 0, 1},       {"b", "a", 1, 0},
        {"a", "a", 1, 1},       {"", "", 1, 1},
        {"", "a", 0, 1},        {"a", "ab", 0, 1},
        {"ab", "a", 1, 0},      {"B", "a", 0, 1},
        {"10", "9", 0, 1},      {"z", "\x80", 0, 1},
        {"\xff", "z", 1, 0},    {"\xc3\xa9", "f", 1, 0},
        {"\x7f", "\x80", 0, 1}, {"\xe2\x82\xac", "\xe2\x82", 1, 0},
    };
    // "B" against "a" tells the two orders apart: B has the smaller byte value, while English
    // collation puts a first. Where the second locale is not installed, its round repeats the
    // check in the C order.
    for (const char *locale : {"LC_ALL=C", "LC_ALL=en_US.UTF-8"}) {
        for (const order_case &c : cases) {
            SCOPED_TRACE(std::string(locale) + ": '" + c.left + "' against '" + c.right + "'");
            struct form {
                std::vector<std::string> args;
                int status;
            };
            // Each pair is tried in the three-argument form, negated, in parentheses and inside a
            // longer expression. Arguments are passed directly and not through a shell, so the
            // angle brackets need no quoting.
            const std::vector<form> forms = {
                {{c.left, "<", c.right}, c.lt},
                {{c.left, ">", c.right}, c.gt},
                {{"!", c.left, "<", c.right}, 1 - c.lt},
                {{"(", c.left, ">", c.right, ")"}, c.gt},
                {{c.left, "<", c.right, "-a", "x"}, c.lt},
                {{"", "-o", c.left, ">", c.right}, c.gt},
            };
            for (const form &fm : forms) {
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
TEST(TestProgram, NewSpellingsInTheGrammar)
{
    fixture f;
    // A spelling acts as an operator only where one can stand. "-h" alone, or last after -a, is
    // plain text and true, but in "( -h )" it takes the closing parenthesis as its operand, which
    // leaves the group open and gives a syntax error. A false comparison reads as the empty
    // string, so "( reg -ef dir ) = ''" is true.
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
        {"-h inside parentheses, like -f", {"(", "-h", ")"}, 2, syntax_error},
        {"-f inside parentheses", {"(", "-f", ")"}, 2, syntax_error},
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

// The lookups of one run by kind, as strace records them: stat and lstat each
// keep their last name.
TEST(TestProgram, LookupsByKind)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    fixture f;
    struct lookup_case {
        const char *name;
        std::vector<std::string> args;
        // Expected calls on the name x, counted separately for lookups that follow links and for
        // those that do not.
        int x_stats, x_lstats;
    };
    // In the last row each comparison looks up its right operand first and its left one after. x
    // is looked up for the first comparison and still held for the second, whose left side y
    // replaces it. "x -ef x" needs a second call, "x -ot y" replaces x with y and then needs a
    // third. The row with -h and -f shows one call of each kind, so neither kind displaces the
    // other's name.
    const std::vector<lookup_case> cases = {
        {"-h twice", {"-h", "x", "-a", "-L", "x"}, 0, 1},
        {"the kinds apart", {"-h", "x", "-o", "-f", "x", "-o", "-L", "x", "-o", "-e", "x"}, 1, 1},
        {"another name between", {"-h", "x", "-o", "-h", "y", "-o", "-h", "x"}, 0, 2},
        {"two-argument form", {"-h", "x"}, 0, 1},
        {"-ef on one name", {"-f", "x", "-a", "x", "-ef", "x"}, 1, 0},
        {"-nt then its left", {"x", "-nt", "y", "-o", "-f", "x"}, 1, 0},
        {"-nt then its right", {"x", "-nt", "y", "-o", "-f", "y", "-o", "-e", "x"}, 2, 0},
        {"skipped -ot still looks up", {"", "-a", "x", "-ot", "y"}, 1, 0},
        {"comparisons joined by -a",
         {"x", "-nt", "y", "-a", "y", "-nt", "x", "-a", "x", "-ef", "x", "-a", "x", "-ot", "y"},
         3,
         0},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.name);
        traced_run run = trace_lookups(f, c.args);
        if (!run.traced)
            GTEST_SKIP() << "strace cannot trace here: " << run.err;
        int x_stats = 0, x_lstats = 0;
        // The conditional picks which counter goes up, so each traced line is counted exactly
        // once, as a link lookup if it shows the no-follow flag and as an ordinary one otherwise.
        for (const std::string &line : run.x_lookups)
            ++(line.find("AT_SYMLINK_NOFOLLOW") != std::string::npos ? x_lstats : x_stats);
        EXPECT_EQ(x_stats, c.x_stats);
        EXPECT_EQ(x_lstats, c.x_lstats);
    }
}

} // namespace
