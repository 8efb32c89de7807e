// The signals that would end a run, held off while a maildrop is locked so
// that an entry is never left half written and no lock is left behind: a
// signal that comes then only asks the run to stop, and the delivery ends at
// its next safe point.
#pragma once

#include <csignal>

namespace dropkeep {

// For the time of one delivery, from its open to the release of its locks,
// every ending signal that the caller does not ignore is noted instead of
// ending the process; the actions found are put back at the end of the scope.
struct ending_signals_held {
    ending_signals_held();
    ~ending_signals_held();
    ending_signals_held(const ending_signals_held &) = delete;
    ending_signals_held &operator=(const ending_signals_held &) = delete;
};

// True once a held-off signal asked the run to stop.
bool stop_requested();
// The number of the signal that asked it, or 0.
int stop_signal();
// The flag itself, for a wait that must end when it is set.
const volatile sig_atomic_t *stop_flag();

} // namespace dropkeep
