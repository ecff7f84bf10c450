// Exit actions: what every normal end of the process does last.
#pragma once

// Sounds the three tones with T, cut short once an ending signal arrives, prints the trailer
// and shows the cursor. Run by end_run (run/ending.cpp) once armed, unless a signal ends the
// run at once; K has been carried out by then (see the driver).
void exit_actions();
