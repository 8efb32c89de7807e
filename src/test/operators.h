#pragma once

#include <cstdint>

// What test knows about its operators: spellings, numbers, priorities and the
// class of operand each one needs. Numbers 0 to 17 are unary, from
// BINARY_BASE on binary; the index of a spelling in its list is its number
// (less BINARY_BASE for a binary one).

constexpr int OPERATOR_COUNT = 30;
constexpr int BINARY_BASE = 18;

constexpr int OP_NOT = 0;
constexpr int OP_BLOCK = 1;
constexpr int OP_CHARACTER = 2;
constexpr int OP_DIRECTORY = 3;
constexpr int OP_EXISTS = 4;
constexpr int OP_REGULAR = 5;
constexpr int OP_SETGID = 6;
constexpr int OP_LENGTH = 9;
constexpr int OP_FIFO = 10;
constexpr int OP_READABLE = 11;
constexpr int OP_SIZE = 12;
constexpr int OP_TERMINAL = 13;
constexpr int OP_SETUID = 14;
constexpr int OP_WRITABLE = 15;
constexpr int OP_EXECUTABLE = 16;
constexpr int OP_EMPTY = 17;
constexpr int OP_OR = 18;
constexpr int OP_BAR = 19;
constexpr int OP_AND = 20;
constexpr int OP_AMPERSAND = 21;
constexpr int OP_EQUAL = 22;
constexpr int OP_NOT_EQUAL = 23;
constexpr int OP_EQ = 24;
constexpr int OP_NE = 25;
constexpr int OP_GT = 26;
constexpr int OP_LT = 27;
constexpr int OP_LE = 28;
constexpr int OP_GE = 29;

constexpr int CLASS_NONE = 0;
constexpr int CLASS_INTEGER = 1;
constexpr int CLASS_STRING = 2;
constexpr int CLASS_FILE = 3;

extern const char *const unary_names[];
extern const char *const binary_names[];
extern const int8_t operator_priority[OPERATOR_COUNT];
extern const uint8_t operand_class[OPERATOR_COUNT];
