// dropkeep: local mail delivery. The message on standard input is spooled
// once and appended to the locked maildrop of every recipient in turn.
#include "diagnostics.h"
#include "maildrop.h"
#include "policy.h"
#include "signals.h"
#include "spool.h"

#include "libc/gen/print_lines.h"
#include "libc/std/getopt.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/auxv.h>
#include <sysexits.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The leak checker cannot run in a set-user-ID or set-group-ID process, which
// an installed dropkeep is; everywhere else it stays on.
extern "C" const char *__asan_default_options()
{
    return getauxval(AT_SECURE) != 0 ? "detect_leaks=0" : "";
}
#endif

namespace {

using namespace dropkeep;

constexpr const char *usage_text[] = {
    "synopsis: ",
    "    dropkeep address ...",
    "    dropkeep -x",
    "options:",
    "    -x        Print this explanation.",
    "operands:",
    "    address   User to whose mailbox a copy of the message on stdin should",
    "              be delivered.",
    nullptr,
};

constexpr size_t MAX_STATUS = 255;
// -t alone waits this long for a maildrop's locks; -w takes up to MAX_WAIT.
constexpr int TRANSPORT_WAIT = 300;
constexpr int MAX_WAIT = 86400;

// What became of one recipient. A failure that may pass (a lock, a full
// disk) is worth another try later; one for good will fail the same way.
enum class outcome {
    delivered,
    failed_may_pass,
    failed_for_good,
    ends_run, // the spool copy can no longer be read back or rewound
};

// What the recipients came to.
struct tally {
    size_t failures = 0;
    bool may_pass = false; // one of the failures may pass
};

enum class run_end {
    usage,      // a wrong command line, before standard input is read
    fatal,      // the message can no longer be handled
    recipients, // every recipient tried, or a signal stopped the run
};

// The exit status of every run, from the way it ended.
int exit_status(status_style style, run_end end, const tally &recipients = {})
{
    bool sysexits = style == status_style::sysexits;
    switch (end) {
    case run_end::usage: return sysexits ? EX_USAGE : 1;
    case run_end::fatal: return sysexits ? EX_TEMPFAIL : 1;
    case run_end::recipients: break;
    }
    // A transport retries on EX_TEMPFAIL only, and bounces on the rest.
    if (sysexits)
        return recipients.failures == 0 ? 0 : recipients.may_pass ? EX_TEMPFAIL : EX_NOUSER;
    // 256 failed recipients must never read as success.
    return static_cast<int>(recipients.failures < MAX_STATUS ? recipients.failures : MAX_STATUS);
}

[[noreturn]] void usage(status_style style)
{
    libc::print_lines(stderr, usage_text);
    std::exit(exit_status(style, run_end::usage));
}

constexpr const char *OPTIONS = ":xivtf:w:";

// Whether -t is among the options, wherever it stands; the scanner is left
// to start again from the first, quiet as before.
bool transport_among_options(int argc, char **argv)
{
    bool found = false;
    for (int ch; (ch = libc::getopt(argc, argv, OPTIONS)) != -1;)
        found = found || ch == 't';
    libc::getopt_reset();
    libc::opterr = 0;
    return found;
}

// A decimal number of seconds from 0 to MAX_WAIT, or -1.
int wait_seconds(const char *text)
{
    int seconds = 0;
    for (const char *digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return -1;
        seconds = seconds * 10 + (*digit - '0');
        if (seconds > MAX_WAIT)
            return -1;
    }
    return *text == '\0' ? -1 : seconds;
}

// A closed standard descriptor would be taken by the spool copy or a
// maildrop, and a progress line or diagnostic would then land in the mail.
// Standard input gets a write-only /dev/null so that reading it is an error
// rather than an empty message.
// False, reported, when one cannot be.
bool occupy_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", O_WRONLY) != fd) {
            std::perror("/dev/null");
            return false;
        }
    }
    return true;
}

outcome interrupted(const char *name)
{
    say(stderr, "Delivery to %s interrupted by signal %d; entry removed\n", name, stop_signal());
    return outcome::failed_may_pass;
}

// The local user file, read again before a user is called unknown.
constexpr const char *LOCAL_USERS = "/etc/passwd";
// The line buffer is large enough for any line a user could log in with; a
// longer one is read into a larger buffer, up to LOCAL_USER_LINE_MAX.
constexpr size_t LOCAL_USER_LINE_MAX = 16 << 20;
char local_user_line[16384];
// The larger buffer, kept once made: a found entry points into it.
char *longer_user_line = nullptr;

// The name service answers "no such user" when its first source (the local
// file) could not be read and a later one (systemd's) knows nothing of the
// name: so the local file is looked at once more. 0 with the entry when the
// name is there, ENOENT when it is not, else what kept the file from being
// read.
int look_in_local_users(const char *name, passwd &entry)
{
    FILE *users = std::fopen(LOCAL_USERS, "re");
    if (users == nullptr)
        return errno;
    passwd *found = nullptr;
    char *line = local_user_line;
    size_t size = sizeof local_user_line;
    int result;
    for (;;) {
        std::fpos_t line_start;
        if (std::fgetpos(users, &line_start) != 0) {
            result = errno;
            break;
        }
        result = fgetpwent_r(users, &entry, line, size, &found);
        // A line too long for the buffer is read again, from its start,
        // into one twice as large.
        if (result == ERANGE && size < LOCAL_USER_LINE_MAX &&
            std::fsetpos(users, &line_start) == 0) {
            char *grown = static_cast<char *>(std::realloc(longer_user_line, size * 2));
            if (grown == nullptr) {
                result = ENOMEM;
                break;
            }
            line = longer_user_line = grown;
            size *= 2;
            continue;
        }
        if (result != 0 || std::strcmp(entry.pw_name, name) == 0)
            break;
    }
    std::fclose(users);
    return result;
}

// The recipient's entry in the user database, or none with `failure` set. A
// lookup that failed (the database could not be read) is not an unknown
// user, and may pass.
std::optional<account> look_up(const char *name, outcome &failure)
{
    errno = 0;
    const passwd *entry = getpwnam(name);
    int lookup_errno = errno;
    passwd local{};
    if (entry == nullptr && (lookup_errno == 0 || lookup_errno == ENOENT || lookup_errno == ESRCH ||
                             lookup_errno == EBADF || lookup_errno == EPERM)) {
        lookup_errno = look_in_local_users(name, local);
        if (lookup_errno == 0)
            entry = &local;
        else if (lookup_errno == ENOENT) {
            say(stderr, "Not delivering to %s; no such local user.\n", name);
            failure = outcome::failed_for_good;
            return std::nullopt;
        }
    }
    if (entry == nullptr) {
        errno = lookup_errno;
        say(stderr, "Can't look up user %s: %m\n", name);
        failure = outcome::failed_may_pass;
        return std::nullopt;
    }
    return account{entry->pw_uid, entry->pw_gid};
}

// A removal of the maildrop this delivery made that failed, told after the
// failure that led to it.
void report_removal(maildrop &drop, const recipient &to)
{
    if (drop.removal_errno == 0)
        return;
    errno = drop.removal_errno;
    say_error(to.path);
    drop.removal_errno = 0;
}

// Appends the spool copy to the locked maildrop and releases it, and says
// what became of the entry.
outcome append_entry(maildrop &drop, const recipient &to, const spool_copy &spool)
{
    entry_outcome entry = maildrop_append_entry(drop, to, spool);
    if (entry.result == entry_result::spool_unreadable)
        std::fputs("An error occurred while reading the temp file containing the mail "
                   "message;\nmail may or may not have been sent. Terminating.\n",
                   stderr);
    if (entry.result == entry_result::write_failed)
        say(stderr, "An error occurred while writing %s\n", to.path);
    if (entry.cut_back_failed)
        say(stderr, "An error occurred while truncating %s\n", to.path);
    report_removal(drop, to);
    bool closed = maildrop_release(drop);
    switch (entry.result) {
    case entry_result::delivered: break;
    case entry_result::write_failed: return outcome::failed_may_pass;
    case entry_result::spool_unreadable: return outcome::ends_run;
    case entry_result::interrupted: return interrupted(to.name);
    }
    // A failed close may have lost the entry or kept it: the transport is
    // told to try again, and a second copy is better than none.
    if (!closed) {
        say(stderr, "An error occurred while writing %s\n", to.path);
        return outcome::failed_may_pass;
    }
    return outcome::delivered;
}

// In a run with privileges its caller lacks, a caller that is not root, not
// the recipient and not of the maildrop directory's group delivers nothing:
// else it could stop the run while it holds someone else's locks, or leave a
// lock file of its own that it keeps from going stale.
bool caller_may_deliver(const recipient &to, const run_policy &policy)
{
    if (!policy.trusted_callers_only || getuid() == 0 || (to.owner && getuid() == to.owner->uid))
        return true;
    gid_t spool_group;
    if (!maildrop_directory_group(to, spool_group)) {
        say(stderr, "Can't open/lock %s; skipping recipient %s\n", to.path, to.name);
        return false;
    }
    if (getgid() == spool_group)
        return true;
    int count = getgroups(0, nullptr);
    auto *groups = static_cast<gid_t *>(std::malloc((count > 0 ? count : 1) * sizeof(gid_t)));
    if (groups != nullptr && count > 0)
        count = getgroups(count, groups);
    bool member = false;
    for (int i = 0; groups != nullptr && i < count && !member; ++i)
        member = groups[i] == spool_group;
    std::free(groups);
    if (member)
        return true;
    const group *entry = getgrgid(spool_group);
    char number[24];
    std::snprintf(number, sizeof number, "%ju", static_cast<uintmax_t>(spool_group));
    say(stderr, "Not delivering to %s: only root, the recipient or group %s may\n", to.name,
        entry != nullptr ? entry->gr_name : number);
    return false;
}

// The report of a maildrop that could not be opened and locked. A transport
// logs the first or the last line of what a run says, so under -t the one
// line names the reason.
outcome lock_failure(lock_result result, maildrop &drop, const recipient &to,
                     const run_policy &policy)
{
    const bool one_line = policy.statuses == status_style::sysexits;
    switch (result) {
    case lock_result::locked: return outcome::delivered;
    case lock_result::interrupted: return interrupted(to.name);
    case lock_result::not_measured:
        say(stderr, "Can't fstat(%s); skipping recipient %s\n", to.path, to.name);
        report_removal(drop, to);
        maildrop_release(drop);
        return outcome::failed_may_pass;
    case lock_result::not_opened: break;
    case lock_result::may_not_create:
        say(stderr, "%s: no maildrop; create it for %s\n", to.path, to.name);
        break;
    case lock_result::not_owned: say(stderr, "%s: not owned by %s\n", to.path, to.name); break;
    case lock_result::fcntl_timed_out:
    case lock_result::dot_timed_out:
        if (one_line) {
            say(stderr, "%s: no lock within %d s (%s lock held)\n", to.path, policy.lock_wait,
                result == lock_result::dot_timed_out ? "dot" : "fcntl");
            return outcome::failed_may_pass;
        }
        say(stderr, "Error locking%s: %m\n", to.path);
        break;
    case lock_result::lock_failed: say(stderr, "Error locking%s: %m\n", to.path); break;
    case lock_result::replaced:
        if (one_line) {
            say(stderr, "%s: replaced while being locked; try again later\n", to.path);
            return outcome::failed_may_pass;
        }
        break;
    }
    if (!one_line || result == lock_result::not_opened)
        say(stderr, "Can't open/lock %s; skipping recipient %s\n", to.path, to.name);
    return outcome::failed_may_pass;
}

// Appends the spool copy to the recipient's maildrop. The spool copy is back
// at its start on every return but one that ends the run, so the next
// recipient gets all of it.
outcome deliver(const char *name, const spool_copy &spool, const run_policy &policy)
{
    if (policy.progress)
        say(stdout, "sending message to %s\n", name);
    if (std::strpbrk(name, "@!/") != nullptr) {
        say(stderr, "Not delivering to %s; local delivery only.", name);
        return outcome::failed_for_good;
    }
    recipient to;
    to.name = name;
    if (policy.owner == maildrop_owner::recipient) {
        outcome failure = outcome::failed_may_pass;
        if (!(to.owner = look_up(name, failure)))
            return failure;
    }
    maildrop drop;
    // A lock name that would not fit is refused like a path that does not,
    // where the dot lock must be taken.
    if (!maildrop_path(to) ||
        (!maildrop_lock_path(drop, to) && policy.locks == maildrop_locks::dot_always)) {
        say(stderr, "Can't open/lock %s; skipping recipient %s\n", to.path, name);
        return outcome::failed_for_good;
    }
    if (!caller_may_deliver(to, policy))
        return outcome::failed_may_pass;
    if (policy.progress)
        say(stdout, "maildrop is %s\n", to.path);

    // From the open of the maildrop to its release, which every path below
    // makes, a signal that would end the run only asks it to stop.
    ending_signals_held held;
    lock_result locked = maildrop_lock(drop, to, policy);
    // A failure that came with a signal is the signal's, but for one that
    // leaves the maildrop locked, to be reported and released.
    if (locked != lock_result::locked && locked != lock_result::not_measured && stop_requested())
        locked = lock_result::interrupted;
    if (locked != lock_result::locked)
        return lock_failure(locked, drop, to, policy);
    outcome result = append_entry(drop, to, spool);
    if (result != outcome::ends_run && !spool_rewind(spool)) {
        std::fputs("fseek on temp file failed\n", stderr);
        return outcome::ends_run;
    }
    return result;
}

// A transport reads the status as sysexits; a person the number of failures.
status_style statuses_for(bool transport)
{
    return transport ? status_style::sysexits : status_style::failure_count;
}

// The run as the command line asks for it.
run_policy policy_for(bool transport, int verbose, int lock_wait)
{
    run_policy policy;
    policy.progress = verbose >= 1;
    policy.spool_name = verbose >= 3   ? spool_naming::named_removed
                        : verbose >= 2 ? spool_naming::named_kept
                                       : spool_naming::anonymous;
    policy.envelope_line = transport;
    // A run with privileges its caller lacks serves real users only, in
    // maildrops that are theirs, for callers it can trust.
    const bool privileged = getauxval(AT_SECURE) != 0;
    policy.owner = transport || privileged ? maildrop_owner::recipient : maildrop_owner::anyone;
    policy.locks =
        transport || privileged ? maildrop_locks::dot_always : maildrop_locks::dot_where_it_fits;
    policy.trusted_callers_only = privileged;
    policy.lock_wait = transport && lock_wait < 0 ? TRANSPORT_WAIT : lock_wait;
    policy.statuses = statuses_for(transport);
    return policy;
}

// The run's one spool copy, whose buffers are large.
spool_copy spool;

} // namespace

int main(int argc, char **argv)
{
    // A transport runs the program with -t anywhere among the options: every
    // end of the run, from the first, gives a status in its style, and a
    // sender the From line cannot hold is made into one word instead of
    // refused, since a valid address must never be.
    libc::opterr = 0;
    const bool transport = transport_among_options(argc, argv);
    if (!occupy_standard_descriptors())
        return exit_status(statuses_for(transport), run_end::fatal);
    // A write past a file size limit then fails, and is handled like any
    // other failed write, instead of killing the run half way through an entry.
    std::signal(SIGXFSZ, SIG_IGN);
    // A diagnostic to a pipe whose reader has gone then fails quietly,
    // instead of ending the run before the entry is cut back.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    const char *sender = nullptr;
    static char sender_shown[SENDER_MAX + 1];
    int verbose = 0;
    int lock_wait = -1;
    for (int ch; (ch = libc::getopt(argc, argv, OPTIONS)) != -1;) {
        switch (ch) {
        case 'i':
        case 't': break;
        case 'v': ++verbose; break;
        case 'f':
            if (transport) {
                sender = sender_word(libc::optarg, std::strlen(libc::optarg), sender_shown);
                break;
            }
            // The address is not echoed: its bytes are not safe to show.
            if (!sender_valid(libc::optarg, std::strlen(libc::optarg))) {
                std::fputs("Invalid sender address\n", stderr);
                return exit_status(statuses_for(transport), run_end::usage);
            }
            sender = sender_name(libc::optarg);
            break;
        case 'w':
            if ((lock_wait = wait_seconds(libc::optarg)) < 0)
                usage(statuses_for(transport));
            break;
        default: usage(statuses_for(transport));
        }
    }
    const run_policy policy = policy_for(transport, verbose, lock_wait);
    if (libc::optind >= argc) {
        std::fputs("At least one addressee is required\n", stderr);
        return exit_status(policy.statuses, run_end::usage);
    }

    spool_result spooled = spool_create(spool, policy);
    if (spooled == spool_result::ready)
        spooled = spool_message(spool, sender, policy);
    if (spooled != spool_result::ready) {
        report_spool_failure(spooled);
        return exit_status(policy.statuses, run_end::fatal);
    }

    tally recipients;
    for (int i = libc::optind; i < argc; ++i) {
        outcome result = deliver(argv[i], spool, policy);
        if (result == outcome::ends_run)
            return exit_status(policy.statuses, run_end::fatal);
        if (result != outcome::delivered)
            ++recipients.failures;
        recipients.may_pass = recipients.may_pass || result == outcome::failed_may_pass;
        // A run asked to end tries no more recipients: they wait for the next.
        if (stop_requested()) {
            recipients.failures += static_cast<size_t>(argc - i - 1);
            recipients.may_pass = recipients.may_pass || i + 1 < argc;
            break;
        }
    }
    return exit_status(policy.statuses, run_end::recipients, recipients);
}
