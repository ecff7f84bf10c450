// Signals: handlers that only record, and the safe point that acts on what they recorded.
#include "console/signals.h"

#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "console/console.h"
#include "console/keys.h"

namespace {

constexpr std::string_view break_message = "Control-Break pressed.  Program aborting ...\n";

volatile std::sig_atomic_t break_pressed = 0;  // SIGINT arrived
volatile std::sig_atomic_t ending_signal = 0;  // SIGTERM, SIGHUP or SIGQUIT that arrived
volatile std::sig_atomic_t stop_requested = 0; // SIGTSTP arrived
volatile std::sig_atomic_t continued = 0;      // SIGCONT arrived
volatile std::sig_atomic_t window_changed = 0; // SIGWINCH arrived
bool break_handled = false;                    // end_on_break has begun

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
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH})
        sigaddset(&set, number);
}

void catch_signal(int number, bool keep_ignored)
{
    struct sigaction previous = {};
    // A background job, or one started under nohup, keeps ignoring what its starter ignored.
    if (keep_ignored && sigaction(number, nullptr, &previous) == 0 &&
        previous.sa_handler == SIG_IGN)
        return;
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a waiting read, write or open returns EINTR
    (void)sigaction(number, &action, nullptr); // without it the default action stays
}

// Lets number through and raises it with its default action.
void raise_by_default(int number)
{
    (void)signal(number, SIG_DFL); // the previous handler is only recording
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    if (number == SIGTSTP)
        sigaddset(&only, SIGCONT); // so that the return is recorded at once
    sigset_t previous_mask;
    (void)sigprocmask(SIG_UNBLOCK, &only, &previous_mask); // cannot fail on a valid set
    (void)raise(number);
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}

[[noreturn]] void end_on_signal(int number)
{
    suspend_screen();
    raise_by_default(number);
    // SIGTERM, SIGHUP and SIGQUIT all end the process by default; this is not reached.
    _exit(128 + number);
}

void return_from_stop()
{
    reapply_terminal_settings();
    // The window may have changed while the program was stopped: the change went to the
    // shell, which had the terminal then.
    check_window();
    resume_screen();
}

void stop_for_job_control()
{
    suspend_screen();
    // The kernel drops a stop of a group without a job-control shell: then the run goes on.
    raise_by_default(SIGTSTP);
    catch_signal(SIGTSTP, false);
    continued = 0;
    return_from_stop();
}

} // namespace

void install_signal_handlers()
{
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
        catch_signal(number, true);
    catch_signal(SIGCONT, false);
    catch_signal(SIGWINCH, false);
}

bool break_requested()
{
    return break_pressed != 0;
}

bool ending_requested()
{
    return ending_signal != 0 || (break_pressed != 0 && !break_handled);
}

void act_on_signals()
{
    if (ending_signal != 0)
        end_on_signal(ending_signal);
    if (break_pressed != 0 && !break_handled)
        end_on_break();
    if (stop_requested != 0) {
        stop_requested = 0;
        stop_for_job_control();
    }
    if (continued != 0) {
        continued = 0;
        return_from_stop();
    }
    if (window_changed != 0) {
        window_changed = 0;
        check_window();
    }
    catch_up_terminal_settings();
}

void end_on_break()
{
    break_handled = true;
    (void)signal(SIGINT, SIG_IGN); // nothing interrupts the way out
    sigset_t caught;
    sigemptyset(&caught);
    add_caught_signals(caught);
    (void)sigprocmask(SIG_UNBLOCK, &caught, nullptr); // a key wait may have blocked them
    print_text(break_message);
    set_cursor_shape(cursor_normal);
    std::exit(1);
}

void end_on_late_signal()
{
    if (ending_signal != 0)
        end_on_signal(ending_signal);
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

void ignore_break_key()
{
    (void)signal(SIGINT, SIG_IGN); // cannot fail for this signal
    break_pressed = 0;
}

void ignore_ending_signals()
{
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        (void)signal(number, SIG_IGN); // cannot fail for these signals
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
