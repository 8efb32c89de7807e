// Integer operands of test, checked against a plain model of the rule: after
// C white space, an optional '-' and decimal digits to the end, in 32 bits.
#include "fuzz_exit.h"
#include "libc/gen/c_space.h"
#include "test.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The message the rule gives, or "" with the value when the text is a number.
std::string model(const std::string &operand, int64_t *value)
{
    size_t start = 0;
    while (start < operand.size() && libc::is_c_space(operand[start]))
        ++start;
    std::string trimmed = operand.substr(start);
    size_t digits = trimmed.size() > 0 && trimmed[0] == '-' ? 1 : 0;
    if (digits >= trimmed.size() || trimmed[digits] < '0' || trimmed[digits] > '9')
        return trimmed + ": expected integer";
    size_t end = digits;
    int64_t magnitude = 0;
    bool huge = false;
    for (; end < trimmed.size() && trimmed[end] >= '0' && trimmed[end] <= '9'; ++end) {
        magnitude = magnitude * 10 + (trimmed[end] - '0');
        if (magnitude > (int64_t{1} << 40))
            huge = true, magnitude = int64_t{1} << 40;
    }
    if (end != trimmed.size())
        return trimmed + ": trailing non-numeric characters";
    int64_t number = digits ? -magnitude : magnitude;
    if (number < INT32_MIN || (huge && digits))
        return trimmed + ": underflow";
    if (number > INT32_MAX || huge)
        return trimmed + ": overflow";
    *value = number;
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string operand(reinterpret_cast<const char *>(data), size);
    operand = operand.substr(0, operand.find('\0'));

    int64_t expected_value = 0;
    std::string expected = model(operand, &expected_value);
    volatile int32_t number = 0;
    fuzz::capture_standard_error();
    if (setjmp(fuzz::exit_point) == 0) {
        int32_t parsed = 0;
        test::parse_integer_operand(operand.c_str(), &parsed);
        number = parsed;
        if (!expected.empty() || number != expected_value)
            std::abort();
    } else if (fuzz::exit_status != 2 || fuzz::captured_standard_error() != expected + "\n") {
        std::abort();
    }
    return 0;
}
