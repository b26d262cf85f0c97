// The save command: the completed file name, and a long save with its progress dialog and cancel.
#include <QAction>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <future>

#include <unistd.h>

#include "FatDisk.h"
#include "FormFixture.h"
#include "SaveName.h"
#include "SaveProgress.h"
#include "TakeFile.h"
#include "TakeFileBacking.h"

namespace {

// Gives back an empty vector when the file cannot be opened, so a missing file compares unequal to
// any non-empty image instead of failing inside the helper.
std::vector<std::uint8_t> ReadBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return {bytes.begin(), bytes.end()};
}

// ASSERT_TRUE in a void helper returns only from this helper on failure; the calling test goes on,
// and the failure surfaces in its later comparisons.
void WriteBytes(const QString& path, const std::vector<std::uint8_t>& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

TEST(SaveName, CompletesOnlyANameWithoutExtension) {
    const std::pair<QString, QString> cases[] = {
        {"aufnahme", "aufnahme.wav"},
        {"aufnahme.wave", "aufnahme.wave"},
        {"x.WAV", "x.WAV"},
        {"take.wav", "take.wav"},
        {"lied.mp3", "lied.mp3"},
        {"/home/anna/alte.aufnahmen/montag", "/home/anna/alte.aufnahmen/montag.wav"},  // a dot in a folder is no extension
        {"", ""},  // the dialog was cancelled
    };
    // Each case streams its typed name, so a failing expectation shows which input it came from.
    for (const auto& [typed, saved] : cases) {
        EXPECT_EQ(app::CompleteSaveName(typed, app::DefaultSaveExtension()), saved) << typed.toStdString();
    }
    // Per the table, a typed "wave" extension is kept, yet the suffix this function derives from
    // "wave" is expected to be "wav".
    EXPECT_EQ(app::AppendedSuffix(QStringLiteral("wave")), QStringLiteral("wav"));
}

class SaveCommand : public FormFixture {
protected:
    // A finished recording of `bytes` sample bytes, as the library delivered it.
    std::vector<std::uint8_t> Recorded(std::uint32_t bytes) {
        // Record() is called twice, once before the samples are delivered and once after, so the
        // returned image is that of a finished take.
        Create(TwoInputs());
        Record();
        std::vector<std::uint8_t> samples(bytes);
        // The i >> 12 term shifts the pattern every 4096 bytes, so equal-sized blocks differ: i =
        // 0 gives 0, while i = 4096 gives (53248 + 1) mod 256 = 1.
        for (std::uint32_t i = 0; i < bytes; ++i) samples[i] = static_cast<std::uint8_t>(i * 13 + (i >> 12));
        EXPECT_TRUE(scripted::Deliver(samples.data(), bytes));
        Record();
        return scripted::LastStreamImage();
    }

    // Both hooks are reset before the base teardown, so no later test calls a runner or hook that
    // captured this test's locals.
    void TearDown() override {
        app::SetProgressRunner({});
        app::SetSaveStepHook({});
        FormFixture::TearDown();
    }

    // A fresh temporary directory per test; listing it afterwards shows every file a save left
    // behind.
    QTemporaryDir dir;
};

TEST_F(SaveCommand, ANameWithoutExtensionIsSavedAsWav) {
    const std::vector<std::uint8_t> image = Recorded(4000);
    Save(dir.filePath(QStringLiteral("aufnahme")));
    Save(dir.filePath(QStringLiteral("aufnahme.wave")));
    EXPECT_TRUE(messages.empty());
    // QDir::Hidden is included so a leftover temporary file cannot hide behind a leading dot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("aufnahme.wav"), QStringLiteral("aufnahme.wave")}));
    EXPECT_EQ(ReadBytes(dir.filePath(QStringLiteral("aufnahme.wav"))), image);
}

// A save held at its first step past the first chunk until the progress dialog has been looked at:
// the save lasts as long as the test needs, and the dialog must come.
struct HeldSave {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<bool> releasedInTime{true};

    void Install() {
        app::SetSaveStepHook([this](std::uint64_t written, std::uint64_t total) {
            // Calls with written == 0 and written == total pass through, and exchange lets only
            // the first step in between block; every later step runs freely.
            if (written == 0 || written == total || held.exchange(true)) return;
            // The 20-second bound turns a release that never comes into a recorded failure instead
            // of a hung save; the save goes on after the timeout.
            if (released.wait_for(std::chrono::seconds(20)) != std::future_status::ready) releasedInTime = false;
        });
    }
};

struct LongSaveCase {
    const char* name;
    bool cancel;
};

class LongSave : public SaveCommand, public ::testing::WithParamInterface<LongSaveCase> {};

TEST_P(LongSave, ShowsProgressKeepsTheWindowPaintingAndCanBeCancelled) {
    // 20 MiB, long enough with the held step for the progress dialog to be shown.
    const std::vector<std::uint8_t> image = Recorded(20u << 20);
    TForm1& form = Form();
    form.show();
    const QString target = dir.filePath(QStringLiteral("alt.wav"));
    // A file of 3000 bytes of 0x44 already sits at the target, so a cancelled save can be checked
    // to have left it as it was.
    const std::vector<std::uint8_t> old(3000, 0x44);
    WriteBytes(target, old);

    // Paints of the window while the save runs.
    int paints = 0;
    struct PaintCounter : QObject {
        int* count;
        explicit PaintCounter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++*count;
            // Returning false lets the label still receive and handle its paint; the filter only
            // counts.
            return false;
        }
    } counter(&paints);
    form.Label2->installEventFilter(&counter);
    // Schedules a repaint 50 ms in, while the save is held, so a non-zero count shows that the
    // window's events were served during the save.
    QTimer::singleShot(50, form.Label2, [&form] { form.Label2->update(); });

    HeldSave hold;
    hold.Install();
    bool shown = false;
    app::SetProgressRunner([&](app::SaveProgressDialog& dialog) {
        shown = true;
        EXPECT_EQ(dialog.Text->text(), QStringLiteral("Die Wave-Datei wird gespeichert \u2026"));
        EXPECT_EQ(dialog.CancelButton->text(), QStringLiteral("Abbrechen"));
        EXPECT_TRUE(dialog.isModal());
        EXPECT_EQ(dialog.parentWidget(), &form);
        EXPECT_EQ(dialog.Bar->minimum(), 0);
        EXPECT_LT(dialog.Bar->value(), dialog.Bar->maximum()) << "the save is not through";
        EXPECT_GT(paints, 0) << "the window repainted while the save ran";
        // No recording can start while the image is being written.
        EXPECT_FALSE(form.A1->isEnabled());
        EXPECT_FALSE(form.Speichern1->isEnabled());
        // Clears the recorded library calls, so the check below sees only what the two start
        // attempts caused.
        scripted::ForgetCalls();
        form.A1->trigger();
        form.StartRecording();
        EXPECT_TRUE(scripted::CallsOf("BASS_RecordStart").empty());

        if (GetParam().cancel) {
            // The cancel is clicked before the held step is released, so it is in place when the
            // save resumes.
            dialog.CancelButton->click();
            EXPECT_FALSE(dialog.CancelButton->isEnabled()) << "one cancel is enough";
            hold.release.set_value();
        } else {
            // Released before exec(); otherwise exec() would wait on a save still held until the
            // 20-second bound ran out.
            hold.release.set_value();
            // The dialog's own loop, which the end of the save closes.
            dialog.exec();
            EXPECT_EQ(dialog.Bar->value(), dialog.Bar->maximum());
        }
    });
    Save(target);
    form.Label2->removeEventFilter(&counter);

    EXPECT_TRUE(shown) << "a save held for more than half a second shows its progress";
    EXPECT_TRUE(hold.held);
    EXPECT_TRUE(hold.releasedInTime);
    EXPECT_TRUE(messages.empty()) << "a cancel is no failure";
    // A cancel leaves the old 3000 bytes; a finished save replaces them with the recorded image.
    EXPECT_EQ(ReadBytes(target), GetParam().cancel ? old : image);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("alt.wav")})
        << "no temporary file is left";
    // The in-memory image is unchanged by the save and its position is back at 0.
    EXPECT_EQ(std::vector<std::uint8_t>(form.Image()->Data(), form.Image()->Data() + form.Image()->Size()), image);
    EXPECT_EQ(form.Image()->Position(), 0u);
    EXPECT_TRUE(form.A1->isEnabled());
    EXPECT_TRUE(form.Speichern1->isEnabled());
    EXPECT_EQ(form.A1->text(), QStringLiteral("Aufnahme"));
}

INSTANTIATE_TEST_SUITE_P(Ends, LongSave,
                         ::testing::Values(LongSaveCase{"Cancelled", true}, LongSaveCase{"Finished", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A take file of `dataBytes` as RF64 in the program's own layout, sparse: what a run that was ended past
// 4 GiB leaves, at the cost of its header.
void LeaveLongTake(std::uint64_t dataBytes) {
    const QString folder = QString::fromStdString(recorder::DefaultTakeFolder());
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + QStringLiteral("/take-1797000000000-0000abcd.wav"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The page size is the offset where the wave header record is placed.
    const std::uint64_t at = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::vector<std::uint8_t> header(at + recorder::kHeaderBytes, 0);
    const recorder::TakeFileHead head = recorder::MakeTakeFileHead(at, dataBytes, true);
    std::memcpy(header.data(), &head.head, sizeof head.head);
    // The JUNK body runs from after its own 8-byte chunk header up to at + 12; with a 4096-byte
    // page and a head of N bytes, its size is 4100 - N.
    const std::uint32_t junkSize = static_cast<std::uint32_t>(at + 12 - sizeof head.head - 8);
    std::memcpy(header.data() + sizeof head.head, "JUNK", 4);
    std::memcpy(header.data() + sizeof head.head + 4, &junkSize, sizeof junkSize);
    recorder::WaveHeaderRecord image{};
    recorder::FillWaveHeader(image);
    // 0xFFFFFFFF is the RF64 marker for a 32-bit size field that does not hold the real size.
    image.riffSize = 0xFFFFFFFFu;
    image.dataSize = head.dataField;
    std::memcpy(header.data() + at, &image, sizeof image);
    ASSERT_EQ(file.write(reinterpret_cast<const char*>(header.data()), static_cast<qint64>(header.size())),
              static_cast<qint64>(header.size()));
    // Extends the file to its full length without writing the data bytes, which keeps it sparse
    // where the file system supports that.
    ASSERT_TRUE(file.resize(static_cast<qint64>(header.size() + dataBytes)));
}

// A take past 4 GiB is refused on a FAT32 stick before its save begins, with why and what to do; a take
// below the line is saved there.
TEST_F(SaveCommand, ATakePast4GiBIsRefusedOnFat32BeforeTheSaveBegins) {
    pelvaro::test::FatDisk stick(QFile::encodeName(dir.filePath(QStringLiteral("fat.img"))).toStdString(),
                                 QFile::encodeName(dir.filePath(QStringLiteral("stick"))).toStdString());
    // A non-empty Why() means the FAT image could not be mounted; that fails the test only when
    // FUSE is required, otherwise the test is skipped.
    if (!stick.Why().empty()) {
        if (pelvaro::test::FuseRequired()) FAIL() << stick.Why();
        GTEST_SKIP() << stick.Why();
    }
    const QString onStick = QString::fromStdString(stick.Point()) + QStringLiteral("/lang.wav");
    // 30 GiB: a take of more than 23 hours, more frames than 32 bits count.
    LeaveLongTake(30ull << 30);
    Create(TwoInputs(), 31ull << 30);
    // Runs the posted start-up work that takes over the left take and reports it in one message.
    RunPosted();
    ASSERT_GT(Form().Image()->Size(), 30ull << 30) << "the left take is the current one";
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("(23 h 18 min 6 s)"))) << messages[0].text.toStdString();
    messages.clear();
    bool saveBegan = false;
    // Any save step would set this flag, so it shows whether writing began at all.
    app::SetSaveStepHook([&](std::uint64_t, std::uint64_t) { saveBegan = true; });

    Save(onStick);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[0].text.toStdString(),
              std::string("Die Wave-Datei konnte nicht gespeichert werden.\nDie Aufnahme ist größer als 4 GB. Das "
                             "Ziel ist ein FAT32-Datenträger, der keine Datei dieser Größe aufnehmen kann. Speichern "
                             "Sie die Aufnahme auf einem anderen Datenträger."));
    EXPECT_FALSE(saveBegan);
    // The refusal must leave no file on the stick, temporary or hidden.
    EXPECT_TRUE(QDir(QString::fromStdString(stick.Point())).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_EQ(Commands(), (FormFixture::States{"Aufnahme", true, true, true})) << "the take stays, to be saved elsewhere";

    // A new take of a few frames goes onto the same stick.
    messages.clear();
    // A short second take, below the 4 GiB line, checks that the stick itself accepts saves.
    Record();
    const std::vector<std::uint8_t> samples(3840, 7);
    ASSERT_TRUE(scripted::Deliver(samples.data(), 3840));
    Record();
    Save(onStick);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(ReadBytes(onStick), scripted::LastStreamImage());
}

TEST_F(SaveCommand, TheWindowDoesNotCloseWhileASaveRuns) {
    const std::vector<std::uint8_t> image = Recorded(20u << 20);
    TForm1& form = Form();
    form.show();
    HeldSave hold;
    hold.Install();
    // Before the progress dialog blocks the window, a close request could still reach it.
    bool closed = true;
    // Fires 50 ms in, while the save is held, before the progress dialog blocks the window.
    QTimer::singleShot(50, &form, [&] { closed = form.close(); });
    app::SetProgressRunner([&](app::SaveProgressDialog& dialog) {
        // Releasing first lets the save end and close the dialog's loop that exec() then runs.
        hold.release.set_value();
        dialog.exec();
    });
    Save(dir.filePath(QStringLiteral("take.wav")));
    EXPECT_FALSE(closed) << "the close is refused";
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(ReadBytes(dir.filePath(QStringLiteral("take.wav"))), image);
}

}  // namespace
