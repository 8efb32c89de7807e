// The forms of test chosen by the number of arguments, the bracket form and
// the program name: the short forms of up to four arguments, what each falls
// back to, and every short vector against the statuses recorded before the
// short forms followed POSIX.
#include "operators.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test.h"
#include "test_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_test;

TEST(TestForms, ByArgumentCount)
{
    file_fixture f;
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

// POSIX's rules for three and four arguments: a binary operator in the
// middle of three comes before a "!" in front; "!" before three or two
// arguments negates their own short form; "(" and ")" around one or two
// arguments give those arguments' form. The results are written out from
// those rules, through test and through [.
TEST(TestForms, PosixShortForms)
{
    file_fixture f;
    const std::vector<test_case> cases = {
        // A comparison whose left operand is "!", as [ "$a" = "$b" ] reads
        // when a is "!".
        {"! = x", {"!", "=", "x"}, 1, ""},
        {"! = !", {"!", "=", "!"}, 0, ""},
        {"! != empty", {"!", "!=", ""}, 0, ""},
        {"! != !", {"!", "!=", "!"}, 1, ""},
        {"! < (", {"!", "<", "("}, 0, ""},
        {"! -a empty", {"!", "-a", ""}, 1, ""},
        {"! -o empty", {"!", "-o", ""}, 0, ""},
        {"! -eq 1 reads ! as an integer", {"!", "-eq", "1"}, 2, "!: expected integer\n"},
        // "!" before two arguments: the negation of their form.
        {"! ! (", {"!", "!", "("}, 0, ""},
        {"! ! empty", {"!", "!", ""}, 1, ""},
        {"! -d dir", {"!", "-d", "dir"}, 1, ""},
        {"! -n empty", {"!", "-n", ""}, 0, ""},
        // One argument in parentheses is that argument alone.
        {"( -f )", {"(", "-f", ")"}, 0, ""},
        {"( -e )", {"(", "-e", ")"}, 0, ""},
        {"( ! )", {"(", "!", ")"}, 0, ""},
        {"( ( )", {"(", "(", ")"}, 0, ""},
        {"( ) )", {"(", ")", ")"}, 0, ""},
        {"( empty )", {"(", "", ")"}, 1, ""},
        // "(" = ")" is a comparison, not a group.
        {"( = )", {"(", "=", ")"}, 1, ""},
        {"( != )", {"(", "!=", ")"}, 0, ""},
        // Four arguments: "!" before three, "(" and ")" around two.
        {"( -S ! )", {"(", "-S", "!", ")"}, 1, ""},
        {"( -d dir )", {"(", "-d", "dir", ")"}, 0, ""},
        {"( ! ( )", {"(", "!", "(", ")"}, 1, ""},
        {"( ! empty )", {"(", "!", "", ")"}, 0, ""},
        {"! = = x", {"!", "=", "=", "x"}, 0, ""},
        {"! ! = x", {"!", "!", "=", "x"}, 0, ""},
        {"! ! ! x", {"!", "!", "!", "x"}, 1, ""},
        {"! ! -f (", {"!", "!", "-f", "("}, 1, ""},
        {"! ( -f )", {"!", "(", "-f", ")"}, 1, ""},
        {"! ( empty )", {"!", "(", "", ")"}, 0, ""},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *program : {"test", "["}) {
            SCOPED_TRACE(program);
            std::vector<std::string> args = c.args;
            if (std::string(program) == "[")
                args.push_back("]");
            program_result result = f.run(args, nullptr, program);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(result.out, "");
        }
    }
}

// A short form that does not fit its arguments hands them to the general
// grammar, whose diagnostics they get, as they did before the forms followed
// POSIX.
TEST(TestForms, FallbacksKeepTheirDiagnostics)
{
    file_fixture f;
    f.check({
        {"! before two operands", {"!", "a", "b"}, 2, syntax_error},
        {"! before -t", {"!", "-t", "x"}, 2, "x: expected integer\n"},
        {"! before an open group", {"!", "(", "x"}, 2, syntax_error},
        {"! ! before two operands", {"!", "!", "a", "b"}, 2, syntax_error},
        {"! before three operands", {"!", "a", "b", "c"}, 2, syntax_error},
        {"two operands in parentheses", {"(", "a", "b", ")"}, 2, syntax_error},
        {"-t in parentheses", {"(", "-t", "x", ")"}, 2, "x: expected integer\n"},
        {"unclosed group of two", {"(", "(", "x", ")"}, 2, syntax_error},
        {"three arguments, no form", {"a", "b", "c"}, 2, syntax_error},
    });
}

TEST(TestForms, BracketForm)
{
    struct bracket_case {
        const char *name;
        std::string argv0;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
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
    EXPECT_EQ(result.err, "missing ]\n");
    EXPECT_EQ(result.out, "");
}

// A kernel gives every program it starts a name, so the empty vector only
// reaches test_main from a caller of its own.
TEST(TestForms, ArgcIsZero)
{
    program_result result = run_program({.in_child = [] {
        char *argv[] = {nullptr};
        test::test_main(0, argv);
    }});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "test: argc is zero\n");
    EXPECT_EQ(result.out, "");
}

// ------------------------------------------------------ recorded statuses

// The statuses that test gave every vector of up to four arguments over an
// alphabet (every operator spelling, "(", ")", the empty text, "x", the file
// "full", "0" and "1") at commit a1799cd, before the short forms followed
// POSIX. record_short_vectors.py recorded them by running that commit's
// program once for each vector, in a directory that holds only "full", a
// file of 150 bytes and mode 0644, with no terminal on any standard stream.
// The table, a digit for each vector, compresses from 3.5 MB to 6 KB; the
// build unpacks it.
struct recorded_statuses {
    std::vector<std::string> alphabet;
    std::vector<std::string> statuses; // one line for each argument count
};

recorded_statuses read_recorded(const std::string &path)
{
    recorded_statuses table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line.starts_with("#")) {
    }
    size_t symbols = line.empty() ? 0 : std::stoul(line);
    for (size_t i = 0; i < symbols && std::getline(in, line); ++i)
        table.alphabet.push_back(line);
    while (std::getline(in, line))
        table.statuses.push_back(line);
    return table;
}

// The vector of `count` arguments with the given number, the last argument
// counting fastest.
std::vector<std::string> vector_of(const recorded_statuses &table, size_t count, size_t index)
{
    std::vector<std::string> args(count);
    for (size_t i = count; i > 0; --i, index /= table.alphabet.size())
        args[i - 1] = table.alphabet[index % table.alphabet.size()];
    return args;
}

// Only a vector that gave 2 then may give something else now. Every vector
// that gave 0 or 1 (about 716,000) runs through test_main in one child
// process, where a diagnostic would end the run; the vector in test_main is
// then named.
TEST(TestForms, NoRecordedStatusChanges)
{
    static recorded_statuses table = read_recorded(QUV_SHORT_VECTORS);
    ASSERT_EQ(table.statuses.size(), 5u) << "argument counts 0 to 4 in " << QUV_SHORT_VECTORS;
    const size_t size = table.alphabet.size();
    for (size_t count = 0, vectors = 1; count < table.statuses.size(); ++count, vectors *= size)
        ASSERT_EQ(table.statuses[count].size(), vectors) << count << " arguments";
    for (int row = 0; row < test::operator_row_count; ++row) {
        std::string spelling = test::operator_rows[row].spelling;
        EXPECT_NE(std::find(table.alphabet.begin(), table.alphabet.end(), spelling),
                  table.alphabet.end())
            << "'" << spelling << "' is not in the alphabet";
    }

    testsupport::scratch_dir scratch{"quv-vectors"};
    ASSERT_FALSE(scratch.path.empty());
    std::string full = scratch.path + "/full";
    int fd = open(full.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 150), 0);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(chmod(full.c_str(), 0644), 0);

    program_result result = run_program({.in_child = [&] {
        if (chdir(scratch.path.c_str()) != 0)
            _exit(126);
        static size_t running_count, running_index;
        static bool running = false;
        std::atexit([] {
            if (running)
                std::printf("%s ends the run\n",
                            shown(vector_of(table, running_count, running_index)).c_str());
        });
        int mismatches = 0;
        for (size_t count = 0, vectors = 1; count < table.statuses.size();
             ++count, vectors *= size) {
            for (size_t index = 0; index < vectors; ++index) {
                char was = table.statuses[count][index];
                if (was != '0' && was != '1')
                    continue;
                std::vector<std::string> args = vector_of(table, count, index);
                std::string program_name = "test";
                std::vector<char *> argv = {program_name.data()};
                for (std::string &arg : args)
                    argv.push_back(arg.data());
                argv.push_back(nullptr);
                running_count = count, running_index = index, running = true;
                int now = test::test_main(static_cast<int>(count + 1), argv.data());
                running = false;
                if (now != was - '0' && ++mismatches <= 20)
                    std::printf("%s: was %c, now %d\n", shown(args).c_str(), was, now);
            }
        }
    }});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

} // namespace
