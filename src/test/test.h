#pragma once

#include <cstdint>
#include <sys/stat.h>

// The operations of test's evaluator, shared by its entry and its unit tests.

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

// One file lookup; the name is not copied, and is null while empty.
struct file_status {
    const char *name;
    int result;
    struct stat status;
};

int find_operator(const char *name, const char *const *names);
int value_is_false(test_value value);
void parse_integer_operand(const char *text, int32_t *number);
void prepare_operand(test_value *value, int operand_class, file_status *cache);
void apply_operator(int op, test_value *operand, file_status *file);
int unary_form(const char *op_text, const char *operand_text);
int binary_form(const char *left, const char *op_text, const char *right);

// The program's entry; main is only this call.
int test_main(int argc, char **argv);
