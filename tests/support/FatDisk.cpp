/*
 * Mounts a fresh 64 MiB FAT32 image through FUSE for a test, and unmounts it when the object ends.
 * The constructor stops at the first failed check (FUSE access, tools, new folder, mount) and
 * keeps the reason in why_. mounted_ is set as soon as the mount command succeeds, so the
 * destructor unmounts even when the later device check fails.
 */
#include "FatDisk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace pelvaro::test {
namespace {

std::string Quote(const std::string& text) { return "'" + text + "'"; }

bool HaveCommand(const std::string& name) {
    // command -v exits 0 only when the name resolves to a program; its output is discarded.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

FatDisk::FatDisk(const std::string& store, const std::string& point) : point_(point) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = "/dev/fuse is not usable: " + std::string(std::strerror(errno));
        return;
    }
    if (!HaveCommand("fusefat") || !HaveCommand("mkfs.vfat")) {
        why_ = "fusefat or mkfs.vfat (dosfstools) is not installed";
        return;
    }
    // mkdir fails on an existing folder, so `point` must not exist yet.
    if (mkdir(point.c_str(), 0755) != 0) {
        why_ = "mkdir: " + std::string(std::strerror(errno));
        return;
    }
    // The && runs fusefat only after mkfs.vfat succeeds; 65536 blocks of 1 KiB give the 64 MiB.
    const std::string command = "mkfs.vfat -F 32 -C " + Quote(store) + " 65536 >/dev/null 2>&1 && fusefat -o rw+ " +
                                Quote(store) + " " + Quote(point) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        why_ = "could not mount: " + command;
        return;
    }
    mounted_ = true;
    struct stat inside {};
    struct stat outside {};
    // A mounted folder lies on another device than its parent, so equal st_dev means nothing was
    // mounted.
    if (stat(point.c_str(), &inside) != 0 || stat((point + "/..").c_str(), &outside) != 0 ||
        inside.st_dev == outside.st_dev) {
        why_ = "nothing is mounted after " + command;
    }
}

FatDisk::~FatDisk() {
    if (!mounted_) return;
    const std::string point = Quote(point_);
    // Each unmount tool is tried in turn until one succeeds; the result can only be ignored in a
    // destructor.
    [[maybe_unused]] const int unmounted = std::system(
        ("fusermount -u " + point + " 2>/dev/null || fusermount3 -u " + point + " 2>/dev/null || umount -l " +
         point + " 2>/dev/null")
            .c_str());
}

bool FuseRequired() {
    const char* ci = std::getenv("CI");
    // /dev/fuse only has to exist here, not be usable, so an unusable device under CI fails the
    // test.
    return ci != nullptr && std::string(ci) == "true" && access("/dev/fuse", F_OK) == 0;
}

}  // namespace pelvaro::test
