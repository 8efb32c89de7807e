// The whole of test's evaluation over argument vectors decoded from the
// input: its first byte chooses the program name ("test" or "["), the rest
// are NUL-separated arguments. Every run must end in 0, 1 or a diagnostic
// with status 2. A three-argument comparison of two operands must also give
// what its mirror image gives ("a < b" and "b > a", "a -nt b" and "b -ot a").
#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "test.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The operator that compares the same way with its operands exchanged, or null.
const char *mirror_of(const std::string &op)
{
    constexpr const char *pairs[][2] = {
        {"<", ">"},     {">", "<"},     {"-nt", "-ot"}, {"-ot", "-nt"}, {"-ef", "-ef"},
        {"=", "="},     {"!=", "!="},   {"-eq", "-eq"}, {"-ne", "-ne"}, {"-lt", "-gt"},
        {"-gt", "-lt"}, {"-le", "-ge"}, {"-ge", "-le"}, {"-a", "-a"},   {"-o", "-o"},
        {"&", "&"},     {"|", "|"},
    };
    for (const auto &pair : pairs)
        if (op == pair[0])
            return pair[1];
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::argument_vector args =
        fuzz::split_arguments(data + 1, size - 1, data[0] & 1 ? "[" : "test");
    int argc = static_cast<int>(args.argv.size()) - 1;
    // A "!" operand would choose the form of a negation instead.
    const std::vector<std::string> &texts = args.texts;
    const char *mirror = argc == 4 && texts[0] == "test" && texts[1] != "!" && texts[3] != "!"
                             ? mirror_of(texts[2])
                             : nullptr;
    fuzz::argument_vector mirrored;
    if (mirror != nullptr) {
        mirrored.texts = {"test", texts[3], mirror, texts[1]};
        for (std::string &text : mirrored.texts)
            mirrored.argv.push_back(text.data());
        mirrored.argv.push_back(nullptr);
    }

    fuzz::capture_standard_error();
    volatile int status = -1;
    if (setjmp(fuzz::exit_point) == 0) {
        status = test::test_main(argc, args.argv.data());
        if (status != 0 && status != 1)
            std::abort();
        if (mirror != nullptr && test::test_main(4, mirrored.argv.data()) != status)
            std::abort();
    } else if (fuzz::exit_status != 2 || fuzz::captured_standard_error().empty() || status != -1) {
        // A diagnostic must come from the first run; the mirror image of a
        // comparison that succeeded has no cause for one.
        std::abort();
    }
    return 0;
}
