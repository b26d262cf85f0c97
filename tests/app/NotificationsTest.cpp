// The desktop's notifications during a take, against python-dbusmock's notification daemon on a
// private session bus that this program starts for itself; the window runs against the scripted
// audio library.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

#include "FormFixture.h"
#include "Notifier.h"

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

// A dbus-daemon of type session in a temporary folder; the notification daemon's mock on it.
class PrivateSessionBus {
public:
    QString Start() {
        if (!folder_.isValid()) return QStringLiteral("no temporary folder");
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) return QStringLiteral("dbus-daemon is not installed");
        bus_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                            QStringLiteral("--print-address=1"),
                            QStringLiteral("--address=unix:path=") + folder_.filePath(QStringLiteral("bus"))});
        if (!bus_.waitForStarted(5000) || !bus_.waitForReadyRead(10000)) return QStringLiteral("dbus-daemon did not start");
        const QString address = QString::fromUtf8(bus_.readLine()).trimmed();
        if (address.isEmpty()) return QStringLiteral("dbus-daemon gave no address");
        // The program's session bus is this one from now on.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        return StartService();
    }

    // Starts the notification daemon's mock, and answers why it did not come up, or an empty text.
    QString StartService() {
        // Debian's own python carries the dbusmock module.
        service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                        QStringLiteral("notification_daemon")});
        if (!service_.waitForStarted(5000)) return QStringLiteral("python3 did not start");
        QDBusConnection session = QDBusConnection::sessionBus();
        if (!session.isConnected()) return QStringLiteral("cannot connect to the private session bus");
        const bool up = QTest::qWaitFor(
            [&] {
                return service_.state() != QProcess::Running ||
                       session.interface()->isServiceRegistered(kService).value();
            },
            15000);
        if (!up || service_.state() != QProcess::Running)
            return QStringLiteral("the notification daemon's mock did not come up (python3-dbusmock installed?)");
        return {};
    }

    // Answers whether the service's name is gone from the bus.
    bool StopService() {
        service_.terminate();
        if (!service_.waitForFinished(5000)) service_.kill();
        QDBusConnection session = QDBusConnection::sessionBus();
        return QTest::qWaitFor([&] { return !session.interface()->isServiceRegistered(kService).value(); }, 5000);
    }

    ~PrivateSessionBus() {
        for (QProcess* process : {&service_, &bus_}) {
            process->terminate();
            if (!process->waitForFinished(5000)) process->kill();
            process->waitForFinished(5000);
        }
    }

private:
    QTemporaryDir folder_;
    QProcess bus_;
    QProcess service_;
};

PrivateSessionBus* sessionBus = nullptr;
QString busProblem;

class NotificationsTest : public FormFixture {
protected:
    void SetUp() override {
        if (!busProblem.isEmpty()) GTEST_SKIP() << busProblem.toStdString();
        FormFixture::SetUp();
        ASSERT_TRUE(QDBusConnection::sessionBus().connect(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                          QStringLiteral("MethodCalled"), &log_,
                                                          SLOT(Called(QString, QVariantList))));
    }
    void TearDown() override {
        QDBusConnection::sessionBus().disconnect(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                 QStringLiteral("MethodCalled"), &log_,
                                                 SLOT(Called(QString, QVariantList)));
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

TEST(NotifierOnTheBus, EachKindReplacesItsOwnAndShowsOnceAMinute) {
    if (!busProblem.isEmpty()) GTEST_SKIP() << busProblem.toStdString();
    NotifyLog log;
    ASSERT_TRUE(QDBusConnection::sessionBus().connect(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                      QStringLiteral("MethodCalled"), &log,
                                                      SLOT(Called(QString, QVariantList))));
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
    QDBusConnection::sessionBus().disconnect(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                             QStringLiteral("MethodCalled"), &log, SLOT(Called(QString, QVariantList)));
}

// Last, in a suite of its own: it takes the service away.
class NotificationsWithoutService : public NotificationsTest {};

TEST_F(NotificationsWithoutService, TheTakeRecordsAndTheWindowAnswers) {
    ASSERT_TRUE(sessionBus->StopService());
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
    PrivateSessionBus bus;
    sessionBus = &bus;
    // Listing the tests needs no bus.
    if (!GTEST_FLAG_GET(list_tests)) busProblem = bus.Start();
    return RUN_ALL_TESTS();
}

#include "NotificationsTest.moc"
