#pragma once

#include "operators.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

// test's operands and what its operators make of them: the three kinds of
// value and their truth, the file status cache, the preparation of an operand
// for its operator, and the application of an operator. The readers of the
// grammar (the short forms, the chain reader and the stack parser) share them.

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

// A cache that holds nothing yet; only the two fields that say so are set.
inline void empty_cache(file_cache *cache)
{
    cache->last_stat = nullptr;
    cache->by_lstat.name = nullptr;
}

inline test_value string_value(const char *text)
{
    test_value value{};
    value.kind = VALUE_STRING;
    value.text = text;
    return value;
}

// A string is false when it is empty, an integer or a condition when it is 0.
inline int value_is_false(test_value value)
{
    if (value.kind == VALUE_STRING)
        return value.text[0] == '\0';
    return value.number == 0;
}

// The left operand of "-a" decides the whole when it is false, that of "-o"
// when it is true; the operators of the right side are then not applied.
inline bool left_decides(test_operator op, test_value left)
{
    return (value_is_false(left) != 0) == (op == OP_AND);
}

inline void look_up(file_status *file, const char *name, operand_class operand)
{
    file->name = name;
    file->result =
        fstatat(AT_FDCWD, name, &file->status, operand == CLASS_LINK ? AT_SYMLINK_NOFOLLOW : 0);
}

// Operands are mostly arguments, which stay where they are, so the same
// argument read again is known without comparing texts.
inline bool same_name(const file_status *file, const char *name)
{
    return file->name == name || std::strcmp(file->name, name) == 0;
}

// The slot of a lookup by stat beside the last one, which stays as it is.
inline file_status *free_slot(file_cache &cache, const file_status *last)
{
    return last == cache.by_stat ? cache.by_stat + 1 : cache.by_stat;
}

// The earlier lookup is reused, failed or not, while the name is the same; a
// new one by stat goes into the slot the last one left free. These are
// inlined where they are used: out of line, the call and the registers it
// saves cost a lookup about a quarter of its instructions.
[[gnu::always_inline]] inline const file_status *cached_look_up(file_cache *cache, const char *name,
                                                                operand_class operand)
{
    if (operand == CLASS_LINK) {
        file_status *file = &cache->by_lstat;
        if (file->name == nullptr || !same_name(file, name))
            look_up(file, name, CLASS_LINK);
        return file;
    }
    file_status *last = cache->last_stat;
    if (last != nullptr && same_name(last, name))
        return last;
    file_status *file = free_slot(*cache, last);
    cache->last_stat = file;
    look_up(file, name, CLASS_FILE);
    return file;
}

// Makes an operand what its operator's class needs: an integer, a string, or
// a string whose file is looked up. A text that is no integer ends the run
// with a diagnostic. Returns the lookup of a file operand, which stays in the
// cache; otherwise null.
const file_status *prepare(test_value *value, operand_class operand, file_cache *cache);

// Applies an operator to its prepared operands, the right one (if any) just
// above the left one, which the result replaces. The lookups may be null
// where no file operator can occur; right_file is that of a binary operator's
// right operand.
void apply(test_operator op, test_value *operand, const file_status *file,
           const file_status *right_file);

// What an operator that a short-circuit skips leaves in place of its result:
// a value of the kind its result has, so that an operator around it prepares
// the same kind of operand whichever side of "-a" or "-o" is skipped.
void leave_unapplied(test_operator op, test_value *operand);

// Whether a term of a chain holds, a unary operator or a comparison whose
// operands are arguments; a unary term has a null right operand. The operands
// are prepared as the stack parser prepares them, the right one first.
// term_holds, for the operators of strings and integers, applies its
// operator only when `applied` and is false otherwise; a file test or
// comparison is applied once its files are looked up, which is the cost.
bool term_holds(const operator_entry &entry, const char *left, const char *right, bool applied);
bool file_test_holds(file_cache &cache, const operator_entry &entry, const char *name);
bool file_comparison_holds(file_cache &cache, test_operator op, const char *left,
                           const char *right);

} // namespace test
