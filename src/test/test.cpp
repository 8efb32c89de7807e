// test's driver: the checks on the argument vector, the bracket form, and the
// short forms chosen by the number of arguments, which fall back to the
// general grammar.
#include "test.h"

#include "chain.h"
#include "libc/gen/err.h"
#include "operands.h"
#include "operators.h"
#include "parser.h"

#include <cstring>

namespace test {

namespace {

// The general grammar on the arguments from args to end: the chain reader
// first, then the stack parser from where the chain stopped, with one file
// status cache for both.
int evaluate(char **args, char **end)
{
    file_cache cache;
    empty_cache(&cache);
    chain_read chain = read_chain(args, end, cache);
    if (chain.status >= 0)
        return chain.status;
    return parse_rest(chain, end, cache);
}

// A unary primary applied to its operand: the status, or -1 when the first
// text is no unary operator or is "!" or "-t", which the grammar reads.
int unary_form(const char *op_text, const char *operand_text)
{
    const operator_entry *entry = find_operator(op_text, UNARY);
    if (entry == nullptr)
        return -1;
    test_value value = string_value(operand_text);
    if (entry->operand == CLASS_FILE || entry->operand == CLASS_LINK) {
        file_status file{};
        look_up(&file, operand_text, entry->operand);
        apply(entry->op, &value, &file, nullptr);
        return value_is_false(value);
    }
    if (entry->operand != CLASS_STRING)
        return -1;
    apply(entry->op, &value, nullptr, nullptr);
    return value_is_false(value);
}

// A binary operator applied to two texts: the status, or -1 when the middle
// text is no binary operator. Integers are read left first, so of two bad
// ones the left is reported; "-a" and "-o" read only whether the texts are
// empty.
int binary_form(const char *left, const char *op_text, const char *right)
{
    const operator_entry *entry = find_operator(op_text, BINARY);
    if (entry == nullptr)
        return -1;
    test_value values[2] = {string_value(left), string_value(right)};
    if (entry->operand == CLASS_INTEGER) {
        parse_integer_operand(left, &values[0].number);
        values[0].kind = VALUE_INTEGER;
        parse_integer_operand(right, &values[1].number);
        values[1].kind = VALUE_INTEGER;
    } else if (entry->operand == CLASS_FILE) {
        file_status files[2]{};
        look_up(&files[0], left, CLASS_FILE);
        look_up(&files[1], right, CLASS_FILE);
        apply(entry->op, values, &files[0], &files[1]);
        return value_is_false(values[0]);
    }
    apply(entry->op, values, nullptr, nullptr);
    return value_is_false(values[0]);
}

// The short forms, as POSIX gives them for up to four arguments. Each falls
// back to the general grammar on its own arguments, so a form that reads
// another form's arguments, as "!" does, reads them as that form would.

int one_argument(char **args)
{
    return args[0][0] == '\0' ? 1 : 0;
}

int two_arguments(char **args)
{
    if (is_word(args[0], '!'))
        return args[1][0] == '\0' ? 0 : 1;
    int result = unary_form(args[0], args[1]);
    return result >= 0 ? result : evaluate(args, args + 2);
}

// A binary operator in the middle comes first: "! = x" compares "!" with "x".
int three_arguments(char **args)
{
    int result = binary_form(args[0], args[1], args[2]);
    if (result >= 0)
        return result;
    if (is_word(args[0], '!'))
        return 1 - two_arguments(args + 1);
    if (is_word(args[0], '(') && is_word(args[2], ')'))
        return one_argument(args + 1);
    return evaluate(args, args + 3);
}

int four_arguments(char **args)
{
    if (is_word(args[0], '!'))
        return 1 - three_arguments(args + 1);
    if (is_word(args[0], '(') && is_word(args[3], ')'))
        return two_arguments(args + 1);
    return evaluate(args, args + 4);
}

} // namespace

int test_main(int argc, char **argv)
{
    if (argv[0] == nullptr)
        libc::errx(2, "test: argc is zero");

    size_t name_length = std::strlen(argv[0]);
    if (name_length > 0 && argv[0][name_length - 1] == '[') {
        if (std::strcmp(argv[argc - 1], "]") != 0)
            libc::errx(2, "missing ]");
        argv[--argc] = nullptr;
    }

    char **args = argv + 1;
    switch (argc - 1) {
    case 0: return 1;
    case 1: return one_argument(args);
    case 2: return two_arguments(args);
    case 3: return three_arguments(args);
    case 4: return four_arguments(args);
    default: return evaluate(args, argv + argc);
    }
}

} // namespace test
