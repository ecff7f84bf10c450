// Whether another program writes the input: a read lease where the kernel grants one, a
// look through the processes' open files where it does not.
#pragma once

#include "run/deletion_result.h"
#include "run/file_identity.h"

// How the input is watched for writers from the first of K's checks to its removal.
struct writer_watch {
    int input = -1;           // the input's descriptor, read only, that holds the lease
    bool leased = false;      // the kernel granted a read lease on it
    bool writer_seen = false; // a descriptor open for writing was found when it was taken
    file_snapshot file;       // the input, as the processes' open files are compared with it
};

// Takes a read lease on the input (open read only on input, described by file), which the
// kernel refuses while any descriptor has it open for writing and breaks as soon as one is
// opened so; the break's notice comes as SIGURG, ignored by default, never as SIGIO, which
// ends a run. Where no lease can be had (the caller neither owns the file nor may take
// leases, or the file system takes none), the processes this user may look at are searched
// for a descriptor of the file open for writing, by check_no_writers. A writer is told by
// check_no_writers, after the checks that may find a truer reason (a FUSE file system
// writes the input for this run itself when the output is the input under another name).
void watch_for_writers(int input, const file_snapshot& file, writer_watch& watch);

// Tells whether the input is free of writers: none was found when the watch began, and the
// lease is still whole (no open for writing has come since it was taken) or, without one,
// the search finds none now. Returns passed, or the refusal that keeps the input.
deletion_result check_no_writers(const writer_watch& watch);

// Tells whether a process other than this one has a descriptor of file open for writing,
// among those whose open files this user may look at in /proc. One that another user owns
// is seen only with the privilege to trace it.
bool other_process_writes(const file_snapshot& file);
