#include "SleepInhibitor.h"

#include "BusProbe.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <atomic>
#include <mutex>
#include <thread>

namespace app {

struct SleepInhibitor::Link {
    std::mutex mutex;
    SleepInhibitor* owner = nullptr;  // null once the inhibitor is gone
};

namespace {

// logind answers at once; the call never blocks the window, and an answer this late is given up.
constexpr int kAnswerTimeoutMs = 5000;

// Each inhibitor has a connection of its own, so that its thread and its end never touch another's.
QString NextConnectionName() {
    static std::atomic<int> count{0};
    return QStringLiteral("pelvaro-sleep-lock-%1").arg(++count);
}

}  // namespace

SleepInhibitor::SleepInhibitor() : connectionName_(NextConnectionName()), link_(std::make_shared<Link>()) {
    link_->owner = this;
}

SleepInhibitor::~SleepInhibitor() {
    Release();
    {
        // From here on the connecting thread posts nothing; what it posted before goes with receiver_.
        const std::lock_guard<std::mutex> lock(link_->mutex);
        link_->owner = nullptr;
    }
    if (connection_) {
        connection_.reset();
        QDBusConnection::disconnectFromBus(connectionName_);
    }
}

void SleepInhibitor::Acquire() {
    wanted_ = true;
    switch (bus_) {
        case Bus::NotAsked: {
            bus_ = Bus::Connecting;
            // Connecting waits for the bus's answers, so it runs on a thread of its own, which is not
            // joined: closing the window never waits for it. The D-Bus library waits without end for a
            // bus that takes the connection and never answers, so the bus is first asked with a deadline.
            std::thread([link = link_, name = connectionName_, receiver = &receiver_] {
                std::optional<QDBusConnection> bus;
                if (SystemBusAnswers()) bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
                const std::lock_guard<std::mutex> lock(link->mutex);
                if (link->owner == nullptr) {
                    if (bus) QDBusConnection::disconnectFromBus(name);
                    return;
                }
                SleepInhibitor* owner = link->owner;
                QMetaObject::invokeMethod(receiver, [owner, bus] { owner->Connected(bus); }, Qt::QueuedConnection);
            }).detach();
            break;
        }
        case Bus::Connected: Ask(); break;
        case Bus::Connecting:
        case Bus::Unavailable: break;
    }
}

void SleepInhibitor::Connected(const std::optional<QDBusConnection>& bus) {
    if (!bus || !bus->isConnected()) {
        bus_ = Bus::Unavailable;
        if (bus) QDBusConnection::disconnectFromBus(connectionName_);
        return;
    }
    bus_ = Bus::Connected;
    connection_ = bus;
    if (wanted_) Ask();
}

void SleepInhibitor::Ask() {
    if (Held() || pending_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Pelvaro") << QStringLiteral("Aufnahme läuft")
         << QStringLiteral("block");
    pending_ = std::make_unique<QDBusPendingCallWatcher>(connection_->asyncCall(call, kAnswerTimeoutMs));
    QDBusPendingCallWatcher* watcher = pending_.get();
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, watcher] { Arrived(watcher); });
}

void SleepInhibitor::Arrived(QDBusPendingCallWatcher* watcher) {
    // The watcher goes once its slot has returned; the answer it holds keeps a copy of the descriptor.
    pending_.release()->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
    // An error (no logind, refused) leaves the recording without the lock, silently.
    if (reply.isValid()) lock_ = reply.value();
}

void SleepInhibitor::Release() {
    wanted_ = false;
    // A question still open is dropped with its watcher: an answer that comes later finds no one, and
    // the descriptor in it is closed along with it.
    pending_.reset();
    lock_ = QDBusUnixFileDescriptor();
}

}  // namespace app
