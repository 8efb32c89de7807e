// Unit tests of the evaluator's routines. Those that end the process run in a
// child of their own, whose status and output are captured.
#include "operators.h"
#include "run_program.h"
#include "test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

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

// Every spelling, with what its row says, written out here so that a wrong row
// in the table is caught.
TEST(FindOperator, EverySpelling)
{
    struct row_case {
        const char *name;
        bool binary;
        test_operator op;
        int priority;
        operand_class operand;
    };
    const std::vector<row_case> cases = {
        {"!", false, OP_NOT, 3, CLASS_NONE},
        {"-b", false, OP_BLOCK, 12, CLASS_FILE},
        {"-c", false, OP_CHARACTER, 12, CLASS_FILE},
        {"-d", false, OP_DIRECTORY, 12, CLASS_FILE},
        {"-e", false, OP_EXISTS, 12, CLASS_FILE},
        {"-f", false, OP_REGULAR, 12, CLASS_FILE},
        {"-g", false, OP_SETGID, 12, CLASS_FILE},
        {"-h", false, OP_SYMLINK, 12, CLASS_LINK},
        {"-L", false, OP_SYMLINK, 12, CLASS_LINK},
        {"-n", false, OP_LENGTH, 12, CLASS_STRING},
        {"-p", false, OP_FIFO, 12, CLASS_FILE},
        {"-r", false, OP_READABLE, 12, CLASS_FILE},
        {"-S", false, OP_SOCKET, 12, CLASS_FILE},
        {"-s", false, OP_SIZE, 12, CLASS_FILE},
        {"-t", false, OP_TERMINAL, 12, CLASS_INTEGER},
        {"-u", false, OP_SETUID, 12, CLASS_FILE},
        {"-w", false, OP_WRITABLE, 12, CLASS_FILE},
        {"-x", false, OP_EXECUTABLE, 12, CLASS_FILE},
        {"-z", false, OP_EMPTY, 12, CLASS_STRING},
        {"-o", true, OP_OR, 1, CLASS_NONE},
        {"|", true, OP_OR, 1, CLASS_NONE},
        {"-a", true, OP_AND, 2, CLASS_NONE},
        {"&", true, OP_AND, 2, CLASS_NONE},
        {"=", true, OP_EQUAL, 4, CLASS_STRING},
        {"!=", true, OP_NOT_EQUAL, 4, CLASS_STRING},
        {"<", true, OP_BEFORE, 4, CLASS_STRING},
        {">", true, OP_AFTER, 4, CLASS_STRING},
        {"-eq", true, OP_EQ, 4, CLASS_INTEGER},
        {"-ne", true, OP_NE, 4, CLASS_INTEGER},
        {"-gt", true, OP_GT, 4, CLASS_INTEGER},
        {"-lt", true, OP_LT, 4, CLASS_INTEGER},
        {"-le", true, OP_LE, 4, CLASS_INTEGER},
        {"-ge", true, OP_GE, 4, CLASS_INTEGER},
        {"-ef", true, OP_SAME_FILE, 4, CLASS_FILE},
        {"-nt", true, OP_NEWER, 4, CLASS_FILE},
        {"-ot", true, OP_OLDER, 4, CLASS_FILE},
    };
    for (const row_case &c : cases) {
        SCOPED_TRACE(std::string(c.binary ? "binary " : "unary ") + "'" + c.name + "'");
        const operator_entry *entry =
            find_operator(c.name, c.binary ? binary_operators : unary_operators);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->spelling, c.name);
        EXPECT_EQ(entry->op, c.op);
        EXPECT_EQ(entry->priority, c.priority);
        EXPECT_EQ(entry->operand, c.operand);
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
        EXPECT_EQ(find_operator(c.name, c.binary ? binary_operators : unary_operators), nullptr);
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
        EXPECT_EQ(cache.by_stat.name, nullptr);
        EXPECT_EQ(cache.by_lstat.name, nullptr);
    }
}

// A file created after a failed lookup stays unseen while the cache holds its
// name, which shows that the second preparation did not look it up again.
TEST(PrepareOperand, OneEntryFileCache)
{
    char pattern[] = "/tmp/quv-cache-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string x = dir + "/x", x_again = dir + "/x", y = dir + "/y";

    file_cache cache{};
    test_value first = string_of(x.c_str());
    EXPECT_EQ(prepare_operand(&first, CLASS_FILE, &cache), &cache.by_stat);
    EXPECT_EQ(cache.by_stat.name, x.c_str());
    EXPECT_EQ(cache.by_stat.result, -1);

    int fd = open(x.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    test_value same_name = string_of(x_again.c_str());
    prepare_operand(&same_name, CLASS_FILE, &cache);
    EXPECT_EQ(cache.by_stat.name, x.c_str()) << "same name must reuse the entry";
    EXPECT_EQ(cache.by_stat.result, -1) << "same name must not be looked up again";

    // The same name looked up by lstat is a lookup of its own.
    test_value unfollowed = string_of(x_again.c_str());
    EXPECT_EQ(prepare_operand(&unfollowed, CLASS_LINK, &cache), &cache.by_lstat);
    EXPECT_EQ(cache.by_lstat.name, x_again.c_str());
    EXPECT_EQ(cache.by_lstat.result, 0);
    EXPECT_EQ(cache.by_stat.result, -1) << "a lookup by lstat leaves that by stat alone";

    test_value other = string_of(y.c_str());
    prepare_operand(&other, CLASS_FILE, &cache);
    EXPECT_EQ(cache.by_stat.name, y.c_str());
    EXPECT_EQ(cache.by_stat.result, -1);
    EXPECT_EQ(cache.by_lstat.name, x_again.c_str())
        << "a lookup by stat leaves that by lstat alone";

    test_value back = string_of(x_again.c_str());
    prepare_operand(&back, CLASS_FILE, &cache);
    EXPECT_EQ(cache.by_stat.name, x_again.c_str());
    EXPECT_EQ(cache.by_stat.result, 0) << "a name that left the cache is looked up afresh";
    EXPECT_TRUE(S_ISREG(cache.by_stat.status.st_mode));

    // lstat sees the link, stat what it points to.
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink("x", link.c_str()), 0);
    test_value link_itself = string_of(link.c_str());
    prepare_operand(&link_itself, CLASS_LINK, &cache);
    EXPECT_TRUE(S_ISLNK(cache.by_lstat.status.st_mode));
    test_value link_target = string_of(link.c_str());
    prepare_operand(&link_target, CLASS_FILE, &cache);
    EXPECT_TRUE(S_ISREG(cache.by_stat.status.st_mode));

    // A string operator's preparation leaves the cache alone.
    test_value text = string_of(y.c_str());
    EXPECT_EQ(prepare_operand(&text, CLASS_STRING, &cache), nullptr);
    EXPECT_EQ(cache.by_stat.name, link.c_str());
    EXPECT_EQ(cache.by_lstat.name, link.c_str());

    std::filesystem::remove_all(dir);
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
