// Integer operands: what reads as a 32-bit decimal number, the diagnostic
// for each text that does not, and which of two bad operands is reported.
#include "test_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace test_test;

// Each text equals its number: the comparison holds only for that value.
TEST(TestIntegers, Accepted)
{
    // The second member is the same value in plain decimal, without blanks, leading zeros or a
    // minus before 0.
    struct number_case {
        const char *text;
        const char *number;
    };
    // Both ends of the 32-bit range are accepted. The last text has 22 digits, which shows that
    // the limit is on the value and not on the length.
    const std::vector<number_case> cases = {
        {"42", "42"},
        {"  42", "42"},
        {"007", "7"},
        {"-7", "-7"},
        {"0", "0"},
        {"-0", "0"},
        {" \t\n\v\f\r5", "5"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"0000000000002147483647", "2147483647"},
    };
    file_fixture f;
    for (const number_case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // The second run has five arguments, which takes it to the grammar. There -lt is false for
        // equal values and the empty right side of -o is false too, hence 1; an operand that
        // failed to read would give 2.
        f.check({
            {"equal", {c.text, "-eq", c.number}, 0, ""},
            {"not less in the grammar", {c.text, "-lt", c.number, "-o", ""}, 1, ""},
        });
    }
}

// Each refused text gives status 2, and the message shows it from its first non-blank on: "  x1"
// appears as x1, while "42 " keeps its trailing blank.
TEST(TestIntegers, Refused)
{
    struct refusal_case {
        const char *text;
        const char *err;
    };
    // The characters are judged before the range, so 99999999999x is reported for its x and not as
    // overflow. The literal with 0xA0 is split because the escape would otherwise take the 5 as
    // one more hex digit.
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
        {"99999999999999999999", "99999999999999999999: overflow\n"},
        {" 9223372036854775808", "9223372036854775808: overflow\n"},
        {"-2147483649", "-2147483649: underflow\n"},
        {"-99999999999", "-99999999999: underflow\n"},
        {"-9223372036854775809", "-9223372036854775809: underflow\n"},
        {"-99999999999999999999", "-99999999999999999999: underflow\n"},
    };
    file_fixture f;
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // The other operand of each comparison is a valid number, so the message can only come
        // from the text under test.
        f.check({
            {"left of the three-argument form", {c.text, "-eq", "0"}, 2, c.err},
            {"right in the grammar", {"1", "-lt", c.text, "-a", "x"}, 2, c.err},
            {"operand of -t", {"-t", c.text}, 2, c.err},
        });
    }
}

// Of two bad operands, the three-argument form reads the left one first and
// the grammar the right one.
TEST(TestIntegers, WhichBadOperandIsReported)
{
    file_fixture f;
    // In the last case the left operand reads well and the right one is all blanks, so nothing
    // stands before the colon.
    f.check({
        {"binary form reports the left", {"a", "-eq", "b"}, 2, "a: expected integer\n"},
        {"grammar reports the right", {"a", "-eq", "b", "-o", "z"}, 2, "b: expected integer\n"},
        {"blank right operand", {"1", "-ne", "  "}, 2, ": expected integer\n"},
    });
}

} // namespace
