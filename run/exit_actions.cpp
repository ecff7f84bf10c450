// Exit actions: T, the trailer and the cursor, at every normal end.
#include "run/exit_actions.h"

#include <cstdint>

#include "console/output_sink.h"
#include "console/screen.h"
#include "console/signals.h"
#include "console/tones_clock.h"
#include "run/kelvarin.h"
#include "run/messages.h"

namespace {

struct tone {
    std::uint16_t frequency_hz; // its pitch
    std::uint16_t duration_ms;  // how long it sounds
};

// 100 Hz, 50 Hz, 100 Hz, each straight after the one before: 250 ms in all.
constexpr tone exit_tones[] = {{100, 100}, {50, 50}, {100, 100}};

} // namespace

void exit_actions()
{
    if (run_state.beep_on_exit) {
        for (const tone& signal : exit_tones) {
            if (ending_requested())
                break;
            tone_on(signal.frequency_hz);
            // Other signals only interrupt the tone; one that ends the run cuts it short.
            for (std::uint16_t left_ms = signal.duration_ms; left_ms > 0 && !ending_requested();)
                left_ms = pause_ms(left_ms);
            tone_off();
        }
    }
    // An ending signal cuts the trailer too: the run ends by it at once.
    if (!ending_requested()) {
        print_text("\n");
        print_text(contact_lines);
        print_text(maker_line);
        print_text(contact_address_lines);
    }
    set_cursor_shape(cursor_normal);
}
