// The install-root cache lives for the whole process and has no reset, so
// every case that looks the root up runs in a fresh child process, which
// reports what it saw on its standard output.
#include "libc/quv/quv_paths.h"

#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Where the value lies below the registry directory: each key is a directory and the value itself
// is a file. ReadRegString names the same value with backslashes and a leading "\Registry\".
constexpr const char *VALUE_FILE = "Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot";

// "null" or the text in brackets.
std::string shown(const char *text)
{
    // An empty text becomes "[]", so the expected output can tell it from a null pointer.
    if (text == nullptr)
        return "null";
    std::string result = "[";
    result += text;
    result += ']';
    return result;
}

void show(const char *label, const char *text)
{
    std::printf("%s=%s\n", label, shown(text).c_str());
}

// Gives each test a registry of its own in a scratch directory and names it in QUV_REGISTRY. The
// variable is set in the test process, and the children started by in_fresh_process inherit it. A
// test writes the value file first and then looks the root up in a child.
class InstallRoot : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        // This creates the whole path as directories, the last part included. Removing that last,
        // empty directory leaves its parents in place for set_value to write the file.
        fs::create_directories(reg / VALUE_FILE);
        fs::remove(reg / VALUE_FILE);
        ASSERT_EQ(setenv("QUV_REGISTRY", reg.c_str(), 1), 0);
    }
    void TearDown() override
    {
        unsetenv("QUV_REGISTRY");
    }

    // The whole value file: type line and data.
    void set_value(const std::string &file_bytes)
    {
        // The temporary stream truncates any earlier value and is closed at the end of the
        // statement, so the bytes are in the file before a child reads it. Binary mode and
        // std::string keep embedded NUL bytes.
        std::ofstream(reg / VALUE_FILE, std::ios::binary) << file_bytes;
    }
    void remove_value()
    {
        // A file that is already absent is no error, so cases may call this in any order.
        fs::remove(reg / VALUE_FILE);
    }

    // Runs body in a fresh process and returns what it printed.
    std::string in_fresh_process(const std::function<void()> &body)
    {
        // The body may capture local variables and this, because it runs in a child of this
        // process. What it changes in memory is lost with the child; what it changes in the file
        // system stays.
        testsupport::program_result r = testsupport::run_program({.in_child = body});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // scratch must be declared before reg, since members are initialized in order of declaration
    // and reg copies its path.
    testsupport::scratch_dir scratch{"quv_paths_test"};
    fs::path reg = scratch.path;
};

struct root_case {
    const char *name;
    std::optional<std::string> file; // the value file, absent when nullopt
    const char *root;                // the expected install root, or null
};

TEST_F(InstallRoot, ValueShapes)
{
    // These strings are named because root_case keeps only a pointer to the expected root; the
    // characters of a temporary would be gone before the loop runs.
    const std::string a510(510, 'a');
    const std::string root510 = a510 + "/";
    const std::string a509_slash = std::string(509, 'a') + "/";
    // The data follows the type line "1\n". Pairs whose second byte is zero are read as UTF-16LE:
    // "/\0u\0/\0\0\0" gives "/u/". With an odd count or a non-zero second byte the data is taken
    // as bytes and ends at the first NUL, so "a\0b\0c" gives "a/". The longest data accepted is
    // 510 bytes: with "/" and the terminator that makes 512. Data of 511 bytes fails even if it
    // already ends in "/". The s suffix keeps the NUL bytes in the literals.
    const std::vector<root_case> cases = {
        {"8-bit ending in /", "1\n/srv/quv/", "/srv/quv/"},
        {"8-bit without /", "1\n/srv/quv", "/srv/quv/"},
        {"UTF-16LE with NUL", "1\n/\0u\0/\0\0\0"s, "/u/"},
        {"UTF-16LE without NUL", "1\n/\0/\0D\0/\0x\0"s, "//D/x/"},
        {"odd byte count, taken byte for byte", "1\na\0b\0c"s, "a/"},
        {"non-zero odd byte, taken byte for byte", "1\na\0\x01\x01"s, "a/"},
        {"character above U+00FF", "1\nd\0i\0r\0\x3a\x04"s, "d/"},
        {"8-bit text with a NUL", "1\n/x/\0junk"s, "/x/"},
        {"ends in a backslash", "1\nC:\\", "C:\\/"},
        {"510 bytes", "1\n" + a510, root510.c_str()},
        {"510 bytes ending in /", "1\n" + a509_slash, a509_slash.c_str()},
        {"511 bytes", "1\n" + std::string(511, 'a'), nullptr},
        {"511 bytes ending in /", "1\n" + std::string(510, 'a') + "/", nullptr},
        {"512 bytes", "1\n" + std::string(512, 'a'), nullptr},
        {"600 bytes", "1\n" + std::string(600, 'a'), nullptr},
        {"another type", "2\n/srv/quv/", nullptr},
        {"type 0", "0\n/srv/quv/", nullptr},
        {"empty", "1\n", nullptr},
        {"only a UTF-16LE NUL", "1\n\0\0"s, nullptr},
        {"only an 8-bit NUL", "1\n\0"s, nullptr},
        {"malformed", "/srv/quv/", nullptr},
        {"missing", std::nullopt, nullptr},
    };
    for (const root_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            set_value(*c.file);
        else
            remove_value();
        // show runs in the child, so the result crosses back as text and not as a pointer.
        EXPECT_EQ(in_fresh_process([] { show("root", libc::quv_install_root()); }),
                  "root=" + shown(c.root) + "\n");
    }
}

// A failed lookup leaves no root behind and the next lookup reads again.
TEST_F(InstallRoot, RetryAfterFailure)
{
    // One case for each way a lookup can fail. The 511 byte value is short enough to be read but
    // leaves no room for both the "/" and the terminator.
    const std::vector<root_case> cases = {
        {"missing", std::nullopt, nullptr},
        {"another type", "2\n/srv/quv/", nullptr},
        {"empty", "1\n", nullptr},
        {"too long", "1\n" + std::string(600, 'a'), nullptr},
        {"too long for the /", "1\n" + std::string(511, 'a'), nullptr},
    };
    for (const root_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            set_value(*c.file);
        else
            remove_value();
        // All three lookups share one child, since a new process would start without any state and
        // prove nothing about a retry. The child itself corrects the value file, and the next case
        // replaces what it leaves behind.
        std::string out = in_fresh_process([this] {
            show("first", libc::quv_install_root());
            show("again", libc::quv_install_root());
            set_value("1\n/srv/quv");
            show("fixed", libc::quv_install_root());
        });
        EXPECT_EQ(out, "first=null\nagain=null\nfixed=[/srv/quv/]\n");
    }
}

// Once read, the root is kept: later changes of the value are not seen.
TEST_F(InstallRoot, SuccessIsCached)
{
    set_value("1\n/first/");
    std::string out = in_fresh_process([this] {
        char *first = libc::quv_install_root();
        set_value("1\n/second/");
        char *changed = libc::quv_install_root();
        remove_value();
        char *removed = libc::quv_install_root();
        // Printing waits until the last lookup is done, so a later call that rewrote the shared
        // text would show up in all three lines.
        show("first", first);
        show("changed", changed);
        show("removed", removed);
        // Equal addresses show that callers get the cached text itself and not a new copy for each
        // call.
        std::printf("same=%d\n", first == changed && changed == removed);
    });
    EXPECT_EQ(out, "first=[/first/]\nchanged=[/first/]\nremoved=[/first/]\nsame=1\n");
}

TEST_F(InstallRoot, RootPath)
{
    // The value has no final "/", so the lookup makes it "/r/oot/". Leading slashes of the path
    // are dropped before joining, which leaves exactly one between the parts: "///tmp" gives
    // "/r/oot/tmp". An empty path gives the root alone, and a trailing slash is kept.
    set_value("1\n/r/oot");
    std::string out = in_fresh_process([] {
        char buf[512];
        for (const char *path : {"/tmp", "///tmp", "tmp", "", "/spool/mail/"})
            show(path, libc::quv_root_path(path, buf, sizeof buf));
    });
    EXPECT_EQ(out, "/tmp=[/r/oot/tmp]\n"
                   "///tmp=[/r/oot/tmp]\n"
                   "tmp=[/r/oot/tmp]\n"
                   "=[/r/oot/]\n"
                   "/spool/mail/=[/r/oot/spool/mail/]\n");
}

TEST_F(InstallRoot, RootPathStaticBuffer)
{
    set_value("1\n/r/oot/");
    std::string out = in_fresh_process([] {
        // The size is ignored without a buffer.
        char *first = libc::quv_root_path("/a", nullptr, 3);
        // The text has to be shown before the next call, which writes to the same static buffer.
        show("first", first);
        char *second = libc::quv_root_path("/bb", nullptr, 0);
        show("second", second);
        // The first pointer now reads "/r/oot/bb". A caller who needs the path for longer must
        // copy it or pass a buffer.
        show("first now", first);
        std::printf("same=%d\n", first == second);
    });
    EXPECT_EQ(out, "first=[/r/oot/a]\nsecond=[/r/oot/bb]\nfirst now=[/r/oot/bb]\nsame=1\n");
}

// The result, terminator included, stays within size bytes.
TEST_F(InstallRoot, RootPathTruncation)
{
    set_value("1\n/r/oot/");
    std::string out = in_fresh_process([] {
        // "/r/oot/tmp" has 10 characters and needs 11 bytes. Size 12 leaves one to spare, 11 fits
        // exactly, 9 keeps 8 characters, 1 holds just the terminator, and 0 allows no write at
        // all.
        for (size_t size : {12, 11, 9, 8, 4, 1, 0}) {
            char buf[32];
            std::memset(buf, 'Z', sizeof buf);
            char *result = libc::quv_root_path("/tmp", buf, size);
            size_t untouched = 0;
            // Counts the fill bytes left at the end of the buffer. The expected texts contain no
            // Z, so size 9 must leave 32 - 9 = 23. Size 12 leaves 21 and not 20, since the spare
            // byte is not written either.
            while (untouched < sizeof buf && buf[sizeof buf - 1 - untouched] == 'Z')
                ++untouched;
            // With size 0 the buffer holds no terminator and must not be read as a string, so "-"
            // is printed in its place.
            std::printf("%zu: %s same=%d untouched=%zu\n", size,
                        size == 0 ? "-" : shown(result).c_str(), result == buf, untouched);
        }
    });
    EXPECT_EQ(out, "12: [/r/oot/tmp] same=1 untouched=21\n"
                   "11: [/r/oot/tmp] same=1 untouched=21\n"
                   "9: [/r/oot/t] same=1 untouched=23\n"
                   "8: [/r/oot/] same=1 untouched=24\n"
                   "4: [/r/] same=1 untouched=28\n"
                   "1: [] same=1 untouched=31\n"
                   "0: - same=1 untouched=32\n");
}

// The longest root that fits: the static buffer holds it and nothing more.
TEST_F(InstallRoot, LongestRootFillsTheBuffer)
{
    // 510 letters, the added "/" and the terminator make 512 bytes, so nothing of "tmp" fits
    // behind the root.
    const std::string root = std::string(510, 'a') + "/";
    set_value("1\n" + std::string(510, 'a'));
    std::string out = in_fresh_process([] {
        char *fixed = libc::quv_root_path("/tmp", nullptr, 0);
        std::printf("%s\n", fixed);
        // The fill covers bytes 0 to 599, and byte 600 is a terminator at which strspn stops.
        // After a call with size 512, bytes 512 to 599 must still be Z, which is the 88 in the
        // expected output.
        char buf[601];
        std::memset(buf, 'Z', sizeof buf - 1);
        buf[600] = '\0';
        libc::quv_root_path("/tmp", buf, 512);
        std::printf("%s %zu\n", buf, std::strspn(buf + 512, "Z"));
        // The allocated form is not held to 512 bytes: it returns all 511 + 3 = 514 characters,
        // and the caller frees them.
        char *alloc = libc::quv_root_path_alloc("/tmp");
        std::printf("%s\n", alloc);
        std::free(alloc);
    });
    EXPECT_EQ(out, root + "\n" + root + " 88\n" + root + "tmp\n");
}

// Without a root the paths fall back to the host's own, and no allocated
// path is made.
TEST_F(InstallRoot, NoRoot)
{
    struct no_root_case {
        const char *name;
        std::optional<std::string> file;
    };
    // A missing value and one too long to read must look the same to callers.
    for (const no_root_case &c : {no_root_case{"missing", std::nullopt},
                                  no_root_case{"600 bytes", "1\n" + std::string(600, 'r')}}) {
        SCOPED_TRACE(c.name);
        if (c.file)
            set_value(*c.file);
        else
            remove_value();
        std::string out = in_fresh_process([] {
            char buf[512];
            // Without a root the leading slashes are still reduced to one, and one is added where
            // there is none: "tmp" gives "/tmp" and an empty path gives "/".
            for (const char *path : {"/tmp", "///spool/mail/", "tmp", ""})
                show(path, libc::quv_root_path(path, buf, sizeof buf));
            show("static", libc::quv_root_path("/tmp", nullptr, 0));
            // Only the allocated form reports the missing root, by returning null; the other two
            // calls give no sign of it.
            show("alloc", libc::quv_root_path_alloc("/tmp"));
        });
        EXPECT_EQ(out, "/tmp=[/tmp]\n"
                       "///spool/mail/=[/spool/mail/]\n"
                       "tmp=[/tmp]\n"
                       "=[/]\n"
                       "static=[/tmp]\n"
                       "alloc=null\n");
    }
}

TEST_F(InstallRoot, RootPathAlloc)
{
    // The UTF-16LE value reads "/r/oot", without a final "/" or NUL, so this also covers the
    // conversion and the added slash.
    set_value("1\n/\0r\0/\0o\0o\0t\0"s);
    std::string out = in_fresh_process([] {
        for (const char *path : {"/tmp", "//tmp", "tmp", ""}) {
            char *result = libc::quv_root_path_alloc(path);
            show(path, result);
            // The caller owns each result. Freeing null is allowed, so a failed call would show as
            // "null" and not crash here.
            std::free(result);
        }
    });
    EXPECT_EQ(out, "/tmp=[/r/oot/tmp]\n//tmp=[/r/oot/tmp]\ntmp=[/r/oot/tmp]\n=[/r/oot/]\n");
}

struct read_case {
    const char *name;
    std::optional<std::string> file;
    // The number of bytes stored, or a negative code: -1 for a value of another type, -2 for one
    // that is missing or longer than the buffer.
    long result;
    std::string text; // the first `result` bytes of the buffer
};

// The read itself keeps nothing, so it runs in this process.
TEST_F(InstallRoot, ReadRegString)
{
    // UTF-16LE text is narrowed and a NUL in it is counted, so 8 bytes for "/u/" and its NUL give
    // 4. Data that does not qualify is returned unchanged with its own length, such as 5 for
    // "a\0b\0c". 512 bytes still fit the buffer and 513 do not.
    const std::vector<read_case> cases = {
        {"UTF-16LE with NUL", "1\n/\0u\0/\0\0\0"s, 4, "/u/\0"s},
        {"UTF-16LE without NUL", "1\n/\0u\0"s, 2, "/u"},
        {"8-bit, odd count", "1\n/srv/quv/", 9, "/srv/quv/"},
        {"8-bit, even count", "1\n/srv/q", 6, "/srv/q"},
        {"odd count of 16-bit text", "1\na\0b\0c"s, 5, "a\0b\0c"s},
        {"non-zero odd byte", "1\nA\0\x01\x01"s, 4, "A\0\x01\x01"s},
        {"empty", "1\n", 0, ""},
        {"another type", "2\nA\0"s, -1, ""},
        {"type 0", "0\nA\0"s, -1, ""},
        {"too long", "1\n" + std::string(513, 'a'), -2, ""},
        {"exactly the capacity", "1\n" + std::string(512, 'a'), 512, std::string(512, 'a')},
        {"missing", std::nullopt, -2, ""},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            set_value(*c.file);
        else
            remove_value();
        // A result of 512 fills the buffer and leaves no room for a terminator, so the text is
        // always taken by its length and not as a C string.
        char buf[512];
        // The path is written with backslashes and a "\Registry\" prefix; the read maps it to
        // VALUE_FILE below the directory in QUV_REGISTRY.
        std::string path = "\\Registry\\"s + "Machine\\SOFTWARE\\Vestorin\\Tarmel\\InstallRoot";
        long n = libc::quv_read_reg_string(path.c_str(), buf, sizeof buf);
        EXPECT_EQ(n, c.result);
        // A negative code turned into size_t would be an enormous length, so the text is compared
        // only when bytes were returned.
        if (n > 0) {
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.text);
        }
    }
}

struct drive_case {
    const char *src;
    const char *result;
};

TEST(DrivePath, Conversions)
{
    // A letter, a colon and a slash of either kind become "//", the letter in upper case and "/";
    // other backslashes just turn into "/". "C:" and "C:x\y" have no slash after the colon, and
    // "1:" has no letter, so these keep their start.
    const std::vector<drive_case> cases = {
        {"c:\\usr\\bin", "//C/usr/bin"},
        {"D:/", "//D/"},
        {"C:\\", "//C/"},
        {"z:/a\\b/c", "//Z/a/b/c"},
        {"a\\b", "a/b"},
        {"C:", "C:"},
        {"C:x\\y", "C:x/y"},
        {"1:\\x", "1:/x"},
        {"\\\\server\\share", "//server/share"},
        {"", ""},
    };
    for (const drive_case &c : cases) {
        SCOPED_TRACE(c.src);
        // The result can be one byte longer than the source, as when "C:\" (3) becomes "//C/" (4).
        // In-place conversion therefore needs a spare byte, which 64 leaves for each case.
        char in_place[64];
        std::strcpy(in_place, c.src);
        libc::quv_drive_path(in_place, nullptr);
        EXPECT_STREQ(in_place, c.result);

        char src[64], dst[64];
        std::strcpy(src, c.src);
        // The fill contains no NUL, so the text compares equal only if the call writes its own
        // terminator.
        std::memset(dst, 'Z', sizeof dst);
        libc::quv_drive_path(src, dst);
        EXPECT_STREQ(dst, c.result);
        // With a separate destination the source must stay as it was.
        EXPECT_STREQ(src, c.src);

        // dst may be src itself.
        std::strcpy(src, c.src);
        libc::quv_drive_path(src, src);
        EXPECT_STREQ(src, c.result);
    }
}

} // namespace
