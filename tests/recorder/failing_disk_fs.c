// A FUSE file system over a folder that behaves like a disk failing under a save: writes that touch a
// stretch of a file fail with EIO, and fsync can be made to fail. It is mounted with the
// kernel's write-back cache, so write() itself succeeds and the failures come only while the kernel
// flushes the file, as on a failing USB stick or a full network share.
//
//   failing_disk_fs FOLDER FAIL_FROM FAIL_TO FAIL_FSYNC MOUNTPOINT [fuse options]
// Writes touching bytes FAIL_FROM to FAIL_TO - 1 fail (FAIL_FROM -1: none, FAIL_TO -1: to the end);
// FAIL_FSYNC 1 fails every fsync.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* folder;
static long long failFrom = -1;
static long long failTo = -1;
static int failFsync = 0;

// The path below the folder that stands for `path` of the mount.
static void Beneath(const char* path, char* out)
{
    snprintf(out, PATH_MAX, "%s%s", folder, path);
}

#define BENEATH(path) \
    char real[PATH_MAX]; \
    Beneath(path, real)

static void* Init(struct fuse_conn_info* conn, struct fuse_config* config)
{
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE) {
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    }
    // The kernel's own attribute and data caching, so write-back works as on a real disk.
    config->use_ino = 1;
    config->kernel_cache = 1;
    return NULL;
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
        fill(buffer, entry->d_name, NULL, 0, 0);
    }
    closedir(dir);
    return 0;
}

// With the write-back cache the kernel reads pages of files opened only for writing: always read-write.
static int OpenFlags(int flags)
{
    return (flags & ~(O_ACCMODE | O_APPEND)) | O_RDWR;
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* file)
{
    BENEATH(path);
    const int fd = open(real, OpenFlags(file->flags), mode);
    if (fd < 0) {
        return -errno;
    }
    file->fh = (uint64_t)fd;
    return 0;
}

static int Open(const char* path, struct fuse_file_info* file)
{
    BENEATH(path);
    const int fd = open(real, OpenFlags(file->flags & ~O_CREAT));
    if (fd < 0) {
        return -errno;
    }
    file->fh = (uint64_t)fd;
    return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    (void)path;
    const ssize_t got = pread((int)file->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    (void)path;
    if (failFrom >= 0 && (long long)(offset + (off_t)size) > failFrom && (failTo < 0 || offset < failTo)) {
        return -EIO;
    }
    const ssize_t put = pwrite((int)file->fh, buffer, size, offset);
    return put < 0 ? -errno : (int)put;
}

static int Fsync(const char* path, int dataOnly, struct fuse_file_info* file)
{
    (void)path;
    if (failFsync) {
        return -EIO;
    }
    const int result = dataOnly ? fdatasync((int)file->fh) : fsync((int)file->fh);
    return result == 0 ? 0 : -errno;
}

// Room is reserved beneath, so a reservation writes nothing that could fail.
static int Fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* file)
{
    (void)path;
    if (mode != 0) {
        return -EOPNOTSUPP;
    }
    return -posix_fallocate((int)file->fh, offset, length);
}

static int Release(const char* path, struct fuse_file_info* file)
{
    (void)path;
    close((int)file->fh);
    return 0;
}

static int Mkdir(const char* path, mode_t mode)
{
    BENEATH(path);
    return mkdir(real, mode) == 0 ? 0 : -errno;
}

static int Unlink(const char* path)
{
    BENEATH(path);
    return unlink(real) == 0 ? 0 : -errno;
}

static int Rename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0) {
        return -EINVAL;
    }
    char realFrom[PATH_MAX];
    char realTo[PATH_MAX];
    Beneath(from, realFrom);
    Beneath(to, realTo);
    return rename(realFrom, realTo) == 0 ? 0 : -errno;
}

static int Chmod(const char* path, mode_t mode, struct fuse_file_info* file)
{
    if (file != NULL) {
        return fchmod((int)file->fh, mode) == 0 ? 0 : -errno;
    }
    BENEATH(path);
    return chmod(real, mode) == 0 ? 0 : -errno;
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* file)
{
    if (file != NULL) {
        return ftruncate((int)file->fh, size) == 0 ? 0 : -errno;
    }
    BENEATH(path);
    return truncate(real, size) == 0 ? 0 : -errno;
}

static int Utimens(const char* path, const struct timespec times[2], struct fuse_file_info* file)
{
    if (file != NULL) {
        return futimens((int)file->fh, times) == 0 ? 0 : -errno;
    }
    BENEATH(path);
    return utimensat(AT_FDCWD, real, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static const struct fuse_operations kOperations = {
    .init = Init,
    .getattr = GetAttr,
    .readdir = ReadDir,
    .create = Create,
    .open = Open,
    .read = Read,
    .write = Write,
    .fsync = Fsync,
    .fallocate = Fallocate,
    .release = Release,
    .mkdir = Mkdir,
    .unlink = Unlink,
    .rename = Rename,
    .chmod = Chmod,
    .truncate = Truncate,
    .utimens = Utimens,
};

int main(int argc, char** argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s FOLDER FAIL_FROM FAIL_TO FAIL_FSYNC MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    static char resolved[PATH_MAX];
    if (realpath(argv[1], resolved) == NULL) {
        perror(argv[1]);
        return 2;
    }
    folder = resolved;
    failFrom = atoll(argv[2]);
    failTo = atoll(argv[3]);
    failFsync = atoi(argv[4]);
    // What is left for FUSE: the program name, the mount point and its options.
    argv[4] = argv[0];
    return fuse_main(argc - 4, argv + 4, &kOperations, NULL);
}
