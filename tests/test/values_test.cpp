// The values that operators leave for the operators around them: their
// truth, how each kind becomes the kind an operator needs, the values of "-a"
// and "-o", and what the side of "-a" or "-o" that is skipped leaves. Groups
// of two parentheses make an expression long enough for the general grammar.
#include "run_program.h"
#include "test.h"
#include "test_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_test;

// The final value of an expression is its status: a string is false when
// empty, an integer or a condition when 0.
TEST(TestValues, TruthRule)
{
    file_fixture f;
    f.check({
        {"empty string", {"(", "(", "", ")", ")"}, 1, ""},
        {"string", {"(", "(", "x", ")", ")"}, 0, ""},
        {"string 0", {"(", "(", "0", ")", ")"}, 0, ""},
        {"blank string", {"(", "(", " ", ")", ")"}, 0, ""},
        {"integer 0", {"(", "(", "-n", "", ")", ")"}, 1, ""},
        {"integer 1", {"(", "(", "-n", "x", ")", ")"}, 0, ""},
        {"size 0", {"(", "(", "-s", "reg", ")", ")"}, 1, ""},
        {"size 150", {"(", "(", "-s", "full", ")", ")"}, 0, ""},
        {"false condition", {"(", "(", "-z", "x", ")", ")"}, 1, ""},
        {"true condition", {"(", "(", "-z", "", ")", ")"}, 0, ""},
        {"negated integer 0", {"!", "-n", "", "-a", "x"}, 0, ""},
        {"negated string 0", {"!", "0", "-a", "x", "-a", "x"}, 1, ""},
    });
}

// An operand becomes what its operator's class needs: an integer is read
// from a string, a condition counts as 1 or 0; a string is an integer's
// decimal text, "true" for a true condition and empty for a false one.
// "!", "-a" and "-o" leave their operands as they are.
TEST(TestValues, KindsConvert)
{
    file_fixture f;
    f.check({
        {"string to integer", {" -12", "-eq", "-12", "-a", "x"}, 0, ""},
        {"integer stays", {"-n", "abc", "-eq", "3"}, 0, ""},
        {"true condition as integer", {"(", "-z", "", ")", "-eq", "1"}, 0, ""},
        {"false condition as integer", {"(", "-z", "x", ")", "-eq", "0"}, 0, ""},
        {"integer to text", {"(", "-n", "abc", ")", "=", "3"}, 0, ""},
        {"size to text", {"-s", "full", "=", "150", "-a", "x"}, 0, ""},
        {"true condition to text", {"(", "-z", "", ")", "=", "true"}, 0, ""},
        {"false condition to text", {"(", "-z", "x", ")", "=", ""}, 0, ""},
        {"string stays", {"(", "12", ")", "=", "12"}, 0, ""},
        {"string is not read as a number", {"(", "012", ")", "=", "12"}, 1, ""},
        {"-o leaves a condition", {"(", "-z", "", "-o", "x", ")", "-eq", "1"}, 0, ""},
        {"-o leaves a string", {"(", "7", "-o", "x", ")", "-eq", "7"}, 0, ""},
        {"integer to a file name", {"-f", "-n", "abc"}, 0, ""},
    });
}

TEST(TestValues, OfOrAndAnd)
{
    file_fixture f;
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
        {"skipped side inside a skipped side", {"x", "-o", "(", "", "-a", "y", ")"}, 0, ""},
        {"-a after a skipped -o", {"x", "-o", "y", "-a", "z", "-a", ""}, 0, ""},
        // Preparation still runs on a skipped side.
        {"skipped -a still parses", {"", "-a", "abc", "-eq", "1"}, 2, "abc: expected integer\n"},
        {"skipped -o still parses",
         {"x", "-o", "1", "-eq", "2x"},
         2,
         "2x: trailing non-numeric characters\n"},
        {"skipped -t still parses", {"x", "-o", "-t", "x"}, 2, "x: expected integer\n"},
    });
}

// An operator that a skipped side does not apply leaves a value of its
// result's kind, an integer for "-n" and "-s" and a condition for every
// other, so an operator around it reads the same kind whichever side of
// "-a" or "-o" is skipped: each expression gives what it gives with the
// sides swapped. "-a" and "-o" themselves leave their left operand, and an
// operand written as text is still read.
TEST(TestValues, SkippedOperatorsLeaveTheirKind)
{
    file_fixture f;
    struct sides_case {
        const char *name;
        std::vector<std::string> skipped, swapped;
        int status;
        std::string err;
    };
    const std::vector<sides_case> cases = {
        {"length", {"x", "-o", "-n", "x", "-eq", "1"}, {"-n", "x", "-eq", "1", "-o", "x"}, 0, ""},
        {"size",
         {"-z", "", "-o", "-s", "full", "-gt", "100000"},
         {"-s", "full", "-gt", "100000", "-o", "-z", ""},
         0,
         ""},
        {"length after a false -a",
         {"", "-a", "-n", "x", "-gt", "0"},
         {"-n", "x", "-gt", "0", "-a", ""},
         1,
         ""},
        {"-z", {"x", "-o", "-z", "y", "-eq", "1"}, {"-z", "y", "-eq", "1", "-o", "x"}, 0, ""},
        {"file primary",
         {"x", "-o", "-f", "full", "-eq", "1"},
         {"-f", "full", "-eq", "1", "-o", "x"},
         0,
         ""},
        {"string comparison",
         {"x", "-o", "(", "a", "=", "b", ")", "-eq", "1"},
         {"(", "a", "=", "b", ")", "-eq", "1", "-o", "x"},
         0,
         ""},
        {"file comparison",
         {"x", "-o", "(", "full", "-nt", "reg", ")", "-eq", "1"},
         {"(", "full", "-nt", "reg", ")", "-eq", "1", "-o", "x"},
         0,
         ""},
        {"negation",
         {"x", "-o", "(", "!", "y", ")", "-eq", "0"},
         {"(", "!", "y", ")", "-eq", "0", "-o", "x"},
         0,
         ""},
        {"length as text",
         {"x", "-o", "-n", "abc", "=", "3"},
         {"-n", "abc", "=", "3", "-o", "x"},
         0,
         ""},
        {"-a leaves its left operand",
         {"x", "-o", "(", "", "-a", "abc", ")", "-eq", "1"},
         {"(", "", "-a", "abc", ")", "-eq", "1", "-o", "x"},
         2,
         ": expected integer\n"},
        {"an operand as text is read",
         {"", "-a", "abc", "-eq", "1"},
         {"abc", "-eq", "1", "-a", ""},
         2,
         "abc: expected integer\n"},
    };
    for (const sides_case &c : cases) {
        SCOPED_TRACE(c.name);
        f.check({
            {"skipped", c.skipped, c.status, c.err},
            {"swapped", c.swapped, c.status, c.err},
        });
    }
}

// With the address space capped at what the process already holds and the
// heap used up, the buffer for a number's text cannot be had.
TEST(TestValues, ConversionBufferUnavailable)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator does not fail under an address-space cap";
#endif
    program_result result = run_program({.in_child = [] {
        static char name[] = "test", length[] = "-n", text[] = "abc", equal[] = "=", three[] = "3";
        char *argv[] = {name, length, text, equal, three, nullptr};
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
        std::exit(test::test_main(5, argv));
    }});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "Cannot allocate memory\n");
    EXPECT_EQ(result.out, "");
}

} // namespace
