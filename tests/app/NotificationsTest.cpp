// The desktop's notifications during a take, against python-dbusmock's notification daemon on a
// private session bus that this program starts for itself; the window runs against the scripted
// audio library.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "FormFixture.h"
#include "Notifier.h"
#include "PrivateBus.h"
#include "TakeFile.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr std::uint64_t kRate = 96000;

// One Notify call as the mock saw it.
struct Shown {
    QString app;
    uint replaces = 0;
    QString icon;
    QString summary;
    QString body;
    QVariantMap hints;
};

// Collects the mock's MethodCalled signals for Notify.
class NotifyLog : public QObject {
    Q_OBJECT
public:
    std::vector<Shown> shown;

public slots:
    void Called(const QString& method, const QVariantList& args) {
        if (method != QStringLiteral("Notify") || args.size() < 8) return;
        Shown s{args[0].toString(), args[1].toUInt(), args[2].toString(), args[3].toString(), args[4].toString(), {}};
        const auto hints = args[6].value<QDBusArgument>();
        hints >> s.hints;
        shown.push_back(s);
    }
};

// Feeds a log with the mock's calls for as long as it lives.
class Listening {
public:
    explicit Listening(NotifyLog& log) : log_(log) {
        connected_ = QDBusConnection::sessionBus().connect(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                           QStringLiteral("MethodCalled"), &log_,
                                                           SLOT(Called(QString, QVariantList)));
    }
    ~Listening() {
        QDBusConnection::sessionBus().disconnect(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                 QStringLiteral("MethodCalled"), &log_,
                                                 SLOT(Called(QString, QVariantList)));
    }
    bool Connected() const { return connected_; }

private:
    NotifyLog& log_;
    bool connected_ = false;
};

PrivateBus* sessionBus = nullptr;
QString busProblem;

class NotificationsTest : public FormFixture {
protected:
    void SetUp() override {
        if (!busProblem.isEmpty()) GTEST_SKIP() << busProblem.toStdString();
        FormFixture::SetUp();
        listening_ = std::make_unique<Listening>(log_);
        ASSERT_TRUE(listening_->Connected());
    }
    void TearDown() override {
        listening_.reset();
        FormFixture::TearDown();
    }

    // Waits until the mock has been asked for `count` notifications in all.
    bool ShownBecome(std::size_t count) {
        return QTest::qWaitFor([&] { return log_.shown.size() >= count; }, 10000) && log_.shown.size() == count;
    }

    static void Silence(std::uint64_t frames) {
        const std::vector<std::uint8_t> block(kRate * 4, 0);
        for (; frames > 0; frames -= std::min(frames, kRate))
            ASSERT_TRUE(scripted::Deliver(block.data(), static_cast<std::uint32_t>(std::min(frames, kRate) * 4)));
    }

    NotifyLog log_;
    std::unique_ptr<Listening> listening_;
};

void ExpectPelvaros(const Shown& shown, uchar urgency) {
    EXPECT_EQ(shown.app, QStringLiteral("Pelvaro"));
    EXPECT_EQ(shown.icon, QStringLiteral("de.pelvaro.Pelvaro"));
    EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("de.pelvaro.Pelvaro"));
    EXPECT_EQ(shown.hints.value(QStringLiteral("urgency")).value<uchar>(), urgency);
}

TEST_F(NotificationsTest, ATakeTellsItsSilentStartItsAbsenceAndItsEnd) {
    Create(TwoInputs());
    Record();
    scripted::MuteCapture();
    Silence(10 * kRate);
    Wake();
    ASSERT_TRUE(ShownBecome(1));
    EXPECT_EQ(log_.shown[0].summary, QStringLiteral("Von der Aufnahmequelle kommt kein Ton."));
    EXPECT_EQ(log_.shown[0].body, QStringLiteral("Sie ist auf dem Sound-Server stummgeschaltet."));
    EXPECT_EQ(log_.shown[0].replaces, 0u);
    ExpectPelvaros(log_.shown[0], 1);

    scripted::SetAway(true);
    Wake();
    ASSERT_TRUE(ShownBecome(2));
    EXPECT_EQ(log_.shown[1].summary, QStringLiteral("Die Aufnahmequelle ist weg."));
    scripted::AddGap(10 * kRate, 230400);
    scripted::SetAway(false);
    Wake();
    ASSERT_TRUE(ShownBecome(3));
    EXPECT_EQ(log_.shown[2].summary, QStringLiteral("Die Aufnahme läuft weiter; die Lücke von 2,4 s ist mit Stille gefüllt."));

    scripted::EndCapture(kEndInputGone, true);
    RunPosted();
    ASSERT_EQ(messages.size(), 1u) << "the window's own message stays";
    ASSERT_TRUE(ShownBecome(4));
    EXPECT_EQ(log_.shown[3].summary,
              QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar."));
    EXPECT_TRUE(log_.shown[3].body.isEmpty());
    ExpectPelvaros(log_.shown[3], 2);
}

// A FUSE file system whose every fsync fails, mounted for the test as the cache folder; unmounted at
// its end. `why` says why it could not be had.
struct FailingCache {
    QTemporaryDir dir;
    QString point;
    std::string why;

    FailingCache() {
#ifndef PELVARO_FAILING_DISK_FS
        why = "the failing disk was not built: libfuse3 (libfuse3-dev) was not found";
#else
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why = "/dev/fuse is not usable: " + std::string(std::strerror(errno));
            return;
        }
        const QString store = dir.path() + QStringLiteral("/store");
        const QString mountPoint = dir.path() + QStringLiteral("/cache");
        if (!QDir().mkpath(store) || !QDir().mkpath(mountPoint)) {
            why = "no folders for the mount";
            return;
        }
        const QString command = QStringLiteral("%1 '%2' -1 -1 1 '%3' -s >/dev/null 2>&1")
                                    .arg(QStringLiteral(PELVARO_FAILING_DISK_FS), store, mountPoint);
        if (std::system(command.toLocal8Bit().constData()) != 0) {
            why = "could not mount: " + command.toStdString();
            return;
        }
        point = mountPoint;
#endif
    }
    ~FailingCache() {
        if (point.isEmpty()) return;
        const QByteArray quoted = "'" + QFile::encodeName(point) + "'";
        std::system(("fusermount3 -u " + quoted + " 2>/dev/null || fusermount -u " + quoted +
                     " 2>/dev/null || umount -l " + quoted + " 2>/dev/null").constData());
    }
};

TEST_F(NotificationsTest, ADiskThatFailsTheTakeFileIsToldAtOnceAndAfterStopp) {
    FailingCache cache;
    if (cache.point.isEmpty()) {
        if (qgetenv("CI") == "true" && access("/dev/fuse", F_OK) == 0) FAIL() << cache.why;
        GTEST_SKIP() << cache.why;
    }
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.point));
    TForm1& form = Create(TwoInputs());
    Record();
    // The test's disk is small: the take may be told at its start how little room it has.
    const std::size_t atStart = messages.size();
    ASSERT_LE(atStart, 1u);
    if (atStart == 1) {
        EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("Noch "))) << messages[0].text.toStdString();
    }
    messages.clear();
    std::vector<std::uint8_t> take;
    const std::vector<std::uint8_t> block(3840, 0x21);
    // The take file's first sync fails: the take goes on in memory, and says so at once.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (form.Image()->StagedRoom() >= block.size() && scripted::Deliver(block.data(), 3840, false))
                take.insert(take.end(), block.begin(), block.end());
            return form.Image()->Fault() != recorder::StorageFault::None;
        },
        60000));
    ASSERT_EQ(form.Image()->Fault(), recorder::StorageFault::WriteFailed);
    Wake();
    ASSERT_TRUE(ShownBecome(1 + atStart));
    EXPECT_EQ(log_.shown[atStart].summary, QStringLiteral("Der Datenträger meldet einen Fehler."));
    EXPECT_EQ(log_.shown[atStart].body, QStringLiteral("Die Aufnahme geht im Arbeitsspeicher weiter."));
    ExpectPelvaros(log_.shown[atStart], 2);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(scripted::Deliver(block.data(), 3840, false)) << "the take goes on";
        take.insert(take.end(), block.begin(), block.end());
    }

    Record();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Information);
    EXPECT_EQ(messages[0].text,
              QStringLiteral("Der Datenträger hat einen Fehler gemeldet: Die Aufnahme ist nur im Arbeitsspeicher. "
                             "Speichern Sie sie, sonst geht sie mit dem Ende von Pelvaro verloren."));
    // What was captured is saved, every byte of it: none became zeros where the disk failed.
    const QString saved = cache.dir.path() + QStringLiteral("/gespeichert.wav");
    Save(saved);
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_EQ(static_cast<std::size_t>(bytes.size()), 44 + take.size());
    EXPECT_TRUE(std::equal(take.begin(), take.end(), bytes.begin() + 44));
    EXPECT_EQ(log_.shown.size(), 1 + atStart) << "told once";
}

// A take given back at the start whose file another program then cuts: the first read of a lost page
// (here on a thread of its own, as the library's playback reads) is told once, and the save refuses it.
TEST_F(NotificationsTest, ATakeFileCutUnderAFinishedTakeIsToldOnceWhenItsPagesAreRead) {
    recorder::WaveHeaderRecord header;
    recorder::FillWaveHeader(header);
    header.dataSize = 384000;
    header.riffSize = 36 + header.dataSize;
    QByteArray left(static_cast<qsizetype>(sizeof header + header.dataSize), '\x11');
    std::memcpy(left.data(), &header, sizeof header);
    const QString folder = QString::fromStdString(recorder::DefaultTakeFolder());
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/take-1700000000000-0000abcd.wav");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(left), left.size());
    }
    TForm1& form = Create(TwoInputs());
    RunPosted();
    ASSERT_EQ(messages.size(), 1u) << "the take is given back";
    messages.clear();

    ASSERT_EQ(truncate(QFile::encodeName(path).constData(), 0), 0);
    const auto readAll = [&form] {
        std::thread reader([&form] {
            const recorder::WaveImage& image = *form.Image();
            std::uint32_t sum = 0;
            for (std::uint64_t i = 0; i < image.Size(); ++i) sum += static_cast<const volatile std::uint8_t*>(image.Data())[i];
            EXPECT_EQ(sum, 0u) << "lost pages read as zeros";
        });
        reader.join();
    };
    readAll();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.empty(); }, 10000));
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[0].text,
              QStringLiteral("Die Aufnahmedatei wurde von einem anderen Programm gekürzt, oder der Datenträger meldet "
                             "einen Fehler: Teile der Aufnahme lassen sich nicht mehr lesen. Dort ist sie beim "
                             "Abspielen still, und speichern lässt sie sich nicht mehr."));
    ASSERT_TRUE(ShownBecome(1));
    EXPECT_EQ(log_.shown[0].summary, QStringLiteral("Die Aufnahmedatei lässt sich nicht mehr ganz lesen."));
    ExpectPelvaros(log_.shown[0], 2);

    // Told once; the save that follows fails with its own message and makes no file.
    readAll();
    RunPosted();
    const QString target = folder + QStringLiteral("/gespeichert.wav");
    Save(target);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].text.startsWith(QStringLiteral("Die Wave-Datei konnte nicht gespeichert werden.\nTeile der "
                                                           "Aufnahme lassen sich nicht mehr")))
        << messages[1].text.toStdString();
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(log_.shown.size(), 1u);
}

TEST(NotifierOnTheBus, EachKindReplacesItsOwnAndShowsOnceAMinute) {
    if (!busProblem.isEmpty()) GTEST_SKIP() << busProblem.toStdString();
    NotifyLog log;
    const Listening listening(log);
    ASSERT_TRUE(listening.Connected());
    app::NoticeLimiter::TimePoint now{};
    app::Notifier notifier([&now] { return now; });
    const app::Notice away{app::NoticeKind::InputAway, QStringLiteral("weg"), QStringLiteral("wartet")};
    const app::Notice clip{app::NoticeKind::Clipping, QStringLiteral("laut"), {}};
    const auto shownBecome = [&](std::size_t count) {
        return QTest::qWaitFor([&] { return log.shown.size() >= count; }, 10000) && log.shown.size() == count;
    };

    notifier.Show(away);
    ASSERT_TRUE(shownBecome(1));
    now += std::chrono::seconds(30);
    notifier.Show(away);  // within the minute: not shown
    notifier.Show(clip);  // another kind is
    ASSERT_TRUE(shownBecome(2));
    EXPECT_EQ(log.shown[1].summary, QStringLiteral("laut"));
    EXPECT_EQ(log.shown[1].replaces, 0u);
    now += std::chrono::seconds(31);
    notifier.Show(away);
    ASSERT_TRUE(shownBecome(3));
    EXPECT_EQ(log.shown[2].summary, QStringLiteral("weg"));
    EXPECT_NE(log.shown[2].replaces, 0u) << "it replaces the first of its kind";
    EXPECT_NE(log.shown[2].replaces, log.shown[1].replaces);
}

// Two takes that each end by themselves within a minute: each end is told, and the second take's
// notices count their minutes afresh.
TEST_F(NotificationsTest, EachTakesEndIsToldAndEachTakeStartsAfresh) {
    Create(TwoInputs());
    for (int take = 0; take < 2; ++take) {
        Record();
        scripted::SetAway(true);
        Wake();
        ASSERT_TRUE(ShownBecome(2 * take + 1)) << "take " << take;
        EXPECT_EQ(log_.shown.back().summary, QStringLiteral("Die Aufnahmequelle ist weg."));
        scripted::EndCapture(kEndInputGone, true);
        RunPosted();
        ASSERT_TRUE(ShownBecome(2 * take + 2)) << "take " << take;
        EXPECT_EQ(log_.shown.back().summary,
                  QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar."));
        ExpectPelvaros(log_.shown.back(), 2);
    }
    EXPECT_EQ(messages.size(), 2u);
}

// A take whose limit is 7 minutes and a half away is told so at its start, by the desktop and the window.
TEST_F(NotificationsTest, ATakeThatStartsShortOfRoomIsToldAtOnce) {
    Create(TwoInputs(), recorder::kHeaderBytes + (7 * 60 + 30) * kRate * recorder::kFrameBytes);
    Record();
    EXPECT_EQ(Commands().caption, "Stopp");
    const QString text = QStringLiteral("Noch 7 Minuten, dann ist die größtmögliche Länge erreicht.");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Information);
    EXPECT_EQ(messages[0].text, text);
    ASSERT_TRUE(ShownBecome(1));
    EXPECT_EQ(log_.shown[0].summary, text);
    Silence(kRate);
    Wake();
    Record();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [&](const ShownMessage& m) { return m.text == text; }), 1)
        << "told once";
    EXPECT_EQ(log_.shown.size(), 1u);
}

// What the minute held back goes out once it is over, on the notifier's own timer; a minute of a
// second here, on the real clock.
TEST(NotifierOnTheBus, AChangeHeldBackIsSentWhenItsMinuteIsOver) {
    if (!busProblem.isEmpty()) GTEST_SKIP() << busProblem.toStdString();
    NotifyLog log;
    const Listening listening(log);
    ASSERT_TRUE(listening.Connected());
    app::Notifier notifier(&std::chrono::steady_clock::now, std::chrono::seconds(1));
    notifier.Show({app::NoticeKind::InputAway, QStringLiteral("weg 1"), {}});
    notifier.Show({app::NoticeKind::InputBack, QStringLiteral("zurück"), {}});
    notifier.Show({app::NoticeKind::InputAway, QStringLiteral("weg 2"), {}});
    // Sent at once, or a second after the first absence where the machine took less than that.
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.shown.size() >= 3; }, 10000));
    ASSERT_EQ(log.shown.size(), 3u);
    EXPECT_EQ(log.shown[2].summary, QStringLiteral("weg 2")) << "the desktop says the input is away";
}

// Last, in a suite of its own: it takes the service away.
class NotificationsWithoutService : public NotificationsTest {};

TEST_F(NotificationsWithoutService, TheTakeRecordsAndTheWindowAnswers) {
    ASSERT_TRUE(sessionBus->StopMock(kService));
    Create(TwoInputs());
    Record();
    Silence(11 * kRate);
    Wake();
    scripted::EndCapture(kEndInputGone, true);
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Commands().caption, "Aufnahme");
    Record();
    EXPECT_EQ(Commands().caption, "Stopp") << "the next take starts";
    Record();
    EXPECT_TRUE(log_.shown.empty());
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    PrivateBus bus;
    sessionBus = &bus;
    // Listing the tests needs no bus.
    if (!GTEST_FLAG_GET(list_tests)) {
        busProblem = bus.StartBus(QStringLiteral("session"));
        if (busProblem.isEmpty()) busProblem = bus.StartMock(QStringLiteral("notification_daemon"), kService);
    }
    return RUN_ALL_TESTS();
}

#include "NotificationsTest.moc"
