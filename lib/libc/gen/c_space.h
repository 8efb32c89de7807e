#pragma once

// White space as the C locale has it, whatever locale the process is in:
// space, tab, newline, vertical tab, form feed and carriage return.
namespace libc {

constexpr bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace libc
