// idiomake: the front end of locale definition, which the system does not
// support; it checks its options and reports that nothing was defined.
#include "libc/gen/print_lines.h"
#include "libc/std/getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int NAME_BUFFER_SIZE = 512;

// The inputs of the definition step, which the system does not have.
int c_flag = 0;
char charmap_name[NAME_BUFFER_SIZE];
char source_file_name[NAME_BUFFER_SIZE];

constexpr const char *usage_lines[] = {
    "usage: idiomake [-c] [-f charmap] [-i sourcefile] name",
    "       User definition of locales is NOT currently supported.",
    nullptr,
};

[[noreturn]] void usage()
{
    libc::print_lines(stderr, usage_lines);
    std::exit(1);
}

void keep_name(char (&buffer)[NAME_BUFFER_SIZE], const char *value)
{
    std::strncpy(buffer, value, NAME_BUFFER_SIZE - 1);
    buffer[NAME_BUFFER_SIZE - 1] = '\0';
}

} // namespace

int main(int argc, char **argv)
{
    libc::opterr = 1;
    for (int ch; (ch = libc::getopt(argc, argv, "cf:i:")) != -1;) {
        switch (ch) {
        case 'c': c_flag = 1; break;
        case 'f': keep_name(charmap_name, libc::optarg); break;
        case 'i': keep_name(source_file_name, libc::optarg); break;
        default: usage();
        }
    }
    return 3;
}
