// A save past 4 GiB is refused before it begins where its target is on FAT, which holds no such file:
// which file systems count as FAT, and the check on real mounts of FAT (through FUSE, and through a
// loop device where the kernel has FAT) and of the test's own folder.
#include "SaveTarget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FatDisk.h"
#include "WaveImage.h"

namespace {

using recorder::SaveRefusal;
using recorder::SaveTargetRefusal;

constexpr std::uint64_t kLine = recorder::kMaxWavImageBytes;

struct FileSystemCase {
    const char* name;
    std::int64_t statfsType;
    const char* mountType;
    bool fat;
};

void PrintTo(const FileSystemCase& c, std::ostream* out) { *out << c.name; }

class FatFileSystems : public ::testing::TestWithParam<FileSystemCase> {};

TEST_P(FatFileSystems, AreKnownByTheirTypeOrTheirMount) {
    EXPECT_EQ(recorder::IsFatFileSystem(GetParam().statfsType, GetParam().mountType), GetParam().fat);
}

constexpr std::int64_t kFuse = 0x65735546;
INSTANTIATE_TEST_SUITE_P(
    Table, FatFileSystems,
    ::testing::Values(FileSystemCase{"Vfat", 0x4d44, "vfat", true}, FileSystemCase{"Msdos", 0x4d44, "msdos", true},
                      // FUSE tells statfs only that it is FUSE: its mount names the file system.
                      FileSystemCase{"Fusefat", kFuse, "fuse.fusefat", true},
                      FileSystemCase{"FusefatOnABlockDevice", kFuse, "fuseblk.fusefat", true},
                      FileSystemCase{"Exfat", 0x2011BAB0, "exfat", false},
                      FileSystemCase{"ExfatThroughFuse", kFuse, "fuseblk.exfat", false},
                      FileSystemCase{"Ntfs3", 0x7366746e, "ntfs3", false},
                      FileSystemCase{"OtherFuse", kFuse, "fuse.bindfs", false},
                      FileSystemCase{"Ext4", 0xEF53, "ext4", false}),
    [](const auto& info) { return std::string(info.param.name); });

class SaveTarget : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pelvaro-save-target-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        [[maybe_unused]] const int removed = std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string In(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(SaveTarget, FatTakesAFileUpToTheLineAndRefusesOnePastIt) {
    std::string targets;
    {
        pelvaro::test::FatDisk disk(In("fat.img"), In("stick"));
        if (!disk.Why().empty()) {
            if (pelvaro::test::FuseRequired()) FAIL() << disk.Why();
            GTEST_SKIP() << disk.Why();
        }
        const std::string onStick = disk.Point() + "/take.wav";
        // A link in another folder leads the save onto the stick, as the save follows it.
        ASSERT_EQ(symlink(onStick.c_str(), In("link.wav").c_str()), 0);
        ASSERT_EQ(close(creat(onStick.c_str(), 0644)), 0);
        const struct {
            std::string path;
            std::uint64_t bytes;
            SaveRefusal refusal;
        } cases[] = {
            {onStick, kLine, SaveRefusal::None},
            {onStick, kLine + 4, SaveRefusal::TooLargeForFat},
            {disk.Point() + "/new.wav", 30ull << 30, SaveRefusal::TooLargeForFat},
            {In("link.wav"), kLine + 4, SaveRefusal::TooLargeForFat},
            // A folder that is not there: the save tells its own error.
            {disk.Point() + "/missing/take.wav", kLine + 4, SaveRefusal::None},
            {In("take.wav"), 30ull << 30, SaveRefusal::None},
        };
        for (const auto& c : cases)
            EXPECT_EQ(SaveTargetRefusal(c.path, c.bytes), c.refusal) << c.path << ", " << c.bytes << " bytes";
    }
}

// Where the kernel has FAT: a FAT32 image on a loop device, mounted in a mount namespace of a child's own,
// so that nothing is left mounted whatever happens to the test.
TEST_F(SaveTarget, FatOnALoopDeviceIsRefusedPastTheLine) {
    if (std::system("grep -qw vfat /proc/filesystems || { modprobe -q vfat 2>/dev/null && grep -qw vfat "
                    "/proc/filesystems; }") != 0)
        GTEST_SKIP() << "the kernel has no vfat and cannot load it: the FUSE case stands for it";
    const std::string store = In("fat.img");
    const std::string point = In("stick");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 77: could not mount; 0: the check answered right; 1: it did not.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        const std::string make = "mkfs.vfat -F 32 -C '" + store + "' 65536 >/dev/null 2>&1 && mkdir '" + point +
                                 "' && mount -o loop -t vfat '" + store + "' '" + point + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) _exit(77);
        const bool right = SaveTargetRefusal(point + "/take.wav", kLine + 4) == SaveRefusal::TooLargeForFat &&
                           SaveTargetRefusal(point + "/take.wav", kLine) == SaveRefusal::None;
        umount2(point.c_str(), MNT_DETACH);
        _exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true" && access("/dev/loop-control", F_OK) == 0)
            FAIL() << "a FAT32 image could not be mounted on a loop device";
        GTEST_SKIP() << "a FAT32 image could not be mounted on a loop device here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "FAT on a loop device was not refused past the line";
}

}  // namespace
