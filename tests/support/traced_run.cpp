/*
 * Probes whether strace works, builds the command prefix for a traced run, and cuts the resulting
 * log into calls.
 */
#include "traced_run.h"

#include "run_program.h"

#include <algorithm>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr const char *strace = "/usr/bin/strace";

} // namespace

std::string strace_refusal()
{
    if (access(strace, X_OK) != 0)
        return "strace is not installed";
    // Being installed is not enough, since the system may forbid tracing, so a trivial program is
    // traced for real.
    program_result r = run_program({.program = strace, .args = {"-o", "/dev/null", "true"}});
    return r.status == 0 ? "" : "strace cannot trace here: " + r.err;
}

std::vector<std::string> strace_command(const std::string &log_path,
                                        const std::vector<std::string> &options)
{
    std::vector<std::string> command = {strace, "-f", "-qq", "-o", log_path};
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

std::vector<std::string> traced_calls(const std::string &log)
{
    std::vector<std::string> calls;
    for (size_t start = 0; start < log.size();) {
        // The cap turns npos into log.size(), so a last line without a newline is kept.
        size_t end = std::min(log.find('\n', start), log.size());
        std::string line = log.substr(start, end - start);
        start = end + 1;
        size_t call = line.find_first_not_of("0123456789 ");
        // "123 close(3) = 0" becomes "close(3) = 0"; the check for a space leaves a line such as
        // "12ab" whole.
        if (call != std::string::npos && call > 0 && line[call - 1] == ' ')
            line = line.substr(call);
        calls.push_back(line);
    }
    return calls;
}

std::string strace_quoted(const std::string &path)
{
    std::string text(1, '"');
    text += path;
    text += '"';
    return text;
}

} // namespace testsupport
