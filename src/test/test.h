#pragma once

#include "operators.h"

#include <cstdint>
#include <sys/stat.h>

// The operations of test's evaluator, shared by the program, its unit tests
// and its fuzz targets.

namespace test {

constexpr int VALUE_STRING = 0;
constexpr int VALUE_INTEGER = 1;
constexpr int VALUE_BOOLEAN = 2;

// One operand or intermediate result. Texts point into the argument vector,
// at constant texts or at conversion buffers that live until the process ends.
struct test_value {
    int kind;
    union {
        const char *text;
        int32_t number;
    };
};

// One file lookup; the name is not copied.
struct file_status {
    const char *name;
    int result;
    struct stat status;
};

// The lookups a run keeps: the last name looked up by stat, and apart from it
// the last one looked up by lstat. A lookup by stat goes into the slot that
// the last one left free, so that the lookup of a comparison's right operand
// stays where it is while its left operand is looked up.
struct file_cache {
    file_status by_stat[2];
    file_status *last_stat; // the last lookup by stat, null before the first
    file_status by_lstat;   // its name null while it is empty
};

int value_is_false(test_value value);
void parse_integer_operand(const char *text, int32_t *number);
// For a file operand, returns its lookup, which stays in the cache; otherwise
// null.
const file_status *prepare_operand(test_value *value, operand_class operand, file_cache *cache);
// The result replaces the left (or only) operand; a binary operator's right
// operand is the value after it. The lookups may be null where no file
// operator can occur; right_file is that of a binary operator's right operand.
void apply_operator(test_operator op, test_value *operand, const file_status *file,
                    const file_status *right_file);
int unary_form(const char *op_text, const char *operand_text);
int binary_form(const char *left, const char *op_text, const char *right);

// The program's entry; main is only this call.
int test_main(int argc, char **argv);

} // namespace test
