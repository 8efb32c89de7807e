// Reads one registry value through the stand-in, as a program of the system
// would, and prints its type code and byte count on a line, then the data.
#include "host/getreg.h"

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
// The leak checker cannot run in a set-user-ID process, which some tests make
// of this program.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: getreg_probe registry-path\n", stderr);
        return 2;
    }
    unsigned char data[512];
    uint32_t type = 0;
    uint32_t size = sizeof data;
    int result = host::getreg(argv[1], &type, data, &size);
    if (result != 0) {
        std::printf("failed %d\n", result);
        return 1;
    }
    std::printf("%u %u\n", static_cast<unsigned>(type), static_cast<unsigned>(size));
    std::fwrite(data, 1, size, stdout);
    return 0;
}
