// test, [: evaluate a conditional expression and report it as exit status.
#include "test.h"

#include "host/isatty2.h"
#include "libc/gen/c_space.h"
#include "libc/gen/err.h"
#include "operators.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int OPERATOR_STACK_SIZE = 12;
constexpr int PAREN_STEP = 16;
constexpr int CONVERSION_SIZE = 32;

constexpr unsigned TYPE_MASK = 0x3F000;
constexpr unsigned TYPE_FIFO = 0x1000;
constexpr unsigned TYPE_CHARACTER = 0x2000;
constexpr unsigned TYPE_DIRECTORY = 0x4000;
constexpr unsigned TYPE_BLOCK = 0x6000;
constexpr unsigned TYPE_REGULAR = 0x8000;
constexpr unsigned MODE_SETUID = 0x800;
constexpr unsigned MODE_SETGID = 0x400;

struct operator_entry {
    int16_t op;
    int16_t priority;
};

// Conversion buffers are never released, since values may point at them until
// the end; the list keeps them reachable so a leak checker does not flag them.
struct conversion_buffer {
    conversion_buffer *next;
    char text[CONVERSION_SIZE];
};
conversion_buffer *conversion_buffers = nullptr;

char *new_conversion_buffer()
{
    auto *buffer = static_cast<conversion_buffer *>(std::malloc(sizeof(conversion_buffer)));
    if (buffer == nullptr)
        libc::err(2, nullptr);
    buffer->next = conversion_buffers;
    conversion_buffers = buffer;
    return buffer->text;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_bang(const char *arg)
{
    return arg[0] == '!' && arg[1] == '\0';
}

bool file_has_type(const file_status *file, unsigned type)
{
    return file != nullptr && file->result >= 0 && (file->status.st_mode & TYPE_MASK) == type;
}

bool file_has_mode(const file_status *file, unsigned bit)
{
    return file != nullptr && file->result >= 0 && (file->status.st_mode & bit) != 0;
}

// Only one class of permission bits is consulted, chosen by the effective
// ids: an owner is refused by the owner bits whatever the others allow.
bool file_permits(const file_status *file, unsigned bit)
{
    if (file == nullptr || file->result < 0)
        return false;
    if (geteuid() == file->status.st_uid)
        bit <<= 6;
    else if (getegid() == file->status.st_gid)
        bit <<= 3;
    return (file->status.st_mode & bit) != 0;
}

// A file of 2 GiB or more must not read as a wrapped, possibly zero, size.
int32_t file_size(const file_status *file)
{
    if (file == nullptr || file->result < 0)
        return 0;
    if (file->status.st_size > INT32_MAX)
        return INT32_MAX;
    return static_cast<int32_t>(file->status.st_size);
}

void set_boolean(test_value *value, bool truth)
{
    value->kind = VALUE_BOOLEAN;
    value->number = truth ? 1 : 0;
}

void set_integer(test_value *value, int32_t number)
{
    value->kind = VALUE_INTEGER;
    value->number = number;
}

test_value string_value(const char *text)
{
    test_value value{};
    value.kind = VALUE_STRING;
    value.text = text;
    return value;
}

// Base priority plus nesting bias must fit the entry's 16-bit field.
int16_t effective_priority(int op, int bias)
{
    int priority = operator_priority[op] + bias;
    if (priority > INT16_MAX)
        libc::errx(2, "expression is too complex");
    return static_cast<int16_t>(priority);
}

} // namespace

int find_operator(const char *name, const char *const *names)
{
    if (name[0] == '\0')
        return -1;
    // The second characters are compared first; a one-character spelling's
    // second character is its terminating null.
    for (int i = 0; names[i] != nullptr; ++i)
        if (names[i][1] == name[1] && std::strcmp(names[i], name) == 0)
            return i;
    return -1;
}

int value_is_false(test_value value)
{
    if (value.kind == VALUE_STRING)
        return value.text[0] == '\0';
    return value.number == 0;
}

void parse_integer_operand(const char *text, int32_t *number)
{
    while (libc::is_c_space(*text))
        ++text;
    const char *digits = text[0] == '-' ? text + 1 : text;
    if (!is_digit(*digits))
        libc::errx(2, "%s: expected integer", text);

    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0')
        libc::errx(2, "%s: trailing non-numeric characters", text);
    // long is wider than 32 bits here, so the range is checked explicitly;
    // a range error of strtol lands beyond these bounds as well.
    if (value < INT32_MIN)
        libc::errx(2, "%s: underflow", text);
    if (value > INT32_MAX)
        libc::errx(2, "%s: overflow", text);
    *number = static_cast<int32_t>(value);
}

void prepare_operand(test_value *value, int operand_class, file_status *cache)
{
    if (operand_class == CLASS_NONE)
        return;
    if (operand_class == CLASS_INTEGER) {
        if (value->kind == VALUE_STRING)
            parse_integer_operand(value->text, &value->number);
        value->kind = VALUE_INTEGER;
        return;
    }

    if (value->kind == VALUE_INTEGER) {
        char *buffer = new_conversion_buffer();
        std::snprintf(buffer, CONVERSION_SIZE, "%d", static_cast<int>(value->number));
        value->text = buffer;
    } else if (value->kind == VALUE_BOOLEAN) {
        value->text = value->number != 0 ? "true" : "";
    }
    value->kind = VALUE_STRING;

    // The earlier lookup is reused, failed or not, while the name is the same.
    if (operand_class == CLASS_FILE &&
        (cache->name == nullptr || std::strcmp(cache->name, value->text) != 0)) {
        cache->name = value->text;
        cache->result = stat(value->text, &cache->status);
    }
}

void apply_operator(int op, test_value *operand, file_status *file)
{
    test_value *right = operand + 1;
    switch (op) {
    case OP_NOT: set_boolean(operand, value_is_false(*operand)); break;
    case OP_BLOCK: set_boolean(operand, file_has_type(file, TYPE_BLOCK)); break;
    case OP_CHARACTER: set_boolean(operand, file_has_type(file, TYPE_CHARACTER)); break;
    case OP_DIRECTORY: set_boolean(operand, file_has_type(file, TYPE_DIRECTORY)); break;
    case OP_EXISTS: set_boolean(operand, file != nullptr && file->result != -1); break;
    case OP_REGULAR: set_boolean(operand, file_has_type(file, TYPE_REGULAR)); break;
    case OP_SETGID: set_boolean(operand, file_has_mode(file, MODE_SETGID)); break;
    case OP_LENGTH: set_integer(operand, static_cast<int32_t>(std::strlen(operand->text))); break;
    case OP_FIFO: set_boolean(operand, file_has_type(file, TYPE_FIFO)); break;
    case OP_READABLE: set_boolean(operand, file_permits(file, 4)); break;
    case OP_SIZE: set_integer(operand, file_size(file)); break;
    case OP_TERMINAL:
        // The host's answer is kept as it is; any non-zero result is true.
        operand->kind = VALUE_BOOLEAN;
        operand->number = host::isatty2(operand->number);
        break;
    case OP_SETUID: set_boolean(operand, file_has_mode(file, MODE_SETUID)); break;
    case OP_WRITABLE: set_boolean(operand, file_permits(file, 2)); break;
    case OP_EXECUTABLE: set_boolean(operand, file_permits(file, 1)); break;
    case OP_EMPTY: set_boolean(operand, operand->text[0] == '\0'); break;
    case OP_OR:
    case OP_AND: *operand = *right; break;
    case OP_EQUAL: set_boolean(operand, std::strcmp(operand->text, right->text) == 0); break;
    case OP_NOT_EQUAL: set_boolean(operand, std::strcmp(operand->text, right->text) != 0); break;
    case OP_EQ: set_boolean(operand, operand->number == right->number); break;
    case OP_NE: set_boolean(operand, operand->number != right->number); break;
    case OP_GT: set_boolean(operand, operand->number > right->number); break;
    case OP_LT: set_boolean(operand, operand->number < right->number); break;
    case OP_LE: set_boolean(operand, operand->number <= right->number); break;
    case OP_GE: set_boolean(operand, operand->number >= right->number); break;
    default: break; // the vacant 7 and 8, "|", "&" and unknown numbers
    }
}

int unary_form(const char *op_text, const char *operand_text)
{
    int op = find_operator(op_text, unary_names);
    if (op < 0)
        return -1;
    file_status file{};
    if (operand_class[op] == CLASS_FILE) {
        file.name = operand_text;
        file.result = stat(operand_text, &file.status);
    } else if (operand_class[op] != CLASS_STRING) {
        return -1; // "!" and "-t" are left to the general grammar
    }
    test_value value = string_value(operand_text);
    apply_operator(op, &value, &file);
    return value.number == 0 ? 1 : 0;
}

int binary_form(const char *left, const char *op_text, const char *right)
{
    int index = find_operator(op_text, binary_names);
    if (index < 0)
        return -1;
    int op = index + BINARY_BASE;
    test_value values[2] = {string_value(left), string_value(right)};
    if (operand_class[op] == CLASS_INTEGER) {
        // The left operand is converted first, so it is the one reported.
        parse_integer_operand(left, &values[0].number);
        values[0].kind = VALUE_INTEGER;
        parse_integer_operand(right, &values[1].number);
        values[1].kind = VALUE_INTEGER;
    }
    if (op == OP_OR || op == OP_BAR)
        return left[0] != '\0' || right[0] != '\0' ? 0 : 1;
    if (op == OP_AND || op == OP_AMPERSAND)
        return left[0] != '\0' && right[0] != '\0' ? 0 : 1;
    apply_operator(op, values, nullptr);
    return values[0].number == 0 ? 1 : 0;
}

namespace {

// The expression of the arguments after the program name, parsed by operator
// precedence and evaluated while it is parsed.
int evaluate(int argc, char **argv)
{
    operator_entry operators[OPERATOR_STACK_SIZE];
    // After each operand there is one value more than binary operators.
    test_value values[OPERATOR_STACK_SIZE + 1];
    int operator_count = 0;
    int value_count = 0;
    int bias = 0;
    int skip = 0;
    file_status cache{}; // empty: its name is null

    int next = 1;
    for (;;) {
        // An operand is expected.
        for (;;) {
            if (next >= argc)
                libc::errx(2, "syntax error");
            const char *arg = argv[next++];
            if (arg[0] == '(' && arg[1] == '\0') {
                if (bias > INT_MAX - PAREN_STEP)
                    libc::errx(2, "expression is too complex");
                bias += PAREN_STEP;
                continue;
            }
            int op = next < argc ? find_operator(arg, unary_names) : -1;
            if (op < 0) {
                values[value_count++] = string_value(arg);
                break;
            }
            if (operator_count == OPERATOR_STACK_SIZE)
                libc::errx(2, "expression is too complex");
            operators[operator_count++] = {static_cast<int16_t>(op), effective_priority(op, bias)};
        }

        // An operator or the end is expected.
        while (next < argc && std::strcmp(argv[next], ")") == 0) {
            ++next;
            bias -= PAREN_STEP;
            if (bias < 0)
                libc::errx(2, "syntax error");
        }
        int current = -1;
        int16_t priority = 0;
        if (next >= argc) {
            if (bias != 0)
                libc::errx(2, "syntax error");
        } else {
            int index = find_operator(argv[next++], binary_names);
            if (index < 0)
                libc::errx(2, "syntax error");
            current = index + BINARY_BASE;
            priority = effective_priority(current, bias);
        }

        while (operator_count > 0 && operators[operator_count - 1].priority >= priority) {
            int op = operators[operator_count - 1].op;
            bool binary = op >= BINARY_BASE;
            // The right operand is prepared first, so of two bad integers
            // the right one is reported; a skipped branch is still prepared.
            prepare_operand(&values[value_count - 1], operand_class[op], &cache);
            if (binary)
                prepare_operand(&values[value_count - 2], operand_class[op], &cache);
            test_value *operand = &values[value_count - (binary ? 2 : 1)];
            if (skip == 0)
                apply_operator(op, operand, &cache);
            else if (op == OP_OR || op == OP_AND)
                --skip;
            if (binary)
                --value_count;
            --operator_count;
        }

        if (current < 0)
            return value_is_false(values[0]) ? 1 : 0;
        if (operator_count == OPERATOR_STACK_SIZE)
            libc::errx(2, "expression is too complex");
        // A left operand that already decides "-a" or "-o" turns off the
        // application of everything up to the reduction of that operator.
        if (current == OP_AND || current == OP_AMPERSAND) {
            current = OP_AND;
            if (skip > 0 || value_is_false(values[value_count - 1]))
                ++skip;
        } else if (current == OP_OR || current == OP_BAR) {
            current = OP_OR;
            if (skip > 0 || !value_is_false(values[value_count - 1]))
                ++skip;
        }
        operators[operator_count++] = {static_cast<int16_t>(current), priority};
    }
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

    int result;
    switch (argc - 1) {
    case 0: return 1;
    case 1: return argv[1][0] == '\0' ? 1 : 0;
    case 2:
        if (is_bang(argv[1]))
            return argv[2][0] == '\0' ? 0 : 1;
        if ((result = unary_form(argv[1], argv[2])) >= 0)
            return result;
        break;
    case 3:
        if (is_bang(argv[1])) {
            if ((result = unary_form(argv[2], argv[3])) >= 0)
                return 1 - result;
        } else if ((result = binary_form(argv[1], argv[2], argv[3])) >= 0) {
            return result;
        }
        break;
    case 4:
        if (is_bang(argv[1]) && (result = binary_form(argv[2], argv[3], argv[4])) >= 0)
            return 1 - result;
        break;
    default: break;
    }
    return evaluate(argc, argv);
}

#ifndef QUV_TEST_NO_MAIN
int main(int argc, char **argv)
{
    return test_main(argc, argv);
}
#endif
