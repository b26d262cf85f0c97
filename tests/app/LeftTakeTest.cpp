// A take outlives the program: the take file a window leaves when it goes without the user's close,
// found again at the next start, and the discards that remove it.
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <cstring>

#include "FormFixture.h"
#include "LeftTakeText.h"
#include "Recorder.h"
#include "TakeFile.h"

namespace {

using States = FormFixture::States;
using Bytes = std::vector<std::uint8_t>;

// Caption first, then three command states; kRecorded differs from kIdle only in the first two.
const States kIdle{"Aufnahme", false, false, true};
const States kRecorded{"Aufnahme", true, true, true};
// The size of each block that is delivered or written in these tests.
constexpr std::uint32_t kBlockBytes = 3840;

QString Folder() { return QString::fromStdString(recorder::DefaultTakeFolder()); }

QStringList Takes() { return QDir(Folder()).entryList(QDir::Files); }

// This returns an empty vector when the file cannot be opened, so a comparison with it fails
// instead of reading nothing.
Bytes ReadBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return Bytes(bytes.begin(), bytes.end());
}

// A take file as a program that was killed leaves it: header sizes current, reserve beyond them.
Bytes LeftTake(std::uint32_t frames) {
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    // Four bytes a frame: for 96000 frames, dataSize is 384000 and riffSize is 384036.
    header.dataSize = frames * 4;
    header.riffSize = 36 + header.dataSize;
    Bytes bytes(sizeof header + header.dataSize);
    std::memcpy(bytes.data(), &header, sizeof header);
    // The frame bytes are filled with a pattern (i * 7, truncated), so a copy that is shifted or
    // cut does not compare equal.
    for (std::size_t i = sizeof header; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    // 8192 zero bytes past the data stand for the reserve; the tests cut them off again with end()
    // - 8192 to get the image they expect back.
    bytes.resize(bytes.size() + 8192);
    return bytes;
}

void Leave(const QString& name, const Bytes& bytes) {
    // The folder is made first, because no take may have been written there yet.
    ASSERT_TRUE(QDir().mkpath(Folder()));
    QFile file(Folder() + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

// The user's own close of the window, as the window manager asks it.
void UsersClose(TForm1& form) {
    // The close event is sent directly, so the window sees the user's close, unlike Destroy, which
    // ends it without one.
    QCloseEvent close;
    QCoreApplication::sendEvent(&form, &close);
}

QString NameAt(const QDateTime& started) {
    // The start goes into the name in milliseconds since the epoch; the tests expect the message
    // to show that date and minute.
    return QStringLiteral("take-%1-0000abcd.wav").arg(started.toMSecsSinceEpoch());
}

TEST(LeftTakeText, LengthsInWholeSecondsWithTheLargerUnitsWhereNeeded) {
    // Under a minute, only seconds are shown; from 60 s, minutes are added; from 3600 s, hours are
    // added with minutes even when these are 0. No larger unit follows, so 49 hours stay hours.
    EXPECT_EQ(app::TakeLength(0), QStringLiteral("0 s"));
    EXPECT_EQ(app::TakeLength(59), QStringLiteral("59 s"));
    EXPECT_EQ(app::TakeLength(12 * 60 + 3), QStringLiteral("12 min 3 s"));
    EXPECT_EQ(app::TakeLength(3600 + 5), QStringLiteral("1 h 0 min 5 s"));
    EXPECT_EQ(app::TakeLength(3 * 3600 + 6 * 60 + 7), QStringLiteral("3 h 6 min 7 s"));
    EXPECT_EQ(app::TakeLength(49 * 3600 + 59), QStringLiteral("49 h 0 min 59 s"));
}

TEST_F(FormFixture, ALeftTakeIsTheCurrentOneAfterTheStartWithOneMessage) {
    const QDateTime started(QDate(2026, 12, 17), QTime(14, 3, 40));
    // 192500 frames read as "2 s" and 96000 as "1 s", so the length is given in whole seconds.
    const Bytes file = LeftTake(2 * 96000 + 500);
    Leave(NameAt(started), file);
    Leave(NameAt(started.addDays(-1)), LeftTake(96000));  // older: for a later start

    Create(TwoInputs());
    // The message is posted: it shows only once RunPosted has delivered the events.
    EXPECT_TRUE(messages.empty()) << "not before the window is up";
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Information);
    EXPECT_EQ(messages[0].text,
              QStringLiteral("Die Aufnahme vom 17.12.2026 um 14:03 Uhr (2 s) ist wiederhergestellt: Pelvaro wurde "
                             "beendet, ohne sie zu verwerfen. Sie können sie abspielen und speichern."));
    EXPECT_EQ(Commands(), kRecorded);
    // What the take should give back is the header and data of the file, without its reserve.
    const Bytes image(file.begin(), file.end() - 8192);
    EXPECT_EQ(scripted::LastStreamImage(), image) << "the playback stream is made over the take";
    Play();
    EXPECT_EQ(scripted::CallsOf("BASS_ChannelPlay").size(), 1u);
    // The copy is saved outside the take folder, so Takes() still counts only take files.
    const QString saved = QDir(Folder()).filePath(QStringLiteral("../saved.wav"));
    Save(saved);
    EXPECT_EQ(ReadBytes(saved), image);

    // A window that goes without the user's close (a session's end) leaves it: offered again.
    Destroy();
    messages.clear();
    Create(TwoInputs());
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("Die Aufnahme vom 17.12.2026 um 14:03 Uhr (2 s)")));

    // The user's close discards it; the next start offers the older one.
    UsersClose(Form());
    Destroy();
    messages.clear();
    Create(TwoInputs());
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("Die Aufnahme vom 16.12.2026 um 14:03 Uhr (1 s)")));
    // A new recording discards it as well.
    Record();
    // Starting a recording removed the given-back take; the only file left is the new recording's.
    EXPECT_EQ(Takes().size(), 1u);
    EXPECT_FALSE(Takes().contains(NameAt(started.addDays(-1))));
}

TEST_F(FormFixture, NoTakeIsOfferedThatIsNotPlayableOrHeldByARunningProgram) {
    Bytes broken = LeftTake(96000);
    // Bytes 8–11 of a RIFF header hold its form type; with "AVI " there, the file is no wave take.
    std::memcpy(broken.data() + 8, "AVI ", 4);
    const QString brokenName = NameAt(QDateTime::currentDateTime());
    Leave(brokenName, broken);
    // A live image with a take file of its own in the same folder, standing for a program that is
    // still running.
    recorder::WaveImage running(1u << 30, "", Folder().toStdString());
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    ASSERT_TRUE(running.BeginImage(header));
    const Bytes block(kBlockBytes, 9);
    ASSERT_TRUE(running.Write(block.data(), block.size()));
    ASSERT_TRUE(running.FileBacked());

    Create(TwoInputs());
    RunPosted();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Commands(), kIdle);
    EXPECT_TRUE(scripted::CallsOf("BASS_StreamCreateFile").empty());
    EXPECT_EQ(ReadBytes(Folder() + QLatin1Char('/') + brokenName), broken) << "left as it is";
    // Neither file was removed: the broken one and the running one's both stay.
    EXPECT_EQ(Takes().size(), 2u);
}

TEST_F(FormFixture, TheUsersCloseDiscardsTheTakeAlsoDuringARecording) {
    // Both orders are covered: the close after a stop, and the close while the capture still runs.
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "after the stop" : "during the recording");
        Create(TwoInputs());
        Record();
        const Bytes block(kBlockBytes, 3);
        ASSERT_TRUE(scripted::Deliver(block.data(), kBlockBytes));
        ASSERT_EQ(Takes().size(), 1u);
        struct stat status {};
        ASSERT_EQ(stat(QFile::encodeName(Folder()).constData(), &status), 0);
        // The folder is readable by its owner only, and the take file below is too.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(QFile::encodeName(Folder() + QLatin1Char('/') + Takes()[0]).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        if (stopFirst) Record();
        UsersClose(Form());
        EXPECT_TRUE(Takes().isEmpty());
        EXPECT_TRUE(messages.empty()) << "no question";
        Destroy();
    }
}

// A record click that fails after a take was given back: the take stays, playable, savable and in
// its file, until a start that runs.
TEST_F(FormFixture, AFailedStartKeepsTheGivenBackTake) {
    const QDateTime started(QDate(2026, 12, 17), QTime(14, 3, 40));
    const Bytes file = LeftTake(96000 + 17);
    Leave(NameAt(started), file);
    scripted::Script script = TwoInputs();
    // A record handle of 0 makes the start fail.
    script.recordHandle = 0;
    Create(script);
    RunPosted();
    messages.clear();
    const Bytes image(file.begin(), file.end() - 8192);

    Record();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, QStringLiteral("Aufnahme ist nicht möglich"));
    // The commands still show the given-back take, which stays playable and savable.
    EXPECT_EQ(Commands(), kRecorded);
    EXPECT_EQ(Takes(), QStringList{NameAt(started)});
    EXPECT_TRUE(scripted::StreamAlive());
    EXPECT_EQ(Form().Image()->Size(), image.size());
    Play();
    EXPECT_EQ(scripted::CallsOf("BASS_ChannelPlay").size(), 1u);
    const QString saved = QDir(Folder()).filePath(QStringLiteral("../saved.wav"));
    Save(saved);
    EXPECT_EQ(ReadBytes(saved), image);

    // A non-zero handle lets the next start run.
    scripted::Current().recordHandle = 100;
    Record();
    EXPECT_EQ(Commands().caption, "Stopp");
    // The new image holds only its header, with no frames yet.
    EXPECT_EQ(Form().Image()->Size(), recorder::kHeaderBytes);
    ASSERT_EQ(Takes().size(), 1u);
    EXPECT_NE(Takes()[0], NameAt(started)) << "the given-back take went once the new one ran";
}

}  // namespace
