// test's evaluator: the argument forms, the grammar, and what each operator
// does to its operands.
#include "test.h"

#include "host/isatty2.h"
#include "libc/gen/c_space.h"
#include "libc/gen/err.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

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
constexpr unsigned TYPE_LINK = 0xA000;
constexpr unsigned TYPE_SOCKET = 0xC000;
constexpr unsigned MODE_SETUID = 0x800;
constexpr unsigned MODE_SETGID = 0x400;

// An operator read but not yet applied, with its effective priority.
struct pending_operator {
    const operator_entry *entry;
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

bool is_word(const char *arg, char c)
{
    return arg[0] == c && arg[1] == '\0';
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

test_value string_value(const char *text)
{
    test_value value{};
    value.kind = VALUE_STRING;
    value.text = text;
    return value;
}

// Base priority plus nesting bias must fit the entry's 16-bit field.
int16_t effective_priority(const operator_entry *entry, int bias)
{
    int priority = entry->priority + bias;
    if (priority > INT16_MAX)
        libc::errx(2, "expression is too complex");
    return static_cast<int16_t>(priority);
}

void look_up(file_status *file, const char *name, operand_class operand)
{
    file->name = name;
    file->result =
        fstatat(AT_FDCWD, name, &file->status, operand == CLASS_LINK ? AT_SYMLINK_NOFOLLOW : 0);
}

// Operands are mostly arguments, which stay where they are, so the same
// argument read again is known without comparing texts.
bool same_name(const file_status *file, const char *name)
{
    return file->name == name || std::strcmp(file->name, name) == 0;
}

bool holds(const file_status *file, const char *name)
{
    return file->name != nullptr && same_name(file, name);
}

// The slot of a lookup by stat beside the last one, which stays as it is.
file_status *free_slot(file_cache &cache, const file_status *last)
{
    return last == cache.by_stat ? cache.by_stat + 1 : cache.by_stat;
}

// The earlier lookup by stat is reused, failed or not, while the name is the
// same; a new one goes into the slot the last one left free. It is inlined
// where it is used: out of line, the call and the registers it saves cost a
// lookup about a quarter of its instructions.
[[gnu::always_inline]] inline const file_status *cached_stat(file_cache *cache, const char *name)
{
    file_status *last = cache->last_stat;
    if (last != nullptr && same_name(last, name))
        return last;
    file_status *file = free_slot(*cache, last);
    cache->last_stat = file;
    look_up(file, name, CLASS_FILE);
    return file;
}

[[gnu::always_inline]] inline const file_status *cached_look_up(file_cache *cache, const char *name,
                                                                operand_class operand)
{
    if (operand == CLASS_LINK) {
        if (!holds(&cache->by_lstat, name))
            look_up(&cache->by_lstat, name, CLASS_LINK);
        return &cache->by_lstat;
    }
    return cached_stat(cache, name);
}

// The left operand of "-a" decides the whole when it is false, that of "-o"
// when it is true; the operators of the right side are then not applied.
bool left_decides(test_operator op, test_value left)
{
    return (value_is_false(left) != 0) == (op == OP_AND);
}

} // namespace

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

namespace {

inline const file_status *prepare(test_value *value, operand_class operand, file_cache *cache)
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

// The operators whose operands are files, applied to their lookups.
[[gnu::always_inline]] inline void apply_to_files(test_operator op, test_value *operand,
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

inline void apply(test_operator op, test_value *operand, const file_status *file,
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
    default: apply_to_files(op, operand, file, right_file); break;
    }
}

} // namespace

const file_status *prepare_operand(test_value *value, operand_class operand, file_cache *cache)
{
    return prepare(value, operand, cache);
}

void apply_operator(test_operator op, test_value *operand, const file_status *file,
                    const file_status *right_file)
{
    apply(op, operand, file, right_file);
}

int unary_form(const char *op_text, const char *operand_text)
{
    const operator_entry *entry = find_operator(op_text, UNARY);
    if (entry == nullptr)
        return -1;
    if (entry->operand == CLASS_FILE || entry->operand == CLASS_LINK) {
        file_status file{};
        look_up(&file, operand_text, entry->operand);
        test_value value = string_value(operand_text);
        apply_to_files(entry->op, &value, &file, nullptr);
        return value_is_false(value);
    }
    if (entry->operand != CLASS_STRING)
        return -1; // "!" and "-t" are left to the general grammar
    // apply takes a right operand after the left one, which no unary
    // operator reads.
    test_value values[2] = {string_value(operand_text), {}};
    apply(entry->op, values, nullptr, nullptr);
    return value_is_false(values[0]);
}

int binary_form(const char *left, const char *op_text, const char *right)
{
    const operator_entry *entry = find_operator(op_text, BINARY);
    if (entry == nullptr)
        return -1;
    test_value values[2] = {string_value(left), string_value(right)};
    if (entry->operand == CLASS_INTEGER) {
        // The left operand is converted first, so it is the one reported.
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

namespace {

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
[[gnu::always_inline]] inline const file_status *
look_up_operand(test_value *value, operand_class operand, file_cache &cache)
{
    if (value->kind != VALUE_STRING)
        return prepare(value, operand, &cache);
    return cached_look_up(&cache, value->text, operand);
}

// Applies an operator to its operands, the right one (if any) just above the
// left one, which the result replaces. The right operand is prepared first, so
// of two bad integers the right one is reported; a skipped branch is still
// prepared.
void reduce_operands(parser &p, file_cache &cache, const operator_entry &entry, test_value *operand)
{
    if (entry.operand >= CLASS_FILE) {
        const file_status *right_file = nullptr;
        if (entry.kind == BINARY)
            right_file = look_up_operand(operand + 1, entry.operand, cache);
        const file_status *file = look_up_operand(operand, entry.operand, cache);
        if (p.skip == 0)
            apply_to_files(entry.op, operand, file, right_file);
        return;
    }
    const file_status *right_file = nullptr;
    if (entry.kind == BINARY)
        right_file = prepare(operand + 1, entry.operand, &cache);
    const file_status *file = prepare(operand, entry.operand, &cache);
    if (p.skip == 0)
        apply(entry.op, operand, file, right_file);
}

// The operator of "-a" or "-o" applied to its operands, the right one just
// above the left one, which the result replaces.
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

// Reads an operand, with the "(" and unary operators before it, and the
// operator after it, which it returns. The operator read last before the
// operand (a unary one, or the binary one given, whose left operand is the top
// value) is held back from the stack: when it binds the operand at least as
// tightly as the operator after it does, it would be the first one reduced,
// and it is applied to the operand at once.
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

// Whether an argument read where a term begins is an operand, as read_term
// reads it: neither "(" nor a unary operator with an argument after it.
bool is_operand(const char *arg, bool last)
{
    return !is_word(arg, '(') && (last || find_operator(arg, UNARY) == nullptr);
}

// Whether a file test or comparison holds: its operands are looked up, the
// right one first, as reduce_operands does. These stay out of the chain's
// loop, whose many live values would otherwise be saved around every call
// that the lookups make.
[[gnu::noinline]] bool file_test_holds(file_cache &cache, const operator_entry &entry,
                                       const char *name)
{
    test_value value;
    apply_to_files(entry.op, &value, cached_look_up(&cache, name, entry.operand), nullptr);
    return value_is_false(value) == 0;
}

// Only unary operators look at a link itself, so both operands are looked up
// by stat: the right one first, then the left one, which finds the right one
// last in the cache. These are cached_stat twice, written out so that the
// last slot is not read back from the cache after a lookup (7 instructions
// a term of a chain of comparisons).
[[gnu::noinline]] bool file_comparison_holds(file_cache &cache, test_operator op, const char *left,
                                             const char *right)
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

// Reads the expression as a chain of simple terms joined by "-a" and "-o": a
// unary primary with its operand, a comparison of two operands, or a lone
// operand. Most expressions are such a chain, and each of its terms can be
// applied as soon as the connective after it is read, without the two stacks.
// A term is applied only while the chain can still hold: no group of terms
// joined by "-a" has held before the last "-o", and every term of the present
// group has. Its operands are prepared in any case, as the stack parser
// prepares them, and in the same order, so that the same files are looked up
// and the same diagnostics arise.
//
// Returns the status when the whole expression is such a chain. Otherwise it
// stops where the term it cannot read begins, before any of that term's work,
// and returns -1 with the parser's state as the stack parser has it there: the
// connective before the term held back, below it the "-o" that an "-a" binds
// under, and the values those two connectives read. They read only whether a
// value is false, so the values stand for the groups read so far as booleans.
int read_chain(parser &p, file_cache &cache, pending_operator *held)
{
    bool group_held = false; // some group before the last "-o" held
    bool terms_held = true;  // every term since then held
    const operator_entry *connective = nullptr;
    const operator_entry *disjunction = nullptr; // the last "-o"
    char **term = p.next;
    bool comparisons = false; // the last term compared two files
    for (;;) {
        char **next = term;
        // After a comparison of two files and "-a", more such comparisons,
        // the terms of the longest chains, are read with only the checks
        // they need.
        const operator_entry *comparison;
        while (comparisons && p.end - next > 3 && !may_be_special(next[0]) &&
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
        if (next == p.end)
            break;
        const char *arg = *next++;
        const operator_entry *entry = nullptr;
        const char *right = nullptr;
        if (next != p.end && (entry = find_operator(arg, UNARY)) != nullptr) {
            if (entry->op == OP_NOT)
                break;
            arg = *next++;
            if (!is_operand(arg, next == p.end))
                break;
        } else if (is_word(arg, '(')) {
            break;
        }
        const operator_entry *after = nullptr;
        if (next != p.end) {
            after = spelled_connective(*next);
            if (after == nullptr && (after = find_operator(*next, BINARY)) == nullptr)
                break;
            ++next;
            if (!is_connective(after)) {
                if (entry != nullptr || next == p.end)
                    break;
                entry = after;
                right = *next++;
                if (!is_operand(right, next == p.end))
                    break;
                after = nullptr;
                if (next != p.end) {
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
            p.values[0] = string_value(arg);
            p.values[1] = string_value(right);
            p.skip = live ? 0 : 1;
            reduce_operands(p, cache, *entry, p.values);
            if (live)
                terms_held = value_is_false(p.values[0]) == 0;
        } else if (live) {
            terms_held = arg[0] != '\0';
        }
        if (after == nullptr)
            return group_held || terms_held ? 0 : 1;
        if (after->op == OP_OR) {
            group_held = group_held || terms_held;
            terms_held = true;
            disjunction = after;
        }
        connective = after;
        term = next;
    }

    p.next = term;
    p.skip = 0;
    if (connective == nullptr)
        return -1; // nothing read yet
    *held = {connective, connective->priority};
    p.values[0].kind = VALUE_BOOLEAN;
    if (connective->op == OP_OR || disjunction == nullptr) {
        // After "-o" the groups read so far are one, and without one before
        // an "-a" there is one group.
        p.values[0].number = (connective->op == OP_OR ? group_held : terms_held) ? 1 : 0;
        p.value_count = 1;
        return -1;
    }
    p.operators[0] = {disjunction, disjunction->priority};
    p.operator_count = 1;
    p.values[0].number = group_held ? 1 : 0;
    p.values[1].kind = VALUE_BOOLEAN;
    p.values[1].number = terms_held ? 1 : 0;
    p.value_count = 2;
    // Pushed, the "-o" counted a skip when its left side held.
    p.skip = group_held ? 1 : 0;
    return -1;
}

// The expression of the arguments after the program name, parsed by operator
// precedence and evaluated while it is parsed.
int evaluate(int argc, char **argv)
{
    parser p; // empty stacks
    p.next = argv + 1;
    p.end = argv + argc;
    p.operator_count = 0;
    p.value_count = 0;
    p.bias = 0;
    p.skip = 0;
    file_cache cache;
    cache.last_stat = nullptr;
    cache.by_lstat.name = nullptr;

    pending_operator held = {nullptr, 0};
    int status = read_chain(p, cache, &held);
    if (status >= 0)
        return status;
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
        if (is_word(argv[1], '!'))
            return argv[2][0] == '\0' ? 0 : 1;
        if ((result = unary_form(argv[1], argv[2])) >= 0)
            return result;
        break;
    case 3:
        if (is_word(argv[1], '!')) {
            if ((result = unary_form(argv[2], argv[3])) >= 0)
                return 1 - result;
        } else if ((result = binary_form(argv[1], argv[2], argv[3])) >= 0) {
            return result;
        }
        break;
    case 4:
        if (is_word(argv[1], '!') && (result = binary_form(argv[2], argv[3], argv[4])) >= 0)
            return 1 - result;
        break;
    default: break;
    }
    return evaluate(argc, argv);
}

} // namespace test
