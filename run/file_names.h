// Names as their directories list them: where a file system folds case (exFAT or FAT on a
// stick, a CIFS share, NTFS with ignore_case, casefold ext4), two spellings can lead to one
// entry while the system reports two files.
#pragma once

#include <string>

// Tells whether two names lead to one directory entry by their spelling: both resolved
// through every symbolic link, and each component then spelled as its directory lists it.
// Only names that differ in case alone (ASCII and, in UTF-8, Unicode's simple folding)
// cause a directory to be listed. A name that cannot be resolved or listed is taken as
// written, so that nothing is ever taken for one entry on a guess.
bool names_lead_to_one_entry(const std::string& first_name, const std::string& second_name);

// Finds name in the directory behind the handle by reading its listing, which the kernel's
// cache of earlier lookups does not answer: the entry spelled exactly so, or else one that
// differs in case alone. Returns whether one is listed, with its spelling in listed_name.
// The handle's position in the listing is its own: it is duplicated for the read.
bool find_listed_entry(int directory, const std::string& name, std::string& listed_name);
