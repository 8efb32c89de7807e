#pragma once

#include <cstdint>

// The entries of test's evaluator that the program and its fuzz targets call.

namespace test {

// The program's entry; main is only this call.
int test_main(int argc, char **argv);

// Reads a whole decimal integer operand of 32 bits into number, or ends the
// run with a diagnostic.
void parse_integer_operand(const char *text, int32_t *number);

} // namespace test
