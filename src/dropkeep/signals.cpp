#include "signals.h"

namespace dropkeep {

namespace {

// Every signal whose default would end the run (a shutdown, a hang-up, an
// interrupt, a timer or CPU limit the caller set, a signal of its own
// choosing): the caller of a set-group-ID run may send any of them. Not
// among them: SIGPIPE and SIGXFSZ, ignored for the whole run, and the
// signals of a fault of the program itself, which keep their default. The
// real-time signals count too, but for the first, which the lock wait's
// timer uses.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
    SIGUSR2,   SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

volatile sig_atomic_t stop_number = 0;
struct sigaction saved_actions[NSIG]; // by signal number

void note_stop(int number)
{
    stop_number = number;
}

// Calls `act` with every ending signal's number.
template <typename Act> void for_each_ending_signal(Act act)
{
    for (int number : ending_signals)
        act(number);
    for (int number = SIGRTMIN + 1; number <= SIGRTMAX; ++number)
        act(number);
}

} // namespace

ending_signals_held::ending_signals_held()
{
    struct sigaction noted {};
    noted.sa_handler = note_stop; // no SA_RESTART: a wait must end
    sigemptyset(&noted.sa_mask);
    // One that the caller ignores stays ignored.
    for_each_ending_signal([&noted](int number) {
        sigaction(number, nullptr, &saved_actions[number]);
        if (saved_actions[number].sa_handler != SIG_IGN)
            sigaction(number, &noted, nullptr);
    });
}

ending_signals_held::~ending_signals_held()
{
    for_each_ending_signal([](int number) { sigaction(number, &saved_actions[number], nullptr); });
}

bool stop_requested()
{
    return stop_number != 0;
}

int stop_signal()
{
    return stop_number;
}

const volatile sig_atomic_t *stop_flag()
{
    return &stop_number;
}

} // namespace dropkeep
