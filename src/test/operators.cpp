/*
 * Builds test's operator table and the two lookup structures derived from it, all at compile time.
 * The rows are the single source: the spelling index maps a spelling to its row number, and a
 * 256-entry byte table marks the bytes that can begin an operator or a parenthesis. Assertions
 * check the table's spellings, the fixed row numbers in the header and the use of the link class,
 * so an edit that breaks one of them stops the build.
 */
#include "operators.h"

#include <iterator>

namespace test {

namespace {

// Priorities: a unary primary binds tightest, "(" adds more than any of them.
constexpr int8_t PRIMARY = 12;
// Comparisons bind tighter than "!", so "! a = b" negates the comparison, not the operand a. "-a"
// in turn binds tighter than "-o".
constexpr int8_t COMPARISON = 4;
constexpr int8_t NEGATION = 3;
constexpr int8_t CONJUNCTION = 2;
constexpr int8_t DISJUNCTION = 1;

} // namespace

// Row order matters: the header's ROW_ constants are positions here, with "-o" at 19. A row
// inserted above the connectives means renumbering them. Spellings that share an operator, such as
// "-h" and "-L", need a row each.
constexpr operator_entry operator_rows[] = {
    {"!", UNARY, OP_NOT, NEGATION, CLASS_NONE},
    {"-b", UNARY, OP_BLOCK, PRIMARY, CLASS_FILE},
    {"-c", UNARY, OP_CHARACTER, PRIMARY, CLASS_FILE},
    {"-d", UNARY, OP_DIRECTORY, PRIMARY, CLASS_FILE},
    {"-e", UNARY, OP_EXISTS, PRIMARY, CLASS_FILE},
    {"-f", UNARY, OP_REGULAR, PRIMARY, CLASS_FILE},
    {"-g", UNARY, OP_SETGID, PRIMARY, CLASS_FILE},
    {"-h", UNARY, OP_SYMLINK, PRIMARY, CLASS_LINK},
    {"-L", UNARY, OP_SYMLINK, PRIMARY, CLASS_LINK},
    {"-n", UNARY, OP_LENGTH, PRIMARY, CLASS_STRING},
    {"-p", UNARY, OP_FIFO, PRIMARY, CLASS_FILE},
    {"-r", UNARY, OP_READABLE, PRIMARY, CLASS_FILE},
    {"-S", UNARY, OP_SOCKET, PRIMARY, CLASS_FILE},
    {"-s", UNARY, OP_SIZE, PRIMARY, CLASS_FILE},
    {"-t", UNARY, OP_TERMINAL, PRIMARY, CLASS_INTEGER},
    {"-u", UNARY, OP_SETUID, PRIMARY, CLASS_FILE},
    {"-w", UNARY, OP_WRITABLE, PRIMARY, CLASS_FILE},
    {"-x", UNARY, OP_EXECUTABLE, PRIMARY, CLASS_FILE},
    {"-z", UNARY, OP_EMPTY, PRIMARY, CLASS_STRING},
    {"-o", BINARY, OP_OR, DISJUNCTION, CLASS_NONE},
    {"|", BINARY, OP_OR, DISJUNCTION, CLASS_NONE},
    {"-a", BINARY, OP_AND, CONJUNCTION, CLASS_NONE},
    {"&", BINARY, OP_AND, CONJUNCTION, CLASS_NONE},
    {"=", BINARY, OP_EQUAL, COMPARISON, CLASS_STRING},
    {"!=", BINARY, OP_NOT_EQUAL, COMPARISON, CLASS_STRING},
    {"<", BINARY, OP_BEFORE, COMPARISON, CLASS_STRING},
    {">", BINARY, OP_AFTER, COMPARISON, CLASS_STRING},
    {"-eq", BINARY, OP_EQ, COMPARISON, CLASS_INTEGER},
    {"-ne", BINARY, OP_NE, COMPARISON, CLASS_INTEGER},
    {"-gt", BINARY, OP_GT, COMPARISON, CLASS_INTEGER},
    {"-lt", BINARY, OP_LT, COMPARISON, CLASS_INTEGER},
    {"-le", BINARY, OP_LE, COMPARISON, CLASS_INTEGER},
    {"-ge", BINARY, OP_GE, COMPARISON, CLASS_INTEGER},
    {"-ef", BINARY, OP_SAME_FILE, COMPARISON, CLASS_FILE},
    {"-nt", BINARY, OP_NEWER, COMPARISON, CLASS_FILE},
    {"-ot", BINARY, OP_OLDER, COMPARISON, CLASS_FILE},
};

// Only unary primaries look at a link itself.
constexpr bool links_are_unary()
{
    for (const operator_entry &row : operator_rows)
        if (row.operand == CLASS_LINK && row.kind != UNARY)
            return false;
    return true;
}

// Compares keys because they can be computed at compile time; "-o" gives 0x6f2d, its first byte
// lowest.
constexpr bool spells(int row, const char *spelling)
{
    return spelling_key(operator_rows[row].spelling) == spelling_key(spelling);
}

// A spelling may appear once only, even across kinds: find_operator looks up a single row and then
// tests its kind, so a second row with the same spelling would not be found.
static_assert(spellings_fit(operator_rows));
static_assert(spells(ROW_OR, "-o") && spells(ROW_BAR, "|") && spells(ROW_AND, "-a") &&
              spells(ROW_AMPERSAND, "&"));
static_assert(links_are_unary());

// The first bytes of the spellings, and that of "(".
constexpr std::array<uint8_t, 256> first_bytes_of_words(const spelling_index &index)
{
    std::array<uint8_t, 256> bytes{};
    for (int byte = 0; byte < 256; ++byte)
        bytes[byte] = index.first_bytes[byte];
    // "(" has no row, so the index does not mark it; it is added in this copy only.
    bytes['('] = 1;
    return bytes;
}

constexpr int operator_row_count = static_cast<int>(std::size(operator_rows));
// The 36 rows leave free slots among the index's 64, and a search for an unknown key needs one to
// stop at.
constexpr spelling_index operator_index = index_of(operator_rows);
constexpr std::array<uint8_t, 256> special_first_bytes = first_bytes_of_words(operator_index);

} // namespace test
