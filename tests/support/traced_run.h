#pragma once

#include <string>
#include <vector>

// Runs of a program under strace, and what its log says.
namespace testsupport {

// Why strace cannot trace a program here, or an empty text when it can.
std::string strace_refusal();

// The command that runs a program, and the processes it starts, under
// strace with its log at `log_path`; `options` (-e trace=..., -e
// inject=...) come before the program.
std::vector<std::string> strace_command(const std::string &log_path,
                                        const std::vector<std::string> &options);

// The system calls of an strace log, one a line, without process ids.
std::vector<std::string> traced_calls(const std::string &log);

// A path as strace shows it.
std::string strace_quoted(const std::string &path);

} // namespace testsupport
