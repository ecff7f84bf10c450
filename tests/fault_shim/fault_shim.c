/* Fault injection for the end-to-end tests, loaded with LD_PRELOAD into the program.
 * Faults touch only descriptors 3 and up (the input and the output), and are chosen by
 * environment variables:
 *   FAULT_CLOCK=fail             clock_gettime fails
 *   FAULT_CLOCK_OFFSET_MS=N      the monotonic clock reads N ms later than it is, from its
 *                                second reading on (the first is the program's start)
 *   FAULT_CLOCK_STEP_MS=N        and each reading after the second N ms later again
 *   FAULT_READ_EIO_AFTER=N       reads fail with EIO once N bytes have been read
 *   FAULT_WRITE_AFTER=N          writes fail once N bytes have been written, with
 *   FAULT_WRITE_ERRNO=ENOSPC|EIO the error (ENOSPC when not given)
 *   FAULT_SHORT_WRITE_CALL=K     write call K (from 1) takes only half of its bytes
 *   FAULT_EINTR_WRITE_CALL=K     write call K fails with EINTR before writing
 *   FAULT_EINTR_READ_CALL=K      read call K fails with EINTR before reading
 *   FAULT_CLOSE_FD=D             close of descriptor D fails with EIO (after closing it)
 *   FAULT_FSYNC=fail             fsync fails with EIO
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long setting(const char* name, long long fallback)
{
    const char* value = getenv(name);
    return value == NULL || *value == '\0' ? fallback : atoll(value);
}

static long long bytes_read, bytes_written, read_calls, write_calls, monotonic_readings;

int clock_gettime(clockid_t clock, struct timespec* now)
{
    static int (*real)(clockid_t, struct timespec*);
    const char* fault = getenv("FAULT_CLOCK");
    if (fault != NULL && strcmp(fault, "fail") == 0) {
        errno = EINVAL;
        return -1;
    }
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(clock, now);
    if (result != 0 || clock != CLOCK_MONOTONIC || monotonic_readings++ == 0)
        return result;
    long long shift_ms = setting("FAULT_CLOCK_OFFSET_MS", 0) +
                         (monotonic_readings - 2) * setting("FAULT_CLOCK_STEP_MS", 0);
    long long nanoseconds = now->tv_nsec + (shift_ms % 1000) * 1000000;
    now->tv_sec += shift_ms / 1000 + nanoseconds / 1000000000;
    now->tv_nsec = nanoseconds % 1000000000;
    return result;
}

ssize_t read(int descriptor, void* buffer, size_t size)
{
    static ssize_t (*real)(int, void*, size_t);
    if (real == NULL)
        real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (descriptor < 3)
        return real(descriptor, buffer, size);
    ++read_calls;
    if (read_calls == setting("FAULT_EINTR_READ_CALL", -1)) {
        errno = EINTR;
        return -1;
    }
    long long limit = setting("FAULT_READ_EIO_AFTER", -1);
    if (limit >= 0) {
        if (bytes_read >= limit) {
            errno = EIO;
            return -1;
        }
        if ((long long)size > limit - bytes_read)
            size = (size_t)(limit - bytes_read);
    }
    ssize_t count = real(descriptor, buffer, size);
    if (count > 0)
        bytes_read += count;
    return count;
}

ssize_t write(int descriptor, const void* data, size_t size)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL)
        real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (descriptor < 3)
        return real(descriptor, data, size);
    ++write_calls;
    if (write_calls == setting("FAULT_EINTR_WRITE_CALL", -1)) {
        errno = EINTR;
        return -1;
    }
    if (write_calls == setting("FAULT_SHORT_WRITE_CALL", -1) && size > 1)
        size /= 2;
    long long limit = setting("FAULT_WRITE_AFTER", -1);
    if (limit >= 0) {
        if (bytes_written >= limit) {
            const char* name = getenv("FAULT_WRITE_ERRNO");
            errno = name != NULL && strcmp(name, "EIO") == 0 ? EIO : ENOSPC;
            return -1;
        }
        if ((long long)size > limit - bytes_written)
            size = (size_t)(limit - bytes_written);
    }
    ssize_t count = real(descriptor, data, size);
    if (count > 0)
        bytes_written += count;
    return count;
}

int close(int descriptor)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int result = real(descriptor);
    if (descriptor >= 3 && descriptor == setting("FAULT_CLOSE_FD", -1)) {
        errno = EIO;
        return -1;
    }
    return result;
}

int fsync(int descriptor)
{
    static int (*real)(int);
    const char* fault = getenv("FAULT_FSYNC");
    if (descriptor >= 3 && fault != NULL && strcmp(fault, "fail") == 0) {
        errno = EIO;
        return -1;
    }
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(descriptor);
}
