// The option scanner over arbitrary argument vectors and option strings. The
// input is split at NUL bytes: the first piece is the option string, the
// rest are argv[1] on; the first byte, when present, chooses opterr.
#include "fuzz_input.h"
#include "libc/std/getopt.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::argument_vector args = fuzz::split_arguments(data + 1, size - 1, "prog");
    if (args.texts.size() < 2)
        return 0;
    const char *optstring = args.argv[1];
    // argv[1] held the option string: the scan sees the program name, then the rest.
    args.argv.erase(args.argv.begin() + 1);
    int argc = static_cast<int>(args.argv.size()) - 1;
    char **argv = args.argv.data();

    libc::getopt_reset();
    libc::opterr = data[0] & 1;
    for (int calls = 0;; ++calls) {
        // Every call consumes a letter or ends the scan.
        if (calls > static_cast<int>(size) + 2)
            std::abort();
        int result = libc::getopt(argc, argv, optstring);
        if (libc::optind < 1 || libc::optind > argc)
            std::abort();
        if (result == -1)
            break;
        if (result == '?' || result == ':')
            continue;
        const char *letter = std::strchr(optstring, result);
        if (letter == nullptr)
            std::abort();
        if (letter[1] == ':') {
            // The option's argument points into one of the caller's arguments.
            bool inside = false;
            for (int i = 1; i < argc && !inside; ++i)
                inside = libc::optarg >= argv[i] && libc::optarg <= argv[i] + std::strlen(argv[i]);
            if (!inside)
                std::abort();
        } else if (libc::optarg != nullptr) {
            std::abort();
        }
    }
    return 0;
}
