// Which file is which: names walked as their directories list them, and what the file
// systems under two descriptors can prove.
#include "run/file_identity.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "console/file_io.h"
#include "run/file_names.h"

namespace {

file_snapshot snapshot_of(const struct stat& status)
{
    file_snapshot snapshot;
    snapshot.device = status.st_dev;
    snapshot.inode = status.st_ino;
    snapshot.special_device = status.st_rdev;
    snapshot.type = status.st_mode & S_IFMT;
    snapshot.permissions = status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    snapshot.size_bytes = status.st_size;
    snapshot.links = status.st_nlink;
    snapshot.modified = status.st_mtim;
    snapshot.changed = status.st_ctim;
    return snapshot;
}

bool same_time(const struct timespec& first, const struct timespec& second)
{
    return first.tv_sec == second.tv_sec && first.tv_nsec == second.tv_nsec;
}

// The components of an absolute path, without empty ones.
std::vector<std::string_view> path_components(std::string_view path)
{
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// The magic number of the file system behind the descriptor, or 0 when it cannot be had.
long file_system_magic(int descriptor)
{
    struct statfs status = {};
    return fstatfs(descriptor, &status) == 0 ? static_cast<long>(status.f_type) : 0;
}

// One component spelled as the directory lists it, for both names: the spelling they share,
// or empty when they lead to two entries there (or cannot be listed).
std::string shared_spelling(const std::string& directory, std::string_view first,
                            std::string_view second)
{
    owned_descriptor handle(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Where the directory keeps case, two spellings are two entries without a listing,
    // which in a large directory would cost a loop of runs dearly.
    if (handle < 0 || directory_keeps_case(handle))
        return "";
    std::string first_listed;
    std::string second_listed;
    if (!find_listed_pair(handle, std::string(first), std::string(second), first_listed,
                          second_listed) ||
        first_listed != second_listed)
        return "";
    return first_listed; // the handle is read only
}

} // namespace

bool take_snapshot(int descriptor, file_snapshot& snapshot)
{
    struct stat status = {};
    if (fstat(descriptor, &status) != 0)
        return false;
    snapshot = snapshot_of(status);
    return true;
}

bool take_snapshot_at(int directory, const std::string& name, bool follow, file_snapshot& snapshot)
{
    struct stat status = {};
    if (fstatat(directory, name.c_str(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    snapshot = snapshot_of(status);
    return true;
}

bool alike(const file_snapshot& first, const file_snapshot& second, likeness how)
{
    if (first.device != second.device || first.inode != second.inode || first.type != second.type)
        return false;
    if (how == likeness::same_file)
        return true;
    if (first.size_bytes != second.size_bytes || !same_time(first.modified, second.modified))
        return false;
    return how == likeness::same_content || same_time(first.changed, second.changed);
}

bool unchanged_since(int descriptor, const file_snapshot& snapshot)
{
    file_snapshot now;
    return take_snapshot(descriptor, now) && alike(now, snapshot, likeness::unchanged);
}

bool is_regular(const file_snapshot& snapshot)
{
    return S_ISREG(snapshot.type);
}

bool is_directory(const file_snapshot& snapshot)
{
    return S_ISDIR(snapshot.type);
}

bool is_symbolic_link(const file_snapshot& snapshot)
{
    return S_ISLNK(snapshot.type);
}

bool is_fifo(const file_snapshot& snapshot)
{
    return S_ISFIFO(snapshot.type);
}

bool holds_its_bytes(const file_snapshot& snapshot)
{
    return S_ISREG(snapshot.type) || S_ISBLK(snapshot.type);
}

bool is_standard_stream(int stream_descriptor, const file_snapshot& file)
{
    file_snapshot stream;
    return take_snapshot(stream_descriptor, stream) && alike(stream, file, likeness::same_file);
}

bool directory_keeps_case(int directory)
{
    long magic = file_system_magic(directory);
    if (magic != EXT4_SUPER_MAGIC && magic != BTRFS_SUPER_MAGIC && magic != TMPFS_MAGIC)
        return false;
    int flags = 0;
    return ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) == 0;
}

bool inode_numbers_trusted(int descriptor)
{
    switch (file_system_magic(descriptor)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
    }
}

bool on_fuse(int descriptor)
{
    return file_system_magic(descriptor) == FUSE_SUPER_MAGIC;
}

bool names_lead_to_one_entry(const std::string& first_name, const std::string& second_name)
{
    std::string first_path = resolved_path(first_name);
    std::string second_path = resolved_path(second_name);
    if (first_path.empty() || second_path.empty())
        return false;
    if (first_path == second_path)
        return true;
    std::vector<std::string_view> first = path_components(first_path);
    std::vector<std::string_view> second = path_components(second_path);
    // The cheap look that settles most runs: paths that differ other than by case lead to
    // two entries as far as their spelling tells, and no directory is listed.
    if (first.size() != second.size())
        return false;
    for (std::size_t index = 0; index < first.size(); ++index)
        if (!same_when_folded(first[index], second[index]))
            return false;
    // Component by component from the root: where the two spellings differ, the directory's
    // listing must spell both alike.
    std::string directory = "/";
    for (std::size_t index = 0; index < first.size(); ++index) {
        std::string spelling(first[index]);
        if (first[index] != second[index]) {
            spelling = shared_spelling(directory, first[index], second[index]);
            if (spelling.empty())
                return false;
        }
        if (directory.back() != '/')
            directory += '/';
        directory += spelling;
    }
    return true;
}

bool names_own_descriptor(const std::string& name, int descriptor)
{
    const std::string number = std::to_string(descriptor);
    const std::string process = "/proc/" + std::to_string(getpid());
    const std::string thread = process + "/task/" + std::to_string(gettid());
    std::string path = name;
    // A few links at most: /dev/stdin leads to /proc/self/fd/0.
    for (int links = 0; links < 8; ++links) {
        std::size_t slash = path.rfind('/');
        std::string directory = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
        if (path.substr(slash == std::string::npos ? 0 : slash + 1) == number) {
            // The last link, the descriptor's own, is not followed: it leads to the file.
            char* real = realpath(directory.c_str(), nullptr);
            std::string real_directory = real != nullptr ? real : "";
            std::free(real);
            if (real_directory == process + "/fd" || real_directory == thread + "/fd")
                return true;
        }
        char target[4096];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            return false;
        std::string next(target, static_cast<std::size_t>(length));
        path = next[0] == '/' ? next : directory + next;
    }
    return false;
}
