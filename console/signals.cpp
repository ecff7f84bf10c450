// Signals: handlers that only record; the caller's table says which signal does what, and its
// safe point decides what each one means.
#include "console/signals.h"

#include <unistd.h>

namespace {

struct signals_record {
    std::span<const signal_row> table; // as install_signal_handlers was given it
};

signals_record signals;

volatile std::sig_atomic_t break_pressed = 0;  // a break_key signal arrived
volatile std::sig_atomic_t ending_signal = 0;  // the last signal of the end action that arrived
volatile std::sig_atomic_t stop_requested = 0; // a stop signal arrived
volatile std::sig_atomic_t continued = 0;      // a resume signal arrived
volatile std::sig_atomic_t window_changed = 0; // a window signal arrived

void record_ending(int number)
{
    ending_signal = number;
}

void record_break(int)
{
    break_pressed = 1;
}

void record_stop(int)
{
    stop_requested = 1;
}

void record_continue(int)
{
    continued = 1;
}

void record_window_change(int)
{
    window_changed = 1;
}

// The handler that records a signal of action, or null for an action that is not recorded.
void (*recording_handler(signal_action action))(int)
{
    switch (action) {
    case signal_action::end: return record_ending;
    case signal_action::break_key: return record_break;
    case signal_action::stop: return record_stop;
    case signal_action::resume: return record_continue;
    case signal_action::window: return record_window_change;
    case signal_action::crash:
    case signal_action::ignore: break;
    }
    return nullptr;
}

// The first and last signal a row stands for.
int first_signal(const signal_row& row)
{
    return row.number == real_time_range ? SIGRTMIN : row.number;
}

int last_signal(const signal_row& row)
{
    return row.number == real_time_range ? SIGRTMAX : row.number;
}

void add_caught_signals(sigset_t& set)
{
    for (const signal_row& row : signals.table)
        if (recording_handler(row.action) != nullptr)
            for (int number = first_signal(row); number <= last_signal(row); ++number)
                sigaddset(&set, number);
}

// Installs handler in one call where the signal was not ignored: the recorded signals are
// blocked meanwhile (install_signal_handlers), so that one ignored at start and put back
// at once can never be recorded in between.
void catch_signal(int number, void (*handler)(int), int flags, bool keep_ignored)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags; // no SA_RESTART: a waiting read, write or open returns EINTR
    struct sigaction previous = {};
    if (sigaction(number, &action, &previous) != 0)
        return; // the default action stays
    // A background job, or one started under nohup, keeps ignoring what its starter ignored.
    if (keep_ignored && previous.sa_handler == SIG_IGN)
        (void)sigaction(number, &previous, nullptr); // puts back what was there a moment ago
}

// Sets every signal of the rows with one of the two actions to disposition.
void set_disposition(signal_action first, signal_action second, void (*disposition)(int))
{
    for (const signal_row& row : signals.table)
        if (row.action == first || row.action == second)
            for (int number = first_signal(row); number <= last_signal(row); ++number)
                (void)signal(number, disposition); // cannot fail for a signal one may catch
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

void install_signal_handlers(std::span<const signal_row> table)
{
    signals.table = table;
    sigset_t previous_mask;
    block_caught_signals(previous_mask);
    for (const signal_row& row : table) {
        void (*handler)(int) = recording_handler(row.action);
        if (handler == nullptr)
            continue;
        for (int number = first_signal(row); number <= last_signal(row); ++number)
            catch_signal(number, handler, 0, row.keep_ignored);
    }
    restore_signal_mask(previous_mask);
}

void catch_crash_signals(std::span<const signal_row> table, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (const signal_row& row : table) {
        if (row.action != signal_action::crash)
            continue;
        for (int number = first_signal(row); number <= last_signal(row); ++number) {
            struct sigaction previous = {};
            if (sigaction(number, &action, &previous) != 0)
                continue; // the default action stays
            if (previous.sa_handler != SIG_DFL || (previous.sa_flags & SA_SIGINFO) != 0)
                (void)sigaction(number, &previous, nullptr); // what was there a moment ago
        }
    }
}

void ignore_signals(std::span<const signal_row> table)
{
    // A reader that went away or a file size limit then fails the write with EPIPE or
    // EFBIG, which the caller acts on, instead of ending the process without a word.
    for (const signal_row& row : table)
        if (row.action == signal_action::ignore)
            for (int number = first_signal(row); number <= last_signal(row); ++number)
                (void)signal(number, SIG_IGN); // cannot fail for a signal one may catch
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
    // Sent to the process: the reader thread blocks every signal, so this thread takes it.
    (void)kill(getpid(), SIGTSTP); // cannot fail for the process itself
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    catch_signal(SIGTSTP, record_stop, 0, false);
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
    set_disposition(signal_action::break_key, signal_action::break_key, SIG_IGN);
    break_pressed = 0;
}
