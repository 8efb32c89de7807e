/*
 * Checks libc::mktemp and libc::mkstemp against real files in a scratch directory. Both overwrite
 * the trailing run of X in the template, trying the digits of the process id first and then
 * further names in a fixed order until one is free. The tests therefore occupy names with touch
 * and check which name comes next. The expected names are built with pid_digits, which gives the
 * right answer only in the process that makes the call.
 */
#include "libc/std/mktemp.h"

#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The last n digits of the process id, as the first name carries them.
std::string pid_digits(int n)
{
    long p = getpid();
    std::string digits(static_cast<size_t>(n), '0');
    // Digits are filled in from the right, and positions the process id does not reach keep their
    // "0". For process id 1234, six digits give "001234" and two give "34".
    for (int i = n - 1; i >= 0 && p > 0; --i, p /= 10)
        digits[static_cast<size_t>(i)] = static_cast<char>('0' + p % 10);
    return digits;
}

// Creates the file, or empties an existing one, and writes the bytes to it.
void touch(const std::string &path, const std::string &bytes = "")
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Mktemp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // With an empty path the tests would go on to create their files directly in "/".
        ASSERT_FALSE(scratch.path.empty());
    }

    // scratch comes first because dir is initialized from its path. The directory has to outlive
    // each test body that uses it.
    testsupport::scratch_dir scratch{"mktemp_test"};
    std::string dir = scratch.path;
};

TEST_F(Mktemp, FirstNameCarriesTheProcessId)
{
    struct first_case {
        const char *name;
        std::string templ;
        std::string result;
    };
    // The expected names rely on none of them existing yet; a taken one would move the result on
    // to the next name.
    const std::vector<first_case> cases = {
        {"six X", dir + "/fooXXXXXX", dir + "/foo" + pid_digits(6)},
        {"more X than digits", dir + "/fooXXXXXXXXXX", dir + "/foo" + pid_digits(10)},
        {"two X: the last two digits", dir + "/fooXX", dir + "/foo" + pid_digits(2)},
        {"only the trailing run", dir + "/aXbXXX", dir + "/aXb" + pid_digits(3)},
        {"X in the directory part", dir + "/XXd/fooXX", dir + "/XXd/foo" + pid_digits(2)},
        {"no X: the template itself", dir + "/plain", dir + "/plain"},
    };
    // The directory must exist under its literal name, since X characters outside the trailing run
    // are not replaced and a missing directory is an error.
    fs::create_directory(dir + "/XXd");
    for (const first_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The call writes into the template, so each case needs a writable copy with its own
        // terminator.
        std::vector<char> templ(c.templ.begin(), c.templ.end());
        templ.push_back('\0');
        // Success returns the very pointer passed in, not a new string.
        EXPECT_EQ(libc::mktemp(templ.data()), templ.data());
        EXPECT_EQ(std::string(templ.data()), c.result);
        EXPECT_FALSE(fs::exists(c.result)) << "mktemp creates nothing";
    }
}

// After the first name the leftmost position changes fastest: digit, "a" to
// "z", then it wraps to "a" and carries into the next position.
TEST_F(Mktemp, OrderOfTheFollowingNames)
{
    // With the digits 001234 the order is 001234, a01234, b01234 up to z01234, then aa1234 and
    // ba1234. The list holds the first 27 of these names.
    const std::string d = pid_digits(6);
    std::vector<std::string> taken{dir + "/f" + d};
    for (char c = 'a'; c <= 'z'; ++c)
        taken.push_back(dir + "/f" + c + d.substr(1));
    struct order_case {
        size_t taken; // how many of the names above exist
        std::string next;
    };
    const std::vector<order_case> cases = {
        {1, dir + "/fa" + d.substr(1)},
        {2, dir + "/fb" + d.substr(1)},
        {26, dir + "/fz" + d.substr(1)},
        {27, dir + "/faa" + d.substr(2)},
    };
    // Files from earlier cases stay in place, so the counts in the table must rise. With 26 names
    // taken, the digits and "a" to "y", only "z" is left before the carry.
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.taken);
        for (size_t i = 0; i < c.taken; ++i)
            touch(taken[i]);
        std::string text = dir + "/fXXXXXX";
        EXPECT_NE(libc::mktemp(text.data()), nullptr);
        EXPECT_EQ(text, c.next);

        // mktemp created nothing, so mkstemp starts from the same files and must arrive at the
        // same name.
        text = dir + "/fXXXXXX";
        int fd = libc::mkstemp(text.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(text, c.next);
        close(fd);
        // mkstemp did create its file. Left in place, it would occupy a name that the table does
        // not count.
        fs::remove(text);
    }
    // With "aa" taken as well, the first position moves on to "b" while the second keeps the "a"
    // from the carry.
    touch(dir + "/faa" + d.substr(2));
    std::string text = dir + "/fXXXXXX";
    EXPECT_NE(libc::mktemp(text.data()), nullptr);
    EXPECT_EQ(text, dir + "/fba" + d.substr(2));
}

// One X gives 27 names: the digit and "a" to "z".
TEST_F(Mktemp, ExhaustedNames)
{
    touch(dir + "/q" + pid_digits(1));
    // The loop stops at "y", which leaves "z" as the one free name for the call below.
    for (char c = 'a'; c < 'z'; ++c)
        touch(dir + "/q" + c);
    std::string text = dir + "/qX";
    ASSERT_NE(libc::mktemp(text.data()), nullptr);
    EXPECT_EQ(text, dir + "/qz");

    touch(dir + "/qz");
    for (int use_fd = 0; use_fd < 2; ++use_fd) {
        SCOPED_TRACE(use_fd ? "mkstemp" : "mktemp");
        text = dir + "/qX";
        // errno is cleared so that EEXIST can only come from the call that follows.
        errno = 0;
        if (use_fd)
            EXPECT_EQ(libc::mkstemp(text.data()), -1);
        else
            EXPECT_EQ(libc::mktemp(text.data()), nullptr);
        EXPECT_EQ(errno, EEXIST);

        // A template without X offers a single name, so if that is taken there is no other to try.
        text = dir + "/qz";
        errno = 0;
        if (use_fd)
            EXPECT_EQ(libc::mkstemp(text.data()), -1);
        else
            EXPECT_EQ(libc::mktemp(text.data()), nullptr);
        EXPECT_EQ(errno, EEXIST) << "a taken template without X";
    }
}

TEST_F(Mktemp, Failures)
{
    touch(dir + "/file");
    struct failure_case {
        const char *name;
        std::string templ;
        int error;
    };
    // A bad directory or an overlong name is reported with its own error and not as EEXIST. The
    // last case has a component of 306 bytes, above the usual limit of 255.
    const std::vector<failure_case> cases = {
        {"directory part missing", dir + "/none/fooXXXXXX", ENOENT},
        {"directory part a regular file", dir + "/file/fooXXXXXX", ENOTDIR},
        {"name component too long", dir + "/" + std::string(300, 'n') + "XXXXXX", ENAMETOOLONG},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions may change the template, so each gets a fresh copy.
        std::string text = c.templ;
        errno = 0;
        EXPECT_EQ(libc::mktemp(text.data()), nullptr);
        EXPECT_EQ(errno, c.error);

        text = c.templ;
        errno = 0;
        EXPECT_EQ(libc::mkstemp(text.data()), -1);
        EXPECT_EQ(errno, c.error);
    }
}

// Without a "/" after the first position there is no directory part: a name
// in the current directory, or in "/" itself. The child reports its own
// process id digits, which the parent cannot know in advance.
TEST_F(Mktemp, NoDirectoryPart)
{
    // The directory change happens in the child, so the test process keeps its own working
    // directory.
    testsupport::program_result r = testsupport::run_program({.in_child = [this] {
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        std::string digits = pid_digits(6);
        // Taking the first name forces a move to "ca...", which shows that a bare name is looked
        // up in the current directory.
        touch("c" + digits);
        char here[] = "cXXXXXX";
        char *result = libc::mktemp(here);
        char top[] = "/mktemp_test_no_such_nameXXXXXX";
        // mktemp creates no file, so trying a name in "/" leaves nothing behind there.
        char *top_result = libc::mktemp(top);
        std::printf("%s\n%s\n%s\n", digits.c_str(), result ? result : "null",
                    top_result ? top_result : "null");
    }});
    EXPECT_EQ(r.status, 0);
    // The child prints its six digits first, and the expected text is built from them.
    std::string digits = r.out.substr(0, 6);
    EXPECT_EQ(r.out,
              digits + "\nca" + digits.substr(1) + "\n/mktemp_test_no_such_name" + digits + "\n");
}

TEST_F(Mktemp, MkstempCreatesExclusively)
{
    const std::string d = pid_digits(6);
    // The content makes it visible if mkstemp opens or truncates the existing file.
    touch(dir + "/s" + d, "keep");
    // open with O_EXCL does not follow a link: a dangling one is a taken name.
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/sa" + d.substr(1)).c_str()), 0);

    std::string text = dir + "/sXXXXXX";
    int fd = libc::mkstemp(text.data());
    ASSERT_GE(fd, 0);
    // The digits belong to a regular file and "a" to the dangling link, so "b" is the first free
    // name.
    EXPECT_EQ(text, dir + "/sb" + d.substr(1));
    EXPECT_EQ(contents(dir + "/s" + d), "keep");
    // Had the link been followed, its target would exist now.
    EXPECT_FALSE(fs::exists(dir + "/target"));

    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask covers the set-id and sticky bits too, so the mode must be exactly read and write
    // for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // Writing, seeking back and reading on the same descriptor shows that it was opened for both
    // directions.
    ASSERT_EQ(write(fd, "xy", 2), 2);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    char back[2];
    ASSERT_EQ(read(fd, back, 2), 2);
    EXPECT_EQ(std::string(back, 2), "xy");
    close(fd);
    EXPECT_EQ(contents(text), "xy");
}

} // namespace
