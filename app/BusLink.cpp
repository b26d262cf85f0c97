#include "BusLink.h"

#include <QDBusPendingCallWatcher>
#include <QMetaObject>
#include <atomic>
#include <mutex>
#include <thread>

#include "BusProbe.h"

namespace app {

struct BusLink::Shared {
    std::mutex mutex;
    BusLink* owner = nullptr;  // null once the link is gone
};

namespace {

QString NextName(const QString& purpose) {
    static std::atomic<int> count{0};
    return QStringLiteral("pelvaro-%1-%2").arg(purpose).arg(++count);
}

}  // namespace

BusLink::BusLink(Kind kind, const QString& purpose, std::function<void()> connected)
    : kind_(kind), name_(NextName(purpose)), connected_(std::move(connected)), shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
}

BusLink::~BusLink() {
    {
        // From here on the connecting thread posts nothing; what it posted before goes with receiver_.
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->owner = nullptr;
    }
    if (connection_) {
        connection_.reset();
        QDBusConnection::disconnectFromBus(name_);
    }
}

void BusLink::Reach() {
    if (state_ != State::NotAsked) return;
    state_ = State::Connecting;
    // The D-Bus library waits without end for a bus that takes the connection and never answers, so
    // the bus is first asked with a deadline.
    std::thread([shared = shared_, name = name_, kind = kind_, receiver = &receiver_] {
        std::optional<QDBusConnection> bus;
        const bool answers = kind == Kind::System ? SystemBusAnswers() : SessionBusAnswers();
        if (answers)
            bus = QDBusConnection::connectToBus(
                kind == Kind::System ? QDBusConnection::SystemBus : QDBusConnection::SessionBus, name);
        const std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->owner == nullptr) {
            if (bus) QDBusConnection::disconnectFromBus(name);
            return;
        }
        BusLink* owner = shared->owner;
        QMetaObject::invokeMethod(receiver, [owner, bus] { owner->Arrived(bus); }, Qt::QueuedConnection);
    }).detach();
}

void BusLink::Arrived(const std::optional<QDBusConnection>& bus) {
    if (!bus || !bus->isConnected()) {
        state_ = State::Unavailable;
        if (bus) QDBusConnection::disconnectFromBus(name_);
        return;
    }
    state_ = State::Connected;
    connection_ = bus;
    if (connected_) connected_();
}

BusCall::BusCall() = default;
BusCall::~BusCall() = default;

void BusCall::Send(QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, Answer answer) {
    watcher_ = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call, timeoutMs));
    QDBusPendingCallWatcher* watcher = watcher_.get();
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, watcher, answer = std::move(answer)] {
                         // The watcher goes once its slot has returned; the answer is a copy.
                         watcher_.release()->deleteLater();
                         const QDBusMessage reply = watcher->reply();
                         answer(reply);
                     });
}

void BusCall::Drop() { watcher_.reset(); }

namespace {

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
// The bus answers at once; an answer this late is given up, and the signal is then handed on from
// the owner the bus tells of later, if it does.
constexpr int kOwnerTimeoutMs = 5000;
// Emissions kept while the owner is being asked; a signal this program follows is rare.
constexpr std::size_t kEarlyKept = 16;

}  // namespace

BusSignal::BusSignal(QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                     const QString& name, Handler handler)
    : bus_(bus), service_(service), path_(path), interface_(interface), name_(name), handler_(std::move(handler)) {
    // Without a sender Qt adds the match without waiting for the bus.
    bus_.connect(QString(), path_, interface_, name_, this, SLOT(Relay(QDBusMessage)));
    // A unique name is its own owner for as long as it lives.
    if (service_.isEmpty() || service_.startsWith(QLatin1Char(':'))) {
        owner_ = service_;
        return;
    }
    watchesOwner_ = true;
    bus_.connect(QString(), kBusPath, kBusService, QStringLiteral("NameOwnerChanged"), {service_}, QString(), this,
                 SLOT(OwnerChanged(QDBusMessage)));
    QDBusMessage ask = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, QStringLiteral("GetNameOwner"));
    ask << service_;
    ownerCall_.Send(bus_, ask, kOwnerTimeoutMs, [this](const QDBusMessage& reply) {
        // An error is the bus's word that nobody owns the name now.
        Learned(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                    ? reply.arguments().at(0).toString()
                    : QString());
    });
}

BusSignal::~BusSignal() {
    bus_.disconnect(QString(), path_, interface_, name_, this, SLOT(Relay(QDBusMessage)));
    if (watchesOwner_)
        bus_.disconnect(QString(), kBusPath, kBusService, QStringLiteral("NameOwnerChanged"), {service_}, QString(),
                        this, SLOT(OwnerChanged(QDBusMessage)));
}

void BusSignal::Relay(const QDBusMessage& message) {
    if (!owner_) {
        if (early_.size() < kEarlyKept) early_.push_back(message);
        return;
    }
    // Anyone on the bus may send a signal of this name; only the service's own counts.
    if (service_.isEmpty() || (!owner_->isEmpty() && message.service() == *owner_)) handler_(message);
}

void BusSignal::OwnerChanged(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    if (message.service() != kBusService || args.size() < 3 || args.at(0).toString() != service_) return;
    ownerCall_.Drop();
    Learned(args.at(2).toString());
}

void BusSignal::Learned(const QString& owner) {
    // Without an owner nothing is handed on: no emission can be the service's.
    owner_ = owner;
    std::vector<QDBusMessage> early;
    early.swap(early_);
    if (owner.isEmpty()) return;
    for (const QDBusMessage& message : early)
        if (message.service() == owner) handler_(message);
}

}  // namespace app
