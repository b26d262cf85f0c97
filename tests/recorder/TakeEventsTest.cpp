// What a running take tells at once, against the scripted audio library: blocks handed on as the
// library's thread would, the input taken away and given back, the room running out, and what the
// take report learns of other programs' level changes.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FileSizeLimit.h"
#include "Recorder.h"
#include "ScriptedBass.h"

namespace {

using recorder::TakeEvent;
using recorder::TakeNews;

constexpr std::uint64_t kRate = 96000;

class TakeEventsTest : public ::testing::Test {
protected:
    explicit TakeEventsTest(std::uint64_t limit = recorder::kMaxImageBytes) : image_(limit), rec_(image_) {}

    void SetUp() override {
        scripted::Script script;
        script.inputs = {{"Mikrofon", true, 0.5f}};
        scripted::Reset(script);
        ASSERT_EQ(rec_.StartRecording(0), recorder::StartOutcome::Started);
    }

    // `frames` frames with every sample `value`, in blocks of a second at most.
    void Deliver(std::uint64_t frames, std::int16_t value = 0) {
        while (frames > 0) {
            const std::uint64_t block = std::min(frames, kRate);
            const std::vector<std::int16_t> samples(block * 2, value);
            ASSERT_TRUE(scripted::Deliver(samples.data(), static_cast<std::uint32_t>(block * 4)));
            frames -= block;
        }
    }

    std::vector<TakeNews> News() {
        std::vector<TakeNews> news;
        for (const TakeEvent& event : rec_.TakeEvents()) news.push_back(event.news);
        return news;
    }

    recorder::WaveImage image_;
    recorder::Recorder rec_;
};

struct StartCase {
    const char* name;
    std::uint64_t quietFrames;  // before the sound, if any
    std::uint64_t soundFrames;
    bool muted;
    bool told;
};

class SilentStartTest : public TakeEventsTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SilentStartTest, ToldOnceWhenTheFirstTenSecondsCarryNoSound) {
    const StartCase& c = GetParam();
    if (c.muted) scripted::MuteCapture();
    Deliver(c.quietFrames);
    Deliver(c.soundFrames, 300);
    Deliver(kRate);  // a second more of silence changes nothing
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), c.told ? 1u : 0u);
    if (c.told) {
        EXPECT_EQ(events[0].news, TakeNews::SilentStart);
        EXPECT_EQ(events[0].muted, c.muted);
    }
    Deliver(10 * kRate);
    EXPECT_TRUE(rec_.TakeEvents().empty()) << "told once a take, if at all";
}

INSTANTIATE_TEST_SUITE_P(
    Takes, SilentStartTest,
    ::testing::Values(StartCase{"AllQuiet", 10 * kRate, 0, false, true},
                      StartCase{"Muted", 10 * kRate, 0, true, true},
                      StartCase{"SoundAtTenSeconds", 10 * kRate, kRate, false, true},
                      StartCase{"SoundJustBefore", 10 * kRate - 1920, 1920, false, false},
                      StartCase{"SoundFirst", 0, kRate, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeEventsTest, SilentStartWaitsForTheTenSeconds) {
    Deliver(10 * kRate - 1920);
    EXPECT_TRUE(News().empty());
    Deliver(1920);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::SilentStart});
}

TEST_F(TakeEventsTest, FirstClippedPlaceIsToldWithItsPlaceOnce) {
    Deliver(42 * kRate + 17, 200);
    EXPECT_TRUE(News().empty());
    Deliver(5, 32767);
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].news, TakeNews::Clipping);
    EXPECT_EQ(events[0].frame, 42 * kRate + 17);
    Deliver(3 * kRate, 200);
    Deliver(5, -32768);
    EXPECT_TRUE(News().empty()) << "a later place is for the report";
}

// The block that makes a silent start or the first clipped place wakes the window at once, and no
// other block does: the news is not left for the window's next look.
TEST_F(TakeEventsTest, TheBlockThatMakesNewsWakesTheWindowAndNoOtherDoes) {
    struct Woken {
        int count = 0;
        static void Wake(void* user) { ++static_cast<Woken*>(user)->count; }
    } woken;
    recorder::SetNewsWake(&Woken::Wake, &woken);
    struct Unset {
        ~Unset() { recorder::SetNewsWake(nullptr, nullptr); }
    } unset;
    Deliver(10 * kRate - 1920);
    EXPECT_EQ(woken.count, 0);
    Deliver(1920);
    EXPECT_EQ(woken.count, 1) << "the tenth second of silence";
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::SilentStart});
    Deliver(3 * kRate, 200);
    EXPECT_EQ(woken.count, 1) << "sound after the tenth second is no news";
    Deliver(5, 32767);
    EXPECT_EQ(woken.count, 2) << "the first clipped place";
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::Clipping});
    Deliver(kRate, 200);
    Deliver(5, -32768);
    EXPECT_EQ(woken.count, 2) << "a later place is for the report";
}

TEST_F(TakeEventsTest, ATakeWithSoundInItsFirstTenSecondsWakesNobodyAtThem) {
    int count = 0;
    recorder::SetNewsWake([](void* user) { ++*static_cast<int*>(user); }, &count);
    struct Unset {
        ~Unset() { recorder::SetNewsWake(nullptr, nullptr); }
    } unset;
    Deliver(kRate, 300);
    Deliver(10 * kRate);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(News().empty());
}

TEST_F(TakeEventsTest, InputAwayThenBackWithItsGap) {
    Deliver(kRate, 100);
    scripted::SetAway(true);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::InputAway});
    EXPECT_TRUE(News().empty()) << "still away: nothing new";
    scripted::AddGap(kRate, 230400);
    scripted::SetAway(false);
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].news, TakeNews::InputBack);
    EXPECT_EQ(events[0].gapFrames, 230400u);
    // A second absence is told again.
    scripted::SetAway(true);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::InputAway});
}

TEST_F(TakeEventsTest, InputAwayThatEndsTheCaptureIsNotToldAsBack) {
    Deliver(kRate, 100);
    scripted::SetAway(true);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::InputAway});
    // The capture has left its absence for its end, and still hands on its last block.
    scripted::EndingCapture(kEndInputGone);
    EXPECT_TRUE(News().empty()) << "an end is told by the end, not as the input back";
    scripted::EndCapture(kEndInputGone);
    EXPECT_TRUE(News().empty());
}

// The gaps a take has when its input goes, and what the library lists once it is back.
struct AbsenceCase {
    const char* name;
    std::vector<BassGap> before;        // listed before the input went
    std::vector<BassGap> added;         // listed once it is back
    std::uint64_t grown;                // frames the last gap listed before grows by, once it is back
    std::uint64_t told;                 // the gap the back notice tells
};

class AbsenceGapTest : public TakeEventsTest, public ::testing::WithParamInterface<AbsenceCase> {};

TEST_P(AbsenceGapTest, TheBackNoticeTellsTheAbsencesOwnGap) {
    const AbsenceCase& c = GetParam();
    Deliver(2 * kRate, 100);
    for (const BassGap& gap : c.before) gap.cause == kGapSlept ? scripted::AddSleptGap(gap.start, gap.frames)
                                                             : scripted::AddGap(gap.start, gap.frames);
    scripted::SetAway(true);
    EXPECT_EQ(News(), std::vector<TakeNews>{TakeNews::InputAway});
    if (c.grown > 0) scripted::GrowLastGap(c.grown);
    for (const BassGap& gap : c.added) gap.cause == kGapSlept ? scripted::AddSleptGap(gap.start, gap.frames)
                                                            : scripted::AddGap(gap.start, gap.frames);
    scripted::SetAway(false);
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].news, TakeNews::InputBack);
    EXPECT_EQ(events[0].gapFrames, c.told);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, AbsenceGapTest,
    ::testing::Values(
        AbsenceCase{"ItsOwn", {}, {{2 * kRate, 230400}}, 0, 230400},
        AbsenceCase{"AfterEarlierGaps", {{kRate / 2, 4800}}, {{2 * kRate, 230400}}, 0, 230400},
        // A hole just before the input went, touching its absence: one gap, grown by the absence.
        AbsenceCase{"MergedIntoATouchingGap", {{2 * kRate - 9600, 9600}}, {}, 230400, 240000},
        // The machine slept while the capture settled on its input again: a gap of its own, after.
        AbsenceCase{"ASleepAfterIt", {}, {{2 * kRate, 230400}, {2 * kRate + 230400, 480000, kGapSlept}}, 0, 230400},
        // The absence was a sleep: its gap is the sleep's.
        AbsenceCase{"ItWasASleep", {{kRate / 2, 4800}}, {{2 * kRate, 480000, kGapSlept}}, 0, 480000},
        // Away before anything came: no gap to tell of.
        AbsenceCase{"NoGap", {{kRate / 2, 4800}}, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeEventsTest, NothingIsToldOutsideARecording) {
    Deliver(10 * kRate);
    rec_.StopRecording();
    EXPECT_TRUE(rec_.TakeEvents().empty());
}

TEST_F(TakeEventsTest, LevelChangesOfOtherProgramsReachTheReportAndGoWithTheNextTake) {
    Deliver(kRate, 100);
    scripted::ChangeLevelElsewhere(0.6f);
    scripted::ChangeLevelElsewhere(0.85f);
    rec_.StopRecording();
    EXPECT_EQ(rec_.LevelChanges(), 2u);
    EXPECT_FLOAT_EQ(rec_.LastOtherLevel(), 0.85f);
    ASSERT_EQ(rec_.StartRecording(0), recorder::StartOutcome::Started);
    EXPECT_EQ(rec_.LevelChanges(), 0u);
    rec_.StopRecording();
    EXPECT_EQ(rec_.LevelChanges(), 0u) << "the new take's capture has no change of its own";
}

// An image with room for 10 minutes and 2 seconds of samples.
class RoomTest : public TakeEventsTest {
protected:
    static constexpr std::uint64_t kFrames = recorder::kRoomWarningFrames + 2 * kRate;
    RoomTest() : TakeEventsTest(recorder::kHeaderBytes + kFrames * recorder::kFrameBytes) {}
};

TEST_F(RoomTest, ToldOnceTenMinutesBeforeTheLimit) {
    EXPECT_EQ(rec_.RoomLeft().frames, kFrames);
    EXPECT_EQ(rec_.RoomLeft().kind, recorder::RoomKind::Length);
    Deliver(2 * kRate - 1, 100);
    EXPECT_TRUE(News().empty());
    Deliver(1, 100);
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].news, TakeNews::RoomLow);
    EXPECT_EQ(events[0].room, recorder::RoomKind::Length);
    EXPECT_EQ(events[0].minutes, 10u);
    Deliver(kRate, 100);
    EXPECT_TRUE(News().empty());
}

// Room for 5 minutes only, as where the system grants no more address space.
class ShortRoomTest : public TakeEventsTest {
protected:
    ShortRoomTest() : TakeEventsTest(recorder::kHeaderBytes + 5 * 60 * kRate * recorder::kFrameBytes) {}
};

TEST_F(ShortRoomTest, ATakeWithLessRoomFromItsStartIsToldAtOnceWithTheMinutesItHas) {
    const std::vector<TakeEvent> events = rec_.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].news, TakeNews::RoomLow);
    EXPECT_EQ(events[0].room, recorder::RoomKind::Length);
    EXPECT_EQ(events[0].minutes, 5u);
    Deliver(kRate, 100);
    EXPECT_TRUE(News().empty()) << "told once";
}

// Runs `body` in a child with a tmpfs of `diskBytes` of its own at a fresh folder, the take folder
// below it; answers what the child answered (empty when all was well), or "skip: ..." where no
// private mount can be had.
std::string OnASmallDisk(std::uint64_t diskBytes, const std::function<std::string(const std::string&)>& body) {
    std::string pattern = ::testing::TempDir() + "pelvaro-disk-room-XXXXXX";
    char* folder = mkdtemp(pattern.data());
    if (folder == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        close(fds[0]);
        const auto answer = [&](const std::string& text) {
            const ssize_t written = write(fds[1], text.data(), text.size());
            _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
        };
        const std::string size = "size=" + std::to_string(diskBytes);
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder, "tmpfs", 0, size.c_str()) != 0) {
            answer("skip: no private tmpfs mount: " + std::string(std::strerror(errno)));
        }
        scripted::Script script;
        script.inputs = {{"Mikrofon", true, 0.5f}};
        scripted::Reset(script);
        answer(body(std::string(folder) + "/pelvaro"));
    }
    close(fds[1]);
    std::string answer;
    char chunk[256];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    rmdir(folder);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child status " + std::to_string(status);
    return answer;
}

// A disk that holds `frames` of sound, and a page for the header.
std::uint64_t DiskFor(std::uint64_t frames) { return frames * recorder::kFrameBytes + 4096; }

// A take file with room for the longest take, two days: far more frames than 32 bits count. The room is
// exact, and nothing is told early. (A take in memory keeps the WAV limit; only a take file is this long.)
TEST(DayLongRoom, TheRoomOfTwoDaysIsCountedInFramesAndToldOnlyNearItsEnd) {
    constexpr std::uint64_t kFrames = 48ull * 3600 * kRate;
    static_assert(kFrames > (1ull << 32));
    const std::string answer = OnASmallDisk(2 * DiskFor(kFrames), [](const std::string& folder) {
        recorder::WaveImage image(recorder::kMaxTakeBytes, "", folder);
        recorder::Recorder rec(image);
        if (rec.StartRecording(0) != recorder::StartOutcome::Started || !image.FileBacked())
            return std::string("no take file on the disk");
        if (image.Limit() != recorder::kHeaderBytes + kFrames * recorder::kFrameBytes) {
            rlimit space{};
            const bool bounded = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
            return std::string(bounded ? "skip: address space is limited; " : "") + "a limit of " +
                   std::to_string(image.Limit()) + " bytes";
        }
        if (rec.RoomLeft().frames != kFrames || rec.RoomLeft().kind != recorder::RoomKind::Length)
            return "room at the start: " + std::to_string(rec.RoomLeft().frames) + " frames";
        const std::vector<std::int16_t> second(kRate * 2, 100);
        if (!scripted::Deliver(second.data(), static_cast<std::uint32_t>(second.size() * 2)))
            return std::string("a second was refused");
        if (rec.RoomLeft().frames != kFrames - kRate)
            return "room after a second: " + std::to_string(rec.RoomLeft().frames) + " frames";
        if (!rec.TakeEvents().empty()) return std::string("told early");
        rec.DiscardTake();
        return std::string();
    });
    if (answer.rfind("skip:", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "");
}

// A take file that can grow by a little more than 10 minutes, for its disk or for the file size limit:
// the take is told what ends it, 10 minutes before.
class FileRoom : public ::testing::TestWithParam<recorder::RoomKind> {};

TEST_P(FileRoom, ATakeFileThatCanGrowLittleMoreIsToldTenMinutesBeforeItsEnd) {
    const recorder::RoomKind kind = GetParam();
    const std::uint64_t room = DiskFor(recorder::kRoomWarningFrames + 20 * kRate);
    // For the limit, a disk with room to spare and the limit at what the small disk would hold.
    const std::uint64_t disk = kind == recorder::RoomKind::Disk ? room : 2 * room;
    const std::string answer = OnASmallDisk(disk, [kind, room](const std::string& folder) {
        if (kind == recorder::RoomKind::FileSize) {
            // As the program runs: past the limit a write is refused, not fatal.
            recorder::AnswerFileSizeLimit();
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = room;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit: " + std::string(std::strerror(errno));
        }
        recorder::WaveImage image(recorder::kMaxImageBytes, "", folder);
        recorder::Recorder rec(image);
        if (rec.StartRecording(0) != recorder::StartOutcome::Started || !image.FileBacked())
            return std::string("no take file on the small disk");
        const recorder::Room start = rec.RoomLeft();
        if (start.kind != kind || start.frames <= recorder::kRoomWarningFrames ||
            start.frames > recorder::kRoomWarningFrames + 20 * kRate + 4096 / recorder::kFrameBytes) {
            return "room at the start: " + std::to_string(start.frames) + " frames";
        }
        // Sound until 10 minutes are left, a second at a time as the capture hands it on.
        const std::vector<std::int16_t> second(kRate * 2, 100);
        for (std::uint64_t delivered = 0;;) {
            if (!scripted::Deliver(second.data(), static_cast<std::uint32_t>(second.size() * 2)))
                return "a block was refused after " + std::to_string(delivered) + " s";
            ++delivered;
            const std::vector<TakeEvent> events = rec.TakeEvents();
            if (!events.empty()) {
                if (events.size() != 1 || events[0].news != TakeNews::RoomLow || events[0].room != kind ||
                    events[0].minutes != 10) {
                    return std::string("not the warning of 10 minutes of what ends the take");
                }
                break;
            }
            if (delivered > 21) return "no warning after " + std::to_string(delivered) + " s";
        }
        const std::uint64_t left = rec.RoomLeft().frames;
        if (left > recorder::kRoomWarningFrames || left + kRate < recorder::kRoomWarningFrames)
            return "told with " + std::to_string(left) + " frames left";
        rec.DiscardTake();
        return std::string();
    });
    if (answer.rfind("skip:", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "");
}

INSTANTIATE_TEST_SUITE_P(Limits, FileRoom, ::testing::Values(recorder::RoomKind::Disk, recorder::RoomKind::FileSize),
                         [](const auto& info) {
                             return std::string(info.param == recorder::RoomKind::Disk ? "Disk" : "FileSizeLimit");
                         });

// A take that starts on a disk with room for 7 and a half minutes is told at once that it has 7.
TEST(DiskRoom, ATakeThatStartsShortOfRoomIsToldTheMinutesItHas) {
    const std::string answer = OnASmallDisk(DiskFor(7 * 60 * kRate + 30 * kRate), [](const std::string& folder) {
        recorder::WaveImage image(recorder::kMaxImageBytes, "", folder);
        recorder::Recorder rec(image);
        if (rec.StartRecording(0) != recorder::StartOutcome::Started || !image.FileBacked())
            return std::string("no take file on the small disk");
        const std::vector<TakeEvent> events = rec.TakeEvents();
        if (events.size() != 1 || events[0].news != TakeNews::RoomLow || events[0].room != recorder::RoomKind::Disk)
            return "told at the start: " + std::to_string(events.size()) + " events, not the disk's";
        if (events[0].minutes != 7) return "told " + std::to_string(events[0].minutes) + " minutes";
        const std::vector<std::int16_t> second(kRate * 2, 100);
        if (!scripted::Deliver(second.data(), static_cast<std::uint32_t>(second.size() * 2)) || !rec.TakeEvents().empty())
            return std::string("told again");
        rec.DiscardTake();
        return std::string();
    });
    if (answer.rfind("skip:", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "");
}

}  // namespace
