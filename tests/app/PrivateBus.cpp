/*
 * Runs a dbus-daemon child process on a socket in a temporary folder and points this process's bus
 * address variable at it, then runs a python-dbusmock template as a second child that owns a
 * service on that bus. StartBus must come first: StartMock picks --system or --session from
 * system_, which StartBus sets, and reaches the bus through address_. Bus() gives the tests their
 * own named connection to that address. StopMock and the destructor first let a frozen mock go on,
 * so that the terminate after it can take effect, and the destructor ends the mock before the bus.
 */
#include "PrivateBus.h"

#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include <signal.h>

QString PrivateBus::StartBus(const QString& type) {
    if (!folder_.isValid()) return QStringLiteral("no temporary folder");
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) return QStringLiteral("dbus-daemon is not installed");
    const QString config = folder_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write the bus configuration");
    // The policy lets any peer own any name, send to any destination and eavesdrop, so the mock
    // can claim its service and tests can watch its signals; %1 becomes the socket path and %2 the
    // bus type.
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>%2</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                   .arg(folder_.filePath(QStringLiteral("bus_socket")), type)
                   .toUtf8());
    file.close();
    // --print-address=1 makes the daemon write its address to standard output, which is read
    // below; --nofork keeps it as this QProcess's own child, so terminate and kill reach it.
    bus_.start(daemon, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // waitForReadyRead waits for that address line; a daemon that prints nothing within ten
    // seconds counts as not started.
    if (!bus_.waitForStarted(5000) || !bus_.waitForReadyRead(10000)) return QStringLiteral("dbus-daemon did not start");
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    if (address_.isEmpty()) return QStringLiteral("dbus-daemon gave no address");
    // The program's bus of this type is this one from now on.
    system_ = type == QStringLiteral("system");
    // Only the variable of the chosen type is set, so D-Bus connections opened after this reach
    // the private bus.
    qputenv(system_ ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
    return {};
}

QString PrivateBus::StartMock(const QString& mockTemplate, const QString& service) {
    // Debian's own python carries the dbusmock module.
    mock_.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // The mock's error output goes to the test's own output, so a python traceback is visible when
    // the mock fails.
    mock_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mock_.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                 system_ ? QStringLiteral("--system") : QStringLiteral("--session"), QStringLiteral("--template"),
                 mockTemplate});
    if (!mock_.waitForStarted(5000)) return QStringLiteral("python3 did not start");
    QDBusConnection bus = Bus();
    if (!bus.isConnected()) return QStringLiteral("cannot connect to the private bus of %1").arg(service);
    // The wait also ends when the mock exits, so a mock that fails early does not use up the whole
    // 15 seconds.
    const bool up = QTest::qWaitFor(
        [&] { return mock_.state() != QProcess::Running || bus.interface()->isServiceRegistered(service).value(); },
        15000);
    // A mock that has exited counts as failed even if its service name had appeared.
    if (!up || mock_.state() != QProcess::Running)
        return QStringLiteral("the mock of %1 did not come up (python3-dbusmock installed?)").arg(service);
    return {};
}

bool PrivateBus::StopMock(const QString& service) {
    // A process held by SIGSTOP does not act on the SIGTERM that follows until it is continued.
    Freeze(false);
    mock_.terminate();
    if (!mock_.waitForFinished(5000)) mock_.kill();
    QDBusConnection bus = Bus();
    // True only once the bus no longer lists the service, within five seconds.
    return QTest::qWaitFor([&] { return !bus.interface()->isServiceRegistered(service).value(); }, 5000);
}

QDBusConnection PrivateBus::Bus() const {
    // For a session bus the connection is named "test-session"; a second call with that name gives
    // back the connection already open instead of opening another.
    return system_ ? QDBusConnection::systemBus()
                   : QDBusConnection::connectToBus(address_, QStringLiteral("test-session"));
}

void PrivateBus::Freeze(bool frozen) {
    if (mock_.state() == QProcess::NotRunning) return;
    // SIGSTOP halts the mock as a hung peer would; SIGCONT lets it go on.
    kill(static_cast<pid_t>(mock_.processId()), frozen ? SIGSTOP : SIGCONT);
}

PrivateBus::~PrivateBus() {
    Freeze(false);
    // The mock ends before the bus it is connected to.
    for (QProcess* process : {&mock_, &bus_}) {
        process->terminate();
        if (!process->waitForFinished(5000)) process->kill();
        // After a kill, this second wait reaps the process.
        process->waitForFinished(5000);
    }
}
