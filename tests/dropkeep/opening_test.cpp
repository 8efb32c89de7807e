// How a maildrop is opened: only a plain file of one link, created
// exclusively and private when missing, by a path that fits; maildrops that
// cannot be written are skipped; and with -t, as root, a maildrop belongs to
// its user.
#include "dropkeep_fixture.h"
#include "system_tests.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace dropkeep_test;

// These cases run dropkeep as the user running the tests, except where a test switches the child
// to another ID. Accounts that exist by name are needed in Ownership alone.
class Opening : public Dropkeep {
  protected:
    const std::string whole_message = hello + numbered_lines("whole", 3000);

    // The run to ann, ro and cy could not write to ro, which it skipped and
    // left as it was; the others have the message whole.
    void expect_ro_skipped(const program_result &r, const std::string &sender)
    {
        // One skipped recipient of three gives status 1. MissingSpoolDirectory, where both
        // recipients are skipped, expects 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, skip_report(maildrop("ro"), "ro"));
        EXPECT_EQ(read_file(maildrop("ro")), old_mail);
        // EXPECT_TRUE keeps a failure to one line, where EXPECT_EQ would print both texts of some
        // 3000 lines.
        EXPECT_TRUE(delivered("ann") == entry(escaped(whole_message), sender));
        // cy comes after ro in the recipient list, so its copy shows that the run went on past the
        // failure. The raw files are compared, so the dates in their From lines must agree too.
        EXPECT_TRUE(read_file(maildrop("cy")) == read_file(maildrop("ann")));
    }
};

// ----------------------------------------------------------- what is opened

TEST_F(Opening, MissingSpoolDirectory)
{
    // rmdir takes an empty directory alone, so this also checks that the spool starts with nothing
    // in it.
    ASSERT_EQ(rmdir(spool().c_str()), 0);
    program_result r = run({"ann", "bob"}, hello);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, skip_report(maildrop("ann"), "ann") + skip_report(maildrop("bob"), "bob"));
    EXPECT_FALSE(exists(spool()));
}

// Each kind of file is put where ann's maildrop would be, and the delivery must be refused without
// touching the file behind it. Writing through either link would change the victim, and creating
// through the dangling one would bring it into being.
TEST_F(Opening, MaildropThatIsNotAPlainFileIsRefused)
{
    const std::string victim = base + "/victim";
    const std::string victim_text = "not a maildrop\n";
    struct kind {
        const char *name;
        // Returns 0 or sets errno, like the system calls it wraps.
        std::function<int(const std::string &)> make;
        // Whether the victim is there before the run, and so must be there, unchanged, after it.
        bool victim_exists;
    };
    const std::vector<kind> kinds = {
        {"symbolic link to a file",
         [&](const std::string &path) { return symlink(victim.c_str(), path.c_str()); }, true},
        {"dangling symbolic link",
         [&](const std::string &path) {
             std::filesystem::remove(victim);
             return symlink(victim.c_str(), path.c_str());
         },
         false},
        {"second hard link",
         [&](const std::string &path) { return link(victim.c_str(), path.c_str()); }, true},
        {"FIFO", [](const std::string &path) { return mkfifo(path.c_str(), 0666); }, true},
        {"directory", [](const std::string &path) { return mkdir(path.c_str(), 0755); }, true},
    };
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.name);
        // symlink, link, mkfifo and mkdir all fail with EEXIST on a name in use, so the last kind
        // must be gone first. The victim is written anew because the dangling case removes it.
        fresh_spool();
        write_file(victim, victim_text);
        ASSERT_EQ(k.make(maildrop("ann")), 0) << std::strerror(errno);
        expect_ann_refused();
        if (k.victim_exists)
            EXPECT_EQ(read_file(victim), victim_text);
        else
            EXPECT_FALSE(exists(victim));
    }
}

// Making a device node takes a privilege that even root may lack in a container, so a failed mknod
// skips the test.
TEST_F(Opening, DeviceMaildropIsRefused)
{
    // The null device would take the entry and lose it.
    if (mknod(maildrop("ann").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "a device cannot be made here: " << std::strerror(errno);
    expect_ann_refused();
}

// bob has a maildrop and ann has none, so one traced run shows both ways of opening. That an
// existing maildrop is opened without O_CREAT matters in a sticky spool, where the kernel may
// refuse that flag on another owner's file; see MaildropOfAnotherOwnerInAStickySpool.
TEST_F(Opening, ExistingMaildropIsOpenedWithoutCreating)
{
    if (std::string refused = strace_refusal(); !refused.empty())
        GTEST_SKIP() << refused;
    write_file(maildrop("bob"), old_mail);
    std::string log;
    program_result r = traced({"-e", "trace=openat"}, {"ann", "bob"}, hello, log);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ann_opens, bob_opens;
    for (const std::string &call : traced_calls(log)) {
        if (call.find(strace_quoted(maildrop("ann"))) != std::string::npos)
            ann_opens.push_back(call);
        if (call.find(strace_quoted(maildrop("bob"))) != std::string::npos)
            bob_opens.push_back(call);
    }
    // Without this, the loop below would pass on an empty list, as when the trace caught nothing.
    ASSERT_FALSE(bob_opens.empty()) << log;
    for (const std::string &call : bob_opens)
        EXPECT_EQ(call.find("O_CREAT"), std::string::npos) << call;
    // The missing one is created exclusively, after an open that found nothing.
    ASSERT_EQ(ann_opens.size(), 2u) << log;
    EXPECT_EQ(ann_opens[0].find("O_CREAT"), std::string::npos) << ann_opens[0];
    EXPECT_NE(ann_opens[0].find("ENOENT"), std::string::npos) << ann_opens[0];
    EXPECT_NE(ann_opens[1].find("O_CREAT"), std::string::npos) << ann_opens[1];
    // With O_EXCL the second open fails if the name has appeared since the first, and it does not
    // follow a symbolic link put there.
    EXPECT_NE(ann_opens[1].find("O_EXCL"), std::string::npos) << ann_opens[1];
}

// Whatever the umask, a new maildrop is its owner's alone; in a set-group-ID
// spool directory, the directory's group may read and append too.
TEST_F(Opening, NewMaildropIsPrivateWhateverTheUmask)
{
    struct mode_case {
        mode_t mask;
        mode_t spool_mode;
        mode_t mode;
    };
    // The masks at both ends show that the mode does not come from the umask. Under 0 an open
    // asking for 0666 would leave 0666, not 0600; under 077 one asking for 0660 would leave 0600,
    // not the 0660 expected in the set-group-ID spool.
    const std::vector<mode_case> cases = {
        {022, 0755, 0600},  {0, 0755, 0600},  {077, 0755, 0600},
        {022, 02775, 0660}, {0, 02775, 0660}, {077, 02775, 0660},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.mask << ", spool " << c.spool_mode);
        // The mode under test is that of a new file, so the maildrop of the case before must go.
        std::filesystem::remove(maildrop("ann"));
        ASSERT_EQ(chmod(spool().c_str(), c.spool_mode), 0);
        // The umask is set in the child, so the test's own stays as it was.
        ASSERT_EQ(run({"ann"}, hello, [mask = c.mask] { umask(mask); }).status, 0);
        struct stat st, dir;
        ASSERT_EQ(stat(maildrop("ann").c_str(), &st), 0);
        ASSERT_EQ(stat(spool().c_str(), &dir), 0);
        // The mask drops the file type but keeps the set-ID and sticky bits, so a stray one of
        // those fails too.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // In the set-group-ID spool the file takes the directory's group, without which 0660 would
        // open it to the wrong group. In the plain one it gets the creating process's group, here
        // the same.
        EXPECT_EQ(st.st_gid, dir.st_gid);
        EXPECT_EQ(delivered("ann"), hello_entry);
    }
}

// ----------------------------------------------------------- path lengths

TEST_F(Opening, OverLongMaildropPathIsRefused)
{
    // A root deep enough that a path of 511 bytes has a short last component.
    root = base + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    std::filesystem::create_directories(spool());
    std::filesystem::create_directories(root + "/tmp");
    set_root(root);
    // With a base of 30 bytes the root has 432 and this prefix 444, so the two names below have 67
    // and 68 bytes and make paths of 511 and 512.
    const std::string prefix = root + "/spool/mail/";
    const std::string fits(511 - prefix.size(), 'n');
    const std::string too_long(512 - prefix.size(), 'n');
    const std::string far_too_long(1000, 'n');

    program_result r = run({"-v", fits}, hello);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sending message to " + fits + "\nmaildrop is " + prefix + fits + "\n");
    EXPECT_EQ(delivered(fits), hello_entry);

    for (const std::string &name : {too_long, far_too_long}) {
        SCOPED_TRACE(name.size());
        // The served maildrop must go, so that the spool can be required to be empty below. On the
        // second pass there is nothing to remove, which is no error.
        std::filesystem::remove(maildrop(fits));
        r = run({"-v", name}, hello);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "sending message to " + name + "\n");
        // The report gives the first 511 bytes of the path but the recipient's name in full.
        EXPECT_EQ(r.err, skip_report((prefix + name).substr(0, 511), name));
        // The names are all of one letter, so a path of 512 bytes cut to 511 is exactly the path
        // served above. A run that opened the cut path would deliver to someone else's maildrop,
        // and it would show here.
        EXPECT_EQ(maildrops(), std::set<std::string>{});
    }
}

// The lock name needs five bytes more than the maildrop path: with -t a path
// of more than 506 bytes is refused for good, without -t up to 511 are served.
TEST_F(Opening, PathWhoseLockNameDoesNotFit)
{
    // 506 + 5 is 511, the longest name that fits. So 506 is served in both modes, 507 and 511
    // without -t alone, and 512 in neither.
    for (size_t length : {506, 507, 511, 512}) {
        SCOPED_TRACE(length);
        // A root of the length that gives the maildrop path `length` bytes.
        size_t root_length = length - std::string("/spool/mail/").size() - me.size();
        root = base;
        // With a base of 30 bytes and a root length of 490, the components get 200, 200 and 57
        // bytes, each after its slash: 30 + 201 + 201 + 58 = 490.
        while (root.size() < root_length) {
            // Every component has a byte at least, and none more than 200.
            size_t left = root_length - root.size() - 1;
            root.push_back('/');
            // When 201 bytes are left, taking 200 would leave one, enough for a slash but not for
            // a name after it. Taking 100 leaves a slash and 100 more.
            root.append(left <= 200 ? left : left >= 202 ? 200 : 100, 'd');
        }
        std::filesystem::create_directories(spool());
        std::filesystem::create_directories(root + "/tmp");
        set_root(root);
        const std::string path = maildrop(me);
        // Catches a base already longer than the wanted root, for which the loop above adds
        // nothing.
        ASSERT_EQ(path.size(), length);
        const std::string refused = skip_report(path.substr(0, 511), me);
        for (bool transport : {false, true}) {
            SCOPED_TRACE(mode_name(transport));
            // At 507 and 511 the run without -t leaves a maildrop, which would make the refused
            // run with -t look as if it had created one.
            std::filesystem::remove(path);
            std::vector<std::string> args = in_mode(transport, {me});
            program_result r = run(args, hello);
            bool served = length <= (transport ? 506 : 511);
            // A refusal with -t gives no_user and not try_again, since trying again would not
            // shorten the path. Without -t it is the plain status for one skipped recipient.
            EXPECT_EQ(r.status, served ? 0 : transport ? no_user : 1);
            EXPECT_EQ(r.err, served ? "" : refused);
            EXPECT_EQ(exists(path), served);
            EXPECT_FALSE(exists(path + ".lock"));
        }
    }
}

TEST_F(Opening, InstallRootTooLongForTheSpoolPath)
{
    // 505 bytes of root leave room for "spool/" alone in 511, and for the
    // spool copy's "tmp".
    std::string long_root = base + "/";
    // Each pass adds a name and a slash, and 504 less the size keeps a byte for that slash. From a
    // base of 30 bytes the root grows from 31 to 232, 433 and 505. If it stood at 504, a second
    // slash alone would be added, which still names the same directory.
    while (long_root.size() < 505)
        long_root += std::string(std::min<size_t>(200, 504 - long_root.size()), 'r') + "/";
    ASSERT_EQ(long_root.size(), 505u);
    std::filesystem::create_directories(long_root + "tmp");
    set_root(long_root);
    program_result r = run({"-v", "ann"}, hello);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "sending message to ann\n");
    // 505 + 6 is 511, so the reported path stops before "mail/" and the name.
    EXPECT_EQ(r.err, skip_report(long_root + "spool/", "ann"));
}

// ----------------------------------------------------------- maildrops that cannot be written

TEST_F(Opening, UnwritableMaildropIsSkipped)
{
    // A maildrop that is a directory is tried in
    // MaildropThatIsNotAPlainFileIsRefused. Root ignores mode bits, so a root
    // run takes an unused user ID.
    std::function<void()> in_child;
    std::string sender = me;
    // Run by an ordinary user, in_child stays empty and the sender is that user. The ID taken by a
    // root run has no name, so its From line carries the number instead.
    if (geteuid() == 0) {
        const uid_t uid = unused_uid();
        in_child = as_user(uid);
        sender = uid_sender(uid);
    }
    write_file(maildrop("ro"), old_mail);
    ASSERT_EQ(chmod(maildrop("ro").c_str(), 0444), 0);
    program_result r = run({"ann", "ro", "cy"}, whole_message, in_child);
    ASSERT_NE(r.status, 77) << "setuid failed";
    expect_ro_skipped(r, sender);
}

TEST_F(Opening, MaildropOnAReadOnlyMountIsSkipped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root";
    const std::string ro = maildrop("ro");
    write_file(ro, old_mail);
    // ro is bound over itself and made read-only, so that one file refuses writing even to root
    // while the rest of the spool does not. The mount lives in the child's own namespace and goes
    // when the run ends.
    program_result r = run({"ann", "ro", "cy"}, whole_message, [ro] {
        if (!private_mount_namespace() || !bind_mount(ro, ro, bind_access::read_only))
            _exit(77);
    });
    // 77 is the child's own exit status from before dropkeep starts, so it tells a missing
    // privilege from a failed delivery.
    if (r.status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    expect_ro_skipped(r, me);
}

// ----------------------------------------------------------- ownership

TEST_F(Opening, MaildropOfAnotherOwnerInAStickySpool)
{
    // It meets fs.protected_regular at 2, which .ci/run sets for the system
    // tests.
    if (!testsupport::system_tests_wanted())
        GTEST_SKIP() << testsupport::system_tests_reason;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    // The file is missing on kernels without the setting, and its text is then empty.
    const std::string protection = read_file("/proc/sys/fs/protected_regular");
    if (protection.empty() || protection[0] == '0')
        GTEST_SKIP() << "fs.protected_regular is 0 here, so O_CREAT is not refused";
    // The maildrop belongs to its user; a delivery account appends to it.
    const uid_t user = 54321, delivery = 54322;
    write_file(maildrop("ann"), old_mail);
    ASSERT_EQ(chown(maildrop("ann").c_str(), user, user), 0);
    ASSERT_EQ(chmod(maildrop("ann").c_str(), 0666), 0);
    program_result r = run_as(delivery, {"ann"}, hello);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kept_then("ann"), "OLD\n" + entry(hello_body, uid_sender(delivery)));
}

// Marks the accounts as the test's own. SetUp refuses to take over an account of the same name
// with another comment.
constexpr const char *account_comment = "quvtools transport test";

struct account {
    uid_t uid;
    gid_t gid;
};

// Runs a command of the shadow tools, again while another holds the user
// database's lock.
program_result account_tool(const std::string &tool, const std::vector<std::string> &args)
{
    program_result r;
    // Any failure is tried again, not just a held lock, so a lasting one is reported after about
    // five seconds of waiting: 25 times 0.2. The result returned is that of the last attempt.
    for (int attempt = 0; attempt < 25; ++attempt) {
        r = run_program({.program = "/usr/sbin/" + tool, .args = args});
        if (r.status == 0)
            break;
        usleep(200000);
    }
    return r;
}

// Accounts made for the test, with a group each, removed again at its end.
// One left by a run that was cut short is taken over.
class Ownership : public Dropkeep {
  protected:
    void SetUp() override
    {
        // TearDown runs even when SetUp skips or fails, so the base is set up first. With no
        // account in made, TearDown then has just the base to undo.
        Dropkeep::SetUp();
        if (!testsupport::system_tests_wanted())
            GTEST_SKIP() << testsupport::system_tests_reason;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make accounts and run as them";
        for (const char *name : {"quvtown", "quvtother"}) {
            const passwd *entry = getpwnam(name);
            if (entry == nullptr) {
                // A group left behind without its user would make useradd --user-group fail.
                if (getgrnam(name) != nullptr)
                    account_tool("groupdel", {name});
                program_result r =
                    account_tool("useradd", {"--no-create-home", "--user-group", "--home-dir",
                                             "/nonexistent", "--shell", "/usr/sbin/nologin",
                                             "--comment", account_comment, name});
                ASSERT_EQ(r.status, 0) << "useradd " << name << ": " << r.out << r.err;
                entry = getpwnam(name);
                ASSERT_NE(entry, nullptr) << name;
            } else {
                ASSERT_EQ(std::string(entry->pw_gecos), account_comment)
                    << name << " exists and is not this test's own";
            }
            // Comes after the checks above, so TearDown never deletes an account that was found to
            // be someone else's.
            made.push_back(name);
            // The IDs are copied at once because the next getpwnam may overwrite what entry points
            // to.
            accounts[name] = {entry->pw_uid, entry->pw_gid};
        }
        // Looking up a name that is not in the map would add it with IDs of 0, the same as root,
        // so a new case must keep to these three names.
        accounts["root"] = {0, 0};
        // The accounts must reach the program, the registry and the root.
        reachable_program();
    }

    void TearDown() override
    {
        for (const std::string &name : made) {
            program_result r = account_tool("userdel", {name});
            EXPECT_EQ(r.status, 0) << "userdel " << name << ": " << r.err;
        }
        Dropkeep::TearDown();
    }

    std::vector<std::string> made;
    std::map<std::string, account> accounts;
};

// One run for quvtown: who runs it, what is there before, and what must be there after. A null
// owner means no maildrop, and then the group and mode beside it are not used.
struct owner_case {
    const char *name;
    const char *runner; // root, the recipient quvtown, or another account quvtother
    bool transport;
    const char *owner; // of the maildrop there before the run; null for none
    const char *group;
    mode_t mode;
    mode_t spool_mode;
    mode_t umask;
    int status;
    std::string err;         // ROOT for the install root
    const char *final_owner; // null: no maildrop after the run
    const char *final_group;
    mode_t final_mode;
    bool delivered;
};

// Under -t each is the one line of its recipient's failure.
const std::string not_owned = "ROOT/spool/mail/quvtown: not owned by quvtown\n";

const std::string none_there = "ROOT/spool/mail/quvtown: no maildrop; create it for quvtown\n";

TEST_F(Ownership, MaildropsBelongToTheirUsers)
{
    // With -t the maildrop must belong to quvtown, whoever runs the delivery. Root can create one
    // and hand it over, and quvtown can create its own, but quvtother cannot give a file away and
    // so may just append to one that is there. An existing maildrop keeps its owner, group and
    // mode. In the 0755 spool quvtother cannot make the lock file, and the delivery still goes
    // through.
    const std::vector<owner_case> cases = {
        {"root creates it for the recipient", "root", true, nullptr, nullptr, 0, 01777, 0, 0, "",
         "quvtown", "quvtown", 0600, true},
        {"root creates it under a strict umask", "root", true, nullptr, nullptr, 0, 01777, 077, 0,
         "", "quvtown", "quvtown", 0600, true},
        {"root appends to the recipient's", "root", true, "quvtown", "quvtown", 0640, 01777, 0, 0,
         "", "quvtown", "quvtown", 0640, true},
        {"root refuses another user's", "root", true, "quvtother", "quvtother", 0666, 01777, 0,
         try_again, not_owned, "quvtother", "quvtother", 0666, false},
        {"root refuses its own", "root", true, "root", "root", 0600, 01777, 0, try_again, not_owned,
         "root", "root", 0600, false},
        {"the recipient creates it", "quvtown", true, nullptr, nullptr, 0, 01777, 0, 0, "",
         "quvtown", "quvtown", 0600, true},
        {"the recipient appends to its own", "quvtown", true, "quvtown", "quvtown", 0600, 01777, 0,
         0, "", "quvtown", "quvtown", 0600, true},
        {"the recipient refuses another's", "quvtown", true, "quvtother", "quvtother", 0666, 01777,
         0, try_again, not_owned, "quvtother", "quvtother", 0666, false},
        {"a delivery account creates none", "quvtother", true, nullptr, nullptr, 0, 01777, 0,
         try_again, none_there, nullptr, nullptr, 0, false},
        {"a delivery account appends through the group", "quvtother", true, "quvtown", "quvtother",
         0660, 01777, 0, 0, "", "quvtown", "quvtother", 0660, true},
        {"a delivery account refuses its own", "quvtother", true, "quvtother", "quvtother", 0600,
         01777, 0, try_again, not_owned, "quvtother", "quvtother", 0600, false},
        {"a directory that refuses the lock file", "quvtother", true, "quvtown", "quvtother", 0660,
         0755, 0, 0, "", "quvtown", "quvtother", 0660, true},
        {"without -t a delivery account creates its own", "quvtother", false, nullptr, nullptr, 0,
         01777, 022, 0, "", "quvtother", "quvtother", 0600, true},
        {"without -t any owner will do", "root", false, "quvtother", "quvtother", 0666, 01777, 0, 0,
         "", "quvtother", "quvtother", 0666, true},
        {"without -t through the group", "quvtother", false, "quvtown", "quvtother", 0660, 01777, 0,
         0, "", "quvtown", "quvtother", 0660, true},
    };
    for (const owner_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fatal failure inside a helper ends the helper alone; this ends the test too, before it
        // runs in a half-made spool.
        ASSERT_NO_FATAL_FAILURE(fresh_spool(c.spool_mode));
        const std::string path = maildrop("quvtown");
        if (c.owner != nullptr) {
            write_file(path, old_text);
            ASSERT_EQ(chown(path.c_str(), accounts[c.owner].uid, accounts[c.group].gid), 0);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        const account runner = accounts[c.runner];
        mode_t mask = c.umask;
        std::vector<std::string> args = in_mode(c.transport, {"quvtown"});
        program_result r = run(args, hello, [runner, mask] {
            umask(mask);
            // The groups go first, since they can no longer be changed once the user ID is given
            // up. Root's supplementary groups are replaced, so access through the group comes from
            // the account's own group.
            if (runner.uid != 0 && (setgroups(1, &runner.gid) != 0 || setgid(runner.gid) != 0 ||
                                    setuid(runner.uid) != 0))
                _exit(77);
        });
        ASSERT_NE(r.status, 77) << "could not become " << c.runner;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, rooted(c.err));

        struct stat st;
        bool there = lstat(path.c_str(), &st) == 0;
        EXPECT_EQ(there, c.final_owner != nullptr);
        // Both are checked because a null name cannot be made into the string key that accounts
        // needs.
        if (there && c.final_owner != nullptr) {
            EXPECT_EQ(st.st_uid, accounts[c.final_owner].uid);
            EXPECT_EQ(st.st_gid, accounts[c.final_group].gid);
            EXPECT_EQ(st.st_mode & 07777, c.final_mode);
            std::string before = c.owner != nullptr ? old_text : "";
            std::string added = entry(hello_body, c.runner);
            // The sender is the runner, not the recipient. A new entry follows old text after one
            // empty line, and stands alone in a new maildrop; a refused run must leave the old
            // text as it was.
            EXPECT_EQ(delivered("quvtown"),
                      c.delivered ? (before.empty() ? added : before + "\n" + added) : before);
        }
        // Holds for refused runs as well as served ones, so a later delivery does not find a stale
        // lock.
        EXPECT_FALSE(exists(lock_file("quvtown")));
        EXPECT_EQ(maildrops().size(), there ? 1u : 0u);
    }
}

} // namespace
