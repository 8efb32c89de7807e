// The file primaries and comparisons: each file type, the set-ID bits, the
// permissions as the mode bits give them to their owner, group and others,
// links and sockets, terminals, the identity of two names and their
// modification times.
#include "test_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_test;

// Owner and group for files that must fall outside the test's own classes. The test process must
// not belong to OTHER_GID: a file such as "o004" would then be judged by its group digit, 0,
// instead of its last digit, 4, and the expected results would no longer hold.
constexpr uid_t OTHER_UID = 54321;
constexpr gid_t OTHER_GID = 54322;

// A row holds its name, the arguments, the expected exit status and the expected standard error.
// Status 0 means true and 1 false, so a missing file is an ordinary false with nothing printed,
// not an error.
TEST(TestFiles, Operators)
{
    file_fixture f;
    // Sizes just past what a 32-bit number holds. 2147483648 is one more than INT32_MAX and would
    // turn negative if cut to 32 bits; 4294967296 has 32 zero low bits and would look like an
    // empty file. Both must compare equal to 2147483647 instead. The braces around the constants
    // make a narrower off_t a compile error rather than a silently changed size.
    f.make_file("big2g", 0644, off_t{2147483648});
    f.make_file("big4g", 0644, off_t{4294967296});
    f.check({
        {"-f regular", {"-f", "reg"}, 0, ""},
        {"-f directory", {"-f", "dir"}, 1, ""},
        {"-f FIFO", {"-f", "fifo"}, 1, ""},
        {"-f device", {"-f", "/dev/null"}, 1, ""},
        {"-f missing", {"-f", "missing"}, 1, ""},
        {"-f follows a link", {"-f", "link"}, 0, ""},
        {"-d directory", {"-d", "dir"}, 0, ""},
        {"-d regular", {"-d", "reg"}, 1, ""},
        {"-p FIFO", {"-p", "fifo"}, 0, ""},
        {"-p regular", {"-p", "reg"}, 1, ""},
        {"-c character device", {"-c", "/dev/null"}, 0, ""},
        {"-c directory", {"-c", "dir"}, 1, ""},
        {"-b character device", {"-b", "/dev/null"}, 1, ""},
        {"-b regular", {"-b", "reg"}, 1, ""},
        {"-e regular", {"-e", "reg"}, 0, ""},
        {"-e directory", {"-e", "dir"}, 0, ""},
        {"-e missing", {"-e", "missing"}, 1, ""},
        {"-e dangling link", {"-e", "dangling"}, 1, ""},
        {"-e empty name", {"-e", ""}, 1, ""},
        {"-s empty file", {"-s", "reg"}, 1, ""},
        {"-s file with data", {"-s", "full"}, 0, ""},
        {"-s missing", {"-s", "missing"}, 1, ""},
        {"-s compared", {"-s", "full", "-gt", "100"}, 0, ""},
        {"-s compared, smaller", {"-s", "small", "-gt", "100"}, 1, ""},
        {"-s exact", {"-s", "full", "-eq", "150"}, 0, ""},
        {"-s missing is 0", {"-s", "missing", "-eq", "0"}, 0, ""},
        {"-s of 4 GiB is not empty", {"-s", "big4g"}, 0, ""},
        {"-s of 4 GiB saturates", {"-s", "big4g", "-eq", "2147483647"}, 0, ""},
        {"-s of 2 GiB saturates", {"-s", "big2g", "-eq", "2147483647"}, 0, ""},
        {"-u set", {"-u", "suid"}, 0, ""},
        {"-u clear", {"-u", "reg"}, 1, ""},
        {"-u on set-group-id", {"-u", "sgid"}, 1, ""},
        {"-u missing", {"-u", "missing"}, 1, ""},
        {"-g set", {"-g", "sgid"}, 0, ""},
        {"-g on set-user-id", {"-g", "suid"}, 1, ""},
        {"-g missing", {"-g", "missing"}, 1, ""},
        {"file operators combined", {"-d", "dir", "-a", "-f", "reg"}, 0, ""},
        {"same file twice", {"-f", "reg", "-a", "-d", "reg"}, 1, ""},
        {"negated in the grammar", {"!", "-d", "reg", "-a", "-p", "fifo"}, 0, ""},
    });
}

// These rows also run as root, with the same expected results. The kernel would let root read
// "own000" or execute "own007", so an answer taken from access(2) would fail here; the mode bits
// of the owner's class have to decide.
TEST(TestFiles, PermissionsOfOwnFiles)
{
    file_fixture f;
    // Only the owner's bits count for the owner, whoever the owner is.
    f.check({
        {"-r no bits", {"-r", "own000"}, 1, ""},
        {"-w no bits", {"-w", "own000"}, 1, ""},
        {"-x no bits", {"-x", "own000"}, 1, ""},
        {"-r group and other only", {"-r", "own044"}, 1, ""},
        {"-r group only", {"-r", "own070"}, 1, ""},
        {"-r other only", {"-r", "own007"}, 1, ""},
        {"-w group only", {"-w", "own070"}, 1, ""},
        {"-x other only", {"-x", "own007"}, 1, ""},
        {"-r owner read", {"-r", "own400"}, 0, ""},
        {"-w owner read", {"-w", "own400"}, 1, ""},
        {"-x owner read", {"-x", "own400"}, 1, ""},
        {"-w owner write", {"-w", "own200"}, 0, ""},
        {"-r owner write", {"-r", "own200"}, 1, ""},
        {"-x owner execute", {"-x", "own100"}, 0, ""},
        {"-r owner execute", {"-r", "own100"}, 1, ""},
        {"-r all owner bits", {"-r", "own700"}, 0, ""},
        {"-w all owner bits", {"-w", "own700"}, 0, ""},
        {"-x all owner bits", {"-x", "own700"}, 0, ""},
        {"-x directory", {"-x", "xdir"}, 0, ""},
        {"-r directory", {"-r", "xdir"}, 1, ""},
        {"-x regular without execute", {"-x", "reg"}, 1, ""},
        {"-r missing", {"-r", "missing"}, 1, ""},
        {"-w missing", {"-w", "missing"}, 1, ""},
        {"-x missing", {"-x", "missing"}, 1, ""},
    });
}

// Covers the group and other classes, which need files that the test does not own. One class is
// picked, first match in the order owner, group, other, and its three bits alone decide, even when
// another class would grant more.
TEST(TestFiles, PermissionsOfOtherOwners)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another owner can only be made as root";
    file_fixture f;
    // Files given this group and a foreign owner put the test in their group class.
    gid_t group = getegid();
    // Mode 0404 grants reading to the owner and to others but has 0 as its group digit. With the
    // test's own group on the file, -r must therefore be false. "g707" does the same for -w: both
    // outer digits are 7, the middle one is 0.
    f.make_owned("g404", 0404, OTHER_UID, group);
    f.make_owned("g040", 0040, OTHER_UID, group);
    f.make_owned("g020", 0020, OTHER_UID, group);
    f.make_owned("g010", 0010, OTHER_UID, group);
    f.make_owned("g707", 0707, OTHER_UID, group);
    // With both IDs foreign, the last digit decides: 0004 is readable, while 0440 below is not,
    // although its owner and group digits both allow reading.
    f.make_owned("o004", 0004, OTHER_UID, OTHER_GID);
    f.make_owned("o002", 0002, OTHER_UID, OTHER_GID);
    f.make_owned("o001", 0001, OTHER_UID, OTHER_GID);
    f.make_owned("o440", 0440, OTHER_UID, OTHER_GID);
    // The reverse mix, own user and foreign group: the owner digit of 0040 is 0, so -r is false
    // and the 4 in the group digit must not be consulted.
    f.make_owned("u040", 0040, geteuid(), OTHER_GID);
    f.check({
        {"group: owner and other bits ignored", {"-r", "g404"}, 1, ""},
        {"group: -w ignores owner and other", {"-w", "g707"}, 1, ""},
        {"group: read", {"-r", "g040"}, 0, ""},
        {"group: write", {"-w", "g020"}, 0, ""},
        {"group: execute", {"-x", "g010"}, 0, ""},
        {"group: read bit is not write", {"-w", "g040"}, 1, ""},
        {"other: read", {"-r", "o004"}, 0, ""},
        {"other: write", {"-w", "o002"}, 0, ""},
        {"other: execute", {"-x", "o001"}, 0, ""},
        {"other: owner and group bits ignored", {"-r", "o440"}, 1, ""},
        {"owner wins over a foreign group", {"-r", "u040"}, 1, ""},
    });
}

// Needs a block device to look at, and tries to make one before searching for one. The device is
// named on the command line and its type examined, so it does not matter whether a driver answers
// for it.
TEST(TestFiles, BlockDevice)
{
    file_fixture f;
    std::string device;
    // Making a device node takes a privilege that ordinary users, and root in many containers,
    // lack. A failure here is expected and leads to the search below rather than to a test
    // failure.
    if (mknod(f.path("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
        device = "blk";
    } else {
        // Passing an error_code keeps the iterator's constructor from throwing: a /dev that cannot
        // be opened gives an empty range, device stays empty and the test is skipped.
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator("/dev", ignored)) {
            struct stat status {};
            // stat follows links, so a link in /dev that leads to a block device serves as well.
            // An entry that has vanished or cannot be looked up is passed over, and subdirectories
            // are not searched.
            if (stat(entry.path().c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
                device = entry.path().string();
                break;
            }
        }
    }
    if (device.empty())
        GTEST_SKIP() << "no block device can be made or found";
    // The device differs between machines, so a failure has to say which one was used.
    SCOPED_TRACE(device);
    f.check({
        {"-b block device", {"-b", device}, 0, ""},
        {"-c block device", {"-c", device}, 1, ""},
        {"-f block device", {"-f", device}, 1, ""},
        {"-e block device", {"-e", device}, 0, ""},
    });
}

// Puts the terminal end of a new pseudo-terminal on descriptor fd.
std::function<void()> terminal_on(int fd)
{
    // The work is done when the returned function is called, in the process that calls it; fd is
    // captured by value because terminal_on has returned by then. A failed step ends that process
    // with _exit, which skips exit handlers and stdio flushing, and with status 125, which no row
    // expects, so a broken setup cannot pass for a result.
    return [fd] {
        // The master is deliberately left open: once it is closed the terminal end is hung up and
        // no longer answers as a terminal. O_NOCTTY, here and below, keeps the pseudo-terminal
        // from becoming the controlling terminal of the process.
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            _exit(125);
        // The terminal end can be opened only after unlockpt has unlocked it, hence the order of
        // the calls. dup2 then replaces whatever fd referred to before.
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0 || dup2(slave, fd) < 0)
            _exit(125);
    };
}

TEST(TestFiles, Terminal)
{
    file_fixture f;
    struct terminal_case {
        const char *name;
        std::vector<std::string> args;
        int terminal_fd; // -1: no terminal anywhere
        int status;
    };
    // The third row has a terminal on descriptor 0 but asks about 1, which shows that the number
    // given is the one examined. A closed or negative descriptor is plainly false, status 1, and
    // not an error.
    const std::vector<terminal_case> cases = {
        {"standard input is a terminal", {"-t", "0"}, 0, 0},
        {"standard input is a pipe", {"-t", "0"}, -1, 1},
        {"standard output is a pipe", {"-t", "1"}, 0, 1},
        {"other descriptor", {"-t", "7"}, 7, 0},
        {"other descriptor closed", {"-t", "7"}, -1, 1},
        {"blanks before the number", {"-t", " 7"}, 7, 0},
        {"negative descriptor", {"-t", "-1"}, -1, 1},
        {"negated", {"!", "-t", "0"}, 0, 1},
        {"in an expression", {"-t", "0", "-a", "x"}, 0, 0},
    };
    for (const terminal_case &c : cases) {
        SCOPED_TRACE(c.name);
        // For -1 the conditional yields an empty function, so no descriptor is replaced. Rows that
        // use descriptor 7 without a terminal rely on the test process not having one open there.
        auto result = f.run(c.args, c.terminal_fd >= 0 ? terminal_on(c.terminal_fd) : nullptr);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
    }
}

// Each file type, the links to it and a missing name, under the three unary
// primaries of links and sockets.
TEST(TestFiles, LinkAndSocketPrimaries)
{
    file_fixture f;
    // The address of a Unix socket has a small fixed space for its path, so a long temporary
    // directory can make the socket impossible to create.
    if (!f.add_socket_and_links())
        GTEST_SKIP() << "the temporary directory's path is too long for a socket";
    // Expected exit statuses, so 0 means that the primary holds. They must stay 0 or 1, since the
    // negated forms below compute 1 minus the value.
    struct kind_case {
        const char *name;
        int h; // status of -h and -L
        int s; // status of -S
    };
    // The links tell the two kinds of lookup apart. -h and -L examine the name itself, -S what it
    // leads to: "socklink" is therefore true for both, while "dangling" is a link but no socket. A
    // missing or empty name is neither.
    const std::vector<kind_case> kinds = {
        {"reg", 1, 1},      {"dir", 1, 1},     {"fifo", 1, 1},     {"sock", 1, 0},
        {"link", 0, 1},     {"dirlink", 0, 1}, {"fifolink", 0, 1}, {"socklink", 0, 0},
        {"dangling", 0, 1}, {"missing", 1, 1}, {"", 1, 1},
    };
    for (const kind_case &k : kinds) {
        SCOPED_TRACE(std::string("'") + k.name + "'");
        // The same question in several shapes, because the parser may reach a primary by different
        // routes. The added operands do not alter the outcome: "x -a" is true on its left and "-o"
        // with an empty string is false on its right, so the primary's own result comes through.
        f.check({
            {"-h", {"-h", k.name}, k.h, ""},
            {"-L", {"-L", k.name}, k.h, ""},
            {"-S", {"-S", k.name}, k.s, ""},
            {"! -h", {"!", "-h", k.name}, 1 - k.h, ""},
            {"! -S", {"!", "-S", k.name}, 1 - k.s, ""},
            {"-h in parentheses", {"(", "-h", k.name, ")"}, k.h, ""},
            {"-L in the grammar", {"(", "-L", k.name, ")", "-a", "x"}, k.h, ""},
            {"-L negated in the grammar", {"x", "-a", "!", "-L", k.name}, 1 - k.h, ""},
            {"-S in the grammar", {"x", "-a", "-S", k.name, "-o", ""}, k.s, ""},
            {"-S negated in parentheses", {"!", "(", "-S", k.name, ")"}, 1 - k.s, ""},
        });
    }
}

// Identity means the same device and inode after following links, so hard links, symbolic links
// and "dir/." all match. Both names must be found: "missing" is not even the same file as itself.
TEST(TestFiles, SameFile)
{
    file_fixture f;
    if (!f.add_socket_and_links())
        GTEST_SKIP() << "the temporary directory's path is too long for a socket";
    struct pair_case {
        const char *name;
        const char *left, *right;
        int status;
    };
    // A dangling link fails the lookup on both sides, so comparing it with itself is false
    // although the link exists.
    const std::vector<pair_case> cases = {
        {"itself", "reg", "reg", 0},
        {"a second name", "full", "hard", 0},
        {"through a link", "link", "reg", 0},
        {"through a link, right", "reg", "link", 0},
        {"another file", "reg", "full", 1},
        {"a directory and a link to it", "dir", "dirlink", 0},
        {"a directory and its dot", "dir", "dir/.", 0},
        {"a directory and its parent", "dir", "dir/..", 1},
        {"a FIFO and a link to it", "fifolink", "fifo", 0},
        {"a socket and a link to it", "sock", "socklink", 0},
        {"dangling link to itself", "dangling", "dangling", 1},
        {"missing to itself", "missing", "missing", 1},
        {"missing right", "reg", "missing", 1},
        {"missing left", "missing", "reg", 1},
        {"empty names", "", "", 1},
    };
    for (const pair_case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty string before "-o" is false and "x" after "-a" is true, so the longer forms
        // must give the plain comparison's status, or its negation.
        f.check({
            {"-ef", {c.left, "-ef", c.right}, c.status, ""},
            {"! -ef", {"!", c.left, "-ef", c.right}, 1 - c.status, ""},
            {"-ef in parentheses", {"(", c.left, "-ef", c.right, ")"}, c.status, ""},
            {"-ef after -o", {"", "-o", c.left, "-ef", c.right}, c.status, ""},
            {"! -ef before -a", {"!", c.left, "-ef", c.right, "-a", "x"}, 1 - c.status, ""},
        });
    }
    // A failed lookup must not be read as the status the cache held before.
    f.check({
        {"missing left after a lookup of the right",
         {"-e", "reg", "-a", "missing", "-ef", "reg"},
         1,
         ""},
        {"missing right after a lookup of the left",
         {"-e", "reg", "-a", "reg", "-ef", "missing"},
         1,
         ""},
    });
}

// Sets exact modification times, then compares every pair listed in both directions of the
// question, -nt and -ot. Equal times satisfy neither.
TEST(TestFiles, NewerAndOlder)
{
    file_fixture f;
    f.make_file("t1", 0644);
    f.make_file("t1b", 0644);
    f.make_file("t1n", 0644);
    f.make_file("t2", 0644);
    f.make_file("t1late", 0644);
    // Times are set after all these files exist, since creating or writing one stamps it with the
    // current time. "t1" and "t1b" are separate files with one time, so equality is tested on more
    // than a file against itself.
    f.set_mtime("t1", 1000000000, 0);
    f.set_mtime("t1b", 1000000000, 0);
    f.set_mtime("t1n", 1000000000, 1);
    f.set_mtime("t2", 1000000001, 0);
    // Its nanosecond part is far larger than that of "t2", which is 0, yet it is the older file:
    // seconds have to be compared first, and nanoseconds only when they are equal.
    f.set_mtime("t1late", 1000000000, 999999999); // a nanosecond before t2
    // The link is older than everything, what it points to newer.
    if (symlink("t2", f.path("t2link").c_str()) != 0)
        std::abort();
    // Without AT_SYMLINK_NOFOLLOW this would set the time of "t2" itself to 1 and spoil the rows
    // that use it. As it stands, "t2link" is newer than "t1" only if the comparison follows the
    // link; the link's own time would make it older.
    f.set_mtime("t2link", 1, 0, AT_SYMLINK_NOFOLLOW);
    struct stat status {};
    // A file system with coarser timestamps drops the single nanosecond, which would make "t1n"
    // equal to "t1" and fail the rows that order them.
    if (stat(f.path("t1n").c_str(), &status) != 0 || status.st_mtim.tv_nsec != 1)
        GTEST_SKIP() << "the temporary directory does not keep nanoseconds";
    struct time_case {
        const char *left, *right;
        int nt, ot; // status of left -nt right, of left -ot right
    };
    // A file that exists is newer than one that does not, and the missing one is older. Hence "t1"
    // against "missing" gives 0 and 1, the swapped pair 1 and 0, and two missing names 1 and 1. A
    // dangling link or an empty name counts as missing.
    const std::vector<time_case> cases = {
        {"t1", "t1b", 1, 1},      {"t1", "t1", 1, 1},       {"t1n", "t1", 0, 1},
        {"t1", "t1n", 1, 0},      {"t2", "t1n", 0, 1},      {"t1n", "t2", 1, 0},
        {"t1", "missing", 0, 1},  {"missing", "t1", 1, 0},  {"missing", "missing", 1, 1},
        {"t2link", "t1", 0, 1},   {"t1", "t2link", 1, 0},   {"dangling", "t1", 1, 0},
        {"t1", "dangling", 0, 1}, {"dir", "missing", 0, 1}, {"", "t1", 1, 0},
        {"t2", "t1late", 0, 1},   {"t1late", "t2", 1, 0},   {"t1late", "t1n", 0, 1},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(std::string(c.left) + " against " + c.right);
        // Again the operands around the comparison leave its result unchanged, so c.nt and c.ot
        // hold in each form.
        f.check({
            {"-nt", {c.left, "-nt", c.right}, c.nt, ""},
            {"-ot", {c.left, "-ot", c.right}, c.ot, ""},
            {"! -nt", {"!", c.left, "-nt", c.right}, 1 - c.nt, ""},
            {"-ot in parentheses", {"(", c.left, "-ot", c.right, ")"}, c.ot, ""},
            {"-nt after -a", {"x", "-a", c.left, "-nt", c.right}, c.nt, ""},
            {"-ot before -o", {c.left, "-ot", c.right, "-o", ""}, c.ot, ""},
        });
    }
    // Chains of comparisons, and the terms of other shapes that end them.
    f.check({
        {"comparisons joined by -a",
         {"t2", "-nt", "t1", "-a", "t1n", "-nt", "t1", "-a", "t1", "-ot", "t2"},
         0,
         ""},
        {"a false one among them",
         {"t2", "-nt", "t1", "-a", "t1", "-nt", "t2", "-a", "t2", "-nt", "t1"},
         1,
         ""},
        {"then -o", {"t2", "-nt", "t1", "-a", "t1", "-nt", "t2", "-o", "t2", "-nt", "t1"}, 0, ""},
        {"then a group",
         {"t2", "-nt", "t1", "-a", "t1", "-nt", "t2", "-a", "(", "t2", "-nt", "t1", ")"},
         1,
         ""},
        {"a group after -o",
         {"t1", "-nt", "t2", "-a", "t2", "-nt", "t1", "-o", "(", "t2", "-nt", "t1", ")"},
         0,
         ""},
        {"then a file test", {"t2", "-nt", "t1", "-a", "t2", "-ot", "t1", "-a", "-f", "t2"}, 1, ""},
        {"then a string comparison",
         {"t2", "-nt", "t1", "-a", "t1n", "-nt", "t1", "-a", "t1", "=", "t1"},
         0,
         ""},
        {"then a negation",
         {"t2", "-nt", "t1", "-a", "t1n", "-nt", "t1", "-a", "!", "t1", "-nt", "t2"},
         0,
         ""},
        {"joined by &", {"t2", "-nt", "t1", "&", "t1", "-nt", "t2"}, 1, ""},
        {"-a at the end", {"t2", "-nt", "t1", "-a", "t1n", "-nt", "t1", "-a"}, 2, syntax_error},
        {"no right operand at the end", {"t2", "-nt", "t1", "-a", "t1n", "-nt"}, 2, syntax_error},
        {"a primary for an operand", {"t2", "-nt", "t1", "-a", "-x", "-nt", "t1"}, 2, syntax_error},
    });
}

// Times before 1970 are negative, and still ordered.
TEST(TestFiles, TimesBefore1970)
{
    file_fixture f;
    f.make_file("early5", 0644);
    f.make_file("early6", 0644);
    // Both files are needed together with "full". Read as unsigned, -5 would still come after -6,
    // but both would land far after 1970; only the rows against "full" would notice.
    f.set_mtime("early5", -5, 0);
    f.set_mtime("early6", -6, 0);
    struct stat status {};
    // A file system without negative timestamps stores some other value, and the order of the two
    // files would then mean nothing.
    if (stat(f.path("early6").c_str(), &status) != 0 || status.st_mtim.tv_sec != -6)
        GTEST_SKIP() << "the temporary directory does not keep times before 1970";
    f.check({
        {"later -nt", {"early5", "-nt", "early6"}, 0, ""},
        {"earlier -nt", {"early6", "-nt", "early5"}, 1, ""},
        {"earlier -ot", {"early6", "-ot", "early5"}, 0, ""},
        {"before 1970 -ot a time of 1970", {"early5", "-ot", "full"}, 0, ""},
        {"a time of 1970 -ot one before", {"full", "-ot", "early5"}, 1, ""},
    });
}

// Two names of the same inode number on different file systems are not the
// same file. The roots of two mounted file systems often share a number.
TEST(TestFiles, SameInodeOnAnotherDevice)
{
    // Candidate mount points; those absent on this machine are passed over. Some may belong to one
    // file system, such as "/home" within "/", and the device check below rules such pairs out.
    const std::vector<std::string> roots = {
        "/",    "/proc", "/sys",           "/dev",        "/dev/pts", "/dev/shm",
        "/run", "/tmp",  "/sys/fs/cgroup", "/dev/mqueue", "/boot",    "/home"};
    std::string left, right;
    // Takes the first matching pair, with j starting after i so that no pair is tried twice. The
    // break leaves the inner loop only; the test of left in the outer condition then ends the
    // search.
    for (size_t i = 0; i < roots.size() && left.empty(); ++i) {
        struct stat one {};
        if (stat(roots[i].c_str(), &one) != 0)
            continue;
        for (size_t j = i + 1; j < roots.size(); ++j) {
            struct stat other {};
            // Equal inode numbers with different devices are the whole point: a comparison of
            // inode numbers alone would call these two directories the same file.
            if (stat(roots[j].c_str(), &other) == 0 && other.st_ino == one.st_ino &&
                other.st_dev != one.st_dev) {
                left = roots[i], right = roots[j];
                break;
            }
        }
    }
    if (left.empty())
        GTEST_SKIP() << "no two mounted file systems here have roots of one inode number";
    SCOPED_TRACE(left + " and " + right);
    file_fixture f;
    // The last row guards the others: it shows that left can be looked up, so that a false result
    // above it is not merely due to that lookup failing.
    f.check({
        {"-ef", {left, "-ef", right}, 1, ""},
        {"-ef in the grammar", {"(", left, "-ef", right, ")", "-a", "x"}, 1, ""},
        {"itself", {left, "-ef", left}, 0, ""},
    });
}

} // namespace
