// The "From " escape as a mail reader expects it, written plainly, for the
// tests and the fuzz target to check the program's faster one against.
//
//     EXPECT_EQ(body_of_entry, testsupport::escaped("From here\n")); // ">From here\n"
#pragma once

#include <string>

namespace testsupport {

// Each piece of the message (ending after a newline, or after 2047 bytes
// without one) that begins with "From " gets one ">" first, and a message
// that does not end with a newline gets one.
inline std::string escaped(const std::string &message)
{
    std::string out;
    for (size_t start = 0; start < message.size();) {
        size_t newline = message.find('\n', start);
        size_t end = newline == std::string::npos ? message.size() : newline + 1;
        if (end - start > 2047)
            end = start + 2047;
        if (message.compare(start, 5, "From ") == 0)
            out += '>';
        out.append(message, start, end - start);
        start = end;
    }
    if (!message.empty() && message.back() != '\n')
        out += '\n';
    return out;
}

} // namespace testsupport
