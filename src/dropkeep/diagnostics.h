// Messages that show an address or a path made from one: a transport logs
// them, so no byte of such a text may act as a terminal control or start a
// forged line.
#pragma once

#include <cstdio>

namespace dropkeep {

// Writes the message in one piece where it fits: each %s is a text shown
// with its bytes below 0x20, 0x7F and 0x80 to 0x9F as \ooo octal escapes,
// %d an int, %m the text of errno, %% a percent sign.
void say(FILE *to, const char *format, ...);

// As perror(3), with the text shown as %s shows it.
void say_error(const char *text);

} // namespace dropkeep
