#pragma once

#include "chain.h"
#include "operands.h"

namespace test {

// Reads the arguments from where the chain reader stopped to end with the two
// stacks of the general grammar, evaluating while it parses, and returns the
// status; a wrong expression ends the run with a diagnostic.
int parse_rest(const chain_read &chain, char **end, file_cache &cache);

} // namespace test
