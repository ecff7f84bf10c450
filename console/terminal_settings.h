// The terminal's settings (termios): echo off for the run, single keys for a key wait, and
// the settings the terminal had given back.
#pragma once

// Names the descriptor of the terminal the console draws on, whose settings the run
// changes (standard output, or standard error where the text goes there), or -1 when the
// console draws on no terminal: then no settings are changed. Standard input by default.
void use_terminal_for_settings(int descriptor);

// Tells whether the terminal the console draws on is also standard input, so that a key
// typed there can be read; asked once, since the descriptors stay the same for the run.
bool keys_come_from_terminal();

// Tells whether descriptor is a terminal whose foreground process group is another one:
// the program runs in the background of it (after bg, or started with &). A terminal that
// is not the controlling one has no foreground, and the program is not in its background.
bool in_background_of(int descriptor);

// Tells whether the program is in the background of the terminal whose settings it uses.
bool input_in_background();

// Tells whether the terminal the console draws on echoes the keys typed, control keys
// as ^C, so that such a key leaves the cursor after its echo.
bool terminal_echoes_keys();

// The same for the terminal open on descriptor; false when it is not a terminal.
bool echoes_keys(int descriptor);

// Turns input echo off for the rest of the run, when the program draws on a terminal and
// is in its foreground, so that keys typed do not land on the screen. Output that waits
// is kept when the break key is typed (NOFLSH), so that nothing written is lost to it.
void quiet_terminal_input();

// For a key wait: echo off and each key read as it is typed, until end_single_keys.
void start_single_keys();

// After a key wait: back to what the run wanted before it (echo off, or the terminal's own).
void end_single_keys();

// Starts output that the stop key (Ctrl-S) or tcflow holds on the terminal at descriptor,
// leaving its settings as they are. Returns false when it cannot be asked. Ctrl-Q then
// changes nothing: the output flows already.
bool restart_stopped_output(int descriptor);

// Gives the terminal the settings it had before the program changed them, if it did.
void restore_terminal_settings();

// After a stop: sets again what the run wants (echo off, or the key wait's single keys).
// In the background the settings are the foreground job's: the program forgets its own
// and changes nothing until it is in the foreground again.
void reapply_terminal_settings();

// Sets what the run wants if it could not be set before because the program was in the
// background: a shell's fg brings a running job to the foreground without a signal.
void catch_up_terminal_settings();
