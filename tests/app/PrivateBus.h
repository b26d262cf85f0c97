// A dbus-daemon of a given type in a temporary folder, with a python-dbusmock template on it, so that
// a test meets a desktop service that answers as the real one does.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the bus; `type`: "system" or "session". Answers why it could not start, or an empty text.
    // The D-Bus library reads every bus's address once, at its first connection: each bus is started
    // before a mock is.
    QString StartBus(const QString& type);
    // Starts a python-dbusmock template (a name or a file) that owns `service` on the bus; answers why
    // it did not come up, or an empty text.
    QString StartMock(const QString& mockTemplate, const QString& service);
    // Ends the mock; answers whether its `service` is gone from the bus.
    bool StopMock(const QString& service);

    // The test's own connection: the application's shared one to the session bus may have been tried
    // before the address was set.
    QDBusConnection Bus() const;
    // Stops or lets go on the mock, as a peer that hangs does.
    void Freeze(bool frozen);

private:
    QTemporaryDir folder_;
    QProcess bus_;
    QProcess mock_;
    QString address_;
    bool system_ = true;
};
