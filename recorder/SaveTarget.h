// Whether a save can go where the user pointed it, asked before the save begins: a file system that
// cannot hold a file of the image's size would fail the save only after minutes of writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace recorder {

enum class SaveRefusal {
    None,
    // The file would be past 4 GiB (RF64), and the target is on FAT, which holds no file of 4 GiB or more.
    TooLargeForFat,
};

// Whether the file system a save's target lies on is FAT (FAT12, FAT16, FAT32: a vfat or msdos mount,
// or FAT through FUSE), from its statfs type and the type its mount shows in /proc/self/mountinfo.
// exFAT, NTFS and the rest hold larger files.
bool IsFatFileSystem(std::int64_t statfsType, std::string_view mountType);

// The type /proc/self/mountinfo gives the mount whose device is `device` (a stat's st_dev), the
// subtype of a FUSE mount with it ("fuse.fusefat"); empty when none is listed.
std::string MountTypeOf(std::uint64_t device);

// Why a save of `imageBytes` to `path` must not begin; None where it may (also where the target's
// folder cannot be looked at: the save then tells its own error). A link as `path` is followed, as
// the save follows it.
SaveRefusal SaveTargetRefusal(const std::string& path, std::uint64_t imageBytes);

}  // namespace recorder
