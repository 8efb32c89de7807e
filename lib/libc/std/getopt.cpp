#include "libc/std/getopt.h"

#include <cstdio>
#include <cstring>

namespace libc {

int optind = 1;
char *optarg = nullptr;
int opterr = 1;
int optopt = 0;

namespace {

char end_of_cluster[] = "";

// Points at the end of a string whenever no cluster is in progress, so the
// next call starts on argv[optind].
char *scan_position = end_of_cluster;

// ':' is never an option letter, and the terminator is not one either.
const char *find_letter(const char *optstring, int letter)
{
    if (letter == ':' || letter == '\0')
        return nullptr;
    return std::strchr(optstring, letter);
}

} // namespace

int getopt(int argc, char *const argv[], const char *optstring)
{
    if (*scan_position == '\0') {
        if (optind >= argc || argv[optind][0] != '-') {
            scan_position = end_of_cluster;
            return -1;
        }
        scan_position = argv[optind];
        if (scan_position[1] != '\0') {
            ++scan_position;
            // Every argument that begins with two dashes ends the options.
            if (*scan_position == '-') {
                ++optind;
                scan_position = end_of_cluster;
                return -1;
            }
        }
    }

    optopt = static_cast<unsigned char>(*scan_position++);
    const char *letter = find_letter(optstring, optopt);
    const bool quiet = optstring[0] == ':';

    if (letter == nullptr) {
        if (optopt == '-')
            return -1;
        if (*scan_position == '\0')
            ++optind;
        if (opterr && !quiet)
            std::fprintf(stderr, "illegal option -- %c\n", optopt);
        return '?';
    }

    if (letter[1] != ':') {
        optarg = nullptr;
        if (*scan_position == '\0')
            ++optind;
        return optopt;
    }

    if (*scan_position != '\0') {
        optarg = scan_position;
    } else {
        ++optind;
        if (optind >= argc) {
            scan_position = end_of_cluster;
            if (quiet)
                return ':';
            if (opterr)
                std::fprintf(stderr, "option requires an argument -- %c\n", optopt);
            return '?';
        }
        optarg = argv[optind];
    }
    scan_position = end_of_cluster;
    ++optind;
    return optopt;
}

void getopt_reset()
{
    optind = 1;
    optarg = nullptr;
    opterr = 1;
    optopt = 0;
    scan_position = end_of_cluster;
}

} // namespace libc
