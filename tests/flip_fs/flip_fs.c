/* A FUSE file system for the end-to-end tests that shows a directory of the disk (the
 * backing directory) and keeps the kernel's page cache of each file across opens, as a
 * network or FUSE file system may. With --flip-at N it stores the byte at offset N of
 * every write with bit 0x01 flipped, as a failing medium does, while the kernel's pages
 * keep the byte as it was written: only a read that goes past those pages sees what was
 * stored. Without --flip-at it stores every byte as written.
 *
 *   flip_fs [--flip-at N] BACKING MOUNT_POINT
 *
 * It puts itself in the background once mounted; fusermount3 -u MOUNT_POINT (or umount)
 * ends it.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int backing = -1;         /* the backing directory */
static long long flip_at = -1;   /* the offset whose byte is stored flipped; -1 for none */

/* The path relative to the backing directory: "." for the root. */
static const char* relative(const char* path)
{
    while (*path == '/')
        ++path;
    return *path == '\0' ? "." : path;
}

static void* flip_init(struct fuse_conn_info* connection, struct fuse_config* config)
{
    /* The kernel's pages stay, whatever the file's times say, until they are dropped. */
    connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    config->kernel_cache = 1;
    config->use_ino = 1;
    return NULL;
}

static int flip_getattr(const char* path, struct stat* status, struct fuse_file_info* file)
{
    int result = file != NULL ? fstat((int)file->fh, status)
                              : fstatat(backing, relative(path), status, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : -errno;
}

static int flip_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* file, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)file;
    (void)flags;
    int descriptor = openat(backing, relative(path), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return -errno;
    DIR* listing = fdopendir(descriptor);
    if (listing == NULL) {
        close(descriptor);
        return -errno;
    }
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;)
        if (fill(buffer, entry->d_name, NULL, 0, 0) != 0)
            break;
    closedir(listing);
    return 0;
}

static int flip_open(const char* path, struct fuse_file_info* file)
{
    int descriptor = openat(backing, relative(path), file->flags & ~O_NOFOLLOW);
    if (descriptor < 0)
        return -errno;
    file->fh = (uint64_t)descriptor;
    file->keep_cache = 1;
    return 0;
}

static int flip_create(const char* path, mode_t mode, struct fuse_file_info* file)
{
    int descriptor = openat(backing, relative(path), file->flags | O_CREAT, mode);
    if (descriptor < 0)
        return -errno;
    file->fh = (uint64_t)descriptor;
    file->keep_cache = 1;
    return 0;
}

static int flip_read(const char* path, char* buffer, size_t size, off_t offset,
                     struct fuse_file_info* file)
{
    (void)path;
    ssize_t count = pread((int)file->fh, buffer, size, offset);
    return count >= 0 ? (int)count : -errno;
}

static int flip_write(const char* path, const char* data, size_t size, off_t offset,
                      struct fuse_file_info* file)
{
    (void)path;
    char* stored = malloc(size);
    if (stored == NULL)
        return -ENOMEM;
    memcpy(stored, data, size);
    if (flip_at >= offset && flip_at < offset + (long long)size)
        stored[flip_at - offset] ^= 0x01;
    ssize_t count = pwrite((int)file->fh, stored, size, offset);
    free(stored);
    return count >= 0 ? (int)count : -errno;
}

static int flip_truncate(const char* path, off_t length, struct fuse_file_info* file)
{
    int result = file != NULL ? ftruncate((int)file->fh, length) : -1;
    if (file == NULL) {
        int descriptor = openat(backing, relative(path), O_WRONLY);
        if (descriptor < 0)
            return -errno;
        result = ftruncate(descriptor, length);
        close(descriptor);
    }
    return result == 0 ? 0 : -errno;
}

static int flip_fsync(const char* path, int data_only, struct fuse_file_info* file)
{
    (void)path;
    int result = data_only ? fdatasync((int)file->fh) : fsync((int)file->fh);
    return result == 0 ? 0 : -errno;
}

static int flip_fsyncdir(const char* path, int data_only, struct fuse_file_info* file)
{
    (void)data_only;
    (void)file;
    int descriptor = openat(backing, relative(path), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return -errno;
    int result = fsync(descriptor);
    close(descriptor);
    return result == 0 ? 0 : -errno;
}

static int flip_release(const char* path, struct fuse_file_info* file)
{
    (void)path;
    close((int)file->fh);
    return 0;
}

static int flip_unlink(const char* path)
{
    return unlinkat(backing, relative(path), 0) == 0 ? 0 : -errno;
}

static int flip_rename(const char* from, const char* to, unsigned int flags)
{
    return renameat2(backing, relative(from), backing, relative(to), flags) == 0 ? 0 : -errno;
}

static int flip_chmod(const char* path, mode_t mode, struct fuse_file_info* file)
{
    int result = file != NULL ? fchmod((int)file->fh, mode)
                              : fchmodat(backing, relative(path), mode, 0);
    return result == 0 ? 0 : -errno;
}

static int flip_utimens(const char* path, const struct timespec times[2],
                        struct fuse_file_info* file)
{
    int result = file != NULL ? futimens((int)file->fh, times)
                              : utimensat(backing, relative(path), times, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : -errno;
}

static const struct fuse_operations operations = {
    .init = flip_init,
    .getattr = flip_getattr,
    .readdir = flip_readdir,
    .open = flip_open,
    .create = flip_create,
    .read = flip_read,
    .write = flip_write,
    .truncate = flip_truncate,
    .fsync = flip_fsync,
    .fsyncdir = flip_fsyncdir,
    .release = flip_release,
    .unlink = flip_unlink,
    .rename = flip_rename,
    .chmod = flip_chmod,
    .utimens = flip_utimens,
};

int main(int argument_count, char* arguments[])
{
    int first = 1;
    if (argument_count > 2 && strcmp(arguments[1], "--flip-at") == 0) {
        flip_at = atoll(arguments[2]);
        first = 3;
    }
    if (argument_count - first != 2) {
        fprintf(stderr, "usage: flip_fs [--flip-at N] BACKING MOUNT_POINT\n");
        return 2;
    }
    backing = open(arguments[first], O_RDONLY | O_DIRECTORY);
    if (backing < 0) {
        perror(arguments[first]);
        return 1;
    }
    /* One thread: the tests make one call at a time. */
    char* fuse_arguments[] = {arguments[0], arguments[first + 1], "-s", "-o",
                              "default_permissions", NULL};
    return fuse_main(5, fuse_arguments, &operations, NULL);
}
