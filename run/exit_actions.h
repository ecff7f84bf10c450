// Exit actions: what every normal end of the process does last.
#pragma once

// Sounds the three tones with T, prints the trailer and shows the cursor. Registered once
// to run at normal exit; K has been carried out by then (see the driver).
void exit_actions();
