// How one run delivers: worked out once by the driver from the command line
// and handed down, so that no module keeps a mode of its own.
#pragma once

namespace dropkeep {

// Where the spool copy lives.
enum class spool_naming {
    anonymous,     // an unnamed file, gone with the process
    named_kept,    // a name that is reported and stays after the run
    named_removed, // a name that is reported and removed at once
};

// Whose a maildrop must be.
enum class maildrop_owner {
    anyone,    // as it stands; a new one is the running user's
    recipient, // the recipient's, a real user looked up before it is opened
};

// Every run takes the whole-file fcntl lock, then the dot lock beside the
// maildrop; where the maildrop directory refuses the lock file, the fcntl lock
// alone guards the delivery.
enum class maildrop_locks {
    // A maildrop whose lock name would not fit is delivered to under the
    // fcntl lock alone.
    dot_where_it_fits,
    // Such a maildrop is refused: a reader that trusts the dot lock must
    // never meet a delivery that took no notice of it.
    dot_always,
};

// How the end of the run becomes its exit status.
enum class status_style {
    failure_count, // the number of recipients not served, 1 for any other failure
    sysexits,      // what a transport makes of it: 0, EX_TEMPFAIL, EX_NOUSER, EX_USAGE
};

struct run_policy {
    bool progress = false; // progress lines on standard output
    spool_naming spool_name = spool_naming::anonymous;
    // The message begins with a transport's envelope line, which is not part
    // of the entry and names the sender.
    bool envelope_line = false;
    maildrop_owner owner = maildrop_owner::anyone;
    maildrop_locks locks = maildrop_locks::dot_where_it_fits;
    // Only root, the recipient or a member of the maildrop directory's group
    // (a transport's delivery account) may deliver: the caller of a run with
    // privileges it lacks must not hold up or lock someone else's maildrop.
    bool trusted_callers_only = false;
    int lock_wait = -1; // seconds to wait for a maildrop's locks, -1 for no limit
    status_style statuses = status_style::failure_count;
};

} // namespace dropkeep
