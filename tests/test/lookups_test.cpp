// The file status cache, seen in the lookups of one run as strace records
// them: a name looked up again is not looked up twice while it is the last
// one, and lookups by stat and by lstat are kept apart.
#include "run_program.h"
#include "test_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_test;

// One run's arguments, each expression false, and how often "x" must be
// looked up by stat and by lstat.
struct lookup_case {
    const char *name;
    std::vector<std::string> args;
    int x_stats, x_lstats;
};

// Runs each case under strace in the fixture's directory and counts the stat
// calls on the name "x"; skipped where strace is missing or cannot trace.
void check_lookups(const std::vector<lookup_case> &cases)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    file_fixture f;
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string trace = f.path("trace");
        std::vector<std::string> args = {"-f",  "-qq",           "-e", "trace=%%stat", "-o",
                                         trace, bin_path("test")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string where = f.dir;
        auto result = run_program({.program = "/usr/bin/strace", .args = args, .in_child = [where] {
                                       if (chdir(where.c_str()) != 0)
                                           _exit(126);
                                   }});
        if (result.status != 1)
            GTEST_SKIP() << "strace cannot trace here: " << result.err;
        int x_stats = 0, x_lstats = 0;
        std::ifstream lines(trace);
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"x\"") != std::string::npos)
                ++(line.find("AT_SYMLINK_NOFOLLOW") != std::string::npos ? x_lstats : x_stats);
        EXPECT_EQ(x_stats, c.x_stats);
        EXPECT_EQ(x_lstats, c.x_lstats);
    }
}

// A name looked up by stat is not looked up again while it is the last one,
// whichever reader reads it, and also on a skipped side.
TEST(TestLookups, SameNameLookedUpOnce)
{
    check_lookups({
        {"same name twice", {"-f", "x", "-a", "-d", "x"}, 1, 0},
        {"another name between", {"-f", "x", "-a", "-f", "y", "-a", "-f", "x"}, 2, 0},
        {"skipped branch still looks up", {"-f", "y", "-a", "-d", "x"}, 1, 0},
        {"a string comparison between", {"-f", "x", "-o", "x", "=", "y", "-o", "-d", "x"}, 1, 0},
        {"in the stack parser", {"(", "-f", "x", ")", "-o", "(", "-d", "x", ")"}, 1, 0},
    });
}

// stat and lstat each keep their last name.
TEST(TestLookups, ByKind)
{
    check_lookups({
        {"-h twice", {"-h", "x", "-a", "-L", "x"}, 0, 1},
        {"the kinds apart", {"-h", "x", "-o", "-f", "x", "-o", "-L", "x", "-o", "-e", "x"}, 1, 1},
        {"another name between", {"-h", "x", "-o", "-h", "y", "-o", "-h", "x"}, 0, 2},
        {"two-argument form", {"-h", "x"}, 0, 1},
        {"-ef on one name", {"-f", "x", "-a", "x", "-ef", "x"}, 1, 0},
        {"-nt then its left", {"x", "-nt", "y", "-o", "-f", "x"}, 1, 0},
        {"-nt then its right", {"x", "-nt", "y", "-o", "-f", "y", "-o", "-e", "x"}, 2, 0},
        {"skipped -ot still looks up", {"", "-a", "x", "-ot", "y"}, 1, 0},
        {"comparisons joined by -a",
         {"x", "-nt", "y", "-a", "y", "-nt", "x", "-a", "x", "-ef", "x", "-a", "x", "-ot", "y"},
         3,
         0},
    });
}

} // namespace
