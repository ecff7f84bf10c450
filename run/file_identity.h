// Which file is which: whether two names lead to one entry, and whether two files shown by
// two descriptors are shown by the system to be two.
#pragma once

#include <string>

#include <sys/stat.h>

// Tells whether two descriptions are of one file: the same device and inode.
bool same_file(const struct stat& first, const struct stat& second);

// Tells whether two times are the same to the nanosecond.
bool same_time(const struct timespec& first, const struct timespec& second);

// Tells whether two names lead to one directory entry by their spelling: both resolved
// through every symbolic link, and each component then spelled as its directory lists it.
// Only names that differ in case alone (ASCII and, in UTF-8, Unicode's simple folding)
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
