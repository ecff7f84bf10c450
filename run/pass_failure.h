// A record the steps hand each other: filled by the pass, the cut and the close, told by the
// ending of the pass.
#pragma once

// The first failure of the pass or of closing the files; later ones are not reported.
struct pass_failure {
    bool failed = false;       // a failure is recorded
    bool on_input = false;     // the input failed (read or close), else the output
    bool in_sync = false;      // the output's sync before K failed
    int error_number = 0;      // the system's reason
    bool room_missing = false; // the pass's memory could not be had; nothing was read
};

// Records a failure unless one is recorded already.
void note_failure(pass_failure& failure, bool on_input, int error_number);
