// Whole writes and block reads on descriptors: loops over partial transfers, no policy.
#include "console/file_io.h"

#include <cerrno>

#include <unistd.h>

write_outcome write_all(int descriptor, const void* data, std::size_t size)
{
    const char* next = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t written = write(descriptor, next + done, size - done);
        if (written < 0)
            return {done, errno};
        if (written == 0)
            return {done, EIO};
        done += static_cast<std::size_t>(written);
    }
    return {done, 0};
}

long write_some(int descriptor, const void* data, std::size_t size)
{
    return static_cast<long>(write(descriptor, data, size));
}

long read_some(int descriptor, void* buffer, std::size_t size)
{
    return static_cast<long>(read(descriptor, buffer, size));
}
