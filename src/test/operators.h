#pragma once

#include "spelling_index.h"

#include <array>
#include <cstdint>

// What test knows about its operators: one row per spelling, in operators.cpp.
// A row names the operator that applying it carries out; "|" and "&" are rows
// of "-o" and "-a", and "-L" a row of "-h".

namespace test {

enum test_operator : int16_t {
    OP_NOT,
    OP_BLOCK,
    OP_CHARACTER,
    OP_DIRECTORY,
    OP_EXISTS,
    OP_REGULAR,
    OP_SETGID,
    OP_SYMLINK,
    OP_LENGTH,
    OP_FIFO,
    OP_READABLE,
    OP_SOCKET,
    OP_SIZE,
    OP_TERMINAL,
    OP_SETUID,
    OP_WRITABLE,
    OP_EXECUTABLE,
    OP_EMPTY,
    OP_OR,
    OP_AND,
    OP_EQUAL,
    OP_NOT_EQUAL,
    OP_BEFORE,
    OP_AFTER,
    OP_EQ,
    OP_NE,
    OP_GT,
    OP_LT,
    OP_LE,
    OP_GE,
    OP_SAME_FILE,
    OP_NEWER,
    OP_OLDER,
};

// Where an operator stands: before its one operand, or between two.
enum operator_kind : uint8_t {
    UNARY,
    BINARY,
};

// What the operands of an operator must be before it is applied. Every class
// from CLASS_STRING up needs a string.
enum operand_class : uint8_t {
    CLASS_NONE, // used as they are
    CLASS_INTEGER,
    CLASS_STRING,
    CLASS_FILE, // a file name, looked up with stat
    CLASS_LINK, // a file name, looked up with lstat: a link is not followed
};

struct operator_entry {
    const char *spelling;
    operator_kind kind;
    test_operator op;
    int8_t priority;
    operand_class operand;
};

extern const operator_entry operator_rows[];
// The rows of the connectives, which the evaluator knows by their bytes.
constexpr int ROW_OR = 19;
constexpr int ROW_BAR = 20;
constexpr int ROW_AND = 21;
constexpr int ROW_AMPERSAND = 22;
extern const int operator_row_count;
// Non-zero at c when "(" or some spelling begins with byte c: an argument that
// begins with none of them is an operand wherever it stands.
extern const std::array<uint8_t, 256> special_first_bytes;
extern const spelling_index operator_index;

// Whether an argument is the one byte c, as "(", ")" and "!" are spelled.
inline bool is_word(const char *arg, char c)
{
    return arg[0] == c && arg[1] == '\0';
}

// The row of the given kind whose spelling is the whole of name, or null.
[[gnu::always_inline]] inline const operator_entry *find_operator(const char *name,
                                                                  operator_kind kind)
{
    int row = find_spelling(operator_index, name);
    if (row < 0 || operator_rows[row].kind != kind)
        return nullptr;
    return &operator_rows[row];
}

} // namespace test
