#include "Notifier.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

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

bool IsInputState(NoticeKind kind) { return kind == NoticeKind::InputAway || kind == NoticeKind::InputBack; }

}  // namespace

bool NoticeLimiter::Offer(const Notice& notice, TimePoint now) {
    const auto slot = static_cast<std::size_t>(Slot(notice.kind));
    // Away and back undo each other: a later change of the input's state replaces one held back.
    if (IsInputState(notice.kind)) {
        for (std::optional<Notice>& held : held_)
            if (held && IsInputState(held->kind)) held.reset();
    }
    std::optional<TimePoint>& shown = shown_[slot];
    if (notice.kind != NoticeKind::Ended && shown && now - *shown < spacing_) {
        held_[slot] = notice;
        return false;
    }
    held_[slot].reset();
    shown = now;
    return true;
}

std::vector<Notice> NoticeLimiter::Due(TimePoint now) {
    std::vector<Notice> due;
    for (std::size_t slot = 0; slot < held_.size(); ++slot) {
        if (!held_[slot] || (shown_[slot] && now - *shown_[slot] < spacing_)) continue;
        due.push_back(*held_[slot]);
        held_[slot].reset();
        shown_[slot] = now;
    }
    return due;
}

std::optional<NoticeLimiter::TimePoint> NoticeLimiter::NextDue() const {
    std::optional<TimePoint> next;
    for (std::size_t slot = 0; slot < held_.size(); ++slot) {
        if (!held_[slot]) continue;
        const TimePoint due = shown_[slot] ? *shown_[slot] + spacing_ : TimePoint{};
        if (!next || due < *next) next = due;
    }
    return next;
}

void NoticeLimiter::Restart() {
    shown_ = {};
    held_ = {};
}

void NoticeLimiter::DropHeld() { held_ = {}; }

Notifier::Notifier(Clock clock, NoticeLimiter::Duration spacing)
    : clock_(std::move(clock)),
      limiter_(spacing),
      link_(BusLink::Kind::Session, QStringLiteral("notifier"), [this] { Connected(); }) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { SendDue(); });
}

// The calls in flight go first, then the connection with the link; an answer still to come finds no one.
Notifier::~Notifier() = default;

void Notifier::Show(const Notice& notice) {
    if (limiter_.Offer(notice, clock_())) Deliver(notice);
    ArmTimer();
}

void Notifier::BeginTake() {
    limiter_.Restart();
    ArmTimer();
}

void Notifier::EndTake() {
    limiter_.DropHeld();
    ArmTimer();
}

void Notifier::SendDue() {
    for (const Notice& notice : limiter_.Due(clock_())) Deliver(notice);
    ArmTimer();
}

void Notifier::ArmTimer() {
    const std::optional<NoticeLimiter::TimePoint> due = limiter_.NextDue();
    if (!due) {
        timer_.stop();
        return;
    }
    // Rounded up, so that the notice is due when the timer fires.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - clock_());
    timer_.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
}

void Notifier::Deliver(const Notice& notice) {
    if (link_.Connection() != nullptr) {
        Send(notice);
        return;
    }
    // Until the bus is there the latest of each kind waits; where it never comes, nothing is sent.
    std::erase_if(waiting_, [&notice](const Notice& waiting) { return waiting.kind == notice.kind; });
    waiting_.push_back(notice);
    link_.Reach();
}

void Notifier::Connected() {
    const std::vector<Notice> waiting = std::move(waiting_);
    waiting_.clear();
    for (const Notice& notice : waiting) Send(notice);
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
    // A service that is not there answers with an error, which shows nothing. A kind's next call
    // replaces this one; an answer that comes after it is dropped with it.
    calls_[slot].Send(*link_.Connection(), call, kAnswerTimeoutMs, [this, slot](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("u"))
            ids_[slot] = reply.arguments().at(0).toUInt();
    });
}

}  // namespace app
