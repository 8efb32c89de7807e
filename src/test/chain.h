#pragma once

#include "operands.h"
#include "operators.h"

// The chain reader: most expressions are a chain of simple terms joined by
// "-a" and "-o", which it evaluates without the stack parser's two stacks.

namespace test {

// What the chain reader read. Where the arguments are a chain to their end,
// the status; otherwise where it stopped, the first argument of a term it
// cannot read, before any of that term's work, and what the stack parser
// needs to go on from there. The connectives read only whether the terms
// before them held, so that is all that is kept of those terms.
struct chain_read {
    int status;  // 0 or 1 for a whole chain, -1 when it stopped
    char **stop; // the term it stopped at
    // The connective before that term, "-a" or "-o" in any spelling; null
    // when it stopped at the first term.
    const operator_entry *connective;
    bool disjunction_pending; // an "-o" before the "-a" above waits for its right side
    bool group_held;          // some group of terms joined by "-a" before the last "-o" held
    bool terms_held;          // every term since the last "-o" (or the first) held
};

// Reads the arguments from args to end; the lookups go through the cache.
chain_read read_chain(char **args, char **end, file_cache &cache);

} // namespace test
