// A FUSE file system over a folder that behaves like a disk losing its power: whatever was not handed to
// it with fsync/fdatasync is forgotten when it is unmounted, the way a machine that loses its power forgets
// what its disk had not yet made durable.
//
//   forgetful_disk_fs FOLDER MOUNTPOINT [fuse options]
//
// The folder always holds the files as they are now, so that reads see every write; beside it the file
// system keeps, for each file written since its last fsync or fdatasync, what that sync left: the size
// then and the old content of every page overwritten since. Names work the same way for their folder: a
// file made, renamed or unlinked counts only once its folder has been synced (fsync of the folder); an
// unlinked file is kept under a hidden name until then, so that a cut brings it back. Folders made or
// removed count at once.
//
// When the file system is unmounted (the power cut; the kernel first hands it every page still dirty in
// its cache), the daemon puts the folder back as the last syncs left it and then ends. A test cuts the power
// by killing the program that writes, unmounting, waiting for this daemon to end and mounting again: the
// new mount starts with nothing cached.
//
// It is mounted with the kernel's write-back cache, so write() and the stores into a shared mapping reach
// it as a disk sees them: while the kernel writes its dirty pages back, at the latest at an fsync.
// It runs single-threaded: the records below are never touched by two requests at once.
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31

#include <sys/statvfs.h>

#include "passthrough_fs.h"

enum { kPage = 4096 };


// ---- Contents: what each file's last sync left ----

struct SavedPage {
    off_t index;
    ssize_t length;  // bytes the file had in that page at the sync
    char bytes[kPage];
};

// A file written since its last sync. `fd` is a descriptor of its own, so the record follows the file
// through renames and unlinks.
struct Unsynced {
    dev_t dev;
    ino_t ino;
    int fd;
    off_t syncedSize;
    struct SavedPage* pages;
    size_t count;
    size_t capacity;
};

static struct Unsynced* unsynced;
static size_t unsyncedCount;

static struct Unsynced* Find(const struct stat* info)
{
    for (size_t i = 0; i < unsyncedCount; ++i) {
        if (unsynced[i].dev == info->st_dev && unsynced[i].ino == info->st_ino) {
            return &unsynced[i];
        }
    }
    return NULL;
}

// The record of the file open as `fd`, made on its first change since a sync: the file as it is now is
// what that sync left.
static struct Unsynced* Track(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return NULL;
    }
    struct Unsynced* found = Find(&info);
    if (found != NULL) {
        return found;
    }
    struct Unsynced* grown = realloc(unsynced, (unsyncedCount + 1) * sizeof *unsynced);
    if (grown == NULL) {
        return NULL;
    }
    unsynced = grown;
    struct Unsynced* record = &unsynced[unsyncedCount];
    memset(record, 0, sizeof *record);
    record->dev = info.st_dev;
    record->ino = info.st_ino;
    record->fd = dup(fd);
    record->syncedSize = info.st_size;
    if (record->fd < 0) {
        return NULL;
    }
    ++unsyncedCount;
    return record;
}

// Keeps the content the last sync left of every page of [offset, offset + length) that it covered,
// before the first change to that page since.
static int Save(struct Unsynced* record, off_t offset, off_t length)
{
    if (length <= 0) {
        return 0;
    }
    const off_t first = offset / kPage;
    const off_t last = (offset + length - 1) / kPage;
    for (off_t index = first; index <= last && index * kPage < record->syncedSize; ++index) {
        int saved = 0;
        for (size_t i = 0; i < record->count && !saved; ++i) {
            saved = record->pages[i].index == index;
        }
        if (saved) {
            continue;
        }
        if (record->count == record->capacity) {
            const size_t capacity = record->capacity == 0 ? 16 : record->capacity * 2;
            struct SavedPage* grown = realloc(record->pages, capacity * sizeof *grown);
            if (grown == NULL) {
                return -ENOMEM;
            }
            record->pages = grown;
            record->capacity = capacity;
        }
        struct SavedPage* page = &record->pages[record->count];
        page->index = index;
        page->length = pread(record->fd, page->bytes, kPage, index * kPage);
        if (page->length < 0) {
            return -errno;
        }
        ++record->count;
    }
    return 0;
}

// Before a change to `fd` over [offset, offset + length).
static int BeforeChange(int fd, off_t offset, off_t length)
{
    struct Unsynced* record = Track(fd);
    return record == NULL ? -ENOMEM : Save(record, offset, length);
}

static void Forget(struct Unsynced* record)
{
    close(record->fd);
    free(record->pages);
    *record = unsynced[--unsyncedCount];
}

static void Synced(int fd)
{
    struct stat info;
    struct Unsynced* record = fstat(fd, &info) == 0 ? Find(&info) : NULL;
    if (record != NULL) {
        Forget(record);
    }
}

// Puts every file back as its last sync left it.
static void RollBackContents(void)
{
    while (unsyncedCount > 0) {
        struct Unsynced* record = &unsynced[unsyncedCount - 1];
        for (size_t i = 0; i < record->count; ++i) {
            const struct SavedPage* page = &record->pages[i];
            if (pwrite(record->fd, page->bytes, (size_t)page->length, page->index * kPage) != page->length) {
                perror("forgetful_disk_fs: restoring a page");
            }
        }
        if (ftruncate(record->fd, record->syncedSize) != 0) {
            perror("forgetful_disk_fs: restoring a size");
        }
        Forget(record);
    }
}

// ---- Names: what each folder's last sync left ----

enum NameChange { Made, Renamed, Unlinked };

// A change of names in the folder `parent` (a path of the mount) not yet synced. Renamed: `from` became
// `to`, and what `to` named before is kept as `kept` (empty when nothing). Unlinked: `to` is kept as
// `kept`. Made: `to` was made.
struct Change {
    enum NameChange kind;
    char parent[PATH_MAX];
    char from[PATH_MAX];
    char to[PATH_MAX];
    char kept[PATH_MAX];
};

static struct Change* changes;
static size_t changeCount;
static unsigned long keptCount;

static const char kKeptPrefix[] = ".forgotten-";

static void ParentOf(const char* path, char* parent)
{
    snprintf(parent, PATH_MAX, "%s", path);
    char* slash = strrchr(parent, '/');
    if (slash == parent) {
        slash[1] = '\0';
    } else if (slash != NULL) {
        *slash = '\0';
    }
}

static struct Change* Note(enum NameChange kind, const char* from, const char* to)
{
    struct Change* grown = realloc(changes, (changeCount + 1) * sizeof *changes);
    if (grown == NULL) {
        return NULL;
    }
    changes = grown;
    struct Change* change = &changes[changeCount++];
    memset(change, 0, sizeof *change);
    change->kind = kind;
    ParentOf(to, change->parent);
    snprintf(change->from, PATH_MAX, "%s", from != NULL ? from : "");
    snprintf(change->to, PATH_MAX, "%s", to);
    return change;
}

// Moves what `path` names aside, under a hidden name beside it, which goes into `kept`; 0, or -errno.
static int KeepAside(const char* path, char* kept)
{
    char parent[PATH_MAX];
    ParentOf(path, parent);
    if (snprintf(kept, PATH_MAX, "%s%s%s%lu", parent, strcmp(parent, "/") == 0 ? "" : "/", kKeptPrefix,
                 ++keptCount) >= PATH_MAX) {
        return -ENAMETOOLONG;
    }
    char from[PATH_MAX];
    char to[PATH_MAX];
    Beneath(path, from);
    Beneath(kept, to);
    return rename(from, to) == 0 ? 0 : -errno;
}

static void Drop(const char* kept)
{
    if (kept[0] != '\0') {
        BENEATH(kept);
        unlink(real);
    }
}

static void Move(const char* from, const char* to)
{
    char realFrom[PATH_MAX];
    char realTo[PATH_MAX];
    Beneath(from, realFrom);
    Beneath(to, realTo);
    if (rename(realFrom, realTo) != 0) {
        perror("forgetful_disk_fs: restoring a name");
    }
}

// The folder `parent` was synced: its changes count from now on.
static void FolderSynced(const char* parent)
{
    size_t left = 0;
    for (size_t i = 0; i < changeCount; ++i) {
        if (strcmp(changes[i].parent, parent) == 0) {
            Drop(changes[i].kept);
        } else {
            changes[left++] = changes[i];
        }
    }
    changeCount = left;
}

// Puts the names back as the folders' last syncs left them, the newest change first.
static void RollBackNames(void)
{
    while (changeCount > 0) {
        const struct Change* change = &changes[--changeCount];
        if (change->kind == Made) {
            BENEATH(change->to);
            unlink(real);
        } else if (change->kind == Renamed) {
            Move(change->to, change->from);
            if (change->kept[0] != '\0') {
                Move(change->kept, change->to);
            }
        } else {
            Move(change->kept, change->to);
        }
    }
}

// ---- The operations ----

static void* Init(struct fuse_conn_info* conn, struct fuse_config* config)
{
    UseKernelCaches(conn, config);
    // An unlinked file that is still open loses its name at once, as on a disk, not under a hidden one.
    config->hard_remove = 1;
    return NULL;
}

static int RemoveFolder(const char* path)
{
    BENEATH(path);
    return rmdir(real) == 0 ? 0 : -errno;
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* file)
{
    BENEATH(path);
    const int fd = open(real, OpenFlags(file->flags) | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        return -errno;
    }
    if (Note(Made, NULL, path) == NULL) {
        close(fd);
        unlink(real);
        return -ENOMEM;
    }
    file->fh = (uint64_t)fd;
    return 0;
}

static int Open(const char* path, struct fuse_file_info* file)
{
    BENEATH(path);
    const int fd = open(real, OpenFlags(file->flags & ~(O_CREAT | O_TRUNC)));
    if (fd < 0) {
        return -errno;
    }
    if ((file->flags & O_TRUNC) != 0) {
        const int error = BeforeChange(fd, 0, INT64_MAX / 2);
        if (error != 0 || ftruncate(fd, 0) != 0) {
            close(fd);
            return error != 0 ? error : -errno;
        }
    }
    file->fh = (uint64_t)fd;
    return 0;
}

static int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    (void)path;
    const int fd = (int)file->fh;
    const int error = BeforeChange(fd, offset, (off_t)size);
    if (error != 0) {
        return error;
    }
    const ssize_t put = pwrite(fd, buffer, size, offset);
    return put < 0 ? -errno : (int)put;
}

static int Fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* file)
{
    (void)path;
    const int fd = (int)file->fh;
    // Room given to a file changes no byte it holds; punching or zeroing does.
    const int error = BeforeChange(fd, offset, mode == 0 || mode == FALLOC_FL_KEEP_SIZE ? 0 : length);
    if (error != 0) {
        return error;
    }
    return fallocate(fd, mode, offset, length) == 0 ? 0 : -errno;
}

// What is written counts as on the disk once synced; the folder beneath is never cut, so it need not be
// synced itself.
static int Fsync(const char* path, int dataOnly, struct fuse_file_info* file)
{
    (void)path;
    (void)dataOnly;
    Synced((int)file->fh);
    return 0;
}

static int FsyncFolder(const char* path, int dataOnly, struct fuse_file_info* file)
{
    (void)dataOnly;
    (void)file;
    FolderSynced(path);
    return 0;
}

static int Unlink(const char* path)
{
    struct Change* change = Note(Unlinked, NULL, path);
    if (change == NULL) {
        return -ENOMEM;
    }
    const int error = KeepAside(path, change->kept);
    if (error != 0) {
        --changeCount;
    }
    return error;
}

static int Rename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0 && flags != RENAME_NOREPLACE) {
        return -EINVAL;
    }
    char realFrom[PATH_MAX];
    char realTo[PATH_MAX];
    Beneath(from, realFrom);
    Beneath(to, realTo);
    struct stat info;
    if (lstat(realFrom, &info) != 0) {
        return -errno;
    }
    const int replaces = lstat(realTo, &info) == 0;
    if (replaces && flags == RENAME_NOREPLACE) {
        return -EEXIST;
    }
    struct Change* change = Note(Renamed, from, to);
    if (change == NULL) {
        return -ENOMEM;
    }
    if (replaces) {
        const int error = KeepAside(to, change->kept);
        if (error != 0) {
            --changeCount;
            return error;
        }
    }
    if (rename(realFrom, realTo) != 0) {
        const int error = -errno;
        if (replaces) {
            Move(change->kept, to);
        }
        --changeCount;
        return error;
    }
    return 0;
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* file)
{
    int fd = file != NULL ? (int)file->fh : -1;
    if (fd < 0) {
        BENEATH(path);
        fd = open(real, O_RDWR);
        if (fd < 0) {
            return -errno;
        }
    }
    const int error = BeforeChange(fd, size, INT64_MAX / 2);
    const int result = error != 0 ? error : ftruncate(fd, size) == 0 ? 0 : -errno;
    if (file == NULL) {
        close(fd);
    }
    return result;
}

static int StatFs(const char* path, struct statvfs* info)
{
    BENEATH(path);
    return statvfs(real, info) == 0 ? 0 : -errno;
}

static const struct fuse_operations kOperations = {
    PASSTHROUGH_OPERATIONS,
    .init = Init,
    .rmdir = RemoveFolder,
    .create = Create,
    .open = Open,
    .write = Write,
    .fallocate = Fallocate,
    .fsync = Fsync,
    .fsyncdir = FsyncFolder,
    .unlink = Unlink,
    .rename = Rename,
    .truncate = Truncate,
    .statfs = StatFs,
};

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s FOLDER MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    if (UseFolder(argv[1]) != 0) {
        return 2;
    }
    hiddenPrefix = kKeptPrefix;
    // What is left for FUSE: the program name, the mount point, its options, and one thread.
    char** fuseArgs = calloc((size_t)argc + 1, sizeof *fuseArgs);
    if (fuseArgs == NULL) {
        return 2;
    }
    int count = 0;
    fuseArgs[count++] = argv[0];
    for (int i = 2; i < argc; ++i) {
        fuseArgs[count++] = argv[i];
    }
    fuseArgs[count++] = "-s";
    const int result = fuse_main(count, fuseArgs, &kOperations, NULL);
    // Unmounted: the power is gone, and with it all that was not synced.
    RollBackNames();
    RollBackContents();
    free(fuseArgs);
    return result;
}
