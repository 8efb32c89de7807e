#pragma once

#include <cstdio>

// Text tables (usage screens, listings, warnings) are arrays of lines ended by
// a null entry; each line goes out followed by a newline.
namespace libc {

// 0 once every line is written; -1 at the first line that cannot be, with
// the reason in errno.
int print_lines(FILE *stream, const char *const *lines);

} // namespace libc
