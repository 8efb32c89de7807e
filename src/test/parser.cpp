// test's stack parser: the general grammar, parsed by operator precedence
// with two fixed stacks and evaluated while it is parsed.
//
// The grammar, as this parser reads it:
//
//   expression := term (binary-operator term)*
//   term       := ("(" | unary-operator)* operand ")"*
//
// Where a term begins, an argument that is exactly "(" opens a group, and one
// that spells a unary operator is that operator when another argument follows
// it; any other argument there is the operand, ")" and the spellings of
// binary operators included. After an operand and its ")", the next argument
// must be a binary operator, and at the end every "(" must be closed.
//
// Priorities, loosest first: "-o" and "|" 1; "-a" and "&" 2; "!" 3; the
// comparisons ("=", "-eq", "-nt" and the others) 4; every other unary
// operator 12. Each open "(" adds 16 to the priority of the operators inside
// it, more than any of them has. An operator waits on the stack until the
// binary operator after its right side binds no tighter than it does, so
// operators of one priority group from the left:
//
//   -n abc -eq 3     (-n abc) -eq 3
//   ! a = b          ! (a = b)
//   ! a -a b         (! a) -a b
//   a -o b -a c      a -o (b -a c)
//
// The side of "-a" or "-o" that cannot change the result is skipped: its
// operands are still prepared (integers read, files looked up) but no
// operator there is applied. Each leaves a value of its result's kind, an
// integer for "-n" and "-s" and a condition for the others, so that an
// operator around it reads the same kind of operand whichever side is
// skipped; "-a" and "-o" leave their left operand.
#include "parser.h"

#include "libc/gen/err.h"

#include <climits>
#include <cstdint>

namespace test {

namespace {

constexpr int OPERATOR_STACK_SIZE = 12;
constexpr int PAREN_STEP = 16;

// An operator read but not yet applied, with its effective priority.
struct pending_operator {
    const operator_entry *entry;
    int16_t priority;
};

// The state of one parse: the position in the arguments, the two stacks, the
// nesting bias and the skip depth. After each operand there is one value more
// on the value stack than binary operators on the operator stack.
struct parser {
    char **next; // the argument to read next
    char **end;
    pending_operator operators[OPERATOR_STACK_SIZE];
    int operator_count;
    test_value values[OPERATOR_STACK_SIZE + 1];
    int value_count;
    int bias;
    int skip;
};

test_value condition(bool holds)
{
    test_value value;
    value.kind = VALUE_BOOLEAN;
    value.number = holds ? 1 : 0;
    return value;
}

// The parser's state where the chain reader stopped, and the connective it
// read last, which is held back from the stack as read_term holds back the
// operator before an operand. The values stand for what the chain read as
// conditions: after an "-o", whether any group held; after an "-a", whether
// the terms of its group held, with the group before it below when an "-o"
// waits on the stack for that "-a"'s side.
parser resume_after(const chain_read &chain, char **end, pending_operator *held)
{
    parser p; // empty stacks
    p.next = chain.stop;
    p.end = end;
    p.operator_count = 0;
    p.value_count = 0;
    p.bias = 0;
    p.skip = 0;
    *held = {nullptr, 0};
    const operator_entry *connective = chain.connective;
    if (connective == nullptr)
        return p;
    *held = {connective, connective->priority};
    if (!chain.disjunction_pending) {
        p.values[p.value_count++] =
            condition(connective->op == OP_OR ? chain.group_held : chain.terms_held);
        return p;
    }
    const operator_entry *disjunction = &operator_rows[ROW_OR];
    p.operators[p.operator_count++] = {disjunction, disjunction->priority};
    p.values[p.value_count++] = condition(chain.group_held);
    p.values[p.value_count++] = condition(chain.terms_held);
    // Pushed, the "-o" counted a skip when its left side held.
    p.skip = chain.group_held ? 1 : 0;
    return p;
}

// Base priority plus nesting bias must fit the entry's 16-bit field.
int16_t effective_priority(const operator_entry *entry, int bias)
{
    int priority = entry->priority + bias;
    if (priority > INT16_MAX)
        libc::errx(2, "expression is too complex");
    return static_cast<int16_t>(priority);
}

void push_operator(parser &p, pending_operator pending)
{
    // A left operand that already decides "-a" or "-o" turns off the
    // application of everything up to the reduction of that operator.
    test_operator op = pending.entry->op;
    if ((op == OP_AND || op == OP_OR) &&
        (p.skip > 0 || left_decides(op, p.values[p.value_count - 1])))
        ++p.skip;
    p.operators[p.operator_count++] = pending;
}

// Reads the ")" after an operand and the binary operator after them; null at
// the end of the arguments. The priority is that of the operator, 0 at the
// end, which reduces everything.
const operator_entry *read_operator(parser &p, int16_t *priority)
{
    while (p.next != p.end && is_word(*p.next, ')')) {
        ++p.next;
        p.bias -= PAREN_STEP;
        if (p.bias < 0)
            libc::errx(2, "syntax error");
    }
    if (p.next == p.end) {
        if (p.bias != 0)
            libc::errx(2, "syntax error");
        *priority = 0;
        return nullptr;
    }
    const operator_entry *binary = find_operator(*p.next++, BINARY);
    if (binary == nullptr)
        libc::errx(2, "syntax error");
    *priority = effective_priority(binary, p.bias);
    return binary;
}

// The lookup of a file operand; the result of another operator is its text.
const file_status *look_up_operand(test_value *value, operand_class operand, file_cache &cache)
{
    if (value->kind != VALUE_STRING)
        return prepare(value, operand, &cache);
    return cached_look_up(&cache, value->text, operand);
}

// Applies an operator to its operands, the right one (if any) just above the
// left one, which the result replaces. The right operand is prepared first, so
// of two bad integers the right one is reported; a skipped side is still
// prepared.
void reduce_operands(parser &p, file_cache &cache, const operator_entry &entry, test_value *operand)
{
    const file_status *right_file = nullptr, *file;
    if (entry.operand >= CLASS_FILE) {
        if (entry.kind == BINARY)
            right_file = look_up_operand(operand + 1, entry.operand, cache);
        file = look_up_operand(operand, entry.operand, cache);
    } else {
        if (entry.kind == BINARY)
            right_file = prepare(operand + 1, entry.operand, &cache);
        file = prepare(operand, entry.operand, &cache);
    }
    if (p.skip == 0)
        apply(entry.op, operand, file, right_file);
    else
        leave_unapplied(entry.op, operand);
}

// The operator of "-a" or "-o" applied to its operands, the right one just
// above the left one, which the result replaces. Skipped, it leaves its left
// operand.
void reduce_connective(parser &p, test_operator op, test_value *operand)
{
    if (p.skip != 0)
        --p.skip;
    else if (!left_decides(op, *operand))
        *operand = operand[1];
}

// Pops the operator on top of the stack and applies it; its result stays as
// the new top value.
void reduce(parser &p, file_cache &cache)
{
    const operator_entry &entry = *p.operators[--p.operator_count].entry;
    if (entry.kind == UNARY) {
        reduce_operands(p, cache, entry, &p.values[p.value_count - 1]);
        return;
    }
    test_value *operand = &p.values[--p.value_count - 1];
    if (entry.op == OP_AND || entry.op == OP_OR)
        reduce_connective(p, entry.op, operand);
    else
        reduce_operands(p, cache, entry, operand);
}

// Reads a term, the "(" and unary operators before its operand and the ")"
// after it, and the operator after them, which it returns. The operator read
// last before the operand (a unary one, or the binary one given, whose left
// operand is the top value) is held back from the stack: when it binds the
// operand at least as tightly as the operator after it does, it would be the
// first one reduced, and it is applied to the operand at once.
const operator_entry *read_term(parser &p, file_cache &cache, pending_operator held,
                                int16_t *priority)
{
    for (;;) {
        if (p.next == p.end)
            libc::errx(2, "syntax error");
        const char *arg = *p.next++;
        if (is_word(arg, '(')) {
            if (held.entry != nullptr)
                push_operator(p, held);
            held.entry = nullptr;
            if (p.bias > INT_MAX - PAREN_STEP)
                libc::errx(2, "expression is too complex");
            p.bias += PAREN_STEP;
            continue;
        }
        const operator_entry *unary = p.next != p.end ? find_operator(arg, UNARY) : nullptr;
        if (unary != nullptr) {
            if (held.entry != nullptr)
                push_operator(p, held);
            if (p.operator_count == OPERATOR_STACK_SIZE)
                libc::errx(2, "expression is too complex");
            held = {unary, effective_priority(unary, p.bias)};
            continue;
        }

        test_value *operand = &p.values[p.value_count];
        *operand = string_value(arg);
        const operator_entry *after = read_operator(p, priority);
        if (held.entry == nullptr || held.priority < *priority) {
            if (held.entry != nullptr)
                push_operator(p, held);
            ++p.value_count;
        } else if (held.entry->kind == UNARY) {
            reduce_operands(p, cache, *held.entry, operand);
            ++p.value_count;
        } else if (held.entry->op == OP_AND || held.entry->op == OP_OR) {
            // Pushed, the operator would have counted one skip more exactly
            // when its reduction does not apply it.
            if (p.skip == 0 && !left_decides(held.entry->op, operand[-1]))
                operand[-1] = *operand;
        } else {
            reduce_operands(p, cache, *held.entry, operand - 1);
        }
        return after;
    }
}

} // namespace

int parse_rest(const chain_read &chain, char **end, file_cache &cache)
{
    pending_operator held;
    parser p = resume_after(chain, end, &held);
    for (;;) {
        int16_t priority;
        const operator_entry *current = read_term(p, cache, held, &priority);
        while (p.operator_count > 0 && p.operators[p.operator_count - 1].priority >= priority)
            reduce(p, cache);
        if (current == nullptr)
            return value_is_false(p.values[0]);
        if (p.operator_count == OPERATOR_STACK_SIZE)
            libc::errx(2, "expression is too complex");
        held = {current, priority};
    }
}

} // namespace test
