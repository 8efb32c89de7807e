#pragma once

// The option scanner, in the manner of POSIX.2: one option letter per call.
namespace libc {

extern int optind;
extern char *optarg;
extern int opterr;
extern int optopt;

int getopt(int argc, char *const argv[], const char *optstring);

// Puts the scanner's state back to its initial values, so that a later
// call scans argv again from its first option.
void getopt_reset();

} // namespace libc
