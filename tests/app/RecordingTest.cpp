// The record, stop, play and save commands and what they show.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "FormFixture.h"
#include "Recorder.h"

using scripted::Calls;
using scripted::CallsOf;
using Strings = std::vector<std::string>;

namespace {

// Byte i is seed + 7·i, wrapping at 256: seed 1 gives 1, 8, 15, 22, and so on. Blocks with
// different seeds differ, so a block in the wrong place or left out shows in a byte comparison.
std::vector<std::uint8_t> Block(std::size_t bytes, std::uint8_t seed) {
    std::vector<std::uint8_t> block(bytes);
    for (std::size_t i = 0; i < bytes; ++i) block[i] = static_cast<std::uint8_t>(seed + i * 7);
    return block;
}

// Reads four bytes at `offset` in host byte order. The tests read offset 4 (the RIFF size) and
// offset 40 (the data size) of the 44-byte wave header.
std::uint32_t Field32(const std::vector<std::uint8_t>& image, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, image.data() + offset, 4);
    return v;
}

// Gives an empty vector when the file cannot be opened, which then fails any comparison with a
// real image.
std::vector<std::uint8_t> ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return {bytes.begin(), bytes.end()};
}

using States = FormFixture::States;
// Each state is the record command's caption followed by three flags, in the form
// FormFixture::Commands reports them; "Stopp" appears only while a capture runs.
const States kIdle{"Aufnahme", false, false, true};
const States kRecording{"Stopp", false, false, false};
const States kRecorded{"Aufnahme", true, true, true};
// Not playable, but the recording can still be saved.
const States kNotPlayable{"Aufnahme", false, true, false};

// The Stream and Start steps press no command: they change the scripted library's handles, and a
// zero handle makes the matching library call fail.
enum class Step { Record, Play, Save, StreamFails, StreamWorks, StartFails, StartWorks, CaptureEnds };

struct StateCase {
    const char* name;
    std::vector<std::pair<Step, States>> steps;
};

class StateTableTest : public FormFixture, public ::testing::WithParamInterface<StateCase> {};

// Commands are checked after every step; n in the failure text names the step that went wrong.
TEST_P(StateTableTest, CommandsFollowTheRecorderState) {
    Create(TwoInputs());
    QTemporaryDir dir;
    ASSERT_EQ(Commands(), kIdle);
    int n = 0;
    for (const auto& [step, expected] : GetParam().steps) {
        switch (step) {
            case Step::Record: Record(); break;
            case Step::Play: Play(); break;
            // Each save gets its own file named after the step number, so no save overwrites an
            // earlier one.
            case Step::Save: Save(dir.filePath(QString::number(n) + ".wav")); break;
            // With no stream handle, making the stream at the stop fails, which gives kNotPlayable
            // in the second sequence.
            case Step::StreamFails: scripted::Current().streamHandle = 0; break;
            case Step::StreamWorks: scripted::Current().streamHandle = 500; break;
            // With no record handle, starting a capture fails and the commands stay as they were.
            case Step::StartFails: scripted::Current().recordHandle = 0; break;
            case Step::StartWorks: scripted::Current().recordHandle = 300; break;
            // The library ends the capture by itself; as the last sequence shows, the commands
            // stay at kRecording until the record command finishes the take.
            case Step::CaptureEnds: scripted::EndCapture(); break;
        }
        EXPECT_EQ(Commands(), expected) << "after step " << n;
        ++n;
    }
}

// Each sequence's name becomes its test name, so a failure names the sequence.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StateTableTest,
    ::testing::Values(
        StateCase{"RecordStopPlaySaveRecordAgain",
                  {{Step::Record, kRecording},
                   {Step::Record, kRecorded},
                   {Step::Play, kRecorded},
                   {Step::Save, kRecorded},
                   {Step::Record, kRecording},
                   {Step::Record, kRecorded}}},
        StateCase{"StreamFailsThenLaterStopSucceeds",
                  {{Step::StreamFails, kIdle},
                   {Step::Record, kRecording},
                   {Step::Record, kNotPlayable},
                   {Step::Save, kNotPlayable},
                   {Step::StreamWorks, kNotPlayable},
                   {Step::Record, kRecording},
                   {Step::Record, kRecorded}}},
        StateCase{"StartFailsFromIdle", {{Step::StartFails, kIdle}, {Step::Record, kIdle}}},
        StateCase{"StartFailsAfterRecording",
                  {{Step::Record, kRecording},
                   {Step::Record, kRecorded},
                   {Step::StartFails, kRecorded},
                   // The take before stays playable and savable.
                   {Step::Record, kRecorded},
                   {Step::StartWorks, kRecorded},
                   {Step::Record, kRecording}}},
        StateCase{"CaptureEndedByItselfIsFinishedByTheRecordCommand",
                  {{Step::Record, kRecording},
                   {Step::CaptureEnds, kRecording},
                   {Step::Record, kRecorded},
                   {Step::Record, kRecording}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormFixture, StartAndStopCallTheLibraryInOrder) {
    Create(TwoInputs());
    scripted::ForgetCalls();
    Record();
    // 96000 Hz and two channels, with a callback and no user pointer.
    EXPECT_EQ(CallsOf("BASS_RecordStart"), Strings{"BASS_RecordStart(96000, 2, 0, callback, null)"});
    EXPECT_TRUE(CallsOf("BASS_StreamFree").empty()) << "nothing to release before the first recording";

    const auto block = Block(3840, 1);
    ASSERT_TRUE(scripted::Deliver(block.data(), 3840));
    scripted::ForgetCalls();
    Record();
    // The gaps and the mute are asked once the capture has stopped, so none can come after; the
    // stream is made over the finished image.
    EXPECT_TRUE(scripted::CallsInOrder({"BASS_ChannelStop(100)", "BASS_RecordGetGaps(100, 0)",
                                        "BASS_RecordGetMuted(100)", "BASS_StreamCreateFile(1, image, 0, 3884, 0)"}))
        << testing::PrintToString(Calls());
    EXPECT_FALSE(scripted::CaptureRunning());
    EXPECT_TRUE(scripted::StreamAlive());
    EXPECT_EQ(scripted::LastStreamImage().size(), 3884u);
    scripted::ForgetCalls();
    Play();
    Play();
    // Each play passes restart = 1, so a second play starts again from the beginning.
    EXPECT_EQ(CallsOf("BASS_ChannelPlay"), (Strings{"BASS_ChannelPlay(200, 1)", "BASS_ChannelPlay(200, 1)"}));
}

TEST_F(FormFixture, NewRecordingDuringPlaybackFreesStreamBeforeClearingImage) {
    TForm1& form = Create(TwoInputs());
    Record();
    const auto first = Block(4000, 9);
    scripted::Deliver(first.data(), 4000);
    Record();
    Play();
    scripted::ForgetCalls();

    Record();
    // The take before goes once the new capture runs, its stream first.
    EXPECT_TRUE(scripted::CallsInOrder({"BASS_RecordStart(96000, 2, 0, callback, null)", "BASS_StreamFree(200)"}))
        << testing::PrintToString(Calls());
    EXPECT_FALSE(scripted::StreamAlive());
    EXPECT_TRUE(scripted::CaptureRunning());
    EXPECT_FALSE(scripted::StreamMemoryChangedWhileAlive());
    // 44 bytes is the header alone, so none of the 4000 bytes delivered before remain.
    EXPECT_EQ(form.Image()->Size(), 44u) << "no byte of the first recording survives";
}

TEST_F(FormFixture, StopBeforeFirstBlockGivesHeaderOnlyImage) {
    Create(TwoInputs());
    Record();
    Record();
    const std::vector<std::uint8_t> image = scripted::LastStreamImage();
    ASSERT_EQ(image.size(), 44u);
    // With no data, the RIFF size is 44 − 8 = 36 and the data size is 0.
    EXPECT_EQ(Field32(image, 4), 36u);
    EXPECT_EQ(Field32(image, 40), 0u);
}

TEST_F(FormFixture, SavedFileIsTheImageByteForByte) {
    TForm1& form = Create(TwoInputs());
    Record();
    for (std::uint8_t i = 0; i < 5; ++i) {
        const auto block = Block(3840, i);
        ASSERT_TRUE(scripted::Deliver(block.data(), 3840));
    }
    Record();
    const std::vector<std::uint8_t> image = scripted::LastStreamImage();
    // 44 + 5·3840 = 19244 bytes, so the RIFF field holds 19236 and the data field 19200.
    ASSERT_EQ(image.size(), 44u + 5 * 3840);
    EXPECT_EQ(Field32(image, 4), image.size() - 8);
    EXPECT_EQ(Field32(image, 40), image.size() - 44);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("aufnahme.wav"));
    Save(path);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(ReadFile(path), image);
    EXPECT_EQ(form.Image()->Position(), 0u);
}

TEST_F(FormFixture, CancelledSaveDoesNothing) {
    Create(TwoInputs());
    Record();
    Record();
    scripted::ForgetCalls();
    // An empty path is what a cancelled dialog gives: no message and no library call.
    Save(QString());
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(Calls().empty());
}

enum class SaveFault { NameIsFolder, DiskFull, FolderNotWritable };

class FailedSaveTest : public FormFixture, public ::testing::WithParamInterface<SaveFault> {};

// Holds the file size limit low while it lives, so that a write fails midway as on a full disk.
class FileSizeLimit {
public:
    // The old limit is saved so it can be put back. SIGXFSZ is ignored so that a write past the
    // limit fails with an error instead of killing the test process. Only the soft limit is
    // lowered, which lets it be raised again later.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit low = saved_;
        low.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FileSizeLimit() {
        // The limit is raised before SIGXFSZ gets its old handler back, so no write meets the low
        // limit while that handler is in place.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_P(FailedSaveTest, NamesFileAndReasonKeepsOldFileAndImageAndNextSaveWorks) {
    TForm1& form = Create(TwoInputs());
    Record();
    for (std::uint8_t i = 0; i < 4; ++i) {
        const auto block = Block(3840, i);
        scripted::Deliver(block.data(), 3840);
    }
    Record();
    const std::vector<std::uint8_t> image = scripted::LastStreamImage();

    QTemporaryDir dir;
    QString target = dir.filePath(QStringLiteral("alt.wav"));
    // The target already holds this 1000-byte file, and a failed save must leave it unchanged.
    const std::vector<std::uint8_t> old = Block(1000, 42);
    switch (GetParam()) {
        case SaveFault::NameIsFolder:
            ASSERT_TRUE(QDir().mkdir(target));
            Save(target);
            EXPECT_TRUE(QFileInfo(target).isDir());
            break;
        case SaveFault::DiskFull: {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(reinterpret_cast<const char*>(old.data()), static_cast<qint64>(old.size()));
            file.close();
            // 4096 bytes is less than the 44 + 4·3840 = 15404-byte image, so the save's write
            // fails partway; the limit ends with this case's scope, before the later good save.
            FileSizeLimit limit(4096);
            Save(target);
            break;
        }
        case SaveFault::FolderNotWritable:
            // Not even root may make files here.
            target = QStringLiteral("/sys/pelvaro.wav");
            Save(target);
            break;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_TRUE(messages[0].text.contains(target)) << messages[0].text.toStdString();
    if (GetParam() == SaveFault::DiskFull) {
        EXPECT_EQ(ReadFile(target), old) << "the old file is intact";
    }
    // Hidden entries are counted as well, so a leftover dot-file would also fail the test; only
    // the old file may remain, and only in the DiskFull case.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(),
              GetParam() == SaveFault::DiskFull ? 1 : 0)
        << "no half-written file is left behind";
    EXPECT_EQ(form.Image()->Size(), image.size());
    EXPECT_EQ(form.Image()->Position(), 0u);
    EXPECT_EQ(Commands(), kRecorded);

    // A later save to another name works, and no second message appears.
    const QString good = dir.filePath(QStringLiteral("gut.wav"));
    Save(good);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(ReadFile(good), image);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedSaveTest,
                         ::testing::Values(SaveFault::NameIsFolder, SaveFault::DiskFull,
                                           SaveFault::FolderNotWritable),
                         [](const auto& info) {
                             switch (info.param) {
                                 case SaveFault::NameIsFolder: return "NameIsFolder";
                                 case SaveFault::DiskFull: return "DiskFull";
                                 case SaveFault::FolderNotWritable: return "FolderNotWritable";
                             }
                             return "";
                         });

TEST_F(FormFixture, FailureMessages) {
    scripted::Script script = TwoInputs();
    // A zero record handle makes the first start fail.
    script.recordHandle = 0;
    TForm1& form = Create(script);
    Record();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[0].text, QStringLiteral("Aufnahme ist nicht möglich"));
    EXPECT_FALSE(form.Image()->HasData());

    // Starting works from here on, but the stream made at the stop fails.
    scripted::Current().recordHandle = 100;
    scripted::Current().streamHandle = 0;
    Record();
    Record();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[1].text, QStringLiteral("Fehler! Wave-Datei konnte nicht erzeugt werden"));
    EXPECT_EQ(form.Image()->Size(), 44u) << "the finished image stays, to be saved";
}

TEST_F(FormFixture, SaveDialogSettings) {
    TForm1& form = Create(TwoInputs());
    form.A1->trigger();
    form.A1->trigger();
    bool asked = false;
    // The chooser returns an empty name, that is a cancel, so only the dialog's settings are
    // checked.
    app::SetSaveChooser([&](QFileDialog& dialog) {
        asked = true;
        EXPECT_EQ(&dialog, form.SaveDialog);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Wave speichern"));
        EXPECT_EQ(dialog.nameFilters(), QStringList{QStringLiteral("Wave (*.wav)")});
        EXPECT_TRUE(dialog.testOption(QFileDialog::HideNameFilterDetails));
        // The dialog appends the first three characters of the default extension "wave".
        EXPECT_EQ(dialog.defaultSuffix(), QStringLiteral("wav"));
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_FALSE(dialog.testOption(QFileDialog::DontConfirmOverwrite))
            << "an existing file is replaced only after asking";
        return QString();
    });
    form.Speichern1->trigger();
    EXPECT_TRUE(asked);
}

// Whether the page at `address` is mapped in this process: msync refuses an unmapped range.
bool Mapped(const void* address) {
    // Rounds the address down to the start of its page: with 4096-byte pages, 0x1234 becomes
    // 0x1000.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
    // msync fails (with ENOMEM) when the range is not mapped, so success means the page is still
    // mapped.
    return msync(start, page, MS_ASYNC) == 0;
}

// The image is looked at as each device is released: still there with the recorded block, and gone
// once the window has closed.
TEST_F(FormFixture, CloseDuringRecordingReleasesDevicesBeforeImage) {
    TForm1& form = Create(TwoInputs());
    Record();
    const auto block = Block(3840, 5);
    scripted::Deliver(block.data(), 3840);
    const std::uint8_t* image = form.Image()->Data();
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(Mapped(image));
    std::vector<std::string> releasedWithImage;
    // Runs on each library call; it records a release only while the image's page is still mapped
    // and still holds the block after the 44-byte header.
    scripted::WatchCalls([&](const std::string& call) {
        if ((call == "BASS_RecordFree()" || call == "BASS_Free()") && Mapped(image) &&
            std::memcmp(image + 44, block.data(), block.size()) == 0) {
            releasedWithImage.push_back(call);
        }
    });
    scripted::ForgetCalls();
    Destroy();
    EXPECT_TRUE(scripted::CallsInOrder({"BASS_RecordSetNotify(null)", "BASS_RecordFree()", "BASS_Free()"}))
        << testing::PrintToString(Calls());
    EXPECT_EQ(releasedWithImage, (Strings{"BASS_RecordFree()", "BASS_Free()"}))
        << "both devices go while the image still holds the recording";
    EXPECT_FALSE(Mapped(image)) << "and the image goes after them";
    EXPECT_FALSE(scripted::CaptureRunning());
    EXPECT_TRUE(messages.empty());
}

// A take whose stream could not be made at its stop (the server was gone) becomes playable once the
// library reports that things changed and a stream can be made again; until then it can be saved.
class PlayableAfterAllTest : public FormFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(PlayableAfterAllTest, TakeWithoutStreamBecomesPlayableOnceTheOutputIsBack) {
    // The take ends either because the server went away or because the record command stopped it.
    const bool endedByServer = GetParam();
    TForm1& form = Create(TwoInputs());
    Record();
    const auto block = Block(3840, 3);
    ASSERT_TRUE(scripted::Deliver(block.data(), 3840));
    // From here on, creating a stream fails, so the take finishes with no stream.
    scripted::Current().streamHandle = 0;
    if (endedByServer) {
        scripted::EndCapture(kEndServerGone, true);
        RunPosted();
    } else {
        Record();
    }
    ASSERT_EQ(Commands(), kNotPlayable);
    ASSERT_EQ(messages.size(), 1u);

    // A change while the output is still away: nothing changes, play does nothing.
    Wake();
    // The two creations are the failed one at the end of the take and the new try that Wake set
    // off.
    EXPECT_EQ(CallsOf("BASS_StreamCreateFile").size(), 2u) << "the change is a reason to try again";
    EXPECT_EQ(Commands(), kNotPlayable);
    scripted::ForgetCalls();
    Play();
    EXPECT_TRUE(CallsOf("BASS_ChannelPlay").empty());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("take.wav"));
    Save(path);
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Even without a stream, the saved file holds the whole image.
    EXPECT_EQ(static_cast<std::uint64_t>(saved.size()), form.Image()->Size());
    EXPECT_EQ(Commands(), kNotPlayable);

    // The output is back: the next change makes the stream, as a good stop would have.
    scripted::Current().streamHandle = 200;
    Wake();
    EXPECT_EQ(Commands(), kRecorded);
    // Calls were forgotten before play, so exactly one creation followed this change.
    EXPECT_EQ(CallsOf("BASS_StreamCreateFile").size(), 1u) << "one try after the change";
    EXPECT_EQ(scripted::LastStreamImage(), std::vector<std::uint8_t>(form.Image()->Data(),
                                                                     form.Image()->Data() + form.Image()->Size()));
    scripted::ForgetCalls();
    Play();
    EXPECT_EQ(Calls(), Strings{"BASS_ChannelPlay(200, 1)"});
    Wake();
    // Once the take has a stream, a later change does not make another one.
    EXPECT_TRUE(CallsOf("BASS_StreamCreateFile").empty()) << "a take with a stream is not made again";
    EXPECT_EQ(messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stops, PlayableAfterAllTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EndedByServer" : "StopCommand"; });

}  // namespace
