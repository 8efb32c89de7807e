// The whole of test's evaluation over argument vectors decoded from the
// input: its first byte chooses the program name ("test" or "["), the rest
// are NUL-separated arguments. Every run must end in 0, 1 or a diagnostic
// with status 2, and nothing may reach standard output.
#include "fuzz_exit.h"
#include "fuzz_input.h"
#include "test.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::argument_vector args =
        fuzz::split_arguments(data + 1, size - 1, data[0] & 1 ? "[" : "test");
    int argc = static_cast<int>(args.argv.size()) - 1;
    fuzz::capture_standard_error();
    if (setjmp(fuzz::exit_point) == 0) {
        int status = test_main(argc, args.argv.data());
        if (status != 0 && status != 1)
            std::abort();
    } else if (fuzz::exit_status != 2 || fuzz::captured_standard_error().empty()) {
        std::abort();
    }
    return 0;
}
