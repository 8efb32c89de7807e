// dropkeep: local mail delivery. The message on standard input is spooled
// once and appended to the locked maildrop of every recipient in turn.
#include "diagnostics.h"
#include "maildrop.h"
#include "spool.h"

#include "libc/gen/print_lines.h"
#include "libc/std/getopt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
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

int verbose = 0;
// The number of a signal that asked the run to end during a delivery.
volatile sig_atomic_t stop_signal = 0;
// Transport mode: sysexits status, real users only, the envelope line, maildrops that
// belong to their users, the dot lock, a bounded lock wait.
bool transport = false;

// What became of one recipient. A failure that may pass (a lock, a full
// disk) is worth another try later; one for good will fail the same way.
enum class outcome {
    delivered,
    failed_may_pass,
    failed_for_good,
};

// A usage error ends the run with 64 once -t has been seen.
int usage_status()
{
    return transport ? EX_USAGE : 1;
}

[[noreturn]] void usage()
{
    libc::print_lines(stderr, usage_text);
    std::exit(usage_status());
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
void occupy_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", O_WRONLY) != fd) {
            std::perror("/dev/null");
            std::exit(1);
        }
    }
}

void rewind_spool(const spool_copy &spool)
{
    if (!spool_rewind(spool)) {
        std::fputs("fseek on temp file failed\n", stderr);
        std::exit(fatal_status(spool));
    }
}

// A maildrop this run made keeps no entry it could not cut back: a retry
// would deliver the message twice. False when the cut-back failed.
bool cut_back(maildrop &drop)
{
    if (maildrop_cut_back(drop))
        return true;
    say(stderr, "An error occurred while truncating %s\n", drop.path);
    maildrop_discard(drop);
    return false;
}

// The signals that end a run (a shutdown, a hang-up, an interrupt, a
// timer) are held off while a maildrop is locked, so that an entry is never
// left half written and no lock is left behind: they end the run at the
// next safe point instead. One that the caller ignores stays ignored.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGALRM};
struct sigaction saved_actions[std::size(ending_signals)];

void note_stop(int number)
{
    stop_signal = number;
}

void hold_off_ending_signals()
{
    struct sigaction noted {};
    noted.sa_handler = note_stop; // no SA_RESTART: a wait must end
    sigemptyset(&noted.sa_mask);
    for (size_t i = 0; i < std::size(ending_signals); ++i) {
        sigaction(ending_signals[i], nullptr, &saved_actions[i]);
        if (saved_actions[i].sa_handler != SIG_IGN)
            sigaction(ending_signals[i], &noted, nullptr);
    }
}

void restore_ending_signals()
{
    for (size_t i = 0; i < std::size(ending_signals); ++i)
        sigaction(ending_signals[i], &saved_actions[i], nullptr);
}

outcome interrupted(const char *name)
{
    say(stderr, "Delivery to %s interrupted by signal %d; entry removed\n", name,
        static_cast<int>(stop_signal));
    return outcome::failed_may_pass;
}

// The local user file, read again before a user is called unknown.
constexpr const char *LOCAL_USERS = "/etc/passwd";
// Large enough for any line of it that a user could log in with.
char local_user_line[16384];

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
    int result;
    while ((result = fgetpwent_r(users, &entry, local_user_line, sizeof local_user_line, &found)) ==
               0 &&
           std::strcmp(entry.pw_name, name) != 0) {
    }
    std::fclose(users);
    return result;
}

// The recipient's entry in the user database. A lookup that failed (the
// database could not be read) is not an unknown user, and may pass.
outcome look_up(const char *name, maildrop &drop)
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
            return outcome::failed_for_good;
        }
    }
    if (entry == nullptr) {
        errno = lookup_errno;
        say(stderr, "Can't look up user %s: %m\n", name);
        return outcome::failed_may_pass;
    }
    drop.uid = entry->pw_uid;
    drop.gid = entry->pw_gid;
    return outcome::delivered;
}

// Appends the spool copy to the locked maildrop and releases it.
outcome append_entry(const char *name, const spool_copy &spool, maildrop &drop)
{
    if (!maildrop_measure(drop)) {
        say(stderr, "Can't fstat(%s); skipping recipient %s\n", drop.path, name);
        maildrop_discard(drop);
        maildrop_release(drop);
        return outcome::failed_may_pass;
    }

    append_result appended = maildrop_append(drop, spool);
    if (appended == append_result::spool_unreadable) {
        std::fputs("An error occurred while reading the temp file containing the mail "
                   "message;\nmail may or may not have been sent. Terminating.\n",
                   stderr);
        // The run ends: a maildrop it made is not left behind empty.
        if (cut_back(drop))
            maildrop_discard(drop);
        maildrop_release(drop);
        std::exit(fatal_status(spool));
    }
    // A signal that came before the entry is on disk takes it out again.
    if (appended == append_result::interrupted ||
        (appended == append_result::written && stop_signal != 0)) {
        cut_back(drop);
        maildrop_release(drop);
        return interrupted(name);
    }
    // The entry is on disk before the lock is released; a sync that fails is
    // never tried again, since a second one can succeed without the data.
    bool written = appended == append_result::written && maildrop_sync(drop);
    if (!written) {
        say(stderr, "An error occurred while writing %s\n", drop.path);
        cut_back(drop);
    }
    // A failed close may have lost the entry or kept it: the transport is
    // told to try again, and a second copy is better than none.
    if (!maildrop_release(drop) && written) {
        say(stderr, "An error occurred while writing %s\n", drop.path);
        written = false;
    }
    return written ? outcome::delivered : outcome::failed_may_pass;
}

// Appends the spool copy to the recipient's maildrop. The spool copy is back
// at its start on every return, so the next recipient gets all of it.
outcome deliver(const char *name, const spool_copy &spool, maildrop &drop)
{
    if (verbose >= 1)
        say(stdout, "sending message to %s\n", name);
    if (std::strpbrk(name, "@!/") != nullptr) {
        say(stderr, "Not delivering to %s; local delivery only.", name);
        return outcome::failed_for_good;
    }
    if (drop.owner_checked) {
        if (outcome found = look_up(name, drop); found != outcome::delivered)
            return found;
    }
    drop.recipient = name;
    // A lock name that would not fit is refused like a path that does not.
    if (!maildrop_path(drop, name) || (transport && !maildrop_lock_path(drop))) {
        say(stderr, "Can't open/lock %s; skipping recipient %s\n", drop.path, name);
        return outcome::failed_for_good;
    }
    if (verbose >= 1)
        say(stdout, "maildrop is %s\n", drop.path);

    hold_off_ending_signals();
    outcome result;
    if (maildrop_lock(drop)) {
        result = append_entry(name, spool, drop);
        rewind_spool(spool);
    } else if (stop_signal != 0) {
        result = interrupted(name);
    } else {
        say(stderr, "Can't open/lock %s; skipping recipient %s\n", drop.path, name);
        result = outcome::failed_may_pass;
    }
    restore_ending_signals();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    occupy_standard_descriptors();
    // A write past a file size limit then fails, and is handled like any
    // other failed write, instead of killing the run half way through an entry.
    std::signal(SIGXFSZ, SIG_IGN);
    // A diagnostic to a pipe whose reader has gone then fails quietly,
    // instead of ending the run before the entry is cut back.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    libc::opterr = 0;
    const char *sender = nullptr;
    static char sender_shown[SENDER_MAX + 1];
    // A transport must never have a valid address refused: with -t anywhere
    // among the options, a sender the From line cannot hold is made into
    // one word instead.
    const bool for_transport = transport_among_options(argc, argv);
    int lock_wait = -1;
    for (int ch; (ch = libc::getopt(argc, argv, OPTIONS)) != -1;) {
        switch (ch) {
        case 'i': break;
        case 'v': ++verbose; break;
        case 't': transport = true; break;
        case 'f':
            if (for_transport) {
                sender = sender_word(libc::optarg, std::strlen(libc::optarg), sender_shown);
                break;
            }
            // The address is not echoed: its bytes are not safe to show.
            if (!sender_valid(libc::optarg, std::strlen(libc::optarg))) {
                std::fputs("Invalid sender address\n", stderr);
                return usage_status();
            }
            sender = sender_name(libc::optarg);
            break;
        case 'w':
            if ((lock_wait = wait_seconds(libc::optarg)) < 0)
                usage();
            break;
        default: usage();
        }
    }
    if (libc::optind >= argc) {
        std::fputs("At least one addressee is required\n", stderr);
        return usage_status();
    }
    if (transport && lock_wait < 0)
        lock_wait = TRANSPORT_WAIT;

    // Both are large; static keeps them off the stack.
    static spool_copy spool;
    static maildrop drop;
    spool.transport = transport;
    spool_create(spool, verbose);
    spool_message(spool, sender, transport);

    drop.transport = transport;
    // A run with privileges its caller lacks serves real users only, in
    // maildrops that are theirs.
    drop.owner_checked = transport || getauxval(AT_SECURE) != 0;
    drop.lock_wait = lock_wait;
    drop.stop = &stop_signal;
    size_t failures = 0;
    bool may_pass = false;
    for (int i = libc::optind; i < argc; ++i) {
        outcome result = deliver(argv[i], spool, drop);
        if (result != outcome::delivered)
            ++failures;
        may_pass = may_pass || result == outcome::failed_may_pass;
        // A run asked to end tries no more recipients: they wait for the next.
        if (stop_signal != 0) {
            failures += static_cast<size_t>(argc - i - 1);
            may_pass = may_pass || i + 1 < argc;
            break;
        }
    }
    // A transport retries on EX_TEMPFAIL only, and bounces on the rest.
    if (transport)
        return failures == 0 ? 0 : may_pass ? EX_TEMPFAIL : EX_NOUSER;
    // 256 failed recipients must never read as success.
    return static_cast<int>(failures < MAX_STATUS ? failures : MAX_STATUS);
}
