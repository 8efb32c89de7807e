// The fixture shared by the dropkeep tests: an install root of its own in a
// temporary directory, named through a registry directory in QUV_REGISTRY,
// and runs of the built program against it.
#pragma once

#include "from_escape.h"
#include "in_child.h"
#include "mbox_reader.h"
#include "record_locks.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "traced_run.h"
#include "world_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dropkeep_test {

using testsupport::bin_path;
using testsupport::bind_access;
using testsupport::bind_mount;
using testsupport::escaped;
using testsupport::held_lock;
using testsupport::limit_file_size;
using testsupport::lock_entry;
using testsupport::lock_waiter_appears;
using testsupport::locks_on;
using testsupport::mbox_message;
using testsupport::mbox_messages;
using testsupport::private_mount_namespace;
using testsupport::program_result;
using testsupport::program_run;
using testsupport::run_program;
using testsupport::strace_quoted;
using testsupport::strace_refusal;
using testsupport::time_limit;
using testsupport::traced_calls;
using testsupport::world_copy;
using testsupport::xfsz_signal;

// The sysexits codes a transport reads (-t).
constexpr int usage_error = 64;
constexpr int no_user = 67;
constexpr int try_again = 75;

// Local time is five and a half hours ahead of UTC, so a date taken in UTC
// is caught.
constexpr const char *zone = "QUV-05:30";
constexpr time_t zone_offset = 5 * 3600 + 1800;

inline std::string read_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

inline void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The sender's name for a user ID without a user database entry.
inline std::string uid_sender(uid_t uid)
{
    return "(uid " + std::to_string(uid) + ")";
}

inline std::string login_name()
{
    const passwd *entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : uid_sender(getuid());
}

inline const std::string me = login_name();

// A message entry as it must appear, with its date written as DATE.
inline std::string entry(const std::string &body, const std::string &sender = me)
{
    return "From " + sender + " DATE\n" + body;
}

inline const std::string hello = "Subject: hi\n\nFrom here on\n";
inline const std::string hello_body = "Subject: hi\n\n>From here on\n";
inline const std::string hello_entry = entry(hello_body);

// Lines that identify their message, some of them to be escaped.
inline std::string numbered_lines(const std::string &tag, size_t count)
{
    std::string text;
    for (size_t line = 0; line < count; ++line)
        text += (line % 7 == 3 ? "From " : "") + tag + " line " + std::to_string(line) + "\n";
    return text;
}

inline const std::string usage_screen =
    "synopsis: \n"
    "    dropkeep address ...\n"
    "    dropkeep -x\n"
    "options:\n"
    "    -x        Print this explanation.\n"
    "operands:\n"
    "    address   User to whose mailbox a copy of the message on stdin should\n"
    "              be delivered.\n";

inline const std::string no_addressee = "At least one addressee is required\n";

// The report of a recipient whose maildrop at `path` was not delivered to.
inline std::string skip_report(const std::string &path, const std::string &name)
{
    return "Can't open/lock " + path + "; skipping recipient " + name + "\n";
}

// Mail already in a maildrop, with a From line of its own.
inline const std::string old_mail = "From old Mon Jan 01 00:00:00 2001\nSubject: old\n\nkept\n";

// Mail that a reader keeps in the maildrop.
inline const std::string old_text = "old mail\n";

// The arguments with -t first when `transport`: the same behaviour in both
// modes, a table's mode column.
inline std::vector<std::string> in_mode(bool transport, std::vector<std::string> args)
{
    if (transport)
        args.insert(args.begin(), "-t");
    return args;
}

inline const char *mode_name(bool transport)
{
    return transport ? "with -t" : "without -t";
}

// The sanitizer runtime's options of this process, with `more` added, for
// the environment of a run; a build without sanitizers ignores them.
inline std::string asan_options(const std::string &more)
{
    const char *given = std::getenv("ASAN_OPTIONS");
    std::string options = given != nullptr ? given : "";
    return "ASAN_OPTIONS=" + options + (options.empty() ? "" : ":") + more;
}

// The seconds on the steady clock since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A run that its alarm ended: killed by the signal, or, when the alarm came
// while a maildrop was locked, ended by it at the next safe point.
inline bool ran_out_of_time(const program_result &r)
{
    return r.status == 128 + SIGALRM ||
           r.err.find("interrupted by signal " + std::to_string(SIGALRM) + ";") !=
               std::string::npos;
}

class Dropkeep : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(base.empty());
        root = base + "/root";
        registry = base + "/registry";
        for (const std::string &dir : {root, root + "/tmp", root + "/spool", spool(), registry})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        // Like any temporary directory: the spool copy of every user is made there.
        ASSERT_EQ(chmod((root + "/tmp").c_str(), 01777), 0);
        std::filesystem::create_directories(value_path().substr(0, value_path().rfind('/')));
        set_root(root + "/");
        child_pid = static_cast<pid_t *>(mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(child_pid, MAP_FAILED);
    }

    void TearDown() override
    {
        munmap(child_pid, sizeof(pid_t));
    }

    std::string value_path() const
    {
        return registry + "/Machine/SOFTWARE/Vestorin/Tarmel/InstallRoot";
    }
    void set_root(const std::string &text)
    {
        write_file(value_path(), "1\n" + text);
    }
    std::string spool() const
    {
        return root + "/spool/mail";
    }
    std::string maildrop(const std::string &user) const
    {
        return spool() + "/" + user;
    }
    // The dot lock that -t takes beside the maildrop.
    std::string lock_file(const std::string &user) const
    {
        return maildrop(user) + ".lock";
    }
    // An empty spool directory of this mode, made anew.
    void fresh_spool(mode_t mode = 0755)
    {
        std::filesystem::remove_all(spool());
        ASSERT_EQ(mkdir(spool().c_str(), 0700), 0);
        ASSERT_EQ(chmod(spool().c_str(), mode), 0);
    }

    // The maildrops present, by name.
    std::set<std::string> maildrops() const
    {
        std::set<std::string> names;
        for (const auto &item : std::filesystem::directory_iterator(spool()))
            names.insert(item.path().filename().string());
        return names;
    }

    program_result run(const std::vector<std::string> &args, const std::string &input,
                       std::function<void()> in_child = {},
                       const std::vector<std::string> &env = {})
    {
        program_run r{.program = program,
                      .args = args,
                      .env = {"QUV_REGISTRY=" + registry, "TMPDIR", std::string("TZ=") + zone},
                      .input = input,
                      .in_child = [this, in_child] {
                          *child_pid = getpid();
                          if (in_child)
                              in_child();
                      }};
        r.env.insert(r.env.end(), env.begin(), env.end());
        if (!run_under.empty()) {
            r.args.insert(r.args.begin(), r.program);
            r.args.insert(r.args.begin(), run_under.begin() + 1, run_under.end());
            r.program = run_under.front();
            // The leak checker of a sanitizer build cannot work under ptrace.
            r.env.push_back(asan_options("detect_leaks=0"));
        }
        time_t started = std::time(nullptr);
        program_result result = run_program(r);
        time_t ended = std::time(nullptr);
        std::lock_guard<std::mutex> hold(times_mutex);
        if (first_start == 0 || started < first_start)
            first_start = started;
        last_end = std::max(last_end, ended);
        return result;
    }

    // A run under another user and group ID (root only).
    program_result run_as(uid_t uid, const std::vector<std::string> &args, const std::string &input)
    {
        program_result r = run(args, input, as_user(uid));
        EXPECT_NE(r.status, 77) << "setuid failed";
        return r;
    }

    // A run whose standard input is a file that shares its offset with this
    // process, which shows how much of it the run read.
    program_result run_reading(const std::vector<std::string> &args, const std::string &text,
                               off_t &read)
    {
        const std::string input_path = base + "/input";
        write_file(input_path, text);
        int input = open(input_path.c_str(), O_RDONLY);
        EXPECT_GE(input, 0) << input_path;
        program_result r = run(args, "", [input] { dup2(input, 0); });
        read = lseek(input, 0, SEEK_CUR);
        close(input);
        return r;
    }

    // The text with ROOT standing for the install root's directory.
    std::string rooted(const std::string &text) const
    {
        return replace_all(text, "ROOT", root);
    }

    // A From line's date, as ctime writes it without the line end.
    static constexpr size_t date_length = 24;

    // The length of the From line of an entry from sender.
    static size_t from_line_length(const std::string &sender)
    {
        return ("From " + sender + " ").size() + date_length + 1;
    }

    // Every From line's date, checked against the time of the runs so far and
    // in the C locale, becomes DATE.
    std::string dated(const std::string &text) const
    {
        std::set<std::string> dates;
        for (time_t t = first_start; t <= last_end; ++t) {
            time_t local = t + zone_offset;
            tm parts{};
            gmtime_r(&local, &parts);
            char date[64];
            std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &parts);
            dates.insert(date);
        }
        std::string result;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(start, end - start);
            if (line.starts_with("From ") && line.ends_with("\n") &&
                line.size() > 5 + 1 + date_length + 1 &&
                line[line.size() - date_length - 2] == ' ') {
                std::string date = line.substr(line.size() - date_length - 1, date_length);
                EXPECT_TRUE(dates.count(date) != 0) << "From line: " << line;
                line = line.substr(0, line.size() - date_length - 1) + "DATE\n";
            }
            result += line;
            start = end;
        }
        return result;
    }

    std::string delivered(const std::string &user) const
    {
        return dated(read_file(maildrop(user)));
    }

    // A run under strace with these options; its log is returned in `log`.
    program_result traced(const std::vector<std::string> &options,
                          const std::vector<std::string> &args, const std::string &input,
                          std::string &log, std::function<void()> in_child = {})
    {
        const std::string log_path = base + "/strace.log";
        run_under = testsupport::strace_command(log_path, options);
        program_result r = run(args, input, in_child);
        run_under.clear();
        log = read_file(log_path);
        unlink(log_path.c_str());
        return r;
    }

    // The maildrop with old_mail at its start as OLD, and DATE for the dates
    // after it.
    std::string kept_then(const std::string &user) const
    {
        std::string content = read_file(maildrop(user));
        return content.starts_with(old_mail) ? "OLD" + dated(content.substr(old_mail.size()))
                                             : dated(content);
    }

    // A user ID without a user database entry.
    static uid_t unused_uid()
    {
        uid_t uid = 54321;
        while (getpwuid(uid) != nullptr)
            ++uid;
        return uid;
    }

    // Makes the next runs use a copy of dropkeep that any user ID can reach,
    // wherever the build tree is, and opens the test's directory to them.
    void reachable_program()
    {
        if (!reachable) {
            reachable.emplace();
            program = reachable->add(bin_path("dropkeep"));
        }
        EXPECT_EQ(chmod(base.c_str(), 0755), 0);
    }

    // Lets the next runs take another user ID (root only): they run a copy
    // of dropkeep that the user can reach, wherever the build tree is, and
    // the test's directory and spool are opened to it. The result goes in a
    // run's in_child; a run that cannot take the user ID ends with status 77.
    std::function<void()> as_user(uid_t uid)
    {
        reachable_program();
        EXPECT_EQ(chmod(spool().c_str(), 01777), 0);
        return [uid] {
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(77);
        };
    }

    // ann's maildrop, put in place by the test, is refused; bob's is delivered.
    void expect_ann_refused()
    {
        // A delivery that hung would end with SIGALRM.
        program_result r = run({"ann", "bob"}, hello, [] { alarm(10); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, skip_report(maildrop("ann"), "ann"));
        EXPECT_EQ(delivered("bob"), hello_entry);
    }

    // Waits until the last run's file at `path` has grown past `from` bytes,
    // and stops the run there with SIGSTOP. True when it was caught before
    // the file reached `below` bytes, part way through its entry.
    bool stop_part_way(const std::string &path, off_t from, off_t below)
    {
        struct stat st {};
        for (int i = 0;
             i < 2000000 && (*child_pid == 0 || stat(path.c_str(), &st) != 0 || st.st_size <= from);
             ++i)
            usleep(5);
        if (*child_pid == 0 || kill(*child_pid, SIGSTOP) != 0)
            return false;
        return stat(path.c_str(), &st) == 0 && st.st_size > from && st.st_size < below;
    }

    testsupport::scratch_dir scratch{"dropkeep_test"};
    std::string base = scratch.path, root, registry;
    // The program that runs: the build tree's, or a copy of it (as_user).
    std::string program = bin_path("dropkeep");
    std::optional<world_copy> reachable; // made by as_user
    std::vector<std::string> run_under;  // a command that runs it: strace (traced)
    pid_t *child_pid = nullptr;          // the last run's process id
    std::mutex times_mutex;              // runs may come from several threads
    time_t first_start = 0, last_end = 0;
};

// Makes standard input a pipe that a helper process fills one fragment at a
// time, each only once the one before has been read, so that every read
// ends where a fragment does.
inline void feed_in_fragments(const std::vector<std::string> &fragments)
{
    int fds[2];
    if (pipe(fds) != 0)
        _exit(126);
    if (fork() == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (const std::string &fragment : fragments) {
            if (write(fds[1], fragment.data(), fragment.size()) !=
                static_cast<ssize_t>(fragment.size()))
                _exit(1);
            int unread = 1;
            for (int wait = 0; wait < 5000 && ioctl(fds[1], FIONREAD, &unread) == 0 && unread > 0;
                 ++wait)
                usleep(1000);
        }
        _exit(0);
    }
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
}

} // namespace dropkeep_test
