/*
 * Checks host::getreg by building small registry trees of plain files and comparing each read with
 * what the file holds: a decimal type code, a newline, then the data bytes. The first tests call
 * it in this process, with QUV_REGISTRY naming a scratch tree or left without a value. The later
 * ones copy a probe program to a chosen place, run it under a chosen environment, mode or user,
 * and tell from its output which registry it read. The variable belongs to the whole process, so a
 * test that sets it also unsets it.
 */
#include "host/getreg.h"

#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char *INSTALL_ROOT = "\\Registry\\Machine\\SOFTWARE\\Vestorin\\Tarmel\\InstallRoot";

// The temporary stream closes at the end of its statement, so the file is complete when this
// returns. Bytes are written by length, which keeps embedded NULs.
void write_file(const fs::path &path, const std::string &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch directory that holds a registry tree and whatever sits beside it.
class RegistryDir : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // With an empty scratch path, reg would be the relative path "reg" and the tests would
        // write into the working directory.
        ASSERT_FALSE(scratch.path.empty());
        fs::create_directories(reg);
        ASSERT_EQ(setenv("QUV_REGISTRY", reg.c_str(), 1), 0);
    }
    void TearDown() override
    {
        unsetenv("QUV_REGISTRY");
    }

    // Must stay above top and reg: members are initialised in order, and both are derived from
    // scratch.path.
    testsupport::scratch_dir scratch{"getreg_test"};
    fs::path top = scratch.path, reg = top / "reg";
};

struct read_case {
    const char *name;
    const char *path;
    // Handed to getreg as the incoming size. It must not exceed the 512 bytes of the buffer that
    // the loop reads into.
    uint32_t capacity;
    bool ok;
    uint32_t type;    // when ok
    std::string data; // when ok
};

TEST_F(RegistryDir, ValueFilesAndPaths)
{
    write_file(reg / "Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot", "1\n/srv/quv/");
    // The s suffix keeps the whole literal; a plain one would end at its first NUL. After the type
    // line come 8 bytes: three UTF-16LE characters and a two-byte terminator.
    write_file(reg / "V/utf16", "1\n/\0u\0/\0\0\0"s);
    write_file(reg / "V/other", "7\n\x01\x02"s);
    // 4294967295 is the largest uint32_t. The next file holds one more, which would wrap to 0 if
    // the digits were added up without a range check.
    write_file(reg / "V/maxtype", "4294967295\nx");
    write_file(reg / "V/bigtype", "4294967296\nx");
    write_file(reg / "V/empty", "1\n");
    // Read with capacities 4, 3 and 0. Four bytes fit exactly in 4, while 3 must give a failure
    // and not a shortened "abc".
    write_file(reg / "V/four", "1\nabcd");
    // Only the first newline ends the type code; later ones are data.
    write_file(reg / "V/lines", "1\na\nb\n");
    // Each file under bad breaks the type line in one way. A leading space and a minus sign are
    // forms that strtoul accepts, so the digits need a stricter check than that.
    write_file(reg / "bad/zero-length", "");
    write_file(reg / "bad/no-newline", "1");
    write_file(reg / "bad/no-digits", "\n/x");
    write_file(reg / "bad/letter", "x\n/x");
    write_file(reg / "bad/space", " 1\n/x");
    write_file(reg / "bad/minus", "-1\n/x");
    write_file(reg / "bad/trailing", "1 \n/x");
    fs::create_directories(reg / "V/dir");
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // reader that did not guard against this would hang the test.
    ASSERT_EQ(mkfifo((reg / "V/fifo").c_str(), 0644), 0);
    // Files that a path would reach if its refused components were followed.
    write_file(reg / "A", "1\nA");
    // B has to exist for B/.. to resolve on disk; otherwise that case would fail for a missing
    // directory and prove nothing about dot-dot.
    fs::create_directories(reg / "B");
    write_file(reg / "K/V", "1\nkv");
    write_file(top / "outside", "1\nout");

    const std::vector<read_case> cases = {
        {"8-bit text", INSTALL_ROOT, 512, true, 1, "/srv/quv/"},
        {"UTF-16LE with NUL", "\\Registry\\V\\utf16", 512, true, 1, "/\0u\0/\0\0\0"s},
        {"another type", "\\Registry\\V\\other", 512, true, 7, "\x01\x02"s},
        {"largest type code", "\\Registry\\V\\maxtype", 512, true, 4294967295u, "x"},
        {"empty data", "\\Registry\\V\\empty", 512, true, 1, ""},
        {"data fills the capacity", "\\Registry\\V\\four", 4, true, 1, "abcd"},
        {"newlines in the data", "\\Registry\\V\\lines", 512, true, 1, "a\nb\n"},
        {"one level below the root", "\\Registry\\A", 512, true, 1, "A"},
        {"data one byte too long", "\\Registry\\V\\four", 3, false, 0, ""},
        {"no room at all", "\\Registry\\V\\four", 0, false, 0, ""},
        {"type code too large", "\\Registry\\V\\bigtype", 512, false, 0, ""},
        {"empty file", "\\Registry\\bad\\zero-length", 512, false, 0, ""},
        {"no newline", "\\Registry\\bad\\no-newline", 512, false, 0, ""},
        {"no digits", "\\Registry\\bad\\no-digits", 512, false, 0, ""},
        {"letter for a type", "\\Registry\\bad\\letter", 512, false, 0, ""},
        {"space before the type", "\\Registry\\bad\\space", 512, false, 0, ""},
        {"signed type", "\\Registry\\bad\\minus", 512, false, 0, ""},
        {"space after the type", "\\Registry\\bad\\trailing", 512, false, 0, ""},
        {"missing value", "\\Registry\\V\\none", 512, false, 0, ""},
        {"missing key", "\\Registry\\none\\none", 512, false, 0, ""},
        {"a key, not a value", "\\Registry\\V\\dir", 512, false, 0, ""},
        {"a FIFO", "\\Registry\\V\\fifo", 512, false, 0, ""},
        {"no \\Registry\\ prefix", "\\Machine\\SOFTWARE\\Vestorin\\Tarmel\\InstallRoot", 512, false,
         0, ""},
        {"prefix without its backslash", "\\RegistryA", 512, false, 0, ""},
        {"the root itself", "\\Registry", 512, false, 0, ""},
        {"the root with a backslash", "\\Registry\\", 512, false, 0, ""},
        {"slashes for backslashes", "/Registry/A", 512, false, 0, ""},
        {"empty component", "\\Registry\\\\A", 512, false, 0, ""},
        {"trailing backslash", "\\Registry\\A\\", 512, false, 0, ""},
        {"dot component", "\\Registry\\.\\A", 512, false, 0, ""},
        {"dot-dot inside", "\\Registry\\B\\..\\A", 512, false, 0, ""},
        {"dot-dot out of the registry", "\\Registry\\..\\outside", 512, false, 0, ""},
        {"slash inside a component", "\\Registry\\K/V", 512, false, 0, ""},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[512];
        // No case expects type 99, so a type that was not written on success, or was written on
        // failure, shows up.
        uint32_t type = 99;
        uint32_t size = c.capacity;
        int result = host::getreg(c.path, &type, buffer, &size);
        if (c.ok) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(type, c.type);
            // Stops the test on a wrong size, because the next line reads size bytes from the
            // buffer.
            ASSERT_EQ(size, c.data.size());
            EXPECT_EQ(std::string(buffer, size), c.data);
        } else {
            EXPECT_NE(result, 0);
            // A failed read reports neither a type nor a byte count.
            EXPECT_EQ(type, 99u);
            EXPECT_EQ(size, c.capacity);
        }
    }
}

// A lookup of a missing file normally sets errno to ENOENT. EDOM is a mathematics error that such
// a lookup does not produce, so finding it afterwards shows that the caller's value was kept.
TEST_F(RegistryDir, FailureLeavesErrnoAlone)
{
    char buffer[16];
    uint32_t type = 0, size = sizeof buffer;
    errno = EDOM;
    EXPECT_NE(host::getreg("\\Registry\\none", &type, buffer, &size), 0);
    EXPECT_EQ(errno, EDOM);
}

// Without QUV_REGISTRY the tests, in <build>/tests, find the build tree's own
// registry in <build>/etc/quv/registry, whose install root is <build>/root/.
TEST(DefaultRegistry, BuildTreeInstallRoot)
{
    unsetenv("QUV_REGISTRY");
    char buffer[512];
    uint32_t type = 0, size = sizeof buffer;
    ASSERT_EQ(host::getreg(INSTALL_ROOT, &type, buffer, &size), 0);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(std::string(buffer, size), std::string(QUV_BUILD_DIR) + "/root/");
    EXPECT_TRUE(fs::is_directory(std::string(QUV_BUILD_DIR) + "/root/tmp"));
    EXPECT_TRUE(fs::is_directory(std::string(QUV_BUILD_DIR) + "/root/spool/mail"));
}

TEST(DefaultRegistry, EmptyVariableMeansTheDefault)
{
    ASSERT_EQ(setenv("QUV_REGISTRY", "", 1), 0);
    char buffer[512];
    uint32_t type = 0, size = sizeof buffer;
    EXPECT_EQ(host::getreg(INSTALL_ROOT, &type, buffer, &size), 0);
    EXPECT_EQ(std::string(buffer, size), std::string(QUV_BUILD_DIR) + "/root/");
    unsetenv("QUV_REGISTRY");
}

// A copy of the probe program in <top>/bin reads <top>/etc/quv/registry by
// default and $QUV_REGISTRY when it is set, unless it runs set-user-ID or
// set-group-ID.
class ProgramRegistry : public RegistryDir {
  protected:
    // Plants a different value in each registry, /beside/ and /from/env/, so that the probe's
    // output names the one it read. The probe is copied because its default registry depends on
    // where it runs from.
    void SetUp() override
    {
        RegistryDir::SetUp();
        fs::create_directories(top / "bin");
        probe = top / "bin/getreg_probe";
        fs::copy_file(GETREG_PROBE, probe);
        write_file(top / "etc/quv/registry/Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot",
                   "1\n/beside/");
        write_file(reg / "Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot", "1\n/from/env/");
        // Readable for the unprivileged user that some cases run as.
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(top))
            chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        // The recursive walk does not visit top itself, and it has just taken the execute
        // permission from the probe, so both are set after it.
        chmod(top.c_str(), 0755);
        chmod(probe.c_str(), 0755);
    }

    testsupport::program_result probe_run(std::vector<std::string> env,
                                          std::function<void()> in_child = nullptr)
    {
        return testsupport::run_program(
            {.program = probe.string(), .args = {INSTALL_ROOT}, .env = env, .in_child = in_child});
    }

    // Where probe_run finds its program. A test may put another build at this path before it
    // calls.
    fs::path probe;
};

constexpr uid_t NOBODY = 65534;

TEST_F(ProgramRegistry, DefaultIsBesideTheProgram)
{
    // SetUp has set the variable in this process; the bare name, without an equals sign, is for
    // the case where the probe must not see it. The expected line is type 1 and the 8 bytes of
    // /beside/.
    testsupport::program_result r = probe_run({"QUV_REGISTRY"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1 8\n/beside/");

    r = probe_run({"QUV_REGISTRY=" + reg.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1 10\n/from/env/");
}

// A program built for an install (the probe that tests/host/CMakeLists.txt
// configures so, its bin directory named through a symbolic link) reads that
// install's registry when it runs from there, even with a registry beside it,
// and the registry beside itself anywhere else.
TEST_F(ProgramRegistry, ConfiguredInstallHasARegistryOfItsOwn)
{
    const fs::path installed = INSTALLED_TOP;
    const fs::path link = installed.string() + "-link";
    // This path is fixed at build time and not part of the scratch directory, so leftovers of an
    // interrupted run are cleared first. An old link would make create_directory_symlink throw.
    fs::remove_all(installed);
    fs::remove(link);
    fs::create_directories(installed / "bin");
    // The target is a bare name, which is resolved from the link's own directory and so finds the
    // sibling.
    fs::create_directory_symlink(installed.filename(), link);
    const std::string value = "Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot";
    write_file(installed / "etc/registry" / value, "1\n/configured/");
    write_file(installed / "etc/quv/registry" / value, "1\n/beside/");
    fs::copy_file(INSTALLED_PROBE, installed / "bin/getreg_probe");
    fs::copy_file(INSTALLED_PROBE, top / "bin/installed_probe");

    struct install_case {
        fs::path program;
        std::vector<std::string> env;
        const char *out;
    };
    const std::vector<install_case> cases = {
        {installed / "bin/getreg_probe", {"QUV_REGISTRY"}, "1 12\n/configured/"},
        {link / "bin/getreg_probe", {"QUV_REGISTRY"}, "1 12\n/configured/"},
        {installed / "bin/getreg_probe", {"QUV_REGISTRY=" + reg.string()}, "1 10\n/from/env/"},
        {top / "bin/installed_probe", {"QUV_REGISTRY"}, "1 8\n/beside/"},
    };
    for (const install_case &c : cases) {
        // Reads env[0], so each case needs at least one entry.
        SCOPED_TRACE(c.program.string() + " " + c.env[0]);
        testsupport::program_result r = testsupport::run_program(
            {.program = c.program.string(), .args = {INSTALL_ROOT}, .env = c.env});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    fs::remove_all(installed);
    fs::remove(link);
}

// A set-user-ID or set-group-ID program trusts nothing its caller chose:
// neither QUV_REGISTRY nor the registry beside it, which a hard link can make
// the caller's own. It takes the registry of the install it was built for,
// and a build without one has none.
TEST_F(ProgramRegistry, SetIdProgramTakesOnlyItsInstallsRegistry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a set-user-ID program of another user needs root";
    const fs::path installed = INSTALLED_TOP;
    fs::remove_all(installed);
    write_file(installed / "etc/registry/Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot",
               "1\n/configured/");
    struct id_case {
        const char *name;
        const char *built; // the probe's build
        mode_t mode;
        const char *out;
    };
    // Set-group-ID nobody, the probe keeps root's user ID and reaches the
    // build tree, wherever it is; set-user-ID nobody, it may not, and then
    // finds no value at all.
    const std::vector<id_case> cases = {
        {"set-group-ID, built for an install", INSTALLED_PROBE, 02755, "1 12\n/configured/"},
        {"set-group-ID, built for none", BARE_PROBE, 02755, "failed 2\n"},
        {"set-user-ID, built for none", BARE_PROBE, 04755, "failed 2\n"},
    };
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.name);
        // copy_file throws if the target exists, and a new file starts without the previous case's
        // owner and mode.
        fs::remove(probe);
        fs::copy_file(c.built, probe);
        // The owner comes before the mode because changing the owner can clear the set-ID bits,
        // and the probe would then run as an ordinary program.
        ASSERT_EQ(chown(probe.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chmod(probe.c_str(), c.mode), 0);
        testsupport::program_result r = probe_run({"QUV_REGISTRY=" + reg.string()});
        EXPECT_EQ(r.out, c.out) << r.err;
        // The probe exits with 1 after it prints "failed", and with 0 after it prints a value.
        EXPECT_EQ(r.status, std::string(c.out).starts_with("failed") ? 1 : 0);
    }
    fs::remove_all(installed);
}

// Root could read the file whatever its mode, so the probe runs as another user. The first run
// must succeed: it shows that this user reaches the value, which leaves the changed mode as the
// cause of the second result.
TEST_F(ProgramRegistry, UnreadableValueFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running the probe as another user needs root";
    auto as_nobody = [] {
        // The group goes first, since after setuid the process may no longer change it. Status 99
        // differs from both statuses the test expects.
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(99);
    };
    std::vector<std::string> env = {"QUV_REGISTRY=" + reg.string()};
    testsupport::program_result r = probe_run(env, as_nobody);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1 10\n/from/env/");

    ASSERT_EQ(chmod((reg / "Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot").c_str(), 0), 0);
    r = probe_run(env, as_nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("failed ", 0), 0u) << r.out;
}

} // namespace
