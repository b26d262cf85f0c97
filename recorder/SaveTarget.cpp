#include "SaveTarget.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "WaveImage.h"

namespace recorder {
namespace {

// statfs's type of a FAT file system mounted by the kernel (vfat and msdos alike).
constexpr std::int64_t kMsdosMagic = 0x4d44;

// Where the save's file goes: the target itself where it is there (through a link, as the save
// follows it), else its folder.
std::string WherePathLies(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) return path;
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool IsFatFileSystem(std::int64_t statfsType, std::string_view mountType) {
    if (statfsType == kMsdosMagic) return true;
    for (const std::string_view fat : {"vfat", "msdos", "fuse.fusefat", "fuseblk.fusefat"})
        if (mountType == fat) return true;
    return false;
}

std::string MountTypeOf(std::uint64_t device) {
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // "id parent major:minor root point options [optional fields] - type source options"
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream rest(line.substr(separator + 3));
        std::string type;
        if (rest >> type) return type;
    }
    return {};
}

SaveRefusal SaveTargetRefusal(const std::string& path, std::uint64_t imageBytes) {
    if (!SavesAsRf64(imageBytes)) return SaveRefusal::None;
    const std::string where = WherePathLies(path);
    struct statfs fileSystem {};
    struct stat status {};
    if (statfs(where.c_str(), &fileSystem) != 0 || stat(where.c_str(), &status) != 0) return SaveRefusal::None;
    return IsFatFileSystem(static_cast<std::int64_t>(fileSystem.f_type), MountTypeOf(status.st_dev))
               ? SaveRefusal::TooLargeForFat
               : SaveRefusal::None;
}

}  // namespace recorder
