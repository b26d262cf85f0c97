// Reaching the system or session bus without waiting for it on the window's thread, and asynchronous
// calls and signals on it, for every part of the program that talks to a desktop service.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QDBusPendingCallWatcher;

namespace app {

// A private connection of its own to one bus. Connecting waits for the bus's answers, so it runs on a
// thread of its own that is never joined: the window never waits for it, and a bus that takes the
// connection but never answers only means that nothing is connected.
class BusLink {
public:
    enum class Kind { System, Session };

    // `purpose` names the connection (with a count, so that every link has one of its own);
    // `connected` runs on the main thread once the bus is there.
    BusLink(Kind kind, const QString& purpose, std::function<void()> connected);
    ~BusLink();  // disconnects; a connecting thread still running posts nothing
    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    // Reaches for the bus the first time it is called; later calls do nothing.
    void Reach();
    // The connection once it is there; null before and when the bus cannot be had.
    QDBusConnection* Connection() { return connection_ ? &*connection_ : nullptr; }

private:
    struct Shared;
    enum class State { NotAsked, Connecting, Connected, Unavailable };

    void Arrived(const std::optional<QDBusConnection>& bus);

    const Kind kind_;
    const QString name_;
    const std::function<void()> connected_;
    // Lives on the main thread; the connecting thread posts its result to it.
    QObject receiver_;
    std::shared_ptr<Shared> shared_;
    State state_ = State::NotAsked;
    std::optional<QDBusConnection> connection_;
};

// One method call in flight at a time, with a deadline; its answer (the reply or the error, also
// the bus's own error at the deadline) is handed to a function on the main thread. A call that is
// dropped (Drop, a new Send, the object going) is forgotten: its answer, when it comes, finds no one.
class BusCall {
public:
    using Answer = std::function<void(const QDBusMessage& reply)>;

    BusCall();
    ~BusCall();
    BusCall(const BusCall&) = delete;
    BusCall& operator=(const BusCall&) = delete;

    void Send(QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, Answer answer);
    void Drop();
    bool Pending() const { return watcher_ != nullptr; }

private:
    std::unique_ptr<QDBusPendingCallWatcher> watcher_;
};

// Hands each emission of one signal on a bus to a function, on the main thread, until it goes.
// Nothing here waits for the bus: subscribing to a signal of a well-known name makes Qt ask the bus
// for the name's owner and wait for the answer, so the signal is subscribed to from any sender, and
// only the emissions of the name's owner are handed on. The owner is asked without waiting, and
// followed as it changes; what comes before its answer waits for it.
class BusSignal : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QDBusMessage& message)>;

    BusSignal(QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
              const QString& name, Handler handler);
    ~BusSignal() override;

private Q_SLOTS:
    void Relay(const QDBusMessage& message);
    void OwnerChanged(const QDBusMessage& message);

private:
    void Learned(const QString& owner);

    QDBusConnection bus_;
    const QString service_, path_, interface_, name_;
    Handler handler_;
    // The unique name that owns service_ (empty while none does), once it is known.
    std::optional<QString> owner_;
    std::vector<QDBusMessage> early_;  // emissions that came before the owner was known
    bool watchesOwner_ = false;
    BusCall ownerCall_;
};

}  // namespace app
