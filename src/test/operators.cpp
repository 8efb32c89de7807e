#include "operators.h"

// Places 7 and 8 are vacant. They repeat "!", which the first-match lookup
// always resolves to number 0, so no spelling reaches them.
constexpr const char *const unary_names[] = {
    "!",  "-b", "-c", "-d", "-e", "-f", "-g", "!",  "!",     "-n",
    "-p", "-r", "-s", "-t", "-u", "-w", "-x", "-z", nullptr,
};

constexpr const char *const binary_names[] = {
    "-o", "|", "-a", "&", "=", "!=", "-eq", "-ne", "-gt", "-lt", "-le", "-ge", nullptr,
};

constexpr int8_t operator_priority[OPERATOR_COUNT] = {
    3,  12, 12, 12, 12, 12, 12, 0,  0, 12, // "!" to "-n"
    12, 12, 12, 12, 12, 12, 12, 12,        // "-p" to "-z"
    1,  1,  2,  2,                         // "-o", "|", "-a", "&"
    4,  4,  4,  4,  4,  4,  4,  4,         // "=" to "-ge"
};

constexpr uint8_t operand_class[OPERATOR_COUNT] = {
    CLASS_NONE,    CLASS_FILE,    CLASS_FILE,    CLASS_FILE,    CLASS_FILE,    CLASS_FILE,
    CLASS_FILE,    CLASS_NONE,    CLASS_NONE,    CLASS_STRING,  CLASS_FILE,    CLASS_FILE,
    CLASS_FILE,    CLASS_INTEGER, CLASS_FILE,    CLASS_FILE,    CLASS_FILE,    CLASS_STRING,
    CLASS_NONE,    CLASS_NONE,    CLASS_NONE,    CLASS_NONE,    CLASS_STRING,  CLASS_STRING,
    CLASS_INTEGER, CLASS_INTEGER, CLASS_INTEGER, CLASS_INTEGER, CLASS_INTEGER, CLASS_INTEGER,
};
