#include "Notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QVariantMap>
#include <atomic>
#include <mutex>
#include <thread>

#include "BusProbe.h"

namespace app {

struct Notifier::Link {
    std::mutex mutex;
    Notifier* owner = nullptr;  // null once the notifier is gone
};

namespace {

const QString kAppName = QStringLiteral("Pelvaro");
const QString kAppId = QStringLiteral(PELVARO_APP_ID);
// Urgencies of the notification specification.
constexpr uchar kNormal = 1;
constexpr uchar kCritical = 2;
// A service answers at once; an answer this late is given up, and the next notification of its
// kind then comes as a new one.
constexpr int kAnswerTimeoutMs = 5000;

QString NextConnectionName() {
    static std::atomic<int> count{0};
    return QStringLiteral("pelvaro-notifier-%1").arg(++count);
}

int Slot(NoticeKind kind) { return static_cast<int>(kind); }

}  // namespace

bool NoticeLimiter::Allow(NoticeKind kind, TimePoint now) {
    std::optional<TimePoint>& shown = shown_[static_cast<std::size_t>(Slot(kind))];
    if (shown && now - *shown < kNoticeSpacing) return false;
    shown = now;
    return true;
}

Notifier::Notifier(Clock clock)
    : clock_(std::move(clock)),
      connectionName_(NextConnectionName()),
      link_(std::make_shared<Link>()) {
    link_->owner = this;
}

Notifier::~Notifier() {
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

void Notifier::Show(const Notice& notice) {
    if (bus_ == Bus::Unavailable || !limiter_.Allow(notice.kind, clock_())) return;
    switch (bus_) {
        case Bus::NotAsked: {
            bus_ = Bus::Connecting;
            waiting_[static_cast<std::size_t>(Slot(notice.kind))] = notice;
            // Connecting waits for the bus, so it runs on a thread of its own that is not joined:
            // closing the window never waits for it. A bus that takes the connection and never
            // answers is first asked with a deadline, since the D-Bus library would wait without end.
            std::thread([link = link_, name = connectionName_, receiver = &receiver_] {
                std::optional<QDBusConnection> bus;
                if (SessionBusAnswers()) bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
                const std::lock_guard<std::mutex> lock(link->mutex);
                if (link->owner == nullptr) {
                    if (bus) QDBusConnection::disconnectFromBus(name);
                    return;
                }
                Notifier* owner = link->owner;
                QMetaObject::invokeMethod(receiver, [owner, bus] { owner->Connected(bus); }, Qt::QueuedConnection);
            }).detach();
            break;
        }
        case Bus::Connecting: waiting_[static_cast<std::size_t>(Slot(notice.kind))] = notice; break;
        case Bus::Connected: Send(notice); break;
        case Bus::Unavailable: break;
    }
}

void Notifier::Connected(const std::optional<QDBusConnection>& bus) {
    if (!bus || !bus->isConnected()) {
        bus_ = Bus::Unavailable;
        if (bus) QDBusConnection::disconnectFromBus(connectionName_);
        waiting_ = {};
        return;
    }
    bus_ = Bus::Connected;
    connection_ = bus;
    for (std::optional<Notice>& notice : waiting_) {
        if (notice) Send(*notice);
        notice.reset();
    }
}

void Notifier::Send(const Notice& notice) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), kAppId);
    hints.insert(QStringLiteral("image-path"), kAppId);
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(notice.critical ? kCritical : kNormal));
    const int slot = Slot(notice.kind);
    call << kAppName << ids_[static_cast<std::size_t>(slot)] << kAppId << notice.summary << notice.body
         << QStringList() << hints << qint32(-1);
    // A service that is not there answers with an error, which shows nothing. The watcher goes with
    // its answer, or with the notifier before it.
    auto* watcher = new QDBusPendingCallWatcher(connection_->asyncCall(call, kAnswerTimeoutMs), &receiver_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [this, slot, watcher] {
        const QDBusPendingReply<quint32> reply = *watcher;
        if (reply.isValid()) ids_[static_cast<std::size_t>(slot)] = reply.value();
        watcher->deleteLater();
    });
}

}  // namespace app
