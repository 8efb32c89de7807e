// Unit tests of the evaluator's routines. Those that end the process run in a
// child of their own, whose status and output are captured.
#include "operators.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace test;

// Runs body in a child process of its own; a body that returns ends it with 0.
testsupport::program_result run_in_child(const std::function<void()> &body)
{
    return testsupport::run_program({.in_child = body});
}

test_value string_of(const char *text)
{
    test_value value{};
    value.kind = VALUE_STRING;
    value.text = text;
    return value;
}

test_value number_of(int kind, int32_t number)
{
    test_value value{};
    value.kind = kind;
    value.number = number;
    return value;
}

// A fixture directory holding a file of each kind and mode the primaries tell
// apart, removed at the end.
struct file_fixture {
    testsupport::scratch_dir scratch{"quv-rows"};
    std::string dir = scratch.path;

    file_fixture()
    {
        if (dir.empty())
            std::abort();
        make("empty", "", 0644);
        make("full", "text", 0644);
        make("unreadable", "", 0244);
        make("readonly", "", 0444);
        make("program", "", 0755);
        make("setuid", "", 04644);
        make("setgid", "", 02644);
        if (mkdir(path("dir").c_str(), 0755) != 0 || mkfifo(path("fifo").c_str(), 0644) != 0 ||
            symlink("full", path("link").c_str()) != 0 ||
            link(path("full").c_str(), path("hard").c_str()) != 0)
            std::abort();
        set_mtime("empty", 100);
        set_mtime("full", 200);
    }

    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }

    void make(const std::string &name, const char *text, mode_t mode) const
    {
        FILE *file = std::fopen(path(name).c_str(), "w");
        if (file == nullptr || std::fputs(text, file) < 0 || std::fclose(file) != 0 ||
            chmod(path(name).c_str(), mode) != 0)
            std::abort();
    }

    void set_mtime(const std::string &name, time_t seconds) const
    {
        timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        if (utimensat(AT_FDCWD, path(name).c_str(), times, 0) != 0)
            std::abort();
    }
};

// Evaluates the arguments in this process; "@name" stands for the fixture's
// file of that name.
int run_test(const file_fixture &f, const std::vector<std::string> &args)
{
    std::vector<std::string> texts = {"test"};
    for (const std::string &arg : args)
        texts.push_back(arg.size() > 1 && arg[0] == '@' ? f.path(arg.substr(1)) : arg);
    std::vector<char *> argv;
    for (std::string &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    return test_main(static_cast<int>(texts.size()), argv.data());
}

// Every row is what a lookup of its own spelling finds, of its own kind only.
TEST(FindOperator, EachRowByItsSpelling)
{
    ASSERT_GT(operator_row_count, 0);
    for (int i = 0; i < operator_row_count; ++i) {
        const operator_entry &row = operator_rows[i];
        SCOPED_TRACE(std::string("'") + row.spelling + "'");
        EXPECT_EQ(find_operator(row.spelling, row.kind), &row);
        EXPECT_EQ(find_operator(row.spelling, row.kind == UNARY ? BINARY : UNARY), nullptr);
    }
}

// Each spelling means what the manual says: for each, an expression that is
// true and one that is false where the fixture allows, evaluated both by the
// short form of its argument count and, in parentheses, by the grammar.
TEST(FindOperator, EachSpellingMeansWhatTheManualSays)
{
    file_fixture f;
    struct meaning_case {
        const char *spelling;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<meaning_case> cases = {
        {"!", {"!", ""}, 0},
        {"!", {"!", "x"}, 1},
        {"-b", {"-b", "@full"}, 1},
        {"-c", {"-c", "/dev/null"}, 0},
        {"-c", {"-c", "@full"}, 1},
        {"-d", {"-d", "@dir"}, 0},
        {"-d", {"-d", "@full"}, 1},
        {"-e", {"-e", "@empty"}, 0},
        {"-e", {"-e", "@missing"}, 1},
        {"-f", {"-f", "@full"}, 0},
        {"-f", {"-f", "@dir"}, 1},
        {"-g", {"-g", "@setgid"}, 0},
        {"-g", {"-g", "@setuid"}, 1},
        {"-h", {"-h", "@link"}, 0},
        {"-h", {"-h", "@full"}, 1},
        {"-L", {"-L", "@link"}, 0},
        {"-L", {"-L", "@hard"}, 1},
        {"-n", {"-n", "abc"}, 0},
        {"-n", {"-n", ""}, 1},
        {"-n", {"-n", "abc", "-eq", "3"}, 0},
        {"-p", {"-p", "@fifo"}, 0},
        {"-p", {"-p", "@full"}, 1},
        {"-r", {"-r", "@full"}, 0},
        {"-r", {"-r", "@unreadable"}, 1},
        {"-S", {"-S", "@full"}, 1},
        {"-s", {"-s", "@full"}, 0},
        {"-s", {"-s", "@empty"}, 1},
        {"-s", {"-s", "@full", "-eq", "4"}, 0},
        {"-t", {"-t", "99"}, 1},
        {"-u", {"-u", "@setuid"}, 0},
        {"-u", {"-u", "@setgid"}, 1},
        {"-w", {"-w", "@full"}, 0},
        {"-w", {"-w", "@readonly"}, 1},
        {"-x", {"-x", "@program"}, 0},
        {"-x", {"-x", "@full"}, 1},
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
        {"-ef", {"@full", "-ef", "@hard"}, 0},
        {"-ef", {"@full", "-ef", "@empty"}, 1},
        {"-nt", {"@full", "-nt", "@empty"}, 0},
        {"-nt", {"@empty", "-nt", "@full"}, 1},
        {"-ot", {"@empty", "-ot", "@full"}, 0},
        {"-ot", {"@full", "-ot", "@empty"}, 1},
    };
    // The set-ID bits may be refused on some file systems.
    struct stat status {};
    bool set_ids = stat(f.path("setuid").c_str(), &status) == 0 && (status.st_mode & S_ISUID) &&
                   stat(f.path("setgid").c_str(), &status) == 0 && (status.st_mode & S_ISGID);
    for (const meaning_case &c : cases) {
        if (!set_ids && (std::strcmp(c.spelling, "-u") == 0 || std::strcmp(c.spelling, "-g") == 0))
            continue;
        const std::vector<std::string> &args = c.args;
        std::string shown;
        for (const std::string &arg : args)
            shown += " '" + arg + "'";
        SCOPED_TRACE("test" + shown);
        EXPECT_EQ(run_test(f, args), c.status);
        std::vector<std::string> grouped = {"("};
        grouped.insert(grouped.end(), args.begin(), args.end());
        grouped.push_back(")");
        EXPECT_EQ(run_test(f, grouped), c.status) << "in parentheses";
    }
    for (int i = 0; i < operator_row_count; ++i) {
        const char *spelling = operator_rows[i].spelling;
        bool covered = false;
        for (const meaning_case &c : cases)
            covered = covered || std::strcmp(c.spelling, spelling) == 0;
        EXPECT_TRUE(covered) << "no case for '" << spelling << "'";
    }
}

TEST(FindOperator, NotASpelling)
{
    struct miss_case {
        const char *name;
        bool binary;
    };
    const std::vector<miss_case> cases = {
        // The whole argument must match a spelling.
        {"-ff", false},
        {"-", false},
        {"-f ", false},
        {"f", false},
        {"!!", false},
        {"-hh", false},
        {"-eqq", true},
        {"-ef ", true},
        {"-e", true},
        {"==", true},
        {"<=", true},
        {">>", true},
        {"-EQ", true},
        {"-NT", true},
        {"||", true},
        {"", false},
        {"", true},
        // Case counts: "-l" and "-H" are no primaries.
        {"-l", false},
        {"-H", false},
        // Bytes above 0x7F are no spelling's.
        {"-\xe6", false},
        {"\xff", true},
        {"-\xef", true},
        // Each list holds only its own kind.
        {"-a", false},
        {"-o", false},
        {"=", false},
        {"<", false},
        {"-nt", false},
        {"!", true},
        {"-f", true},
        {"-h", true},
        {"-S", true},
        {"(", false},
        {")", true},
    };
    for (const miss_case &c : cases) {
        SCOPED_TRACE(std::string(c.binary ? "binary " : "unary ") + "'" + c.name + "'");
        EXPECT_EQ(find_operator(c.name, c.binary ? BINARY : UNARY), nullptr);
    }
}

TEST(ValueIsFalse, TruthRule)
{
    struct truth_case {
        const char *name;
        test_value value;
        int is_false;
    };
    const std::vector<truth_case> cases = {
        {"empty string", string_of(""), 1},
        {"string", string_of("x"), 0},
        {"string 0", string_of("0"), 0},
        {"blank string", string_of(" "), 0},
        {"integer 0", number_of(VALUE_INTEGER, 0), 1},
        {"integer 1", number_of(VALUE_INTEGER, 1), 0},
        {"negative integer", number_of(VALUE_INTEGER, -1), 0},
        {"smallest integer", number_of(VALUE_INTEGER, INT32_MIN), 0},
        {"false boolean", number_of(VALUE_BOOLEAN, 0), 1},
        {"true boolean", number_of(VALUE_BOOLEAN, 1), 0},
        {"boolean of another number", number_of(VALUE_BOOLEAN, 7), 0},
    };
    for (const truth_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_is_false(c.value), c.is_false);
    }
}

TEST(ParseIntegerOperand, Accepted)
{
    struct number_case {
        const char *text;
        int32_t number;
    };
    const std::vector<number_case> cases = {
        {"42", 42},
        {"  42", 42},
        {"007", 7},
        {"-7", -7},
        {"0", 0},
        {"-0", 0},
        {" \t\n\v\f\r5", 5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"0000000000002147483647", 2147483647},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        int32_t number = 12345;
        parse_integer_operand(c.text, &number);
        EXPECT_EQ(number, c.number);
    }
}

TEST(ParseIntegerOperand, Refused)
{
    struct refusal_case {
        const char *text;
        const char *err;
    };
    const std::vector<refusal_case> cases = {
        {"+7", "+7: expected integer\n"},
        {"- 7", "- 7: expected integer\n"},
        {"--7", "--7: expected integer\n"},
        {"-", "-: expected integer\n"},
        {"abc", "abc: expected integer\n"},
        {"", ": expected integer\n"},
        {" \t ", ": expected integer\n"},
        {"  x1", "x1: expected integer\n"},
        {"\xa0"
         "5",
         "\xa0"
         "5: expected integer\n"},
        {"42 ", "42 : trailing non-numeric characters\n"},
        {" 12abc", "12abc: trailing non-numeric characters\n"},
        {"0x10", "0x10: trailing non-numeric characters\n"},
        {"1.5", "1.5: trailing non-numeric characters\n"},
        {"99999999999x", "99999999999x: trailing non-numeric characters\n"},
        {"2147483648", "2147483648: overflow\n"},
        {"99999999999", "99999999999: overflow\n"},
        {" 9223372036854775808", "9223372036854775808: overflow\n"},
        {"-2147483649", "-2147483649: underflow\n"},
        {"-99999999999", "-99999999999: underflow\n"},
        {"-9223372036854775809", "-9223372036854775809: underflow\n"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        testsupport::program_result result = run_in_child([&] {
            int32_t number = 0;
            parse_integer_operand(c.text, &number);
        });
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
}

TEST(PrepareOperand, ConvertsToTheClass)
{
    struct conversion_case {
        const char *name;
        test_value value;
        operand_class operand;
        int kind;
        const char *text; // expected text, for a string result
        int32_t number;   // expected number otherwise
    };
    const std::vector<conversion_case> cases = {
        {"string to integer", string_of(" -12"), CLASS_INTEGER, VALUE_INTEGER, nullptr, -12},
        {"integer stays", number_of(VALUE_INTEGER, 9), CLASS_INTEGER, VALUE_INTEGER, nullptr, 9},
        {"boolean keeps its number", number_of(VALUE_BOOLEAN, 5), CLASS_INTEGER, VALUE_INTEGER,
         nullptr, 5},
        {"integer to text", number_of(VALUE_INTEGER, -5), CLASS_STRING, VALUE_STRING, "-5", 0},
        {"smallest integer to text", number_of(VALUE_INTEGER, INT32_MIN), CLASS_STRING,
         VALUE_STRING, "-2147483648", 0},
        {"true boolean to text", number_of(VALUE_BOOLEAN, 1), CLASS_STRING, VALUE_STRING, "true",
         0},
        {"other true boolean to text", number_of(VALUE_BOOLEAN, -3), CLASS_STRING, VALUE_STRING,
         "true", 0},
        {"false boolean to text", number_of(VALUE_BOOLEAN, 0), CLASS_STRING, VALUE_STRING, "", 0},
        {"string stays", string_of("12"), CLASS_STRING, VALUE_STRING, "12", 0},
        {"class none leaves a boolean", number_of(VALUE_BOOLEAN, 4), CLASS_NONE, VALUE_BOOLEAN,
         nullptr, 4},
        {"class none leaves a string", string_of("7"), CLASS_NONE, VALUE_STRING, "7", 0},
    };
    for (const conversion_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_value value = c.value;
        file_cache cache{};
        EXPECT_EQ(prepare_operand(&value, c.operand, &cache), nullptr);
        EXPECT_EQ(value.kind, c.kind);
        if (c.text != nullptr)
            EXPECT_STREQ(value.text, c.text);
        else
            EXPECT_EQ(value.number, c.number);
        EXPECT_EQ(cache.by_stat[0].name, nullptr);
        EXPECT_EQ(cache.by_stat[1].name, nullptr);
        EXPECT_EQ(cache.by_lstat.name, nullptr);
    }
}

// A file created after a failed lookup stays unseen while the cache holds its
// name, which shows that the second preparation did not look it up again.
TEST(PrepareOperand, FileCache)
{
    testsupport::scratch_dir scratch{"quv-cache"};
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = scratch.path;
    const std::string x = dir + "/x", x_again = dir + "/x", y = dir + "/y";

    file_cache cache{};
    test_value first = string_of(x.c_str());
    const file_status *x_file = prepare_operand(&first, CLASS_FILE, &cache);
    ASSERT_NE(x_file, nullptr);
    EXPECT_EQ(x_file->name, x.c_str());
    EXPECT_EQ(x_file->result, -1);

    int fd = open(x.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    test_value same_name = string_of(x_again.c_str());
    EXPECT_EQ(prepare_operand(&same_name, CLASS_FILE, &cache), x_file)
        << "same name must reuse the lookup";
    EXPECT_EQ(x_file->result, -1) << "same name must not be looked up again";

    // The same name looked up by lstat is a lookup of its own.
    test_value unfollowed = string_of(x_again.c_str());
    const file_status *x_link = prepare_operand(&unfollowed, CLASS_LINK, &cache);
    ASSERT_NE(x_link, nullptr);
    EXPECT_NE(x_link, x_file);
    EXPECT_EQ(x_link->result, 0);
    EXPECT_EQ(x_file->result, -1) << "a lookup by lstat leaves that by stat alone";

    // Another name is looked up beside the last one, which stays readable:
    // the right operand of a comparison while its left is looked up.
    test_value other = string_of(y.c_str());
    const file_status *y_file = prepare_operand(&other, CLASS_FILE, &cache);
    ASSERT_NE(y_file, nullptr);
    EXPECT_NE(y_file, x_file);
    EXPECT_EQ(y_file->name, y.c_str());
    EXPECT_EQ(y_file->result, -1);
    EXPECT_EQ(x_file->name, x.c_str());
    EXPECT_EQ(x_file->result, -1);
    EXPECT_EQ(x_link->name, x_again.c_str()) << "a lookup by stat leaves that by lstat alone";

    // Only the last lookup is reused: x left the cache when y was looked up.
    test_value back = string_of(x_again.c_str());
    const file_status *x_afresh = prepare_operand(&back, CLASS_FILE, &cache);
    ASSERT_NE(x_afresh, nullptr);
    EXPECT_NE(x_afresh, y_file);
    EXPECT_EQ(x_afresh->name, x_again.c_str());
    EXPECT_EQ(x_afresh->result, 0) << "a name that left the cache is looked up afresh";
    EXPECT_TRUE(S_ISREG(x_afresh->status.st_mode));
    EXPECT_EQ(y_file->result, -1) << "the lookup before the last stays as it was";

    // lstat sees the link, stat what it points to.
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink("x", link.c_str()), 0);
    test_value link_itself = string_of(link.c_str());
    EXPECT_TRUE(S_ISLNK(prepare_operand(&link_itself, CLASS_LINK, &cache)->status.st_mode));
    test_value link_target = string_of(link.c_str());
    EXPECT_TRUE(S_ISREG(prepare_operand(&link_target, CLASS_FILE, &cache)->status.st_mode));

    // A string operator's preparation leaves the cache alone.
    file_cache before = cache;
    test_value text = string_of(y.c_str());
    EXPECT_EQ(prepare_operand(&text, CLASS_STRING, &cache), nullptr);
    EXPECT_EQ(std::memcmp(&before, &cache, sizeof cache), 0);
}

file_status looked_up(time_t seconds, long nanoseconds, dev_t device = 1, ino_t inode = 1)
{
    file_status file{};
    file.name = "f";
    file.status.st_mtim.tv_sec = seconds;
    file.status.st_mtim.tv_nsec = nanoseconds;
    file.status.st_dev = device;
    file.status.st_ino = inode;
    return file;
}

file_status not_found()
{
    file_status file{};
    file.name = "f";
    file.result = -1;
    return file;
}

// The binary file primaries on lookups made up here, so that times and
// identities need no file system that keeps them.
TEST(ApplyOperator, FileComparisons)
{
    struct comparison_case {
        const char *name;
        file_status left, right;
        bool same, newer, older;
    };
    const std::vector<comparison_case> cases = {
        {"equal times", looked_up(100, 5), looked_up(100, 5), true, false, false},
        {"nanoseconds later", looked_up(100, 6), looked_up(100, 5), true, true, false},
        {"nanoseconds earlier", looked_up(100, 5), looked_up(100, 6), true, false, true},
        {"a second later, fewer nanoseconds", looked_up(101, 0), looked_up(100, 999999999), true,
         true, false},
        {"a second earlier, more nanoseconds", looked_up(99, 999999999), looked_up(100, 0), true,
         false, true},
        {"times before 1970", looked_up(-5, 0), looked_up(-6, 0), true, true, false},
        {"other inode", looked_up(1, 0, 1, 1), looked_up(1, 0, 1, 2), false, false, false},
        {"other device", looked_up(1, 0, 1, 1), looked_up(1, 0, 2, 1), false, false, false},
        {"right missing", looked_up(1, 0), not_found(), false, true, false},
        {"left missing", not_found(), looked_up(1, 0), false, false, true},
        {"both missing", not_found(), not_found(), false, false, false},
    };
    for (const comparison_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [op, expected] : {std::pair{OP_SAME_FILE, c.same}, std::pair{OP_NEWER, c.newer},
                                    std::pair{OP_OLDER, c.older}}) {
            SCOPED_TRACE(op);
            test_value operands[2] = {string_of("l"), string_of("r")};
            apply_operator(op, operands, &c.left, &c.right);
            EXPECT_EQ(operands[0].kind, VALUE_BOOLEAN);
            EXPECT_EQ(operands[0].number, expected ? 1 : 0);
        }
    }
}

// Chains of simple terms joined by "-a" and "-o", and what ends such a chain
// partway: a "(", a "!", an operand spelled as an operator, a comparison of a
// term's result. Each ends as the grammar reads it, whatever came before;
// "@name" is the fixture's file of that name.
TEST(Evaluate, ChainsOfSimpleTerms)
{
    file_fixture f;
    struct chain_case {
        std::vector<std::string> args;
        int status;
        const char *err;
    };
    std::vector<std::string> long_chain = {"-n", "x"};
    for (int i = 0; i < 30; ++i)
        long_chain.insert(long_chain.end(), {"-a", "-n", "x"});
    std::vector<std::string> long_false_chain = long_chain;
    long_false_chain.back() = "";
    const std::vector<chain_case> cases = {
        {{"-f", "@full", "-a", "-d", "@dir", "-a", "x"}, 0, ""},
        {{"-f", "@full", "-a", "-f", "@dir", "-a", "x"}, 1, ""},
        {{"@full", "-nt", "@empty", "-a", "@empty", "-ot", "@full"}, 0, ""},
        {{"@full", "-nt", "@empty", "-a", "@full", "-ot", "@empty"}, 1, ""},
        // "-a" binds tighter than "-o".
        {{"", "-a", "x", "-o", "y"}, 0, ""},
        {{"x", "-o", "", "-a", ""}, 0, ""},
        {{"", "-o", "x", "-a", ""}, 1, ""},
        {{"", "-o", "", "-o", "", "-o", "x"}, 0, ""},
        {{"x", "-a", "x", "-a", "x", "-a", ""}, 1, ""},
        // A unary operator last is an operand.
        {{"x", "-a", "x", "-a", "-f"}, 0, ""},
        // Spellings of operators as operands where no operator can stand.
        {{"-nt", "-nt", "-nt", "-a", "x"}, 1, ""},
        {{"-a", "=", "-a", "-a", "-o", "!=", "-nt"}, 0, ""},
        {{"x", "-a", "-a", "-a", "y"}, 0, ""},
        {{"-f", "-a", "-f", "-a", "x"}, 2, "syntax error\n"},
        {{"x", "y", "-a", "z"}, 2, "syntax error\n"},
        {{"x", "-a", "y", ")"}, 2, "syntax error\n"},
        {{"x", "-a", "y", "-a"}, 2, "syntax error\n"},
        // A "(" or "!" partway, after a "-o" whose left side holds or not.
        {{"x", "-a", "!", "", "-a", "y"}, 0, ""},
        {{"x", "-a", "!", "x", "-o", ""}, 1, ""},
        {{"", "-o", "!", "x", "-o", "y"}, 0, ""},
        {{"x", "-o", "", "-a", "!", ""}, 0, ""},
        {{"", "-o", "x", "-a", "!", "x"}, 1, ""},
        {{"x", "-o", "y", "-a", "(", "", ")"}, 0, ""},
        {{"", "-o", "y", "-a", "(", "", ")"}, 1, ""},
        {{"(", "x", ")", "-a", "y"}, 0, ""},
        // A term's result compared: "-f" of a directory is false, whose text
        // is empty; a comparison's result is compared again.
        {{"-f", "@full", "-a", "-f", "@dir", "=", ""}, 0, ""},
        {{"y", "-a", "x", "=", "x", "=", ""}, 1, ""},
        {{"-f", "-d", "@dir", "-a", "x"}, 1, ""},
        // The operands of a term that cannot change the result are still
        // converted.
        {{"1", "-eq", "2", "-a", "x", "-eq", "1"}, 2, "x: expected integer\n"},
        {{"1", "-eq", "1", "-o", "1", "-eq", "y", "-a", "x"}, 2, "y: expected integer\n"},
        {{"x", "-a", "2", "-lt", "z", "-o", "w", "-lt", "1"}, 2, "z: expected integer\n"},
        // Longer chains than the operator stack holds, which needs none.
        {long_chain, 0, ""},
        {long_false_chain, 1, ""},
    };
    for (const chain_case &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args)
            shown += " '" + arg + "'";
        SCOPED_TRACE("test" + shown);
        testsupport::program_result result = run_in_child([&] { std::exit(run_test(f, c.args)); });
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
}

TEST(Entry, ArgcIsZero)
{
    testsupport::program_result result = run_in_child([] {
        char *argv[] = {nullptr};
        test_main(0, argv);
    });
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "test: argc is zero\n");
    EXPECT_EQ(result.out, "");
}

// With the address space capped at what the process already holds and the
// heap used up, the conversion buffer cannot be had.
TEST(PrepareOperand, ConversionBufferUnavailable)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator does not fail under an address-space cap";
#endif
    testsupport::program_result result = run_in_child([] {
        FILE *statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1)
            _exit(112);
        std::fclose(statm);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(getpagesize());
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(113);
        // Freed chunks of every small size must go too, not only the top.
        void *volatile block;
        for (size_t size = 1; size <= 1024; ++size)
            do
                block = std::malloc(size);
            while (block != nullptr);
        test_value value = number_of(VALUE_INTEGER, 5);
        file_cache cache{};
        prepare_operand(&value, CLASS_STRING, &cache);
    });
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "Cannot allocate memory\n");
    EXPECT_EQ(result.out, "");
}

} // namespace
