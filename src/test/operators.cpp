#include "operators.h"

#include <cstddef>

namespace {

// Priorities: a unary primary binds tightest, "(" adds more than any of them.
constexpr int8_t PRIMARY = 12;
constexpr int8_t COMPARISON = 4;
constexpr int8_t NEGATION = 3;
constexpr int8_t CONJUNCTION = 2;
constexpr int8_t DISJUNCTION = 1;

constexpr operator_entry unary_entries[] = {
    {"!", OP_NOT, NEGATION, CLASS_NONE},         {"-b", OP_BLOCK, PRIMARY, CLASS_FILE},
    {"-c", OP_CHARACTER, PRIMARY, CLASS_FILE},   {"-d", OP_DIRECTORY, PRIMARY, CLASS_FILE},
    {"-e", OP_EXISTS, PRIMARY, CLASS_FILE},      {"-f", OP_REGULAR, PRIMARY, CLASS_FILE},
    {"-g", OP_SETGID, PRIMARY, CLASS_FILE},      {"-h", OP_SYMLINK, PRIMARY, CLASS_LINK},
    {"-L", OP_SYMLINK, PRIMARY, CLASS_LINK},     {"-n", OP_LENGTH, PRIMARY, CLASS_STRING},
    {"-p", OP_FIFO, PRIMARY, CLASS_FILE},        {"-r", OP_READABLE, PRIMARY, CLASS_FILE},
    {"-S", OP_SOCKET, PRIMARY, CLASS_FILE},      {"-s", OP_SIZE, PRIMARY, CLASS_FILE},
    {"-t", OP_TERMINAL, PRIMARY, CLASS_INTEGER}, {"-u", OP_SETUID, PRIMARY, CLASS_FILE},
    {"-w", OP_WRITABLE, PRIMARY, CLASS_FILE},    {"-x", OP_EXECUTABLE, PRIMARY, CLASS_FILE},
    {"-z", OP_EMPTY, PRIMARY, CLASS_STRING},
};

constexpr operator_entry binary_entries[] = {
    {"-o", OP_OR, DISJUNCTION, CLASS_NONE},        {"|", OP_OR, DISJUNCTION, CLASS_NONE},
    {"-a", OP_AND, CONJUNCTION, CLASS_NONE},       {"&", OP_AND, CONJUNCTION, CLASS_NONE},
    {"=", OP_EQUAL, COMPARISON, CLASS_STRING},     {"!=", OP_NOT_EQUAL, COMPARISON, CLASS_STRING},
    {"<", OP_BEFORE, COMPARISON, CLASS_STRING},    {">", OP_AFTER, COMPARISON, CLASS_STRING},
    {"-eq", OP_EQ, COMPARISON, CLASS_INTEGER},     {"-ne", OP_NE, COMPARISON, CLASS_INTEGER},
    {"-gt", OP_GT, COMPARISON, CLASS_INTEGER},     {"-lt", OP_LT, COMPARISON, CLASS_INTEGER},
    {"-le", OP_LE, COMPARISON, CLASS_INTEGER},     {"-ge", OP_GE, COMPARISON, CLASS_INTEGER},
    {"-ef", OP_SAME_FILE, COMPARISON, CLASS_FILE}, {"-nt", OP_NEWER, COMPARISON, CLASS_FILE},
    {"-ot", OP_OLDER, COMPARISON, CLASS_FILE},
};

// Every spelling is one to three bytes, so that it fits one integer with its
// bytes from the lowest up, and a lookup compares integers, not strings.
constexpr int LONGEST_SPELLING = 3;

// The key of a text, or 0, which no spelling has, for the empty text and for
// one longer than every spelling.
constexpr uint32_t spelling_key(const char *text)
{
    uint32_t key = 0;
    for (int i = 0; text[i] != '\0'; ++i) {
        if (i == LONGEST_SPELLING)
            return 0;
        key |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    return key;
}

// Each table has an index of its own, made when it is compiled: a hash of the
// key chooses a slot, and a taken slot passes the search on to the next one.
constexpr unsigned first_slot(uint32_t key)
{
    return (key * 2654435761u) >> (32 - SPELLING_INDEX_BITS);
}

template <size_t N> constexpr spelling_index index_of(const operator_entry (&entries)[N])
{
    static_assert(N < SPELLING_INDEX_SIZE);
    spelling_index index{};
    for (index_slot &slot : index.slots)
        slot.row = -1;
    for (size_t i = 0; i < N; ++i) {
        uint32_t key = spelling_key(entries[i].spelling);
        unsigned slot = first_slot(key);
        while (index.slots[slot].row >= 0)
            slot = (slot + 1) % SPELLING_INDEX_SIZE;
        index.slots[slot] = {key, static_cast<int8_t>(i)};
    }
    return index;
}

// The table's rows are checked when it is compiled: each spelling fits a key
// and appears once, and each row is of its table's kind.
template <size_t N> constexpr bool well_formed(const operator_entry (&entries)[N], bool binary)
{
    for (size_t i = 0; i < N; ++i) {
        if (spelling_key(entries[i].spelling) == 0 || is_binary(entries[i].op) != binary)
            return false;
        if (entries[i].operand == CLASS_LINK && binary)
            return false;
        for (size_t j = 0; j < i; ++j)
            if (spelling_key(entries[j].spelling) == spelling_key(entries[i].spelling))
                return false;
    }
    return true;
}

static_assert(well_formed(unary_entries, false));
static_assert(well_formed(binary_entries, true));

constexpr spelling_index unary_index = index_of(unary_entries);
constexpr spelling_index binary_index = index_of(binary_entries);

} // namespace

constexpr operator_table unary_operators = {unary_entries, &unary_index};
constexpr operator_table binary_operators = {binary_entries, &binary_index};

const operator_entry *find_operator(const char *name, const operator_table &table)
{
    uint32_t key = spelling_key(name);
    if (key == 0)
        return nullptr;
    for (unsigned slot = first_slot(key);; slot = (slot + 1) % SPELLING_INDEX_SIZE) {
        const index_slot &taken = table.index->slots[slot];
        if (taken.row < 0)
            return nullptr;
        if (taken.key == key)
            return &table.entries[taken.row];
    }
}
