// Console services on a Linux terminal: ANSI screen control, UTF-8 glyphs, keys, tones, clock.
#include "console/console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr int default_colour = -1;
constexpr std::size_t pending_capacity_bytes = 64 * 1024;
constexpr std::size_t pending_flush_bytes = 32 * 1024;
// The PC speaker's timer runs at this rate; the tone ioctl takes a divisor of it.
constexpr unsigned long speaker_clock_hz = 1193180;

struct console_record {
    int output_descriptor = STDOUT_FILENO;
    bool terminal_mode = false;
    std::string pending;               // screen control and text not yet written, in order
    int chosen_colour = 7;             // colour for the next direct output
    int shown_colour = default_colour; // foreground the terminal uses now
    int cursor_column = 0;             // where the cursor is known to be; 0 when unknown
    int cursor_row = 0;
    bool output_failed = false; // a write to standard output failed
    int output_errno = 0;       // the reason of the first such failure
    bool speaker_on = false;    // the tone ioctl sounds the speaker now
};

console_record console;

// The clock is read before main runs so that elapsed time covers the whole process.
std::int64_t read_monotonic_ms()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const std::int64_t process_start_ms = read_monotonic_ms();

volatile std::sig_atomic_t break_pressed = 0;

void record_break(int)
{
    break_pressed = 1;
}

void append_number(std::string& text, int value)
{
    text += std::to_string(value);
}

// Brings the terminal back to the default foreground before uncoloured output.
void reset_colour()
{
    if (console.shown_colour == default_colour)
        return;
    console.pending += "\x1b[39m";
    console.shown_colour = default_colour;
}

void write_pending()
{
    if (console.pending.empty())
        return;
    if (!console.output_failed && !write_all(console.output_descriptor, console.pending.data(),
                                             console.pending.size(), false)) {
        console.output_failed = true;
        console.output_errno = errno;
    }
    console.pending.clear();
}

// Runs at normal exit, after the program's own at-exit routine: a message that could not
// be written is a failure of the run even when the conversion went well.
void finish_console()
{
    if (console_flush())
        return;
    std::string line = "kelvarin: write error on standard output: ";
    line += std::strerror(console.output_errno);
    line += "\n";
    (void)write_all(STDERR_FILENO, line.data(), line.size(), false); // nothing left to tell
    _exit(1);
}

// Returns whether standard output was among the closed descriptors.
bool keep_standard_descriptors_open()
{
    bool output_was_closed = false;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        output_was_closed = output_was_closed || descriptor == STDOUT_FILENO;
        // A closed standard descriptor would be reused by the next open, and the program's
        // messages would then land in the output file.
        int null_descriptor = open("/dev/null", O_RDWR);
        if (null_descriptor != -1 && null_descriptor != descriptor)
            close(null_descriptor);
    }
    return output_was_closed;
}

// PC colour number to the ANSI foreground code of the same colour.
int ansi_foreground(int colour)
{
    constexpr int codes[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
    return codes[colour & 15];
}

} // namespace

void console_open(int output_descriptor, bool terminal_mode)
{
    console = console_record{};
    console.output_descriptor = output_descriptor;
    console.terminal_mode = terminal_mode;
    console.pending.reserve(pending_capacity_bytes);
}

void console_start()
{
    bool output_was_closed = keep_standard_descriptors_open();
    console_open(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
    if (output_was_closed) {
        // Nothing the program prints can reach anyone: the run fails as on a full device,
        // and the null device only holds the descriptor's place.
        console.output_failed = true;
        console.output_errno = EBADF;
    }
    std::atexit(finish_console);
}

void clear_screen()
{
    if (!console.terminal_mode)
        return;
    reset_colour();
    console.pending += "\x1b[H\x1b[2J";
    console.cursor_column = 1;
    console.cursor_row = 1;
}

void move_cursor(int column, int row)
{
    if (!console.terminal_mode || column < 1 || column > screen_columns || row < 1 ||
        row > screen_rows)
        return;
    if (column == console.cursor_column && row == console.cursor_row)
        return;
    console.pending += "\x1b[";
    append_number(console.pending, row);
    console.pending += ';';
    append_number(console.pending, column);
    console.pending += 'H';
    console.cursor_column = column;
    console.cursor_row = row;
}

void set_text_colour(int colour)
{
    console.chosen_colour = colour & 15;
}

void console_print(std::string_view text)
{
    if (!console.terminal_mode)
        return;
    if (console.shown_colour != console.chosen_colour) {
        console.pending += "\x1b[";
        append_number(console.pending, ansi_foreground(console.chosen_colour));
        console.pending += 'm';
        console.shown_colour = console.chosen_colour;
    }
    console.pending += text;
    if (console.cursor_column != 0) {
        // Each character takes one cell; UTF-8 continuation bytes add none.
        for (char byte : text)
            if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
                ++console.cursor_column;
        if (console.cursor_column > screen_columns)
            console.cursor_column = 0;
    }
}

void set_cursor_shape(int shape)
{
    if (!console.terminal_mode)
        return;
    console.pending += shape == cursor_hidden ? "\x1b[?25l" : "\x1b[?25h";
}

void append_glyph(std::string& text, unsigned char cp437_code)
{
    switch (cp437_code) {
    case 0xB9: text += "\u2563"; break; // ╣
    case 0xBA: text += "\u2551"; break; // ║
    case 0xBB: text += "\u2557"; break; // ╗
    case 0xBC: text += "\u255D"; break; // ╝
    case 0xC8: text += "\u255A"; break; // ╚
    case 0xC9: text += "\u2554"; break; // ╔
    case 0xCC: text += "\u2560"; break; // ╠
    case 0xCD: text += "\u2550"; break; // ═
    case 0xCF: text += "\u2567"; break; // ╧
    case 0xD1: text += "\u2564"; break; // ╤
    case 0xDB: text += "\u2588"; break; // █
    default:
        // The program shows no other character above 0x7F.
        text += cp437_code < 0x80 ? static_cast<char>(cp437_code) : '?';
        break;
    }
}

void print_text(std::string_view text)
{
    reset_colour();
    console.pending += text;
    // Text moves the cursor in ways not followed here; the next move is written in full.
    console.cursor_column = 0;
    console.cursor_row = 0;
    if (console.pending.size() >= pending_flush_bytes)
        write_pending();
}

void print_error_line(std::string_view text)
{
    (void)console_flush(); // a failure is reported at exit
    (void)write_all(STDERR_FILENO, text.data(), text.size(), false); // nowhere else to tell
}

bool console_flush()
{
    reset_colour();
    write_pending();
    return !console.output_failed;
}

int read_key()
{
    (void)console_flush(); // the prompt must be visible; a failure is reported at exit
    termios saved{};
    termios raw{};
    bool changed = false;
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
        raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        changed = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    unsigned char key = 0;
    long count = read_some(STDIN_FILENO, &key, 1);
    if (changed && count == 1 && key == 0x1B) {
        // A function or arrow key sends ESC and more bytes at once; they belong to the same
        // key press and must not answer the next wait.
        raw.c_cc[VMIN] = 0;
        unsigned char rest[32];
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
            (void)read_some(STDIN_FILENO, rest, sizeof rest); // only emptied, never used
    }
    if (changed)
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved); // best effort: the read is over
    if (count < 0 && errno == EINTR)
        end_on_break();
    return count == 1 ? key : -1;
}

void tone_on(std::uint16_t frequency_hz)
{
    if (frequency_hz != 0 &&
        ioctl(console.output_descriptor, KIOCSOUND, speaker_clock_hz / frequency_hz) == 0) {
        console.speaker_on = true;
        return;
    }
    if (console.terminal_mode)
        console.pending += '\a';
}

void tone_off()
{
    if (console.speaker_on)
        (void)ioctl(console.output_descriptor, KIOCSOUND, 0); // silence is all that is asked
    console.speaker_on = false;
}

void pause_ms(std::uint16_t milliseconds)
{
    (void)console_flush(); // a failure is reported at exit
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::int64_t clock_ms()
{
    std::int64_t now = read_monotonic_ms();
    if (now < 0 || process_start_ms < 0)
        return -1;
    return now - process_start_ms;
}

void abort_program()
{
    (void)console_flush(); // the process ends either way
    constexpr std::string_view line = "Abnormal program termination\n";
    (void)write_all(STDERR_FILENO, line.data(), line.size(), false);
    _exit(3);
}

void install_break_handler()
{
    struct sigaction previous = {};
    if (sigaction(SIGINT, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
        return; // a background job keeps ignoring the break key
    struct sigaction action = {};
    action.sa_handler = record_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a waiting read or open returns EINTR
    (void)sigaction(SIGINT, &action, nullptr); // without it the default action stays
}

bool break_requested()
{
    return break_pressed != 0;
}

void end_on_break()
{
    (void)signal(SIGINT, SIG_IGN); // nothing interrupts the way out
    print_text("Control-Break pressed.  Program aborting ...\n");
    set_cursor_shape(cursor_normal);
    std::exit(1);
}

bool write_all(int descriptor, const void* data, std::size_t size, bool stop_on_break)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(descriptor, next, size);
        if (written < 0) {
            if (errno == EINTR && !(stop_on_break && break_requested()))
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

long read_some(int descriptor, void* buffer, std::size_t size)
{
    for (;;) {
        ssize_t count = read(descriptor, buffer, size);
        if (count >= 0 || errno != EINTR)
            return static_cast<long>(count);
        if (break_requested())
            return -1;
    }
}

void ignore_write_signals()
{
    // A reader that went away or a file size limit then fails the write with EPIPE or
    // EFBIG, which the program reports, instead of ending the process without a word.
    (void)signal(SIGPIPE, SIG_IGN); // cannot fail for these signals
    (void)signal(SIGXFSZ, SIG_IGN);
}
