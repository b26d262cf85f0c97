// The lock that keeps the system awake during a recording, against a mock of logind on a private
// system bus that this program starts for itself.
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

#include "FormFixture.h"

using Strings = std::vector<std::string>;

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");

// A dbus-daemon of type system in a temporary folder, with python-dbusmock's logind template on it.
class PrivateSystemBus {
public:
    // Answers why it could not start, or an empty text.
    QString Start() {
        if (!folder_.isValid()) return QStringLiteral("no temporary folder");
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) return QStringLiteral("dbus-daemon is not installed");
        const QString config = folder_.filePath(QStringLiteral("system.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write the bus configuration");
        file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                       .arg(folder_.filePath(QStringLiteral("system_bus_socket")))
                       .toUtf8());
        file.close();
        bus_.start(daemon, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                            QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        if (!bus_.waitForStarted(5000) || !bus_.waitForReadyRead(10000))
            return QStringLiteral("dbus-daemon did not start");
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        if (address_.isEmpty()) return QStringLiteral("dbus-daemon gave no address");
        // The program's system bus is this one from now on.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());

        // Debian's own python carries the dbusmock module.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        logind_.setProcessEnvironment(env);
        logind_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        logind_.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                       QStringLiteral("--template"), QStringLiteral("logind")});
        if (!logind_.waitForStarted(5000)) return QStringLiteral("python3 did not start");
        QDBusConnection system = QDBusConnection::systemBus();
        if (!system.isConnected()) return QStringLiteral("cannot connect to the private system bus");
        const bool up = QTest::qWaitFor(
            [&] {
                return logind_.state() != QProcess::Running ||
                       system.interface()->isServiceRegistered(kLogind).value();
            },
            15000);
        if (!up || logind_.state() != QProcess::Running)
            return QStringLiteral("the logind mock did not come up (python3-dbusmock installed?)");
        return {};
    }

    ~PrivateSystemBus() {
        for (QProcess* process : {&logind_, &bus_}) {
            process->terminate();
            if (!process->waitForFinished(5000)) process->kill();
            process->waitForFinished(5000);
        }
    }

private:
    QTemporaryDir folder_;
    QProcess bus_;
    QProcess logind_;
    QString address_;
};

QString busProblem;

struct Inhibitor {
    std::string what, who, why, mode;
    bool operator==(const Inhibitor&) const = default;
};

void PrintTo(const Inhibitor& i, std::ostream* os) {
    *os << "{" << i.what << ", " << i.who << ", " << i.why << ", " << i.mode << "}";
}

// The locks the logind mock holds now.
std::vector<Inhibitor> Inhibitors() {
    const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        kLogind, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("ListInhibitors")));
    std::vector<Inhibitor> found;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        ADD_FAILURE() << "ListInhibitors: " << reply.errorMessage().toStdString();
        return found;
    }
    const auto list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        list.beginStructure();
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        found.push_back({what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString()});
    }
    list.endArray();
    return found;
}

const Inhibitor kPelvaroLock{"sleep:idle", "Pelvaro", "Aufnahme läuft", "block"};

class SleepLockTest : public FormFixture {
protected:
    void SetUp() override {
        if (!busProblem.isEmpty()) GTEST_SKIP() << busProblem.toStdString();
        FormFixture::SetUp();
        ASSERT_TRUE(Inhibitors().empty());
    }

    // Waits until the mock holds exactly `expected`.
    static bool LocksBecome(const std::vector<Inhibitor>& expected) {
        return QTest::qWaitFor([&] { return Inhibitors() == expected; }, 5000);
    }
};

TEST_F(SleepLockTest, TakenAtStartReleasedAtStop) {
    TForm1& form = Create(TwoInputs());
    Record();
    EXPECT_TRUE(LocksBecome({kPelvaroLock})) << testing::PrintToString(Inhibitors());
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.HoldsSleepLock(); }, 5000)) << "the answer is read";
    Record();
    EXPECT_TRUE(LocksBecome({})) << testing::PrintToString(Inhibitors());
    EXPECT_FALSE(form.HoldsSleepLock());
    // And again for the next recording.
    Record();
    EXPECT_TRUE(LocksBecome({kPelvaroLock}));
    Record();
    EXPECT_TRUE(LocksBecome({}));
    EXPECT_TRUE(messages.empty());
}

TEST_F(SleepLockTest, ReleasedWhenTheRecordingEndsByItself) {
    Create(TwoInputs());
    Record();
    ASSERT_TRUE(LocksBecome({kPelvaroLock}));
    scripted::EndCapture(kEndInputGone, true);
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(LocksBecome({})) << testing::PrintToString(Inhibitors());
}

TEST_F(SleepLockTest, ReleasedWhenTheWindowClosesDuringARecording) {
    Create(TwoInputs());
    Record();
    ASSERT_TRUE(LocksBecome({kPelvaroLock}));
    Destroy();
    EXPECT_TRUE(LocksBecome({})) << testing::PrintToString(Inhibitors());
}

// The Inhibit has gone out and logind holds the lock for it, but its answer has not been read: the
// window's thread handles no event from the moment the recording starts until it is stopped.
TEST_F(SleepLockTest, StoppedBeforeLogindAnsweredHoldsNothing) {
    TForm1& form = Create(TwoInputs());
    // A first recording reaches the system bus; from then on a start asks for the lock at once.
    Record();
    ASSERT_TRUE(LocksBecome({kPelvaroLock})) << testing::PrintToString(Inhibitors());
    Record();
    ASSERT_TRUE(LocksBecome({}));

    Record();
    bool asked = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !asked && std::chrono::steady_clock::now() < until;) {
        asked = Inhibitors() == std::vector<Inhibitor>{kPelvaroLock};  // a blocking call: no events run
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(asked) << "the Inhibit went out and logind holds its lock";
    ASSERT_FALSE(form.HoldsSleepLock()) << "its answer is still pending";
    Record();
    // The answer is read now; a descriptor kept from it would still hold the lock.
    EXPECT_TRUE(LocksBecome({})) << testing::PrintToString(Inhibitors());
    EXPECT_FALSE(form.HoldsSleepLock());
    EXPECT_TRUE(messages.empty());
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    PrivateSystemBus bus;
    // Listing the tests needs no bus.
    if (!GTEST_FLAG_GET(list_tests)) busProblem = bus.Start();
    return RUN_ALL_TESTS();
}
