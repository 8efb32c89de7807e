#pragma once

#include <cstdint>

// What test knows about its operators: one row per spelling, unary and binary
// in tables of their own. A row names the operator that applying it carries
// out; "|" and "&" are rows of "-o" and "-a", and "-L" a row of "-h".

// Unary operators come first, binary ones from OP_OR on.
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

constexpr bool is_binary(test_operator op)
{
    return op >= OP_OR;
}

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
    test_operator op;
    int8_t priority;
    operand_class operand;
};

// Where each spelling of a table is found; made from the table's rows when it
// is compiled.
constexpr int SPELLING_INDEX_BITS = 6;
constexpr unsigned SPELLING_INDEX_SIZE = 1u << SPELLING_INDEX_BITS; // well above a table's rows

struct index_slot {
    uint32_t key; // the spelling's bytes, from the lowest up
    int8_t row;   // -1 for a free slot
};

struct spelling_index {
    index_slot slots[SPELLING_INDEX_SIZE];
};

struct operator_table {
    const operator_entry *entries;
    const spelling_index *index;
};

extern const operator_table unary_operators;
extern const operator_table binary_operators;

// The row whose spelling is the whole of name, or null.
const operator_entry *find_operator(const char *name, const operator_table &table);
