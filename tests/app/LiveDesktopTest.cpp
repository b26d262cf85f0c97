// The window on a desktop that changes under it: inputs that come and go, levels set elsewhere,
// captures that end by themselves, a sound server that restarts.
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QElapsedTimer>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sched.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "FormFixture.h"
#include "InputFollower.h"
#include "Inputs.h"
#include "Recorder.h"
#include "TakeFile.h"
#include "TakeFileBacking.h"

using scripted::Calls;
using scripted::CallsOf;
using scripted::Input;
using Strings = std::vector<std::string>;
using States = FormFixture::States;

namespace {

const States kRecording{"Stopp", false, false, false};
const States kRecorded{"Aufnahme", true, true, true};
const States kNotPlayable{"Aufnahme", false, true, false};

std::vector<std::uint8_t> Block(std::size_t bytes, std::uint8_t seed) {
    std::vector<std::uint8_t> block(bytes);
    for (std::size_t i = 0; i < bytes; ++i) block[i] = static_cast<std::uint8_t>(seed + i * 3);
    return block;
}

// The private writable memory of this process, which RLIMIT_DATA bounds.
rlim_t DataBytes() {
    rlim_t kib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned long value = 0;
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "VmData: %lu kB", &value) == 1) kib = value;
        std::fclose(status);
    }
    return kib << 10;
}

constexpr std::uint32_t kBlockBytes = 3840;

int PercentOf(const Input& input) { return recorder::PercentFromLevel(*input.level); }

// Mikrofon (off), Eingang (on, 75 %), as the window starts with.
const std::vector<Input> kStart = {{"Mikrofon", false, 0.5f}, {"Eingang", true, 0.75f}};

struct ListCase {
    const char* name;
    std::vector<Input> before;
    std::vector<Input> fresh;  // as the library reports it once taken
    Strings listed;
    int selected;
    Strings setInputCalls;  // every BASS_RecordSetInput the change leads to
    int slider;
};

class ListFollowsTest : public FormFixture, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListFollowsTest, TakesTheFreshListKeepsTheSelectionBySourceAndRaisesNoChange) {
    const ListCase& c = GetParam();
    scripted::Script script;
    script.inputs = c.before;
    TForm1& form = Create(script);
    const int sliderBefore = form.TrackBar1->value();
    scripted::ForgetCalls();

    scripted::Current().freshInputs = c.fresh;
    Wake();

    EXPECT_EQ(CallsOf("BASS_RecordTakeInputs"), Strings{"BASS_RecordTakeInputs()"});
    EXPECT_EQ(ListedNames(), c.listed);
    EXPECT_EQ(form.ComboBox1->currentIndex(), c.selected);
    EXPECT_EQ(CallsOf("BASS_RecordSetInput"), c.setInputCalls);
    EXPECT_EQ(form.TrackBar1->value(), c.slider < 0 ? sliderBefore : c.slider);
    EXPECT_EQ(form.Label2->text(), QString::number(form.TrackBar1->value()) + QStringLiteral(" %"));
    EXPECT_TRUE(form.ComboBox1->isEnabled());
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ListFollowsTest,
    ::testing::Values(
        ListCase{"AddedAfterTheSelected", kStart,
                 {{"Mikrofon", false, 0.5f}, {"Eingang", true, 0.75f}, {"Headset", false, 0.2f}},
                 {"Mikrofon", "Eingang", "Headset"}, 1, {}, 75},
        ListCase{"AddedBeforeTheSelected", kStart,
                 {{"Headset", false, 0.2f}, {"Mikrofon", false, 0.5f}, {"Eingang", true, 0.75f}},
                 {"Headset", "Mikrofon", "Eingang"}, 2, {}, 75},
        ListCase{"OtherRemoved", kStart, {{"Eingang", true, 0.75f}}, {"Eingang"}, 0, {}, 75},
        // The library's default stands in for the chosen input: shown with its level, not made
        // the choice, nothing written.
        ListCase{"SelectedRemoved", kStart, {{"Mikrofon", true, 0.3f}}, {"Mikrofon"}, 0, {}, 30},
        ListCase{"AllRemoved", kStart, {}, {}, -1, {}, -1},
        // With no input at start nothing was chosen: the first one to come is listed for the user
        // to pick, and nothing is switched behind their back.
        ListCase{"FirstInputAppears", {}, {{"Mikrofon", false, 0.6f}}, {"Mikrofon"}, -1, {}, -1},
        // The server is away: the last list stays and none of its inputs can be asked; the choice
        // the library keeps stays selected.
        ListCase{"ServerAway", kStart, {{"Mikrofon", false, std::nullopt}, {"Eingang", false, std::nullopt}},
                 {"Mikrofon", "Eingang"}, 1, {}, 75},
        // A headset's microphone picked behind its card's profile, whose source is still coming:
        // the list changed with the profile, no input is on, and the pick stays selected.
        ListCase{"PickWaitsForItsProfilesSource", kStart,
                 {{"Monitor of Headset", false, 1.0f}, {"Mikrofon", false, 0.5f}, {"Eingang", false, std::nullopt}},
                 {"Monitor of Headset", "Mikrofon", "Eingang"}, 2, {}, -1},
        // In a list of equal texts the selection follows what the input is, not its text.
        ListCase{"EqualNamesKeptByIdentity",
                 {{"USB-Mikrofon", false, 0.5f, "usb-1"}, {"USB-Mikrofon (2)", true, 0.75f, "usb-2"}},
                 {{"Eingang", false, 0.2f}, {"USB-Mikrofon", true, 0.75f, "usb-2"},
                  {"USB-Mikrofon (2)", false, 0.5f, "usb-1"}},
                 {"Eingang", "USB-Mikrofon", "USB-Mikrofon (2)"}, 1, {}, 75}),
    [](const auto& info) { return std::string(info.param.name); });

// A chosen input goes away while no recording runs and comes back: meanwhile the default stands in,
// shown but not made the choice; once back, the chosen input is selected again and recorded from.
struct AwayCase {
    const char* name;
    std::vector<Input> start;
    int picked;                  // the user's pick
    std::vector<Input> away;     // the list while the chosen input is away
    int standIn;                 // the default standing in meanwhile
    std::vector<Input> back;     // the list once it is back, with the library's on/off states
    int selectedBack;
};

class ChosenAwayTest : public FormFixture, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(ChosenAwayTest, TheDefaultStandsInUntilTheChosenInputIsBack) {
    const AwayCase& c = GetParam();
    scripted::Script script;
    script.inputs = c.start;
    TForm1& form = Create(script);
    form.ComboBox1->setCurrentIndex(c.picked);
    form.ComboBox1Change();  // as the user's pick raises it
    const std::string chosen = scripted::Current().inputs[static_cast<std::size_t>(c.picked)].Id();
    scripted::ForgetCalls();

    scripted::Current().freshInputs = c.away;
    Wake();
    EXPECT_EQ(form.ComboBox1->currentIndex(), c.standIn) << "the default is shown";
    EXPECT_TRUE(CallsOf("BASS_RecordSetInput").empty()) << "the default is not made the choice";
    EXPECT_EQ(scripted::Chosen(), chosen);

    scripted::Current().freshInputs = c.back;
    Wake();
    EXPECT_EQ(form.ComboBox1->currentIndex(), c.selectedBack) << "the chosen input is selected again";
    EXPECT_TRUE(CallsOf("BASS_RecordSetInput").empty()) << "the library has it on already";
    EXPECT_EQ(form.TrackBar1->value(), PercentOf(c.back[static_cast<std::size_t>(c.selectedBack)]));

    Record();
    EXPECT_EQ(Commands(), kRecording);
    EXPECT_EQ(scripted::Chosen(), chosen) << "recorded from the chosen input";
    const auto block = Block(kBlockBytes, 3);
    ASSERT_TRUE(scripted::Deliver(block.data(), kBlockBytes));
    Record();
    EXPECT_EQ(Commands(), kRecorded);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ChosenAwayTest,
    ::testing::Values(
        // A USB microphone unplugged and plugged back a second later, under a new place in the list.
        AwayCase{"DeviceReplugged",
                 {{"Eingebautes Audio", true, 0.5f, "builtin"}, {"USB-Mikrofon", false, 0.4f, "usb"}},
                 1,
                 {{"Eingebautes Audio", true, 0.5f, "builtin"}},
                 0,
                 {{"USB-Mikrofon", true, 0.4f, "usb"}, {"Eingebautes Audio", false, 0.5f, "builtin"}},
                 0},
        // The jack of a card's line input pulled and plugged back: the card's source stays, listed
        // by its description while only one port is usable.
        AwayCase{"PortJackPulledAndPluggedBack",
                 {{"Mikrofon \u2013 Eingebautes Audio", true, 0.5f, "card:mic"},
                  {"Line-In \u2013 Eingebautes Audio", false, 0.8f, "card:line"}},
                 1,
                 {{"Eingebautes Audio", true, 0.5f, "card"}},
                 0,
                 {{"Mikrofon \u2013 Eingebautes Audio", false, 0.5f, "card:mic"},
                  {"Line-In \u2013 Eingebautes Audio", true, 0.8f, "card:line"}},
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormFixture, WakeWithoutAChangeDoesNothing) {
    Create(TwoInputs());
    scripted::ForgetCalls();
    // A notify that finds the count as the window saw it last (Wake() grows it by one).
    scripted::Current().freshInputs = std::vector<Input>{{"Neu", true, 0.1f}};
    --scripted::Current().changes;
    Wake();
    EXPECT_EQ(Calls(), Strings{"BASS_RecordGetChanges()"});
    Wake();
    EXPECT_EQ(ListedNames(), Strings{"Neu"});
}

TEST_F(FormFixture, ListWaitsForTheRecordingToEnd) {
    TForm1& form = Create(TwoInputs());
    Record();
    scripted::ForgetCalls();
    scripted::Current().freshInputs =
        std::vector<Input>{{"Headset", false, 0.2f}, {"Mikrofon", false, 0.5f}, {"Eingang", true, 0.75f}};
    Wake();
    EXPECT_TRUE(CallsOf("BASS_RecordTakeInputs").empty()) << "indices keep their meaning while a capture runs";
    EXPECT_EQ(ListedNames(), (Strings{"Mikrofon", "Eingang"}));
    EXPECT_FALSE(form.ComboBox1->isEnabled());

    Record();
    EXPECT_EQ(Commands(), kRecorded);
    EXPECT_EQ(ListedNames(), (Strings{"Headset", "Mikrofon", "Eingang"}));
    EXPECT_EQ(form.ComboBox1->currentIndex(), 2) << "the selection is kept by its source";
    EXPECT_TRUE(CallsOf("BASS_RecordSetInput").empty());
}

struct LevelCase {
    const char* name;
    bool recording;
    std::optional<float> level;  // set elsewhere; nothing: cannot be read
    int slider;
};

class LevelFollowsTest : public FormFixture, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelFollowsTest, ShowsTheLevelSetElsewhereWithoutWritingItBack) {
    const LevelCase& c = GetParam();
    TForm1& form = Create(TwoInputs());
    if (c.recording) Record();
    scripted::ForgetCalls();

    scripted::Current().inputs[1].level = c.level;
    Wake();
    EXPECT_EQ(form.TrackBar1->value(), c.slider);
    EXPECT_EQ(form.Label2->text(), QString::number(c.slider) + QStringLiteral(" %"));
    EXPECT_TRUE(CallsOf("BASS_RecordSetInput").empty()) << "nothing is written back";
    EXPECT_EQ(scripted::Current().inputs[1].level, c.level);

    // The user's next move is written as before.
    scripted::Current().inputs[1].level = 0.5f;
    form.TrackBar1->setFocus();
    QTest::keyClick(form.TrackBar1, Qt::Key_Left);
    EXPECT_EQ(CallsOf("BASS_RecordSetInput"),
              Strings{"BASS_RecordSetInput(1, 0x0, " + QString::number((c.slider - 10) / 100.0).toStdString() + ")"});
    EXPECT_EQ(Commands().caption, c.recording ? "Stopp" : "Aufnahme");
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelFollowsTest,
                         ::testing::Values(LevelCase{"Idle", false, 0.3f, 30},
                                           LevelCase{"DuringARecording", true, 0.3f, 30},
                                           LevelCase{"Unchanged", false, 0.75f, 75},
                                           LevelCase{"Unreadable", false, std::nullopt, 75}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Ending {
    InputGone, ServerGone, ServerGoneNoStream, LimitReached, MemoryRefused, LibraryOutOfMemory, DiskFull, FileCut,
    SizeLimit, Unreported, ClickFirst
};

// The file size limit of the SizeLimit case: room for a few reservations of the take file.
constexpr rlim_t kFileSizeLimit = 4u << 20;
constexpr int kStorageWatchdogMs = 60000;

struct EndCase {
    const char* name;
    Ending ending;
    const char* message;
    States states;
};

class EndedByItselfTest : public FormFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndedByItselfTest, FinishesAtOnceKeepsEveryFrameThenSaysWhy) {
    const EndCase& c = GetParam();
    // Room for three blocks and half a fourth (and half a frame) in the image that reaches its limit.
    const std::uint64_t limit = c.ending == Ending::LimitReached ? 44 + 3 * kBlockBytes + kBlockBytes / 2 + 2
                                                                  : recorder::kMaxImageBytes;
    // Memory is refused to an image in memory: no take file can be had under a file.
    if (c.ending == Ending::MemoryRefused) qputenv("XDG_CACHE_HOME", "/dev/null");
    // The take file's disk is a file system of 2 MiB, seen by this process only.
    QTemporaryDir small;
    if (c.ending == Ending::DiskFull) {
        ASSERT_TRUE(small.isValid());
        const QByteArray where = QFile::encodeName(small.path());
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", where.constData(), "tmpfs", 0, "size=2m") != 0)
            GTEST_SKIP() << "no private tmpfs mount: " << std::strerror(errno);
        qputenv("XDG_CACHE_HOME", where);
    }
    // Out of the way before the folder goes.
    const std::unique_ptr<QTemporaryDir, void (*)(QTemporaryDir*)> unmount(
        c.ending == Ending::DiskFull ? &small : nullptr,
        [](QTemporaryDir* dir) { umount2(QFile::encodeName(dir->path()).constData(), MNT_DETACH); });
    // The take file may not grow past kFileSizeLimit from its start on; the limit goes before the save.
    rlimit fileSize{};
    getrlimit(RLIMIT_FSIZE, &fileSize);
    const rlim_t unlimited = fileSize.rlim_cur;
    const auto restoreFileSize = [&] {
        fileSize.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &fileSize);
    };
    const std::unique_ptr<const void, std::function<void(const void*)>> restore(
        &fileSize, [&](const void*) { restoreFileSize(); });
    if (c.ending == Ending::SizeLimit) {
        fileSize.rlim_cur = kFileSizeLimit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &fileSize), 0);
    }
    TForm1& form = Create(TwoInputs(), limit);
    States atMessage{};
    bool lockAtMessage = true;
    app::SetMessageSink([&](QWidget*, app::MessageKind kind, const QString& text) {
        messages.push_back({kind, text, true, Calls().size()});
        atMessage = Commands();
        lockAtMessage = form.HoldsSleepLock();
    });
    Record();
    if (c.ending == Ending::LimitReached || c.ending == Ending::DiskFull || c.ending == Ending::SizeLimit) {
        // So short a take is told at its start how little room it has.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("Noch weniger als eine Minute, dann ")))
            << messages[0].text.toStdString();
        messages.clear();
    }
    for (std::uint8_t i = 0; i < 3; ++i) {
        const auto block = Block(kBlockBytes, i);
        ASSERT_TRUE(scripted::Deliver(block.data(), kBlockBytes));
    }
    std::uint64_t kept = 44 + 3 * kBlockBytes;

    switch (c.ending) {
        case Ending::InputGone: scripted::EndCapture(kEndInputGone, true); break;
        case Ending::ServerGone: scripted::EndCapture(kEndServerGone, true); break;
        case Ending::LibraryOutOfMemory: scripted::EndCapture(kEndNoMemory, true); break;
        case Ending::ServerGoneNoStream:
            scripted::Current().streamHandle = 0;
            scripted::EndCapture(kEndServerGone, true);
            break;
        case Ending::LimitReached: {
            const auto block = Block(kBlockBytes, 7);
            EXPECT_FALSE(scripted::Deliver(block.data(), kBlockBytes));
            kept = limit - 2;  // the whole frames that fit
            break;
        }
        case Ending::MemoryRefused: {
            // A block past the memory committed so far, with no more private memory granted.
            const auto block = Block(16u << 20, 9);
            rlimit saved{};
            getrlimit(RLIMIT_DATA, &saved);
            rlimit tight = saved;
            tight.rlim_cur = DataBytes();  // 0 would mean no limit to the kernel
            setrlimit(RLIMIT_DATA, &tight);
            const bool goesOn = scripted::Deliver(block.data(), static_cast<std::uint32_t>(block.size()), false);
            setrlimit(RLIMIT_DATA, &saved);
            ASSERT_FALSE(goesOn) << "the data limit did not bite";
            scripted::RaiseChange();
            break;
        }
        case Ending::DiskFull: {
            ASSERT_TRUE(form.Image()->FileBacked());
            // A block larger than the whole disk: no room can be had for it.
            const auto block = Block(4u << 20, 9);
            ASSERT_FALSE(scripted::Deliver(block.data(), static_cast<std::uint32_t>(block.size()), false));
            scripted::RaiseChange();
            break;
        }
        case Ending::FileCut: {
            const recorder::WaveImage& image = *form.Image();
            ASSERT_TRUE(image.FileBacked());
            ASSERT_TRUE(image.SettleStorage(std::chrono::milliseconds(kStorageWatchdogMs)));
            // Another program cuts the take file behind the second block.
            kept = 44 + 2 * kBlockBytes;
            const std::string file = recorder::DefaultTakeFolder() + "/" + image.TakeFileName();
            ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(recorder::ImageAt() + kept)), 0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return image.Fault() != recorder::StorageFault::None; },
                                        kStorageWatchdogMs))
                << "the cut is noticed";
            const auto block = Block(kBlockBytes, 9);
            ASSERT_FALSE(scripted::Deliver(block.data(), kBlockBytes, false)) << "nothing more is stored";
            scripted::RaiseChange();
            break;
        }
        case Ending::SizeLimit: {
            const recorder::WaveImage& image = *form.Image();
            ASSERT_TRUE(image.FileBacked());
            // Blocks as the storage has room staged for them, so none becomes a gap, until the take
            // file's room ends at the limit.
            const auto block = Block(kBlockBytes, 9);
            QElapsedTimer watchdog;
            watchdog.start();
            bool stored = true;
            while (stored && watchdog.elapsed() < kStorageWatchdogMs) {
                const bool atLimit = image.Fault() == recorder::StorageFault::SizeLimit && image.DiskRoom() < kBlockBytes;
                if (!atLimit && image.StagedRoom() < kBlockBytes) {
                    QTest::qWait(1);
                    continue;
                }
                stored = scripted::Deliver(block.data(), kBlockBytes, false);
            }
            ASSERT_FALSE(stored) << "the take ends at the file size limit";
            EXPECT_LE(image.Size(), kFileSizeLimit);
            // The file holds its head before the image.
            EXPECT_GE(image.Size() + recorder::ImageAt() + (1u << 20), kFileSizeLimit) << "the room below the limit is used";
            kept = image.Size();
            restoreFileSize();
            scripted::RaiseChange();
            break;
        }
        case Ending::Unreported: scripted::EndCapture(kEndInputGone, false); break;
        case Ending::ClickFirst:
            scripted::EndCapture(kEndInputGone, false);
            Record();
            break;
    }
    if (c.ending == Ending::Unreported) {
        EXPECT_EQ(Commands(), kRecording);
        // Only the window's own watch finds it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !messages.empty(); }, 4 * app::InputFollower::kCaptureWatchMs));
    } else {
        RunPosted();
    }

    ASSERT_EQ(messages.size(), 1u) << "one message, also when no stream can be made";
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[0].text, QString::fromUtf8(c.message));
    EXPECT_EQ(atMessage, c.states) << "finished before the message shows";
    EXPECT_FALSE(lockAtMessage);
    EXPECT_EQ(Commands(), c.states);
    EXPECT_EQ(form.Image()->Size(), kept) << "every frame that arrived is kept";
    EXPECT_EQ(scripted::LastStreamImage().size(), c.states.play ? kept : 0u);
    EXPECT_EQ(CallsOf("BASS_RecordStart").size(), 1u) << "no new recording is started";

    // Once finished, the record command starts a new recording.
    messages.clear();
    scripted::Current().streamHandle = 300;
    Record();
    EXPECT_EQ(Commands(), kRecording);
    // The take before holds the small disk until the new one runs: the new one gets a take file there
    // only where the cut of the take before has already given its spare room back, and is then told
    // how little room it has; else it is in memory. The file size limit is lifted by now.
    const bool shortOfRoom =
        c.ending == Ending::LimitReached || (c.ending == Ending::DiskFull && form.Image()->FileBacked());
    EXPECT_EQ(messages.size(), shortOfRoom ? 1u : 0u) << "only the room of so short a take";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EndedByItselfTest,
    ::testing::Values(
        EndCase{"InputGone", Ending::InputGone,
                "Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.", kRecorded},
        EndCase{"ServerGone", Ending::ServerGone,
                "Die Aufnahme wurde beendet: Die Verbindung zum Sound-Server ist abgebrochen.", kRecorded},
        EndCase{"ServerGoneNoStream", Ending::ServerGoneNoStream,
                "Die Aufnahme wurde beendet: Die Verbindung zum Sound-Server ist abgebrochen.", kNotPlayable},
        EndCase{"LimitReached", Ending::LimitReached,
                "Die Aufnahme wurde beendet: Die größtmögliche Länge ist erreicht.", kRecorded},
        EndCase{"MemoryRefused", Ending::MemoryRefused,
                "Die Aufnahme wurde beendet: Es ist kein Arbeitsspeicher mehr frei.", kRecorded},
        EndCase{"LibraryOutOfMemory", Ending::LibraryOutOfMemory,
                "Die Aufnahme wurde beendet: Es ist kein Arbeitsspeicher mehr frei.", kRecorded},
        EndCase{"DiskFull", Ending::DiskFull, "Die Aufnahme wurde beendet: Der Datenträger ist voll.", kRecorded},
        EndCase{"TakeFileCut", Ending::FileCut,
                "Die Aufnahme wurde beendet: Die Aufnahmedatei wurde von einem anderen Programm gekürzt.", kRecorded},
        EndCase{"FileSizeLimit", Ending::SizeLimit,
                "Die Aufnahme wurde beendet: Die Aufnahmedatei hat die größte Dateigröße erreicht, die das System "
                "erlaubt.",
                kRecorded},
        EndCase{"UnreportedFoundByTheWatch", Ending::Unreported,
                "Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.", kRecorded},
        EndCase{"RecordCommandBeforeTheWake", Ending::ClickFirst,
                "Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.", kRecorded}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormFixture, ChosenInputGoneDuringRecordingLeavesTheDefaultSelected) {
    TForm1& form = Create(TwoInputs());
    Record();
    scripted::Current().freshInputs = std::vector<Input>{{"Mikrofon", true, 0.4f}};
    scripted::EndCapture(kEndInputGone, true);
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Commands(), kRecorded);
    EXPECT_EQ(ListedNames(), Strings{"Mikrofon"});
    EXPECT_EQ(form.ComboBox1->currentIndex(), 0);
    EXPECT_TRUE(scripted::Current().inputs[0].on);
    EXPECT_EQ(form.TrackBar1->value(), 40);
}

struct RestartCase {
    const char* name;
    std::vector<Input> back;  // the list once the server is back
    int selected;
    bool applied;  // the selection was applied as a user's choice
    int slider;
    // The list a moment later, when the server has set up the device chosen before (the library
    // then has it on again), and where it is; nothing when it was there at once.
    std::optional<std::vector<Input>> later = std::nullopt;
    int selectedLater = -1;
};

class ServerRestartTest : public FormFixture, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ServerRestartTest, ListSelectionAndLevelComeBackAndRecordingWorks) {
    const RestartCase& c = GetParam();
    TForm1& form = Create(TwoInputs());
    scripted::ForgetCalls();

    // Gone: the last list stays, nothing can be asked.
    scripted::Current().freshInputs = std::vector<Input>{{"Mikrofon", false, std::nullopt}, {"Eingang", false, std::nullopt}};
    Wake();
    EXPECT_EQ(form.ComboBox1->currentIndex(), 1);
    EXPECT_TRUE(CallsOf("BASS_RecordSetInput").empty()) << "nothing is switched while the server is away";

    // Back: the count has grown again, and the library has connected anew.
    const std::uint32_t before = scripted::Current().changes;
    scripted::Current().freshInputs = c.back;
    ++scripted::Current().connects;
    Wake();
    EXPECT_GT(scripted::Current().changes, before);
    Strings names;
    for (const Input& in : c.back) names.push_back(in.name);
    EXPECT_EQ(ListedNames(), names);
    EXPECT_EQ(form.ComboBox1->currentIndex(), c.selected);
    EXPECT_EQ(CallsOf("BASS_RecordSetInput(" + std::to_string(c.selected) + ", 0x20000").size(), c.applied ? 1u : 0u);
    EXPECT_EQ(form.TrackBar1->value(), c.slider);
    EXPECT_EQ(form.Label2->text(), QString::number(c.slider) + QStringLiteral(" %"));

    if (c.later) {
        scripted::ForgetCalls();
        scripted::Current().freshInputs = c.later;
        Wake();
        EXPECT_EQ(form.ComboBox1->currentIndex(), c.selectedLater) << "the chosen input is selected again";
        EXPECT_EQ(form.ComboBox1->currentText(), QStringLiteral("Eingang"));
        EXPECT_TRUE(CallsOf("BASS_RecordSetInput").empty()) << "the library has it on already";
        EXPECT_EQ(form.TrackBar1->value(), 60);
    }

    Record();
    EXPECT_EQ(Commands(), kRecording);
    const auto block = Block(kBlockBytes, 1);
    ASSERT_TRUE(scripted::Deliver(block.data(), kBlockBytes));
    Record();
    EXPECT_EQ(Commands(), kRecorded);
    Play();
    EXPECT_EQ(CallsOf("BASS_ChannelPlay").size(), 1u);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Returns, ServerRestartTest,
    ::testing::Values(
        RestartCase{"ChosenSourceBackElsewhere",
                    {{"Monitor", false, 1.0f}, {"Eingang", true, 0.6f}, {"Mikrofon", false, 0.5f}}, 1, false, 60},
        // The default stands in, shown but not made the choice, until the chosen device is set up.
        RestartCase{"ChosenSourceComesAMomentLater",
                    {{"Monitor", false, 1.0f}, {"Mikrofon", true, 0.5f}},
                    1,
                    false,
                    50,
                    std::vector<Input>{{"Monitor", false, 1.0f}, {"Mikrofon", false, 0.5f}, {"Eingang", true, 0.6f}},
                    2}),
    [](const auto& info) { return std::string(info.param.name); });

// A record click right after the server restarted, before the chosen input is set up again: the
// library refuses the start rather than record the default unseen. The window says so, then shows
// the default standing in once it follows the library's change, and a second click records that.
TEST_F(FormFixture, AStartRefusedRightAfterARestartIsToldAndTheStandInIsShownForTheNextClick) {
    TForm1& form = Create(TwoInputs());
    scripted::Current().freshInputs = std::vector<Input>{{"Mikrofon", false, std::nullopt}, {"Eingang", false, std::nullopt}};
    Wake();  // the server went away: the list stays, the choice selected
    ASSERT_EQ(form.ComboBox1->currentIndex(), 1);
    scripted::ForgetCalls();

    scripted::Current().recordHandle = 0;
    scripted::Current().freshInputs = std::vector<Input>{{"Monitor", false, 1.0f}, {"Mikrofon", true, 0.5f}};
    Record();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, QStringLiteral("Aufnahme ist nicht möglich"));
    EXPECT_EQ(Commands().caption, "Aufnahme");

    Wake();  // the change of the reconnect the start made
    EXPECT_EQ(ListedNames(), (Strings{"Monitor", "Mikrofon"}));
    EXPECT_EQ(form.ComboBox1->currentIndex(), 1) << "the default standing in is shown";
    EXPECT_TRUE(CallsOf("BASS_RecordSetInput").empty()) << "and not made the choice";

    scripted::Current().recordHandle = 100;
    Record();
    EXPECT_EQ(Commands(), kRecording);
    EXPECT_EQ(messages.size(), 1u);
}

// The window's timers that are running.
std::vector<QTimer*> RunningTimers(TForm1& form) {
    std::vector<QTimer*> running;
    for (QTimer* timer : form.findChildren<QTimer*>())
        if (timer->isActive()) running.push_back(timer);
    return running;
}

TEST_F(FormFixture, NoTimerRunsWhileIdleAndOnlyASlowOneWhileRecording) {
    TForm1& form = Create(TwoInputs());
    EXPECT_TRUE(RunningTimers(form).empty());
    Record();
    const auto running = RunningTimers(form);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_GE(running[0]->interval(), 200) << "a few wake-ups a second at most";
    Record();
    EXPECT_TRUE(RunningTimers(form).empty());
    Record();
    scripted::EndCapture(kEndServerGone, true);
    RunPosted();
    EXPECT_TRUE(RunningTimers(form).empty());
}

// The lagging read is one that comes within the echo time of the user's keys. A busy machine may
// hold the test longer than that between the keys and the change; then the read is no longer a lag
// and the round says nothing, so it is made again, on a fresh window, until one came in time.
TEST_F(FormFixture, LevelReadLaggingBehindTheUsersKeysDoesNotPullTheSliderBack) {
    bool inTime = false;
    for (int round = 0; round < 20 && !inTime; ++round) {
        TForm1& form = Create(TwoInputs());
        form.TrackBar1->setFocus();
        QElapsedTimer sinceKeys;
        sinceKeys.start();
        QTest::keyClick(form.TrackBar1, Qt::Key_Left);
        QTest::keyClick(form.TrackBar1, Qt::Key_Left);
        ASSERT_EQ(form.TrackBar1->value(), 55);
        // The library still reports the first step when the change of it arrives.
        scripted::Current().inputs[1].level = 0.65f;
        Wake();
        const int afterWake = form.TrackBar1->value();
        QTest::keyClick(form.TrackBar1, Qt::Key_Left);
        const int afterKey = form.TrackBar1->value();
        // No look again can have come yet either: it comes an echo time after the change.
        if (sinceKeys.elapsed() >= app::InputFollower::kLevelEchoMs) continue;
        inTime = true;
        EXPECT_EQ(afterWake, 55);
        EXPECT_EQ(afterKey, 45) << "the next key goes on from the user's value";
        // Then another program sets it: shown once the library has caught up, when the window
        // looks again after the echo time.
        scripted::Current().inputs[1].level = 0.2f;
        Wake();
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.TrackBar1->value() == 20; }, 10000));
        EXPECT_EQ(form.Label2->text(), QStringLiteral("20 %"));
        EXPECT_FLOAT_EQ(*scripted::Current().inputs[1].level, 0.2f) << "not written back";
    }
    EXPECT_TRUE(inTime) << "no round came within the echo time of the keys";
}

// These tests run with a system bus address that leads nowhere, as in a container without logind.
TEST_F(FormFixture, RecordsWithoutLogindAndSaysNothingAboutIt) {
    TForm1& form = Create(TwoInputs());
    Record();
    EXPECT_EQ(Commands(), kRecording);
    RunPosted();
    EXPECT_FALSE(form.HoldsSleepLock());
    const auto block = Block(kBlockBytes, 2);
    EXPECT_TRUE(scripted::Deliver(block.data(), kBlockBytes));
    Record();
    EXPECT_EQ(Commands(), kRecorded);
    EXPECT_TRUE(messages.empty());
}

}  // namespace
