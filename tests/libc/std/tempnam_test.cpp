// Each call runs in a fresh child process, since the install root that the
// third candidate uses is read once per process. "######" in an expected name
// stands for the last six digits of the child's process id, which it reports.
#include "libc/std/tempnam.h"

#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Relative to a registry directory, this is the file that set_root fills with an install root. The
// registry no-root never gets one, which makes it the case of a missing value.
constexpr const char *VALUE_FILE = "Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot";

// One call of tempnam and what it must give. Unset and empty are different inputs, hence the
// optionals: nullopt removes TMPDIR or passes a null pointer, while "" goes through as an empty
// string. The text "null" as result stands for a null return, and error counts only then.
struct name_case {
    const char *name;
    std::optional<std::string> tmpdir; // unset when nullopt
    std::optional<std::string> dir;    // null when nullopt
    std::optional<std::string> pfx;    // null when nullopt
    std::string registry;              // QUV_REGISTRY
    std::string result;                // expected name, or "null"
    int error;                         // expected errno when null
};

class Tempnam : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // This fatal check leaves SetUp at once. With an empty scratch path, top would be empty
        // too and the directories below would be made directly under the root directory.
        ASSERT_FALSE(scratch.path.empty());
        fs::create_directories(top + "/tmpdir");
        fs::create_directories(top + "/dir");
        fs::create_directories(top + "/root/tmp");
        fs::create_directories(top + "/bare-root");
        std::ofstream(top + "/file") << "a regular file";
        set_root("with-root", top + "/root");
        // This root exists but has no tmp below it, and its value ends in a slash.
        set_root("bare-root", top + "/bare-root/");
        // The slash and 599 letters make 600 characters, more than the whole 512-byte buffer. The
        // 510 characters of the next root fit by themselves, but with "/tmp" added they come to
        // 514.
        set_root("long-root", "/" + std::string(599, 'r'));
        set_root("long-fitting-root", "/" + std::string(509, 'r'));
        fs::create_directories(top + "/no-root");
    }

    void set_root(const std::string &registry, const std::string &root)
    {
        // Creating the full path makes its last component a directory as well. Removing that empty
        // directory keeps its parents and frees the name for the file, which could not be opened
        // without them.
        fs::create_directories(top + "/" + registry + "/" + VALUE_FILE);
        fs::remove(top + "/" + registry + "/" + VALUE_FILE);
        std::ofstream(top + "/" + registry + "/" + VALUE_FILE) << "1\n" << root;
    }

    // A directory whose path is exactly `length` characters long.
    std::string dir_of_length(size_t length)
    {
        // The requested length must exceed this start by at least two, for a slash and one
        // character; a start that is already longer comes back unshortened.
        std::string path = top + "/long";
        while (path.size() < length) {
            // The slash is taken off first. For length 501 and a start of 40, room is 460, so 200
            // letters bring the path to 241; then room is 259 and it grows to 442; the last 58
            // letters end it at 501. With room at 201, taking 200 would leave space for a slash
            // alone, so 150 are taken.
            size_t room = length - path.size() - 1;
            // Components stay short enough for the file system, and none is
            // left shorter than one character.
            size_t n = room > 200 ? (room - 200 < 2 ? 150 : 200) : room;
            path += '/';
            path.append(n, 'd');
        }
        fs::create_directories(path);
        return path;
    }

    void check(const std::vector<name_case> &cases)
    {
        for (const name_case &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> env = {"QUV_REGISTRY=" + top + "/" + c.registry};
            // Without an equals sign the entry tells run_program to remove the variable, so a
            // TMPDIR set for the test run itself cannot decide a case.
            env.push_back(c.tmpdir ? "TMPDIR=" + *c.tmpdir : "TMPDIR");
            testsupport::program_result r = testsupport::run_program(
                {.env = env, .in_child = [&] {
                     // errno is cleared before the call and copied right after it, since the later
                     // library calls may change it.
                     errno = 0;
                     char *name = libc::tempnam(c.dir ? c.dir->c_str() : nullptr,
                                                c.pfx ? c.pfx->c_str() : nullptr);
                     int error = errno;
                     // Process id 1234567 gives 234567 and 42 gives 000042, so the parent can cut
                     // exactly six characters from the front of the output.
                     long p = getpid() % 1000000;
                     std::printf("%06ld\n%s\n%d\n", p, name ? name : "null", name ? 0 : error);
                     std::free(name);
                 }});
            // A child that failed has no output worth comparing; this fatal check also ends the
            // table, so its later cases do not run.
            ASSERT_EQ(r.status, 0) << r.err;
            std::string digits = r.out.substr(0, 6);
            std::string expected = c.result;
            if (size_t at = expected.find("######"); at != std::string::npos)
                expected.replace(at, 6, digits);
            EXPECT_EQ(r.out, digits + "\n" + expected + "\n" +
                                 std::to_string(expected == "null" ? c.error : 0) + "\n");
            if (expected != "null") {
                EXPECT_FALSE(fs::exists(expected)) << "tempnam creates nothing";
            }
        }
    }

    testsupport::scratch_dir scratch{"tempnam_test"};
    // Members are initialised in the order of their declaration, so scratch must stay above top.
    std::string top = scratch.path;
};

TEST_F(Tempnam, Candidates)
{
    if (fs::exists("//C/temp"))
        GTEST_SKIP() << "//C/temp exists on this machine";
    const std::string t = top;
    // The prefix "none/p" names a missing directory below each candidate, which gives ENOENT.
    // "none/" with 495 letters is 500 characters: directly under / the name has 1 + 500 + 6 = 507
    // and fits, while any directory longer than four characters pushes it past 511. A prefix of
    // 600 fits nowhere, hence ENAMETOOLONG.
    check({
        {"TMPDIR wins over dir", t + "/tmpdir", t + "/dir", "MDA", "with-root",
         t + "/tmpdir/MDA######", 0},
        {"TMPDIR ending in /", t + "/tmpdir/", t + "/dir", "MDA", "with-root",
         t + "/tmpdir/MDA######", 0},
        {"TMPDIR missing: dir", t + "/none", t + "/dir", "MDA", "with-root", t + "/dir/MDA######",
         0},
        {"TMPDIR a regular file: dir", t + "/file", t + "/dir", "MDA", "with-root",
         t + "/dir/MDA######", 0},
        {"empty TMPDIR skipped", "", t + "/dir", "MDA", "with-root", t + "/dir/MDA######", 0},
        {"dir ending in /", std::nullopt, t + "/dir/", "MDA", "with-root", t + "/dir/MDA######", 0},
        {"dir a regular file: install root", std::nullopt, t + "/file", "MDA", "with-root",
         t + "/root/tmp/MDA######", 0},
        {"empty dir skipped", std::nullopt, "", "MDA", "with-root", t + "/root/tmp/MDA######", 0},
        {"no dir: install root", std::nullopt, std::nullopt, "MDA", "with-root",
         t + "/root/tmp/MDA######", 0},
        {"root without tmp: /", std::nullopt, std::nullopt, "MDA", "bare-root", "/MDA######", 0},
        {"no install root: /", std::nullopt, std::nullopt, "MDA", "no-root", "/MDA######", 0},
        {"null prefix", std::nullopt, t + "/dir", std::nullopt, "with-root", t + "/dir/tmp.######",
         0},
        {"null prefix at /", std::nullopt, std::nullopt, std::nullopt, "no-root", "/tmp.######", 0},
        {"every candidate fails: errno of the last", t + "/file", t + "/dir", "none/p", "with-root",
         "null", ENOENT},
        {"only the last fits, and fails", t + "/tmpdir", t + "/dir",
         "none/" + std::string(495, 'p'), "with-root", "null", ENOENT},
        {"no name fits anywhere", t + "/tmpdir", t + "/dir", std::string(600, 'p'), "with-root",
         "null", ENAMETOOLONG},
    });
}

// A name that would not fit in the 512-byte buffer, terminator included,
// skips its candidate; nothing is written past the buffer.
TEST_F(Tempnam, LongCandidates)
{
    const std::string t = top;
    const std::string long_text = "/" + std::string(599, 'x');
    const std::string fits = dir_of_length(511 - 10); // "/MDA" and six X make 511
    // One character more than fits: 502 + 4 + 6 = 512 leaves no byte for the terminator. Both
    // directories exist, so length alone decides between them.
    const std::string too_long = dir_of_length(512 - 10);
    check({
        {"600-byte TMPDIR", long_text, t + "/dir", "MDA", "with-root", t + "/dir/MDA######", 0},
        {"600-byte dir", std::nullopt, long_text, "MDA", "with-root", t + "/root/tmp/MDA######", 0},
        {"600-byte install root", std::nullopt, std::nullopt, "MDA", "long-root", "/MDA######", 0},
        {"510-byte install root", std::nullopt, std::nullopt, "MDA", "long-fitting-root",
         "/MDA######", 0},
        {"600-byte TMPDIR, dir and install root", long_text, long_text, "MDA", "long-root",
         "/MDA######", 0},
        {"name of exactly 511 bytes", fits, t + "/dir", "MDA", "with-root", fits + "/MDA######", 0},
        {"name of 512 bytes", too_long, t + "/dir", "MDA", "with-root", t + "/dir/MDA######", 0},
        {"the same, with the /", too_long + "/", t + "/dir", "MDA", "with-root",
         t + "/dir/MDA######", 0},
        {"the other one, with the /", fits + "/", t + "/dir", "MDA", "with-root",
         fits + "/MDA######", 0},
    });
}

} // namespace
