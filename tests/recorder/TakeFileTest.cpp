// The take files themselves: made under their lock before another program can see them, only where the
// file system keeps their modes, and what the next start does with those a program left.
#include "ForgetfulDisk.h"
#include "TakeFile.h"
#include "WaveImage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using recorder::WaveImage;
using Bytes = std::vector<std::uint8_t>;

class TakeFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "take-file-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override
    {
        mounts_.clear();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }
    std::string In(const std::string& name) const { return dir_ + "/" + name; }

    // The names in `folder`.
    static std::set<std::string> Names(const std::string& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // A folder on the forgetful disk (a FUSE file system, which cannot make unnamed files); "" with
    // the test skipped where it cannot be had.
    std::string OnFuse()
    {
        mounts_.emplace_back();
        const std::string why = mounts_.back().Mount(In("store"), In("mount"));
        if (!why.empty()) {
            if (FuseRequired()) {
                ADD_FAILURE() << why;
            } else {
                std::cout << "skipped on FUSE: " << why << "\n";
            }
            return {};
        }
        return In("mount");
    }

    std::string dir_;
    std::vector<ForgetfulDisk> mounts_;
};

// Whether a take file in `folderFd` is free of its lock: a second program that starts now takes over or
// removes any take file whose lock it gets.
bool FoundFree(int folderFd)
{
    bool free = false;
    for (const recorder::TakeFileName& take : recorder::ListTakeFiles(folderFd)) {
        const int fd = recorder::OpenLeftTakeFile(folderFd, take.name);
        if (fd >= 0) {
            free = true;
            close(fd);
        }
    }
    return free;
}

// Lets every open held by the listener go on.
void AllowAll(int listener)
{
    alignas(fanotify_event_metadata) char buffer[4096];
    const ssize_t got = read(listener, buffer, sizeof buffer);
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = got; got > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        const fanotify_response allow{event->fd, FAN_ALLOW};
        EXPECT_EQ(write(listener, &allow, sizeof allow), ssize_t{sizeof allow});
        close(event->fd);
    }
}

// A second program looks at the folder at every moment a new take file is opened, while the opener
// waits: a fanotify listener holds each open until the look is done. No look may find a take file free.
// (Only in a plain folder: on FUSE an open that creates holds the folder's lock while it is held, so a
// look could not list the folder then, nor could a second program.)
TEST_F(TakeFolder, ANewTakeFileIsNeverFoundUnlocked)
{
    {
        const std::string folder = In("takes");
        const int folderFd = recorder::OpenTakeFolder(folder);
        ASSERT_GE(folderFd, 0);
        const int listener = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (listener < 0) {
            close(folderFd);
            GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
        }
        if (fanotify_mark(listener, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, folderFd, nullptr) != 0) {
            const int error = errno;
            close(listener);
            close(folderFd);
            GTEST_SKIP() << "fanotify_mark: " << std::strerror(error);
        }

        int done[2];
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        const pid_t maker = fork();
        ASSERT_GE(maker, 0);
        if (maker == 0) {
            const recorder::NewTakeFile made = recorder::CreateTakeFile(folderFd, 1000);
            _exit(made.fd >= 0 ? 0 : 3);
        }
        close(done[1]);
        int looks = 0;
        int foundFree = 0;
        pollfd waits[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
        for (;;) {
            // Two minutes are only a watchdog.
            ASSERT_GT(poll(waits, 2, 120000), 0) << "neither an open nor the maker's end came";
            if ((waits[0].revents & POLLIN) != 0) {
                alignas(fanotify_event_metadata) char buffer[4096];
                const ssize_t got = read(listener, buffer, sizeof buffer);
                ASSERT_GT(got, 0);
                auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                    if (event->pid == maker) {
                        // The look runs on a thread of its own: its opens are held too, and are let
                        // through here until it is done.
                        bool free = false;
                        int looked[2];
                        ASSERT_EQ(pipe2(looked, O_CLOEXEC), 0);
                        std::thread look([&] {
                            free = FoundFree(folderFd);
                            close(looked[1]);
                        });
                        pollfd own[2] = {{listener, POLLIN, 0}, {looked[0], POLLIN, 0}};
                        while (poll(own, 2, -1) > 0 && (own[1].revents & (POLLIN | POLLHUP)) == 0) {
                            AllowAll(listener);
                        }
                        look.join();
                        close(looked[0]);
                        ++looks;
                        foundFree += free ? 1 : 0;
                    }
                    const fanotify_response allow{event->fd, FAN_ALLOW};
                    ASSERT_EQ(write(listener, &allow, sizeof allow), ssize_t{sizeof allow});
                    close(event->fd);
                }
            }
            if ((waits[1].revents & (POLLIN | POLLHUP)) != 0) {
                break;
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(maker, &status, 0), maker);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        close(listener);
        close(done[0]);
        EXPECT_GT(looks, 0) << "the maker opened nothing that the listener saw";
        EXPECT_EQ(foundFree, 0) << "a take file was found free at " << foundFree << " of " << looks << " opens";
        // The made take is there under its name, and left by its maker, free now.
        EXPECT_TRUE(FoundFree(folderFd));
        close(folderFd);
    }
}

}  // namespace

namespace {

mode_t ModeOf(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_mode & 07777 : 0;
}

// Made unnamed and linked in, or, on FUSE, under a name of its own and renamed: either way the folder
// then holds the take file under its name and nothing else, locked and of mode 0600.
TEST_F(TakeFolder, ANewTakeFileHasItsNameItsLockAndItsModeAndNothingIsLeftBeside)
{
    for (const bool fuse : {false, true}) {
        SCOPED_TRACE(fuse ? "on FUSE" : "in a plain folder");
        const std::string base = fuse ? OnFuse() : dir_;
        if (base.empty()) {
            continue;
        }
        const mode_t mask = umask(0);  // the mode must not depend on the mask
        const int folderFd = recorder::OpenTakeFolder(base + "/takes");
        umask(mask);
        ASSERT_GE(folderFd, 0);
        const recorder::NewTakeFile made = recorder::CreateTakeFile(folderFd, 1234);
        ASSERT_GE(made.fd, 0) << std::strerror(errno);
        EXPECT_EQ(Names(base + "/takes"), std::set<std::string>{made.name});
        ASSERT_EQ(recorder::ListTakeFiles(folderFd).size(), 1u);
        EXPECT_EQ(recorder::ListTakeFiles(folderFd)[0].startedMs, 1234);
        EXPECT_EQ(ModeOf(made.fd), 0600u);
        EXPECT_FALSE(FoundFree(folderFd)) << "the maker's lock is held";
        close(made.fd);
        EXPECT_TRUE(FoundFree(folderFd));
        close(folderFd);
    }
}

// A bindfs mount for as long as this lives.
class BindMount {
public:
    // Mounts `store` on `point` with `options`; answers why not, or "".
    std::string Make(const std::string& options, const std::string& store, const std::string& point)
    {
        std::filesystem::create_directories(store);
        std::filesystem::create_directories(point);
        const std::string command = "bindfs " + options + " '" + store + "' '" + point + "'";
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            return "could not mount: " + command;
        }
        point_ = point;
        return {};
    }
    ~BindMount()
    {
        if (!point_.empty() && umount2(point_.c_str(), 0) != 0) {
            std::system(("fusermount -u '" + point_ + "' 2>/dev/null").c_str());
        }
    }

private:
    std::string point_;
};

// A file system that does not keep modes (as FAT), shown by bindfs: every file and folder readable by
// all, mode changes ignored. The take is made in memory, where no other user can read it. One that
// refuses mode changes but keeps the modes files are made with still holds the take file.
TEST_F(TakeFolder, WhereModesAreNotKeptTheTakeIsInMemory)
{
    struct Case {
        const char* name;
        const char* options;
        bool fileBacked;
    };
    for (const Case& c : {Case{"ModesIgnored", "--chmod-ignore --perms=a+rwX", false},
                          Case{"ModeChangesRefused", "--chmod-deny", true}}) {
        SCOPED_TRACE(c.name);
        if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "bindfs is not installed";
        }
        const std::string store = In(std::string(c.name) + "-store");
        const std::string point = In(std::string(c.name) + "-mount");
        BindMount mount;
        const std::string why = mount.Make(c.options, store, point);
        if (!why.empty()) {
            if (FuseRequired()) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        const Bytes samples(40 * 3840, 7);
        const mode_t mask = umask(077);
        {
            WaveImage image(1u << 30, "", point + "/cache/pelvaro");
            recorder::WaveHeaderRecord header;
            recorder::FillWaveHeader(header);
            EXPECT_TRUE(image.BeginImage(header));
            EXPECT_EQ(image.FileBacked(), c.fileBacked);
            EXPECT_TRUE(image.Write(samples.data(), samples.size()));
            EXPECT_EQ(Bytes(image.Data() + 44, image.Data() + image.Size()), samples);
            const std::string folder = store + "/cache/pelvaro";
            const std::set<std::string> names = std::filesystem::exists(folder) ? Names(folder) : std::set<std::string>{};
            EXPECT_EQ(names.size(), c.fileBacked ? 1u : 0u);
            image.Clear();
        }
        umask(mask);
    }
}

// What a program left that holds no frame goes at the next start: a header without sound, and a file
// that a power cut before its first sync left empty or all zeros. Anything else not playable stays.
TEST_F(TakeFolder, ALeftTakeWithoutAFrameGoesAndAnUnreadableOneStays)
{
    const std::string folder = In("cache/pelvaro");
    std::filesystem::create_directories(folder);
    const auto put = [&](const std::string& name, const Bytes& bytes) {
        std::ofstream(folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    Bytes headerOnly(sizeof header + 4096, 0);
    std::memcpy(headerOnly.data(), &header, sizeof header);
    Bytes zeroHeaderWithSound(sizeof header + 4096, 0);
    zeroHeaderWithSound[100] = 9;
    put("take-5000-00000001.wav", {});
    put("take-4000-00000002.wav", Bytes(1u << 20, 0));
    put("take-3000-00000003.wav", headerOnly);
    put("take-2000-00000004.wav", zeroHeaderWithSound);
    put("take-1000-00000005.wav", Bytes(64, 'x'));

    WaveImage image(1u << 30, "", folder);
    EXPECT_FALSE(image.TakeOverLeftTake().has_value());
    EXPECT_EQ(Names(folder), (std::set<std::string>{"take-2000-00000004.wav", "take-1000-00000005.wav"}));
    // The next start finds the same and removes nothing more.
    WaveImage next(1u << 30, "", folder);
    EXPECT_FALSE(next.TakeOverLeftTake().has_value());
    EXPECT_EQ(Names(folder).size(), 2u);
}

}  // namespace
