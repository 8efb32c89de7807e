// Wall-clock cost of whole runs of a program: each iteration starts the
// program with posix_spawn (standard streams on /dev/null) and waits for it.
//
//   spawn_bench [benchmark flags] COMMANDS
//
// COMMANDS holds one command a line: a name, then the program path and its
// arguments, separated by tabs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

struct Command {
    std::string name;
    std::vector<std::string> args;
};

std::vector<Command> read_commands(const char *path)
{
    std::vector<Command> commands;
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        std::perror(path);
        std::exit(2);
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        Command c;
        for (char *field = std::strtok(line, "\t"); field != nullptr;
             field = std::strtok(nullptr, "\t")) {
            if (c.name.empty())
                c.name = field;
            else
                c.args.emplace_back(field);
        }
        if (!c.args.empty())
            commands.push_back(c);
    }
    std::fclose(f);
    return commands;
}

void run_command(benchmark::State &state, const Command &c)
{
    std::vector<char *> argv;
    for (const std::string &a : c.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fputs("usage: spawn_bench [benchmark flags] COMMANDS\n", stderr);
        return 2;
    }
    // Kept alive for the whole run: the registered benchmarks refer to them.
    static std::vector<Command> commands = read_commands(argv[1]);
    for (const Command &c : commands)
        benchmark::RegisterBenchmark(c.name.c_str(), run_command, c)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
