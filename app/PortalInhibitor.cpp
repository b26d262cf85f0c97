#include "PortalInhibitor.h"

#include <QDBusObjectPath>
#include <QVariantMap>

namespace app {
namespace {

// The portal asks no one before it answers an inhibition; an answer this late is given up.
constexpr int kAnswerTimeoutMs = 5000;

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");

// What the desktop is asked to hold off while recording: logout, user switch, suspend, idleness.
constexpr uint kLogout = 1;
constexpr uint kUserSwitch = 2;
constexpr uint kSuspend = 4;
constexpr uint kIdle = 8;

}  // namespace

PortalInhibitor::PortalInhibitor()
    : link_(BusLink::Kind::Session, QStringLiteral("inhibit-portal"), [this] {
          if (wanted_) Ask();
      }) {}

PortalInhibitor::~PortalInhibitor() {
    Release();
    // An answer still to come finds no one; the request goes with the connection.
    call_.Drop();
}

void PortalInhibitor::Acquire() {
    wanted_ = true;
    link_.Reach();
    if (link_.Connection() != nullptr) Ask();
}

void PortalInhibitor::Ask() {
    if (Held() || call_.Pending()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Inhibit"),
                                                       QStringLiteral("Inhibit"));
    call << QString() << (kLogout | kUserSwitch | kSuspend | kIdle)
         << QVariantMap{{QStringLiteral("reason"), QStringLiteral("Aufnahme läuft")}};
    call_.Send(*link_.Connection(), call, kAnswerTimeoutMs, [this](const QDBusMessage& reply) {
        // An error (no portal, refused, no answer in time) leaves the recording without it, silently.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        const QString request = reply.arguments().at(0).value<QDBusObjectPath>().path();
        if (request.isEmpty()) return;
        if (wanted_) {
            request_ = request;
        } else {
            Close(request);  // the recording ended while the portal was asked
        }
    });
}

void PortalInhibitor::Release() {
    wanted_ = false;
    // A question still open stays open, so that its request can be closed once it is known.
    if (Held()) Close(request_);
    request_.clear();
}

void PortalInhibitor::Close(const QString& request) {
    if (link_.Connection() == nullptr) return;
    // No answer is awaited: the request goes with the connection at the latest.
    link_.Connection()->send(QDBusMessage::createMethodCall(
        kPortal, request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close")));
}

}  // namespace app
