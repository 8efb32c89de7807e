/*
 * Runs a program, or just a callback, in a forked child and returns its output, errors and exit
 * status. Arguments and environment are prepared before the fork; the child connects three pipes
 * to its standard streams, and the parent then serves all three from one poll loop. Feeding the
 * input first and reading afterwards could deadlock, with each side blocked on a full pipe. The
 * child is waited for only after the pipes are closed.
 */
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

namespace {

// Changes apply in order, so the last one for a name wins. "NAME=value" replaces an entry and a
// bare "NAME" removes it. The equals sign must follow directly, so removing TMPDIR leaves TMPDIR2
// alone.
std::vector<std::string> child_environment(const program_run &run)
{
    std::vector<std::string> result;
    if (!run.clean_environment)
        for (char **entry = environ; *entry != nullptr; ++entry)
            result.emplace_back(*entry);
    for (const std::string &change : run.env) {
        std::string name = change.substr(0, change.find('='));
        std::erase_if(result, [&](const std::string &entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        if (change.find('=') != std::string::npos)
            result.push_back(change);
    }
    return result;
}

// The result points into the given strings, which must outlive it unchanged. The null at the end
// is what execve needs to find the end of the list.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (std::string &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::abort();
}

} // namespace

program_result run_program(const program_run &run)
{
    // The test must not die of SIGPIPE when a child leaves its input unread.
    // The disposition is set once for the whole process, since runs may come
    // from several threads at once; the child gets the default back.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });

    std::vector<std::string> argv_texts{run.argv0.value_or(run.program)};
    argv_texts.insert(argv_texts.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env_texts = child_environment(run);
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);

    // Close-on-exec keeps the spare pipe ends out of the executed program; the copies made by dup2
    // lack the flag and stay open.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0)
        die("pipe2");

    // Pending output of the test itself must not be inherited by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        signal(SIGPIPE, SIG_DFL);
        // With no program there is no execve to hand the environment to, so the changes are made
        // in the child itself before the callback runs.
        if (run.program.empty()) {
            if (run.clean_environment)
                clearenv();
            for (const std::string &change : run.env) {
                size_t equals = change.find('=');
                if (equals == std::string::npos)
                    unsetenv(change.c_str());
                else
                    setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
            }
            if (run.in_child)
                run.in_child();
            // _exit skips the exit handlers copied from the test process, and with them the
            // flushing of stdio, so that is done by hand.
            std::fflush(nullptr);
            _exit(0);
        }
        if (run.in_child)
            run.in_child();
        execve(run.program.c_str(), argv.data(), envp.data());
        std::fprintf(stderr, "execve %s: %s\n", run.program.c_str(), std::strerror(errno));
        _exit(127);
    }
    // While the parent held a write end itself, reading that pipe would never reach its end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    program_result result;
    size_t written = 0;
    int input_fd = in_pipe[1];
    if (run.input.empty()) {
        close(input_fd);
        input_fd = -1;
    } else {
        // poll promises room for some bytes only; a blocking write of a large input could stall
        // while the child waits for its output to be read.
        fcntl(input_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    char buffer[65536];
    while (out_fd >= 0 || err_fd >= 0 || input_fd >= 0) {
        // poll skips negative descriptors, so a closed stream keeps its place in the array.
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {input_fd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                (i == 0 ? out_fd : err_fd) = -1;
            }
        }
        if (input_fd >= 0 && fds[2].revents != 0) {
            ssize_t n = write(input_fd, run.input.data() + written, run.input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A child that stops reading makes the write fail with EPIPE; the rest of the input is
            // then dropped without an error.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) {
                close(input_fd);
                input_fd = -1;
            }
        }
    }

    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    // Death by signal is reported as shells do it: SIGKILL, number 9, gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

std::string bin_path(const std::string &name)
{
    return std::string(QUV_BIN_DIR) + "/" + name;
}

} // namespace testsupport
