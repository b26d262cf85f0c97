// The plain passthrough part of the tests' FUSE file systems: each request goes to the same path below a
// backing folder. The file systems that include this set `folder`, and `hiddenPrefix` for names of the
// folder that the mount does not list.
#pragma once

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* folder;
static const char* hiddenPrefix;

// The path below the folder that stands for `path` of the mount.
static void Beneath(const char* path, char* out)
{
    snprintf(out, PATH_MAX, "%s%s", folder, path);
}

#define BENEATH(path) \
    char real[PATH_MAX]; \
    Beneath(path, real)

// The kernel's write-back cache and its own attribute and data caching, so write-back works as on a real
// disk.
static void UseKernelCaches(struct fuse_conn_info* conn, struct fuse_config* config)
{
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE) {
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    }
    config->use_ino = 1;
    config->kernel_cache = 1;
}

static int GetAttr(const char* path, struct stat* info, struct fuse_file_info* file)
{
    if (file != NULL) {
        return fstat((int)file->fh, info) == 0 ? 0 : -errno;
    }
    BENEATH(path);
    return lstat(real, info) == 0 ? 0 : -errno;
}

static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* file,
                   enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)file;
    (void)flags;
    BENEATH(path);
    DIR* dir = opendir(real);
    if (dir == NULL) {
        return -errno;
    }
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        if (hiddenPrefix == NULL || strncmp(entry->d_name, hiddenPrefix, strlen(hiddenPrefix)) != 0) {
            fill(buffer, entry->d_name, NULL, 0, 0);
        }
    }
    closedir(dir);
    return 0;
}

// With the write-back cache the kernel reads pages of files opened only for writing: always read-write.
static int OpenFlags(int flags)
{
    return (flags & ~(O_ACCMODE | O_APPEND)) | O_RDWR;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    (void)path;
    const ssize_t got = pread((int)file->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int Release(const char* path, struct fuse_file_info* file)
{
    (void)path;
    close((int)file->fh);
    return 0;
}

static int Chmod(const char* path, mode_t mode, struct fuse_file_info* file)
{
    if (file != NULL) {
        return fchmod((int)file->fh, mode) == 0 ? 0 : -errno;
    }
    BENEATH(path);
    return chmod(real, mode) == 0 ? 0 : -errno;
}

static int Utimens(const char* path, const struct timespec times[2], struct fuse_file_info* file)
{
    if (file != NULL) {
        return futimens((int)file->fh, times) == 0 ? 0 : -errno;
    }
    BENEATH(path);
    return utimensat(AT_FDCWD, real, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int Mkdir(const char* path, mode_t mode)
{
    BENEATH(path);
    return mkdir(real, mode) == 0 ? 0 : -errno;
}

// The operations above, for a file system's table.
#define PASSTHROUGH_OPERATIONS                                                                                  \
    .getattr = GetAttr, .readdir = ReadDir, .read = Read, .release = Release, .chmod = Chmod, .utimens = Utimens, \
    .mkdir = Mkdir

// Takes the backing folder from the command line; 0, or 2 (the exit status) when it cannot be had.
static int UseFolder(const char* path)
{
    static char resolved[PATH_MAX];
    if (realpath(path, resolved) == NULL) {
        perror(path);
        return 2;
    }
    folder = resolved;
    return 0;
}
