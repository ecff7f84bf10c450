// Whole writes and reads on descriptors: one loop each over partial transfers; what happens
// between the parts is the caller's.
#include "console/file_io.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Whether a whole write or read goes on after a call that ended for the reason given (see
// between_parts_action): any other reason is a failure, and without an action only a part
// written whole goes on.
bool goes_on(between_parts_action between_parts, int descriptor, int error_number)
{
    if (error_number != 0 && error_number != EINTR && error_number != EAGAIN)
        return false;
    if (between_parts == nullptr)
        return error_number == 0;
    return between_parts(descriptor, error_number);
}

// The one read loop: from the descriptor's position, or from offset when it is not -1.
transfer_outcome read_all_from(int descriptor, void* buffer, std::size_t size, off_t offset,
                               between_parts_action between_parts)
{
    char* next = static_cast<char*>(buffer);
    transfer_outcome outcome;
    while (outcome.bytes < size) {
        std::size_t asked = size - outcome.bytes;
        ssize_t count =
            offset < 0 ? read(descriptor, next + outcome.bytes, asked)
                       : pread(descriptor, next + outcome.bytes, asked,
                               offset + static_cast<off_t>(outcome.bytes));
        if (count == 0)
            return outcome;
        if (count > 0) {
            // A short read is no interruption: a pipe or a terminal gives what it has.
            outcome.bytes += static_cast<std::size_t>(count);
            continue;
        }
        int error_number = errno;
        if (!goes_on(between_parts, descriptor, error_number)) {
            outcome.error_number = error_number;
            return outcome;
        }
    }
    return outcome;
}

} // namespace

transfer_outcome write_all(int descriptor, const void* data, std::size_t size,
                           between_parts_action between_parts, std::size_t part_bytes)
{
    const char* next = static_cast<const char*>(data);
    transfer_outcome outcome;
    while (outcome.bytes < size) {
        std::size_t asked = std::min(size - outcome.bytes, part_bytes);
        ssize_t written = write(descriptor, next + outcome.bytes, asked);
        if (written == 0) {
            outcome.error_number = EIO; // a write that takes nothing would never end
            return outcome;
        }
        int error_number = written < 0 ? errno : 0;
        if (written > 0) {
            outcome.bytes += static_cast<std::size_t>(written);
            if (outcome.bytes == size)
                break;
            if (static_cast<std::size_t>(written) < asked)
                error_number = EINTR;
        }
        if (!goes_on(between_parts, descriptor, error_number)) {
            outcome.error_number = error_number;
            return outcome;
        }
    }
    return outcome;
}

transfer_outcome read_all(int descriptor, void* buffer, std::size_t size,
                          between_parts_action between_parts)
{
    return read_all_from(descriptor, buffer, size, -1, between_parts);
}

transfer_outcome read_all_at(int descriptor, void* buffer, std::size_t size, std::int64_t offset,
                             between_parts_action between_parts)
{
    return read_all_from(descriptor, buffer, size, static_cast<off_t>(offset), between_parts);
}

long read_some(int descriptor, void* buffer, std::size_t size)
{
    return static_cast<long>(read(descriptor, buffer, size));
}

closed_standard_descriptors open_closed_standard_descriptors()
{
    closed_standard_descriptors closed;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        bool& was_closed = descriptor == STDIN_FILENO    ? closed.input
                           : descriptor == STDOUT_FILENO ? closed.output
                                                         : closed.error;
        was_closed = true;
        // Else the next open would take it, and the program's messages would land in the
        // output file. Opened as /dev/stdin or /dev/stdout, the handle is a directory, so that
        // no input reads as empty and no output goes nowhere.
        owned_descriptor holder(open("/", O_PATH | O_DIRECTORY));
        if (holder == descriptor)
            (void)holder.release(); // held for the program's life
        // Else it took a lower free place, and goes with its owner.
    }
    return closed;
}

owned_descriptor& owned_descriptor::operator=(owned_descriptor&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int owned_descriptor::release()
{
    int held = number;
    number = -1;
    return held;
}

void owned_descriptor::reset(int descriptor)
{
    if (number >= 0)
        (void)close(number); // see the struct: nothing that matters can fail here
    number = descriptor;
}

int owned_descriptor::close_now()
{
    int held = release();
    return held >= 0 ? close(held) : 0;
}

owned_listing::owned_listing(owned_listing&& other) noexcept : stream(other.stream)
{
    other.stream = nullptr;
}

owned_listing::~owned_listing()
{
    if (stream != nullptr)
        (void)closedir(stream); // only read
}

owned_listing open_listing(int directory)
{
    owned_descriptor handle(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle < 0)
        return owned_listing();
    owned_listing listing(fdopendir(handle));
    // Once the listing has the descriptor it closes it; until then its owner does.
    if (listing.stream != nullptr)
        (void)handle.release();
    return listing;
}
