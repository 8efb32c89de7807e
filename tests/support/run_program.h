#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs a built program as a user or a mail transport would: argv, environment
// and standard input in; exit status, standard output and standard error out.
namespace testsupport {

struct program_run {
    std::string program;              // path of the executable
    std::vector<std::string> args;    // argv[1] on
    std::optional<std::string> argv0; // defaults to `program`
    bool clean_environment = false;   // start from an empty environment
    std::vector<std::string> env;     // "NAME=value" sets, "NAME" alone unsets
    std::string input;                // written to standard input, then closed
    std::function<void()> in_child;   // runs in the child just before exec
};
// With `program` empty nothing is executed: the child applies `env` to its own
// environment, runs `in_child` and exits with status 0, so a library routine
// can be run in a fresh process and its output and exit status captured.

struct program_result {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Safe to call from several threads at once. The first call makes the test
// process ignore SIGPIPE for good, so that writing the input of a child that
// has stopped reading is an error rather than death; the child itself starts
// with SIGPIPE at its default.
program_result run_program(const program_run &run);

// Path of a program of the build tree, such as bin_path("ringlore").
std::string bin_path(const std::string &name);

} // namespace testsupport
