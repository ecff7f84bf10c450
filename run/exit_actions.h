// Exit actions: what every normal end of the process does last.
#pragma once

// Deletes the input after a finished conversion with K, sounds the three tones with T,
// prints the trailer and shows the cursor. Registered once to run at normal exit.
void exit_actions();
