// Which file is which: whether two names lead to one entry, and whether two files shown by
// two descriptors are shown by the system to be two.
#pragma once

#include <ctime>
#include <string>

#include <sys/types.h>

// What one look at a file showed: which file it is, and enough to see that it changed.
struct file_snapshot {
    dev_t device = 0;              // the file system the file lies on
    ino_t inode = 0;               // the file's number on that file system
    dev_t special_device = 0;      // the device that a device file stands for
    mode_t type = 0;               // the file type bits (S_IFMT) alone
    mode_t permissions = 0;        // read, write and execute for owner, group and others
    off_t size_bytes = 0;          // the length the system reports
    nlink_t links = 0;             // how many names lead to the file
    struct timespec modified = {}; // set by every write, and by anyone who sets it back
    struct timespec changed = {};  // set by every change, which nobody can set back
};

// How alike two snapshots must be for alike to say yes.
enum class likeness {
    same_file,    // the same device, inode and type
    same_content, // and the same size and modification time: what a rename leaves alone
    unchanged,    // and the same change time: nothing was done to the file in between
};

// Looks at the file open on descriptor. Returns false with errno set when it cannot.
bool take_snapshot(int descriptor, file_snapshot& snapshot);

// Looks at the file name leads to (follow) or at the entry itself, a symbolic link
// included, in the directory behind the handle (AT_FDCWD for the working directory).
// Returns false with errno set when it cannot.
bool take_snapshot_at(int directory, const std::string& name, bool follow, file_snapshot& snapshot);

// Tells whether two snapshots are alike in the way asked for.
bool alike(const file_snapshot& first, const file_snapshot& second, likeness how);

// Tells whether the file open on descriptor is unchanged since the snapshot: nobody wrote
// it or changed its times in between.
bool unchanged_since(int descriptor, const file_snapshot& snapshot);

// Tells whether the snapshot shows a regular file, a directory, a symbolic link, or a pipe
// (named or not).
bool is_regular(const file_snapshot& snapshot);
bool is_directory(const file_snapshot& snapshot);
bool is_symbolic_link(const file_snapshot& snapshot);
bool is_fifo(const file_snapshot& snapshot);

// Tells whether the snapshot shows a file whose bytes stay where they are written, so that
// writing it while it is read overwrites what is still to be read: a regular file or a
// block device. A terminal, a pipe, a FIFO or a socket carries what is written away.
bool holds_its_bytes(const file_snapshot& snapshot);

// Tells whether the standard stream on stream_descriptor (standard output or standard
// error) is open on the file the snapshot shows.
bool is_standard_stream(int stream_descriptor, const file_snapshot& file);

// Tells whether two names lead to one directory entry by their spelling: both resolved
// through every symbolic link, and each component in which they differ then spelled as its
// directory lists it. Only names that differ in case alone (as same_when_folded folds it)
// cause a directory to be listed, and not even then where the directory is known to keep
// case (directory_keeps_case). A name that cannot be resolved or listed is taken as
// written, so that nothing is ever taken for one entry on a guess.
bool names_lead_to_one_entry(const std::string& first_name, const std::string& second_name);

// Tells whether the directory behind the handle is known to keep case, so that two
// spellings there are two entries: on ext2/3/4, btrfs or tmpfs, and without the casefold
// flag. Anything else (FUSE, FAT and exFAT, NTFS, CIFS, xfs, whose ascii-ci format folds
// case without a flag, or a flag that cannot be read) may fold case.
bool directory_keeps_case(int directory);

// Tells whether the file system behind the descriptor numbers its files so that two inode
// numbers are two files: ext2/3/4, xfs, btrfs, tmpfs and f2fs. FUSE, overlayfs, NFS, CIFS
// and FAT/exFAT give one file several numbers, or a number of their own making.
bool inode_numbers_trusted(int descriptor);

// Tells whether the descriptor is open on a FUSE file system, whose page cache can sit above
// another file system's.
bool on_fuse(int descriptor);

// Tells whether name leads to the program's own descriptor (0, 1 or 2) by its number:
// /dev/stdin, /dev/fd/N, /proc/self/fd/N and the links that lead to them, whatever the
// descriptor holds, even the place of one closed at start.
bool names_own_descriptor(const std::string& name, int descriptor);
