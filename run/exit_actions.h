// Exit actions: what every normal end of the process does last.
#pragma once

// Sounds the three tones with T, prints the trailer and shows the cursor; an ending signal
// cuts the tones short and leaves the trailer out. Run by end_run (run/ending.cpp) once
// armed, unless a signal ends the run at once. K has been carried out by then (see the
// driver): a refused or failed deletion is part of the outcome, told before the trailer.
void exit_actions();
