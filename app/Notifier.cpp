#include "Notifier.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace app {

namespace {

const QString kAppName = QStringLiteral("Pelvaro");
const QString kAppId = QStringLiteral(PELVARO_APP_ID);
// Urgencies as desktop notification services take them: normal and critical.
constexpr uchar kNormal = 1;
constexpr uchar kCritical = 2;
// A service answers at once; an answer this late is given up, and the next notification of its
// kind then comes as a new one.
constexpr int kAnswerTimeoutMs = 5000;

int Slot(NoticeKind kind) { return static_cast<int>(kind); }

}  // namespace

bool NoticeLimiter::Allow(NoticeKind kind, TimePoint now) {
    std::optional<TimePoint>& shown = shown_[static_cast<std::size_t>(Slot(kind))];
    if (shown && now - *shown < kNoticeSpacing) return false;
    shown = now;
    return true;
}

Notifier::Notifier(Clock clock)
    : clock_(std::move(clock)), link_(BusLink::Kind::Session, QStringLiteral("notifier"), [this] { Connected(); }) {}

// The calls in flight go first, then the connection with the link; an answer still to come finds no one.
Notifier::~Notifier() = default;

void Notifier::Show(const Notice& notice) {
    if (!limiter_.Allow(notice.kind, clock_())) return;
    if (link_.Connection() != nullptr) {
        Send(notice);
        return;
    }
    // Until the bus is there the latest of each kind waits; where it never comes, nothing is sent.
    waiting_[static_cast<std::size_t>(Slot(notice.kind))] = notice;
    link_.Reach();
}

void Notifier::Connected() {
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
    const auto slot = static_cast<std::size_t>(Slot(notice.kind));
    call << kAppName << ids_[slot] << kAppId << notice.summary << notice.body << QStringList() << hints
         << qint32(-1);
    // A service that is not there answers with an error, which shows nothing. The limiter keeps a
    // kind's next call a minute off, long after this one's answer or deadline.
    calls_[slot].Send(*link_.Connection(), call, kAnswerTimeoutMs, [this, slot](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("u"))
            ids_[slot] = reply.arguments().at(0).toUInt();
    });
}

}  // namespace app
