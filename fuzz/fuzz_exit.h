#pragma once

#include <csetjmp>
#include <string>

// The fuzz build's diagnostics return to the harness instead of ending the
// process: fuzz_err.cpp stands in for the err family in these targets.
namespace fuzz {

extern std::jmp_buf exit_point;
extern int exit_status;
extern std::string exit_message;

} // namespace fuzz
