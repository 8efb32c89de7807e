// test's operands: their preparation for an operator, integer operands, and
// what each operator makes of its operands.
#include "operands.h"

#include "host/isatty2.h"
#include "libc/gen/c_space.h"
#include "libc/gen/err.h"
#include "test.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace test {

namespace {

constexpr int CONVERSION_SIZE = 32;

constexpr unsigned TYPE_MASK = 0x3F000;
constexpr unsigned TYPE_FIFO = 0x1000;
constexpr unsigned TYPE_CHARACTER = 0x2000;
constexpr unsigned TYPE_DIRECTORY = 0x4000;
constexpr unsigned TYPE_BLOCK = 0x6000;
constexpr unsigned TYPE_REGULAR = 0x8000;
constexpr unsigned TYPE_LINK = 0xA000;
constexpr unsigned TYPE_SOCKET = 0xC000;
constexpr unsigned MODE_SETUID = 0x800;
constexpr unsigned MODE_SETGID = 0x400;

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

bool file_exists(const file_status *file)
{
    return file != nullptr && file->result >= 0;
}

bool file_has_type(const file_status *file, unsigned type)
{
    return file_exists(file) && (file->status.st_mode & TYPE_MASK) == type;
}

bool file_has_mode(const file_status *file, unsigned bit)
{
    return file_exists(file) && (file->status.st_mode & bit) != 0;
}

bool same_file(const file_status *file, const file_status *other)
{
    return file_exists(file) && file_exists(other) && file->status.st_dev == other->status.st_dev &&
           file->status.st_ino == other->status.st_ino;
}

// A file that exists is newer than one that does not; two that exist are
// compared by modification time to the nanosecond.
bool file_is_newer(const file_status *file, const file_status *other)
{
    if (!file_exists(file))
        return false;
    if (!file_exists(other))
        return true;
    const timespec &mine = file->status.st_mtim, &theirs = other->status.st_mtim;
    return mine.tv_sec > theirs.tv_sec ||
           (mine.tv_sec == theirs.tv_sec && mine.tv_nsec > theirs.tv_nsec);
}

// Only one class of permission bits is consulted, chosen by the effective
// ids: an owner is refused by the owner bits whatever the others allow.
bool file_permits(const file_status *file, unsigned bit)
{
    if (!file_exists(file))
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
    if (!file_exists(file))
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

// The operators whose operands are files, applied to their lookups. It is
// inlined into the chain's file tests, whose every term it applies.
[[gnu::always_inline]] inline void apply_file_operator(test_operator op, test_value *operand,
                                                       const file_status *file,
                                                       const file_status *right_file)
{
    switch (op) {
    case OP_BLOCK: set_boolean(operand, file_has_type(file, TYPE_BLOCK)); break;
    case OP_CHARACTER: set_boolean(operand, file_has_type(file, TYPE_CHARACTER)); break;
    case OP_DIRECTORY: set_boolean(operand, file_has_type(file, TYPE_DIRECTORY)); break;
    case OP_EXISTS: set_boolean(operand, file_exists(file)); break;
    case OP_REGULAR: set_boolean(operand, file_has_type(file, TYPE_REGULAR)); break;
    case OP_SETGID: set_boolean(operand, file_has_mode(file, MODE_SETGID)); break;
    case OP_SYMLINK: set_boolean(operand, file_has_type(file, TYPE_LINK)); break;
    case OP_FIFO: set_boolean(operand, file_has_type(file, TYPE_FIFO)); break;
    case OP_READABLE: set_boolean(operand, file_permits(file, 4)); break;
    case OP_SOCKET: set_boolean(operand, file_has_type(file, TYPE_SOCKET)); break;
    case OP_SIZE: set_integer(operand, file_size(file)); break;
    case OP_SETUID: set_boolean(operand, file_has_mode(file, MODE_SETUID)); break;
    case OP_WRITABLE: set_boolean(operand, file_permits(file, 2)); break;
    case OP_EXECUTABLE: set_boolean(operand, file_permits(file, 1)); break;
    case OP_SAME_FILE: set_boolean(operand, same_file(file, right_file)); break;
    case OP_NEWER: set_boolean(operand, file_is_newer(file, right_file)); break;
    case OP_OLDER: set_boolean(operand, file_is_newer(right_file, file)); break;
    default: break;
    }
}

} // namespace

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

const file_status *prepare(test_value *value, operand_class operand, file_cache *cache)
{
    if (operand == CLASS_NONE)
        return nullptr;
    if (operand == CLASS_INTEGER) {
        if (value->kind == VALUE_STRING)
            parse_integer_operand(value->text, &value->number);
        value->kind = VALUE_INTEGER;
        return nullptr;
    }

    if (value->kind == VALUE_INTEGER) {
        char *buffer = new_conversion_buffer();
        std::snprintf(buffer, CONVERSION_SIZE, "%d", static_cast<int>(value->number));
        value->text = buffer;
    } else if (value->kind == VALUE_BOOLEAN) {
        value->text = value->number != 0 ? "true" : "";
    }
    value->kind = VALUE_STRING;
    if (operand == CLASS_STRING)
        return nullptr;
    return cached_look_up(cache, value->text, operand);
}

void apply(test_operator op, test_value *operand, const file_status *file,
           const file_status *right_file)
{
    test_value *right = operand + 1;
    switch (op) {
    case OP_NOT: set_boolean(operand, value_is_false(*operand)); break;
    case OP_LENGTH: set_integer(operand, static_cast<int32_t>(std::strlen(operand->text))); break;
    case OP_TERMINAL:
        // The host's answer is kept as it is; any non-zero result is true.
        operand->kind = VALUE_BOOLEAN;
        operand->number = host::isatty2(operand->number);
        break;
    case OP_EMPTY: set_boolean(operand, operand->text[0] == '\0'); break;
    case OP_OR:
    case OP_AND:
        // The value of the whole is that of the operand that decides it.
        if (!left_decides(op, *operand))
            *operand = *right;
        break;
    case OP_EQUAL: set_boolean(operand, std::strcmp(operand->text, right->text) == 0); break;
    case OP_NOT_EQUAL: set_boolean(operand, std::strcmp(operand->text, right->text) != 0); break;
    // strcmp orders bytes as unsigned values, which is the C locale's collation.
    case OP_BEFORE: set_boolean(operand, std::strcmp(operand->text, right->text) < 0); break;
    case OP_AFTER: set_boolean(operand, std::strcmp(operand->text, right->text) > 0); break;
    case OP_EQ: set_boolean(operand, operand->number == right->number); break;
    case OP_NE: set_boolean(operand, operand->number != right->number); break;
    case OP_GT: set_boolean(operand, operand->number > right->number); break;
    case OP_LT: set_boolean(operand, operand->number < right->number); break;
    case OP_LE: set_boolean(operand, operand->number <= right->number); break;
    case OP_GE: set_boolean(operand, operand->number >= right->number); break;
    default: apply_file_operator(op, operand, file, right_file); break;
    }
}

void leave_unapplied(test_operator op, test_value *operand)
{
    if (op == OP_LENGTH || op == OP_SIZE)
        set_integer(operand, 0);
    else
        set_boolean(operand, false);
}

bool term_holds(const operator_entry &entry, const char *left, const char *right, bool applied)
{
    test_value operands[2] = {string_value(left), string_value(right)};
    if (entry.operand == CLASS_INTEGER) {
        if (right != nullptr)
            parse_integer_operand(right, &operands[1].number);
        parse_integer_operand(left, &operands[0].number);
        operands[0].kind = operands[1].kind = VALUE_INTEGER;
    }
    if (!applied)
        return false;
    apply(entry.op, operands, nullptr, nullptr);
    return value_is_false(operands[0]) == 0;
}

// The lookup of a file test goes through the cache, as the stack parser's does.
bool file_test_holds(file_cache &cache, const operator_entry &entry, const char *name)
{
    test_value value;
    apply_file_operator(entry.op, &value, cached_look_up(&cache, name, entry.operand), nullptr);
    return value_is_false(value) == 0;
}

// Only unary operators look at a link itself, so both operands are looked up
// by stat: the right one first, then the left one, which finds the right one
// last in the cache. These are the cache's lookups by stat twice, written out
// so that the last slot is not read back from the cache after a lookup (7
// instructions a term of a chain of comparisons).
bool file_comparison_holds(file_cache &cache, test_operator op, const char *left, const char *right)
{
    file_status *last = cache.last_stat;
    file_status *right_file = last;
    if (last == nullptr || !same_name(last, right)) {
        right_file = free_slot(cache, last);
        look_up(right_file, right, CLASS_FILE);
    }
    file_status *file = right_file;
    if (!same_name(right_file, left)) {
        file = free_slot(cache, right_file);
        look_up(file, left, CLASS_FILE);
    }
    cache.last_stat = file;
    if (op == OP_NEWER)
        return file_is_newer(file, right_file);
    if (op == OP_OLDER)
        return file_is_newer(right_file, file);
    return same_file(file, right_file);
}

} // namespace test
