#pragma once

// The option scanner, in the manner of POSIX.2: one option letter per call.
namespace libc {

extern int optind;
extern char *optarg;
extern int opterr;
extern int optopt;

int getopt(int argc, char *const argv[], const char *optstring);

#ifdef QUV_FUZZING
// Only the fuzz build scans more than once in a process.
void getopt_reset();
#endif

} // namespace libc
