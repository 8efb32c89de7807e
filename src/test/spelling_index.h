#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// An index of short spellings, made from a table's rows when the table is
// compiled, so that a lookup compares integers, not strings. Every spelling is
// one to three bytes: it fits one integer, its key, with its bytes from the
// lowest up. A hash of the key chooses a slot, and a taken slot passes the
// search on to the next one.
//
// A plain scan of the keys costs about 1.4 times the instructions of this
// index for a term of an expression, and a scan with strcmp about 4 times.

namespace test {

constexpr int LONGEST_SPELLING = 3;
constexpr int SPELLING_INDEX_BITS = 6;
constexpr unsigned SPELLING_INDEX_SIZE = 1u << SPELLING_INDEX_BITS; // well above a table's rows

struct index_slot {
    uint32_t key; // 0 for a free slot
    int8_t row;
};

struct spelling_index {
    index_slot slots[SPELLING_INDEX_SIZE];
    // Non-zero at c when some spelling begins with byte c; most operands
    // begin with none of them and are turned away on their first byte.
    uint8_t first_bytes[256];
};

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

// The key of the first four bytes of a text that has at least three before
// its end: a spelling's key when the fourth is the end, otherwise a key that
// no spelling has. Read in one piece where integers keep their lowest byte
// first.
inline uint32_t spelling_key_of_four(const char *text)
{
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t key;
        std::memcpy(&key, text, sizeof key);
        return key;
    }
    uint32_t key = 0;
    for (int i = 0; i < 4; ++i)
        key |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    return key;
}

constexpr unsigned first_slot(uint32_t key)
{
    return (key * 2654435761u) >> (32 - SPELLING_INDEX_BITS);
}

constexpr bool may_begin_spelling(const spelling_index &index, unsigned char byte)
{
    return index.first_bytes[byte] != 0;
}

// The rows' spellings must each fit a key and appear once.
template <typename Row, size_t N> constexpr bool spellings_fit(const Row (&rows)[N])
{
    for (size_t i = 0; i < N; ++i) {
        if (spelling_key(rows[i].spelling) == 0)
            return false;
        for (size_t j = 0; j < i; ++j)
            if (spelling_key(rows[j].spelling) == spelling_key(rows[i].spelling))
                return false;
    }
    return true;
}

template <typename Row, size_t N> constexpr spelling_index index_of(const Row (&rows)[N])
{
    static_assert(N < SPELLING_INDEX_SIZE && N <= INT8_MAX);
    spelling_index index{};
    for (size_t i = 0; i < N; ++i) {
        uint32_t key = spelling_key(rows[i].spelling);
        unsigned slot = first_slot(key);
        while (index.slots[slot].key != 0)
            slot = (slot + 1) % SPELLING_INDEX_SIZE;
        index.slots[slot] = {key, static_cast<int8_t>(i)};
        unsigned char first = static_cast<unsigned char>(rows[i].spelling[0]);
        index.first_bytes[first] = 1;
    }
    return index;
}

// The row whose spelling has the given key, or -1.
inline int find_key(const spelling_index &index, uint32_t key)
{
    for (unsigned slot = first_slot(key);; slot = (slot + 1) % SPELLING_INDEX_SIZE) {
        const index_slot &taken = index.slots[slot];
        if (taken.key == key)
            return taken.row;
        if (taken.key == 0)
            return -1;
    }
}

// The row whose spelling is the whole of text, or -1.
inline int find_spelling(const spelling_index &index, const char *text)
{
    unsigned char first = static_cast<unsigned char>(text[0]);
    if (!may_begin_spelling(index, first))
        return -1; // the empty text too: no spelling begins with its null
    uint32_t key = first;
    if (text[1] != '\0') {
        key |= static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8;
        if (text[2] != '\0') {
            if (text[3] != '\0')
                return -1;
            key |= static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16;
        }
    }
    return find_key(index, key);
}

} // namespace test
