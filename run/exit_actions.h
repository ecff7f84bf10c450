// Exit actions: what every normal end of the process does last.
#pragma once

// Sounds the three tones with T, prints the trailer and shows the cursor. Run by the
// at-exit routine (run/ending.cpp) at every normal exit once armed; K has been carried out
// by then (see the driver).
void exit_actions();
