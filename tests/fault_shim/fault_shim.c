/* Fault injection for the end-to-end tests, loaded with LD_PRELOAD into the program.
 * Faults touch only descriptors 3 and up (the input and the output), and are chosen by
 * environment variables:
 *   FAULT_CLOCK=fail             clock_gettime fails
 *   FAULT_CLOCK_FAIL_FROM=K      the monotonic clock fails from its reading K on (from 1, the
 *                                program's start), so that a table of K meets every reading
 *   FAULT_CLOCK_OFFSET_MS=N      the monotonic clock reads N ms later than it is, from its
 *                                second reading on (the first is the program's start)
 *   FAULT_CLOCK_STEP_MS=N        and each reading after the second N ms later again
 *   FAULT_CLOCK_SIGNAL=N         each monotonic reading after the first raises signal N, so
 *                                that it arrives where the run reads the clock (fast mode:
 *                                only for the summary, after the pass)
 *   FAULT_READ_EIO_AFTER=N       reads fail with EIO once N bytes have been read
 *   FAULT_WRITE_AFTER=N          writes fail once N bytes have been written, with
 *   FAULT_WRITE_ERRNO=ENOSPC|EIO the error (ENOSPC when not given)
 *   FAULT_SHORT_WRITE_CALL=K     write call K (from 1) takes only half of its bytes
 *   FAULT_EINTR_WRITE_CALL=K     write call K fails with EINTR before writing
 *   FAULT_ZERO_WRITE_CALL=K      write call K returns 0 without writing, as a device may
 *   FAULT_EINTR_READ_CALL=K      read call K fails with EINTR before reading
 *   FAULT_CLOSE_FD=D             close of descriptor D fails with EIO (after closing it)
 *   FAULT_FSYNC=fail|directory   fsync fails with EIO (directory: only a directory's)
 *   FAULT_FSYNC_FAIL_PATH=PATH   fsync of the file or directory at PATH fails with EIO
 *   FAULT_STOP_AT_FSYNC_CALL=K   fsync call K (from 1) first stops the process (SIGSTOP)
 *   FAULT_STOP_AT_READ_CALL=K    read call K first stops the process (SIGSTOP), so that a
 *                                test can change files while the run is held in its pass
 *   FAULT_SLOW_READ_CALL=K       read call K first sleeps FAULT_SLOW_READ_MS (5000 when not
 *                                given) through any signal, as a read on a stalled network or
 *                                FUSE file system does
 *   FAULT_STOP_AT_WRITE_CALL=K   write call K first stops the process the same way: the
 *                                writes before it are complete, whatever was read ahead
 *   FAULT_SIGNAL_AT_WRITE_CALL=K:N  write call K first raises signal N (SIGTERM, SIGINT as
 *                                Ctrl-C sends it), so that it arrives half-way through a pass
 *   FAULT_STOP_AT_OPEN_PATH=PATH the first open of PATH, as the program names it, first stops
 *                                the process, so that a test can swap the file in between
 *                                the program's checks of the name and its open
 *   FAULT_APPEND_AT_INPUT_CLOSE=TEXT  TEXT is appended to the input's file just before
 *                                descriptor 3 is first closed, after the pass's last read
 *   FAULT_SIGNAL_AT_INPUT_CLOSE=N  that first close of descriptor 3 first raises signal N
 *                                (SIGWINCH, SIGCONT), so that it arrives as the files close
 *   FAULT_UNLINKAT_ERRNO=EPERM|EACCES|EBUSY|EROFS  unlinkat fails with that error
 *   FAULT_UNLINKAT_SIGNAL=N      unlinkat first raises signal N (SIGSTOP holds the run just
 *                                before the deletion; SIGTERM arrives right then)
 *   FAULT_OPEN_PROC_FD=EACCES    an open of /proc/self/fd/N fails, as for a terminal device
 *                                that is not the user's to open
 *   FAULT_OPENAT2=EPERM          the openat2 system call fails with EPERM, as in a sandbox
 *                                that refuses it, or ENOSYS as on an older kernel
 *   FAULT_RENAME_FLAGS=EINVAL     renameat2 with flags fails with EINVAL, as on a file system
 *                                that knows no rename flags (NFS, for one)
 *   FAULT_STOP_AT_RENAME_CALL=K[,K...]  renameat2 call K (from 1), and each other one
 *                                listed, first stops the process
 *   FAULT_FLOCK=ENOLCK           flock fails with ENOLCK, as where the file system keeps no
 *                                locks
 *   FAULT_ALLOC_FAIL_BYTES=N     malloc and aligned_alloc of N bytes or more fail (ENOMEM)
 * The program may read in one thread while it writes in another: the counters and the
 * functions looked up are atomic, so that calls from both count once each (malloc's is
 * looked up at load, before any thread).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long long setting(const char* name, long long fallback)
{
    const char* value = getenv(name);
    return value == NULL || *value == '\0' ? fallback : atoll(value);
}

static _Atomic long long bytes_read, bytes_written, read_calls, write_calls, monotonic_readings,
    fsync_calls, rename_calls;

/* The next definition of name after this library's, looked up once into place. */
static void* next_function(void** place, const char* name)
{
    void* found = __atomic_load_n(place, __ATOMIC_ACQUIRE);
    if (found == NULL) {
        found = dlsym(RTLD_NEXT, name);
        __atomic_store_n(place, found, __ATOMIC_RELEASE);
    }
    return found;
}

int clock_gettime(clockid_t clock, struct timespec* now)
{
    static void* real_place;
    const char* fault = getenv("FAULT_CLOCK");
    if (fault != NULL && strcmp(fault, "fail") == 0) {
        errno = EINVAL;
        return -1;
    }
    long long fail_from = setting("FAULT_CLOCK_FAIL_FROM", 0);
    if (clock == CLOCK_MONOTONIC && fail_from > 0 && monotonic_readings + 1 >= fail_from) {
        monotonic_readings++;
        errno = EINVAL;
        return -1;
    }
    int (*real)(clockid_t, struct timespec*) =
        (int (*)(clockid_t, struct timespec*))next_function(&real_place, "clock_gettime");
    int result = real(clock, now);
    if (result != 0 || clock != CLOCK_MONOTONIC || monotonic_readings++ == 0)
        return result;
    long long signal_number = setting("FAULT_CLOCK_SIGNAL", 0);
    if (signal_number > 0)
        raise((int)signal_number);
    long long shift_ms = setting("FAULT_CLOCK_OFFSET_MS", 0) +
                         (monotonic_readings - 2) * setting("FAULT_CLOCK_STEP_MS", 0);
    long long nanoseconds = now->tv_nsec + (shift_ms % 1000) * 1000000;
    now->tv_sec += shift_ms / 1000 + nanoseconds / 1000000000;
    now->tv_nsec = nanoseconds % 1000000000;
    return result;
}

ssize_t read(int descriptor, void* buffer, size_t size)
{
    static void* real_place;
    ssize_t (*real)(int, void*, size_t) =
        (ssize_t(*)(int, void*, size_t))next_function(&real_place, "read");
    if (descriptor < 3)
        return real(descriptor, buffer, size);
    ++read_calls;
    if (read_calls == setting("FAULT_STOP_AT_READ_CALL", -1))
        raise(SIGSTOP);
    if (read_calls == setting("FAULT_SLOW_READ_CALL", -1)) {
        long long sleep_ms = setting("FAULT_SLOW_READ_MS", 5000);
        struct timespec left = {(time_t)(sleep_ms / 1000), (long)(sleep_ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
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
    static void* real_place;
    ssize_t (*real)(int, const void*, size_t) =
        (ssize_t(*)(int, const void*, size_t))next_function(&real_place, "write");
    if (descriptor < 3)
        return real(descriptor, data, size);
    ++write_calls;
    if (write_calls == setting("FAULT_STOP_AT_WRITE_CALL", -1))
        raise(SIGSTOP);
    const char* signal_at = getenv("FAULT_SIGNAL_AT_WRITE_CALL");
    if (signal_at != NULL && *signal_at != '\0') {
        char* number = NULL;
        if (strtoll(signal_at, &number, 10) == write_calls && *number == ':')
            raise((int)strtol(number + 1, NULL, 10));
    }
    if (write_calls == setting("FAULT_EINTR_WRITE_CALL", -1)) {
        errno = EINTR;
        return -1;
    }
    if (write_calls == setting("FAULT_ZERO_WRITE_CALL", -1))
        return 0;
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

static ssize_t real_write(int descriptor, const void* data, size_t size)
{
    static void* real_place;
    ssize_t (*real)(int, const void*, size_t) =
        (ssize_t(*)(int, const void*, size_t))next_function(&real_place, "write");
    return real(descriptor, data, size);
}

int close(int descriptor)
{
    static void* real_place;
    int (*real)(int) = (int (*)(int))next_function(&real_place, "close");
    static int appended;
    static int signalled;
    const char* text = getenv("FAULT_APPEND_AT_INPUT_CLOSE");
    if (descriptor == 3 && !signalled) {
        signalled = 1; /* descriptor 3 is reused later */
        long number = setting("FAULT_SIGNAL_AT_INPUT_CLOSE", -1);
        if (number > 0)
            raise((int)number);
    }
    if (descriptor == 3 && text != NULL && !appended) {
        appended = 1;
        int appender = open("/proc/self/fd/3", O_WRONLY | O_APPEND);
        if (appender < 0 || real_write(appender, text, strlen(text)) != (ssize_t)strlen(text))
            abort(); /* the test would mean nothing */
        real(appender);
    }
    int result = real(descriptor);
    if (descriptor >= 3 && descriptor == setting("FAULT_CLOSE_FD", -1)) {
        errno = EIO;
        return -1;
    }
    return result;
}

/* Whether the open file is the one at path. */
static int is_file_at(const struct stat* status, const char* path)
{
    struct stat named;
    return path != NULL && stat(path, &named) == 0 && named.st_dev == status->st_dev &&
           named.st_ino == status->st_ino;
}

int fsync(int descriptor)
{
    static void* real_place;
    const char* fault = getenv("FAULT_FSYNC");
    struct stat status;
    int known = fstat(descriptor, &status) == 0;
    int directory = known && S_ISDIR(status.st_mode);
    if (descriptor >= 3 && ++fsync_calls == setting("FAULT_STOP_AT_FSYNC_CALL", -1))
        raise(SIGSTOP);
    if (descriptor >= 3 && fault != NULL &&
        (strcmp(fault, "fail") == 0 || (strcmp(fault, "directory") == 0 && directory))) {
        errno = EIO;
        return -1;
    }
    if (descriptor >= 3 && known && is_file_at(&status, getenv("FAULT_FSYNC_FAIL_PATH"))) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))next_function(&real_place, "fsync");
    return real(descriptor);
}

int unlinkat(int directory, const char* name, int flags)
{
    static void* real_place;
    long long signal_number = setting("FAULT_UNLINKAT_SIGNAL", 0);
    if (signal_number > 0)
        raise((int)signal_number);
    const char* fault = getenv("FAULT_UNLINKAT_ERRNO");
    if (fault != NULL && *fault != '\0') {
        errno = strcmp(fault, "EACCES") == 0  ? EACCES
                : strcmp(fault, "EBUSY") == 0 ? EBUSY
                : strcmp(fault, "EROFS") == 0 ? EROFS
                                              : EPERM;
        return -1;
    }
    int (*real)(int, const char*, int) =
        (int (*)(int, const char*, int))next_function(&real_place, "unlinkat");
    return real(directory, name, flags);
}

int flock(int descriptor, int operation)
{
    static void* real_place;
    const char* fault = getenv("FAULT_FLOCK");
    if (fault != NULL && strcmp(fault, "ENOLCK") == 0) {
        errno = ENOLCK;
        return -1;
    }
    int (*real)(int, int) = (int (*)(int, int))next_function(&real_place, "flock");
    return real(descriptor, operation);
}

int renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name,
              unsigned int flags)
{
    static void* real_place;
    long long call = ++rename_calls;
    const char* calls = getenv("FAULT_STOP_AT_RENAME_CALL");
    for (char* next = (char*)calls; next != NULL && *next != '\0'; next += *next == ',') {
        if (strtoll(next, &next, 10) == call)
            raise(SIGSTOP);
        if (*next != ',' && *next != '\0')
            break; /* not a list of numbers */
    }
    const char* flags_fault = getenv("FAULT_RENAME_FLAGS");
    if (flags != 0 && flags_fault != NULL && strcmp(flags_fault, "EINVAL") == 0) {
        errno = EINVAL;
        return -1;
    }
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))next_function(&real_place,
                                                                                 "renameat2");
    return real(old_directory, old_name, new_directory, new_name, flags);
}

int open(const char* path, int flags, ...)
{
    static void* real_place;
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    static int stopped_at_path;
    const char* stop_path = getenv("FAULT_STOP_AT_OPEN_PATH");
    if (stop_path != NULL && strcmp(path, stop_path) == 0 && !stopped_at_path) {
        stopped_at_path = 1;
        raise(SIGSTOP);
    }
    const char* fault = getenv("FAULT_OPEN_PROC_FD");
    if (fault != NULL && *fault != '\0' && strncmp(path, "/proc/self/fd/", 14) == 0) {
        errno = EACCES;
        return -1;
    }
    int (*real)(const char*, int, ...) =
        (int (*)(const char*, int, ...))next_function(&real_place, "open");
    return real(path, flags, mode);
}

long syscall(long number, ...)
{
    static void* real_place;
    va_list arguments;
    va_start(arguments, number);
    long values[6];
    for (int index = 0; index < 6; ++index)
        values[index] = va_arg(arguments, long);
    va_end(arguments);
    const char* fault = getenv("FAULT_OPENAT2");
    if (number == SYS_openat2 && fault != NULL && *fault != '\0') {
        errno = strcmp(fault, "ENOSYS") == 0 ? ENOSYS : EPERM;
        return -1;
    }
    long (*real)(long, ...) = (long (*)(long, ...))next_function(&real_place, "syscall");
    return real(number, values[0], values[1], values[2], values[3], values[4], values[5]);
}

static int allocation_refused(size_t size)
{
    long long limit = setting("FAULT_ALLOC_FAIL_BYTES", -1);
    return limit >= 0 && (long long)size >= limit;
}

/* Taken from while the real malloc is looked up, in case the lookup allocates. */
static char bootstrap_memory[4096] __attribute__((aligned(16)));
static size_t bootstrap_used;

void* malloc(size_t size)
{
    static void* (*real)(size_t);
    static int looking_up;
    if (real == NULL) {
        if (looking_up) {
            size_t start = (bootstrap_used + 15) & ~(size_t)15;
            if (start + size > sizeof bootstrap_memory)
                return NULL;
            bootstrap_used = start + size;
            return bootstrap_memory + start;
        }
        looking_up = 1;
        real = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
        looking_up = 0;
    }
    if (allocation_refused(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return real(size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    static void* real_place;
    if (allocation_refused(size)) {
        errno = ENOMEM;
        return NULL;
    }
    void* (*real)(size_t, size_t) =
        (void* (*)(size_t, size_t))next_function(&real_place, "aligned_alloc");
    return real(alignment, size);
}
