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

TEST(FindOperator, SpellingsAndNumbers)
{
    struct lookup_case {
        const char *name;
        bool binary;
        int index;
    };
    const std::vector<lookup_case> cases = {
        {"!", false, 0},
        {"-b", false, 1},
        {"-c", false, 2},
        {"-d", false, 3},
        {"-e", false, 4},
        {"-f", false, 5},
        {"-g", false, 6},
        {"-n", false, 9},
        {"-p", false, 10},
        {"-r", false, 11},
        {"-s", false, 12},
        {"-t", false, 13},
        {"-u", false, 14},
        {"-w", false, 15},
        {"-x", false, 16},
        {"-z", false, 17},
        {"-o", true, 0},
        {"|", true, 1},
        {"-a", true, 2},
        {"&", true, 3},
        {"=", true, 4},
        {"!=", true, 5},
        {"-eq", true, 6},
        {"-ne", true, 7},
        {"-gt", true, 8},
        {"-lt", true, 9},
        {"-le", true, 10},
        {"-ge", true, 11},
        // The whole argument must match a spelling.
        {"-ff", false, -1},
        {"-", false, -1},
        {"-f ", false, -1},
        {"f", false, -1},
        {"!!", false, -1},
        {"-eqq", true, -1},
        {"-e", true, -1},
        {"==", true, -1},
        {"-EQ", true, -1},
        {"||", true, -1},
        {"", false, -1},
        {"", true, -1},
        // Each list holds only its own kind.
        {"-a", false, -1},
        {"-o", false, -1},
        {"=", false, -1},
        {"!", true, -1},
        {"-f", true, -1},
        {"(", false, -1},
        {")", true, -1},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(std::string(c.binary ? "binary " : "unary ") + "'" + c.name + "'");
        EXPECT_EQ(find_operator(c.name, c.binary ? binary_names : unary_names), c.index);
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
        int operand_class;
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
        file_status cache{};
        prepare_operand(&value, c.operand_class, &cache);
        EXPECT_EQ(value.kind, c.kind);
        if (c.text != nullptr)
            EXPECT_STREQ(value.text, c.text);
        else
            EXPECT_EQ(value.number, c.number);
        EXPECT_EQ(cache.name, nullptr);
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

    file_status cache{};
    test_value first = string_of(x.c_str());
    prepare_operand(&first, CLASS_FILE, &cache);
    EXPECT_EQ(cache.name, x.c_str());
    EXPECT_EQ(cache.result, -1);

    int fd = open(x.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    test_value same_name = string_of(x_again.c_str());
    prepare_operand(&same_name, CLASS_FILE, &cache);
    EXPECT_EQ(cache.name, x.c_str()) << "same name must reuse the entry";
    EXPECT_EQ(cache.result, -1) << "same name must not be looked up again";

    test_value other = string_of(y.c_str());
    prepare_operand(&other, CLASS_FILE, &cache);
    EXPECT_EQ(cache.name, y.c_str());
    EXPECT_EQ(cache.result, -1);

    test_value back = string_of(x_again.c_str());
    prepare_operand(&back, CLASS_FILE, &cache);
    EXPECT_EQ(cache.name, x_again.c_str());
    EXPECT_EQ(cache.result, 0) << "a name that left the cache is looked up afresh";
    EXPECT_TRUE(S_ISREG(cache.status.st_mode));

    // A string operator's preparation leaves the cache alone.
    test_value text = string_of(y.c_str());
    prepare_operand(&text, CLASS_STRING, &cache);
    EXPECT_EQ(cache.name, x_again.c_str());

    std::filesystem::remove_all(dir);
}

TEST(ApplyOperator, VacantAndFoldedNumbersChangeNothing)
{
    for (int op : {7, 8, 19, 21, 30, -1, 1000}) {
        SCOPED_TRACE(op);
        test_value operands[2] = {string_of("left"), number_of(VALUE_INTEGER, 3)};
        file_status file{};
        apply_operator(op, operands, &file);
        EXPECT_EQ(operands[0].kind, VALUE_STRING);
        EXPECT_STREQ(operands[0].text, "left");
        EXPECT_EQ(operands[1].kind, VALUE_INTEGER);
        EXPECT_EQ(operands[1].number, 3);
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
        file_status cache{};
        prepare_operand(&value, CLASS_STRING, &cache);
    });
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "Cannot allocate memory\n");
    EXPECT_EQ(result.out, "");
}

} // namespace
