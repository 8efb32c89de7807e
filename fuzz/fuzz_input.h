#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Decoding of fuzzer bytes into the shapes the programs take.
namespace fuzz {

// NUL-separated pieces of the input as a null-terminated argument vector
// whose first entry is program_name. The texts live as long as the vector.
struct argument_vector {
    std::vector<std::string> texts;
    std::vector<char *> argv;
};

inline argument_vector split_arguments(const uint8_t *data, size_t size, const char *program_name)
{
    argument_vector result;
    result.texts.emplace_back(program_name);
    std::string piece;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            result.texts.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0)
        result.texts.push_back(piece);
    for (std::string &text : result.texts)
        result.argv.push_back(text.data());
    result.argv.push_back(nullptr);
    return result;
}

} // namespace fuzz
