#include "SleepInhibitor.h"

#include <QDBusMessage>
#include <QVariant>

namespace app {
namespace {

// logind answers at once; the call never blocks the window, and an answer this late is given up.
constexpr int kAnswerTimeoutMs = 5000;

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

SleepInhibitor::SleepInhibitor(SleepWatch watch)
    : watch_(std::move(watch)), link_(BusLink::Kind::System, QStringLiteral("sleep-lock"), [this] { Connected(); }) {}

SleepInhibitor::~SleepInhibitor() {
    Release();
    sleepSignal_.reset();
}

void SleepInhibitor::Acquire() {
    wanted_ = true;
    sleeping_ = false;
    link_.Reach();
    if (link_.Connection() != nullptr) {
        Ask(block_);
        Ask(delay_);
    }
}

void SleepInhibitor::Connected() {
    sleepSignal_ = std::make_unique<BusSignal>(*link_.Connection(), kLogind, kLogindPath, kManager,
                                               QStringLiteral("PrepareForSleep"), [this](const QDBusMessage& m) {
                                                   if (!m.arguments().isEmpty())
                                                       PrepareForSleep(m.arguments().at(0).toBool());
                                               });
    if (wanted_) {
        Ask(block_);
        Ask(delay_);
    }
}

void SleepInhibitor::Ask(Lock& lock) {
    if (lock.lock.isValid() || lock.call.Pending()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager, QStringLiteral("Inhibit"));
    call << QString::fromLatin1(lock.what) << QStringLiteral("Pelvaro") << QStringLiteral("Aufnahme läuft")
         << QString::fromLatin1(lock.mode);
    lock.call.Send(*link_.Connection(), call, kAnswerTimeoutMs, [&lock](const QDBusMessage& reply) {
        // An error (no logind, refused) leaves the recording without the lock, silently.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            lock.lock = reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
    });
}

void SleepInhibitor::PrepareForSleep(bool sleeping) {
    if (!wanted_ || sleeping == sleeping_) return;
    sleeping_ = sleeping;
    if (watch_) watch_(sleeping);
    if (sleeping) {
        // Told: the sleep may go ahead now rather than at logind's limit.
        delay_.call.Drop();
        delay_.lock = QDBusUnixFileDescriptor();
    } else {
        Ask(delay_);
    }
}

void SleepInhibitor::Release() {
    wanted_ = false;
    sleeping_ = false;
    // A question still open is dropped: an answer that comes later finds no one, and the descriptor in
    // it is closed along with it.
    for (Lock* lock : {&block_, &delay_}) {
        lock->call.Drop();
        lock->lock = QDBusUnixFileDescriptor();
    }
}

}  // namespace app
