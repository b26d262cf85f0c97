#include "SleepInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace app {
namespace {

// logind answers at once; the call never blocks the window, and an answer this late is given up.
constexpr int kAnswerTimeoutMs = 5000;

}  // namespace

SleepInhibitor::SleepInhibitor() = default;

SleepInhibitor::~SleepInhibitor() { Release(); }

void SleepInhibitor::Acquire() {
    if (Held() || pending_) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Pelvaro") << QStringLiteral("Aufnahme läuft")
         << QStringLiteral("block");
    pending_ = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call, kAnswerTimeoutMs));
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
    // A question still open is dropped with its watcher: an answer that comes later finds no one, and
    // the descriptor in it is closed along with it.
    pending_.reset();
    lock_ = QDBusUnixFileDescriptor();
}

}  // namespace app
