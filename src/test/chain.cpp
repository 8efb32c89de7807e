// test's chain reader: an expression of simple terms joined by "-a" and "-o",
// each applied as soon as the connective after it is read.
#include "chain.h"

#include "spelling_index.h"

#include <cstdint>

namespace test {

namespace {

bool is_connective(const operator_entry *entry)
{
    return entry->op == OP_AND || entry->op == OP_OR;
}

// The connective an argument spells, or null. Most arguments after a term
// are one, and their bytes tell it sooner than the index does.
[[gnu::always_inline]] inline const operator_entry *spelled_connective(const char *arg)
{
    if (arg[0] == '-') {
        if (is_word(arg + 1, 'a'))
            return &operator_rows[ROW_AND];
        if (is_word(arg + 1, 'o'))
            return &operator_rows[ROW_OR];
        return nullptr;
    }
    if (is_word(arg, '&'))
        return &operator_rows[ROW_AMPERSAND];
    if (is_word(arg, '|'))
        return &operator_rows[ROW_BAR];
    return nullptr;
}

// The comparison of two files an argument spells, or null. Each is spelled
// with three bytes, which turns most other arguments away before the index.
[[gnu::always_inline]] inline const operator_entry *spelled_file_comparison(const char *arg)
{
    if (arg[0] != '-' || arg[1] == '\0' || arg[2] == '\0')
        return nullptr;
    // The four bytes are all the argument's: its third is not its end. A
    // fourth that is not the end makes a key that no spelling has.
    uint32_t key = spelling_key_of_four(arg);
    int row = find_key(operator_index, key);
    if (row < 0 || operator_rows[row].kind != BINARY || operator_rows[row].operand != CLASS_FILE)
        return nullptr;
    return &operator_rows[row];
}

bool is_conjunction(const char *arg)
{
    return arg[0] == '-' && is_word(arg + 1, 'a');
}

// Whether an argument may be "(" or a unary operator; an operand otherwise.
bool may_be_special(const char *arg)
{
    return special_first_bytes[static_cast<unsigned char>(arg[0])] != 0;
}

// Whether an argument read where a term begins is an operand, as the stack
// parser reads it: neither "(" nor a unary operator with an argument after it.
bool is_operand(const char *arg, bool last)
{
    return !is_word(arg, '(') && (last || find_operator(arg, UNARY) == nullptr);
}

} // namespace

// A term is a unary primary with its operand, a comparison of two operands,
// or a lone operand. It is applied only while the chain can still hold: no
// group of terms joined by "-a" has held before the last "-o", and every term
// of the present group has. Its operands are prepared in any case, as the
// stack parser prepares them, and in the same order, so that the same files
// are looked up and the same diagnostics arise. The chain stops at a "(", a
// "!", and a term whose operator or operand is not of these shapes.
chain_read read_chain(char **args, char **end, file_cache &cache)
{
    bool group_held = false; // some group before the last "-o" held
    bool terms_held = true;  // every term since then held
    const operator_entry *connective = nullptr;
    bool disjunction_read = false;
    char **term = args;
    bool comparisons = false; // the last term compared two files
    for (;;) {
        char **next = term;
        // After a comparison of two files and "-a", more such comparisons,
        // the terms of the longest chains, are read with only the checks
        // they need.
        const operator_entry *comparison;
        while (comparisons && end - next > 3 && !may_be_special(next[0]) &&
               (comparison = spelled_file_comparison(next[1])) != nullptr &&
               !may_be_special(next[2]) && is_conjunction(next[3])) {
            bool holds = file_comparison_holds(cache, comparison->op, next[0], next[2]);
            if (!group_held && terms_held)
                terms_held = holds;
            connective = &operator_rows[ROW_AND];
            next += 4;
        }
        term = next;
        comparisons = false;
        if (next == end)
            break;
        const char *arg = *next++;
        const operator_entry *entry = nullptr;
        const char *right = nullptr;
        if (next != end && (entry = find_operator(arg, UNARY)) != nullptr) {
            if (entry->op == OP_NOT)
                break;
            arg = *next++;
            if (!is_operand(arg, next == end))
                break;
        } else if (is_word(arg, '(')) {
            break;
        }
        const operator_entry *after = nullptr;
        if (next != end) {
            after = spelled_connective(*next);
            if (after == nullptr && (after = find_operator(*next, BINARY)) == nullptr)
                break;
            ++next;
            if (!is_connective(after)) {
                if (entry != nullptr || next == end)
                    break;
                entry = after;
                right = *next++;
                if (!is_operand(right, next == end))
                    break;
                after = nullptr;
                if (next != end) {
                    if ((after = spelled_connective(*next)) == nullptr)
                        break;
                    ++next;
                }
            }
        }

        bool live = !group_held && terms_held;
        if (entry != nullptr && entry->operand >= CLASS_FILE) {
            bool holds = right != nullptr ? file_comparison_holds(cache, entry->op, arg, right)
                                          : file_test_holds(cache, *entry, arg);
            if (live)
                terms_held = holds;
            comparisons = right != nullptr;
        } else if (entry != nullptr) {
            bool holds = term_holds(*entry, arg, right, live);
            if (live)
                terms_held = holds;
        } else if (live) {
            terms_held = arg[0] != '\0';
        }
        if (after == nullptr)
            return {group_held || terms_held ? 0 : 1, next, nullptr, false, false, false};
        if (after->op == OP_OR) {
            group_held = group_held || terms_held;
            terms_held = true;
            disjunction_read = true;
        }
        connective = after;
        term = next;
    }
    bool pending = connective != nullptr && connective->op == OP_AND && disjunction_read;
    return {-1, term, connective, pending, group_held, terms_held};
}

} // namespace test
