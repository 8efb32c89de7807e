#pragma once

// Completing templates whose names end in a run of "X" characters.
namespace libc {

// 1 when the template now names a free file (created and opened through fd
// when fd is not null), 0 on failure.
int mktemp_search(char *templ, int *fd);

char *mktemp(char *templ);
int mkstemp(char *templ);

} // namespace libc
