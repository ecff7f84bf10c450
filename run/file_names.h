// Names as their directories list them: where a file system folds case (exFAT or FAT on a
// stick, a CIFS share, NTFS with ignore_case, casefold ext4), two spellings can lead to one
// entry while the system reports two files.
#pragma once

#include <string>
#include <string_view>

// Tells whether two names are the same once their case is folded as a case-folding file
// system folds it: ASCII and, in UTF-8, Unicode's simple folding. A byte that is not
// valid UTF-8 matches only itself.
bool same_when_folded(std::string_view first, std::string_view second);

// Finds name in the directory behind the handle by reading its listing, which the kernel's
// cache of earlier lookups does not answer: the entry spelled exactly so, or else one that
// differs in case alone. Returns whether one is listed, with its spelling in listed_name.
// The handle's position in the listing stays as it is: the listing is opened anew.
bool find_listed_entry(int directory, const std::string& name, std::string& listed_name);

// Spells two names as one reading of the directory's listing spells them, each as
// find_listed_entry finds it; a name that is not listed gets an empty spelling. Returns
// false when the listing cannot be read.
bool find_listed_pair(int directory, const std::string& first, const std::string& second,
                      std::string& first_listed, std::string& second_listed);

// The name resolved through every symbolic link into an absolute path, or empty when it
// cannot be resolved.
std::string resolved_path(const std::string& name);

// A name's two parts, as split_path cuts them.
struct split_name {
    std::string directory; // before the last slash: "." without one, "/" when it is first
    std::string last;      // the last component, empty for a name that ends in a slash
};

// Cuts name at its last slash into the directory part and the last component.
split_name split_path(const std::string& name);
