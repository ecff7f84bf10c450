// Whether another program writes the input, asked of the kernel through a read lease, or of
// /proc where the kernel grants none.
#include "run/input_writers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "console/file_io.h"
#include "run/messages.h"

namespace {

// The access mode of a descriptor as its fdinfo file in /proc tells it ("flags:" in octal),
// or -1 when it cannot be read.
int descriptor_access_mode(int fdinfo_directory, const char* descriptor_name)
{
    owned_descriptor info(openat(fdinfo_directory, descriptor_name, O_RDONLY | O_CLOEXEC));
    if (info < 0)
        return -1;
    char text[512];
    transfer_outcome outcome = read_all(info, text, sizeof text - 1);
    if (outcome.error_number != 0)
        return -1;
    text[outcome.bytes] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (flags == nullptr)
        return -1;
    long value = std::strtol(flags + std::strlen("flags:"), nullptr, 8);
    return static_cast<int>(value & O_ACCMODE);
}

// Tells whether the process whose /proc directory is behind the handle has a descriptor of
// file open for writing. A process this user may not look at, or one that ends meanwhile,
// shows none.
bool process_writes(int process_directory, const file_snapshot& file)
{
    owned_descriptor descriptors(
        openat(process_directory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    owned_descriptor infos(
        openat(process_directory, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptors < 0 || infos < 0)
        return false;
    owned_listing listing = open_listing(descriptors);
    if (listing.stream == nullptr)
        return false;
    while (dirent* entry = readdir(listing.stream)) {
        if (entry->d_name[0] == '.')
            continue;
        file_snapshot target;
        if (!take_snapshot_at(descriptors, entry->d_name, true, target) ||
            !alike(target, file, likeness::same_file))
            continue;
        int mode = descriptor_access_mode(infos, entry->d_name);
        if (mode == O_WRONLY || mode == O_RDWR)
            return true;
    }
    return false;
}

deletion_result writers_refusal()
{
    return deletion_refused(open_for_writing_reason);
}

} // namespace

bool other_process_writes(const file_snapshot& file)
{
    owned_descriptor processes(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (processes < 0)
        return false;
    owned_listing listing = open_listing(processes);
    if (listing.stream == nullptr)
        return false;
    const std::string own = std::to_string(getpid());
    while (dirent* entry = readdir(listing.stream)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || own == entry->d_name)
            continue;
        owned_descriptor process(
            openat(processes, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (process >= 0 && process_writes(process, file))
            return true;
    }
    return false;
}

void watch_for_writers(int input, const file_snapshot& file, writer_watch& watch)
{
    watch.input = input;
    watch.file = file;
    // The break's notice: SIGIO, the default, would end the run. The lease's state is asked
    // for before the removal instead, so the notice itself is only dropped.
    if (fcntl(input, F_SETSIG, SIGURG) == 0 && fcntl(input, F_SETLEASE, F_RDLCK) == 0) {
        watch.leased = true;
        return;
    }
    // EAGAIN: a writer holds the file open now, whoever it is; any other refusal leaves
    // the writers to be looked for at the removal (check_no_writers).
    watch.writer_seen = errno == EAGAIN;
}

deletion_result check_no_writers(const writer_watch& watch)
{
    if (watch.writer_seen)
        return writers_refusal();
    // A lease being broken reports the kind it is broken to, no lease at all.
    if (watch.leased)
        return fcntl(watch.input, F_GETLEASE) == F_RDLCK ? deletion_result{} : writers_refusal();
    return other_process_writes(watch.file) ? writers_refusal() : deletion_result{};
}
