// Signals: handlers that only record; the caller's safe point decides what each one means.
#include "console/signals.h"

#include <initializer_list>

namespace {

// The signals other than SIGINT whose default action ends the process and that the handlers
// record; the crash signals are the caller's, and SIGPIPE and SIGXFSZ are ignored.
constexpr int ending_signals[] = {
    SIGTERM,   SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

volatile std::sig_atomic_t break_pressed = 0;  // SIGINT arrived
volatile std::sig_atomic_t ending_signal = 0;  // the last other ending signal that arrived
volatile std::sig_atomic_t stop_requested = 0; // SIGTSTP arrived
volatile std::sig_atomic_t continued = 0;      // SIGCONT arrived
volatile std::sig_atomic_t window_changed = 0; // SIGWINCH arrived

void record_signal(int number)
{
    switch (number) {
    case SIGINT: break_pressed = 1; break;
    case SIGTSTP: stop_requested = 1; break;
    case SIGCONT: continued = 1; break;
    case SIGWINCH: window_changed = 1; break;
    default: ending_signal = number; break;
    }
}

void add_caught_signals(sigset_t& set)
{
    for (int number : ending_signals)
        sigaddset(&set, number);
    for (int number : {SIGINT, SIGTSTP, SIGCONT, SIGWINCH})
        sigaddset(&set, number);
}

// Installs the recording handler, in one call where the signal was not ignored: the
// handled signals are blocked meanwhile (install_signal_handlers), so that one ignored at
// start and put back at once can never be recorded in between.
void catch_signal(int number, bool keep_ignored)
{
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a waiting read, write or open returns EINTR
    struct sigaction previous = {};
    if (sigaction(number, &action, &previous) != 0)
        return; // the default action stays
    // A background job, or one started under nohup, keeps ignoring what its starter ignored.
    if (keep_ignored && previous.sa_handler == SIG_IGN)
        (void)sigaction(number, &previous, nullptr); // puts back what was there a moment ago
}

// Clears the flag only once it was seen set, so that a signal that arrives just after a
// look that found nothing is not wiped out.
bool take_flag(volatile std::sig_atomic_t& flag)
{
    if (flag == 0)
        return false;
    flag = 0;
    return true;
}

} // namespace

void install_signal_handlers()
{
    sigset_t previous_mask;
    block_caught_signals(previous_mask);
    for (int number : ending_signals)
        catch_signal(number, true);
    catch_signal(SIGINT, true);
    catch_signal(SIGTSTP, true);
    catch_signal(SIGCONT, false);
    catch_signal(SIGWINCH, false);
    restore_signal_mask(previous_mask);
}

bool ending_requested()
{
    return ending_signal != 0 || break_pressed != 0;
}

bool signal_pending()
{
    return ending_requested() || stop_requested != 0 || continued != 0 || window_changed != 0;
}

int take_ending_signal()
{
    int number = ending_signal;
    if (number != 0)
        ending_signal = 0; // the run ends by this one; a second that came with it ends it too
    return number;
}

bool take_break()
{
    return take_flag(break_pressed);
}

bool take_stop()
{
    return take_flag(stop_requested);
}

bool take_continue()
{
    return take_flag(continued);
}

bool take_window_change()
{
    return take_flag(window_changed);
}

void stop_for_job_control()
{
    (void)signal(SIGTSTP, SIG_DFL); // the handler only records
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    sigaddset(&only, SIGCONT); // so that the return is recorded at once
    sigset_t previous_mask;
    (void)sigprocmask(SIG_UNBLOCK, &only, &previous_mask); // cannot fail on a valid set
    (void)raise(SIGTSTP);
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    catch_signal(SIGTSTP, false);
    continued = 0; // the return is this call's
}

void block_caught_signals(sigset_t& previous_mask)
{
    sigset_t caught;
    sigemptyset(&caught);
    add_caught_signals(caught);
    (void)sigprocmask(SIG_BLOCK, &caught, &previous_mask); // cannot fail on a valid set
}

void restore_signal_mask(const sigset_t& previous_mask)
{
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr); // cannot fail on a valid set
}

void unblock_caught_signals()
{
    sigset_t caught;
    sigemptyset(&caught);
    add_caught_signals(caught);
    (void)sigprocmask(SIG_UNBLOCK, &caught, nullptr); // cannot fail on a valid set
}

void ignore_break_key()
{
    (void)signal(SIGINT, SIG_IGN); // cannot fail for this signal
    break_pressed = 0;
}

void ignore_ending_signals()
{
    for (int number : ending_signals)
        (void)signal(number, SIG_IGN); // cannot fail for these signals
    (void)signal(SIGINT, SIG_IGN);
    ending_signal = 0;
    break_pressed = 0;
}

void ignore_write_signals()
{
    // A reader that went away or a file size limit then fails the write with EPIPE or
    // EFBIG, which the program reports, instead of ending the process without a word.
    (void)signal(SIGPIPE, SIG_IGN); // cannot fail for these signals
    (void)signal(SIGXFSZ, SIG_IGN);
}
