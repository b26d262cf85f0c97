// The tests' forgetful disk (forgetful_disk_fs.c), mounted for as long as a ForgetfulDisk lives.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Where the machine offers FUSE, CI must show that the tests on it ran.
inline bool FuseRequired()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true" && access("/dev/fuse", F_OK) == 0;
}

// The forgetful disk mounted on a folder. Cut() is the power cut: the file system is unmounted, its
// daemon puts back what the last syncs left and ends, and it is mounted again with nothing cached.
class ForgetfulDisk {
public:
    ~ForgetfulDisk() { Unmount(); }

    // Answers why it cannot be mounted, or "".
    std::string Mount(const std::string& store, const std::string& point)
    {
#ifndef PELVARO_FORGETFUL_DISK_FS
        (void)store;
        (void)point;
        return "the forgetful disk was not built: libfuse3 (libfuse3-dev) was not found";
#else
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            return "/dev/fuse is not usable: " + std::string(std::strerror(errno));
        }
        store_ = store;
        point_ = point;
        std::filesystem::create_directories(store);
        std::filesystem::create_directories(point);
        return Start();
#endif
    }

    std::string Cut()
    {
        if (!Unmount()) {
            return "the forgetful disk did not end after its unmount";
        }
        return Start();
    }

private:
    // Mounts; the daemon keeps the write end of a pipe, whose end at the read side tells that it ended.
    std::string Start()
    {
#ifdef PELVARO_FORGETFUL_DISK_FS
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return "pipe: " + std::string(std::strerror(errno));
        }
        const pid_t pid = fork();
        if (pid == 0) {
            fcntl(ends[1], F_SETFD, 0);
            execl(PELVARO_FORGETFUL_DISK_FS, PELVARO_FORGETFUL_DISK_FS, store_.c_str(), point_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        int status = 0;
        // The first process ends once the file system is mounted, leaving the daemon behind.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            close(ends[0]);
            return "the forgetful disk could not be mounted, status " + std::to_string(status);
        }
        ended_ = ends[0];
        struct stat inside {};
        struct stat outside {};
        if (stat(point_.c_str(), &inside) != 0 || stat((point_ + "/..").c_str(), &outside) != 0 ||
            inside.st_dev == outside.st_dev) {
            return "nothing is mounted on the forgetful disk's folder";
        }
#endif
        return {};
    }

    bool Unmount()
    {
        if (ended_ < 0) {
            return true;
        }
        if (umount2(point_.c_str(), 0) != 0) {
            std::system(("fusermount -u '" + point_ + "' 2>/dev/null").c_str());
        }
        // The daemon's end closes the pipe; a minute is only a watchdog.
        pollfd wait{ended_, POLLIN, 0};
        const bool ended = poll(&wait, 1, 60000) == 1;
        close(ended_);
        ended_ = -1;
        return ended;
    }

    std::string store_;
    std::string point_;
    int ended_ = -1;
};

