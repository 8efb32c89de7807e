// The whole of test's evaluation over argument vectors decoded from the
// input: its first byte chooses the program name ("test" or "["), the rest
// are NUL-separated arguments. Every run must end in 0, 1 or a diagnostic
// with status 2. Where the short forms of up to four arguments tie one
// vector to another, the other must agree: a three-argument comparison
// gives what its mirror image gives ("a < b" and "b > a", "a -nt b" and
// "b -ot a"), "!" before up to three arguments gives the opposite, and "("
// and ")" around one or two give the same.
#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "test.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The operator that compares the same way with its operands exchanged, or
// null; every binary operator has one.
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

// Another vector for test and whether its status is the opposite of the
// input's.
struct tied_vector {
    fuzz::argument_vector args;
    bool opposite;
};

void add_tied(std::vector<tied_vector> &tied, std::vector<std::string> texts, bool opposite)
{
    tied_vector vector{{std::move(texts), {}}, opposite};
    for (std::string &text : vector.args.texts)
        vector.args.argv.push_back(text.data());
    vector.args.argv.push_back(nullptr);
    tied.push_back(std::move(vector));
}

// The vectors that the short forms tie to the arguments of "test". A binary
// operator in the middle of three arguments makes them a comparison, whatever
// stands around it.
std::vector<tied_vector> tied_to(const std::vector<std::string> &texts)
{
    std::vector<tied_vector> tied;
    std::vector<std::string> args(texts.begin() + 1, texts.end());
    bool starts_binary = !args.empty() && mirror_of(args[0]) != nullptr;
    if (args.size() == 3 && mirror_of(args[1]) != nullptr)
        add_tied(tied, {"test", args[2], mirror_of(args[1]), args[0]}, false);
    if (!args.empty() && args.size() <= 3 && !(args.size() == 2 && starts_binary)) {
        std::vector<std::string> negated = {"test", "!"};
        negated.insert(negated.end(), args.begin(), args.end());
        add_tied(tied, negated, true);
    }
    if (!args.empty() && args.size() <= 2 && !(args.size() == 1 && starts_binary)) {
        std::vector<std::string> grouped = {"test", "("};
        grouped.insert(grouped.end(), args.begin(), args.end());
        grouped.push_back(")");
        add_tied(tied, grouped, false);
    }
    return tied;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::argument_vector args =
        fuzz::split_arguments(data + 1, size - 1, data[0] & 1 ? "[" : "test");
    int argc = static_cast<int>(args.argv.size()) - 1;
    std::vector<tied_vector> tied;
    if (args.texts[0] == "test")
        tied = tied_to(args.texts);

    fuzz::capture_standard_error();
    volatile int status = -1;
    if (setjmp(fuzz::exit_point) == 0) {
        status = test::test_main(argc, args.argv.data());
        if (status != 0 && status != 1)
            std::abort();
        for (tied_vector &other : tied) {
            int other_argc = static_cast<int>(other.args.argv.size()) - 1;
            int expected = other.opposite ? 1 - status : status;
            if (test::test_main(other_argc, other.args.argv.data()) != expected)
                std::abort();
        }
    } else if (fuzz::exit_status != 2 || fuzz::captured_standard_error().empty() || status != -1) {
        // A diagnostic must come from the first run; a vector tied to one
        // that evaluated has no cause for one.
        std::abort();
    }
    return 0;
}
