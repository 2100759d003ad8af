/*
 * Sends desktop notifications through the session bus's freedesktop Notifications service and
 * turns the user's choice of an action into a signal. A plain notice offers only the open action;
 * a call notice adds answer and refuse, critical urgency, and replaces the previous call notice.
 * m_callId and m_callSerial track the current call notice, so a ring ended before the server
 * replied still gets its notice closed. m_ids holds every id this object got back, so actions on
 * other programs' notices are ignored.
 */
#include "app/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kExpireMs = 30000;  // a call is worth more than the default few seconds
// Action keys; "default" is the click on the notification itself.
const QString kClick = QStringLiteral("default");
const QString kAnswer = QStringLiteral("answer");
const QString kRefuse = QStringLiteral("refuse");

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

// isServiceRegistered is a blocking bus call; the result is true only when some process owns the
// service name.
bool DesktopNotifier::available() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(kService).value();
}

void DesktopNotifier::show(const QString& title, const QString& text) {
    send(title, text, false);
}

void DesktopNotifier::showCall(const QString& title, const QString& text) {
    send(title, text, true);
}

// Raising the serial makes a call notice still awaiting its reply count as stale; clearing the id
// makes a second closeCall close nothing.
void DesktopNotifier::closeCall() {
    ++m_callSerial;
    closeNotification(std::exchange(m_callId, 0));
}

void DesktopNotifier::send(const QString& title, const QString& text, bool call) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The subscription is made once; if it fails, the next send tries again.
    if (!m_connected) {
        m_connected = bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"),
                                  this, SLOT(actionInvoked(uint, QString)));
    }
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("brivox"));
    // Action keys and their labels, in pairs.
    QStringList actions{kClick, QStringLiteral("Ouvrir")};
    // A replaces id of 0 asks the server for a new notice.
    uint replaces = 0;
    int serial = 0;
    if (call) {
        actions << kAnswer << QStringLiteral("Répondre") << kRefuse << QStringLiteral("Refuser");
        // A ringing call must not slip away among other notifications.
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2)));
        // The previous call notice is replaced, and m_callId stays 0 until this one's reply gives
        // its id.
        replaces = std::exchange(m_callId, 0);
        serial = ++m_callSerial;
    }
    // Argument order follows Notify: application name, replaces id, icon, summary, body, actions,
    // hints, expiry in milliseconds.
    message << QStringLiteral("Brivox") << replaces << QStringLiteral("brivox") << title << text
            << actions << hints << kExpireMs;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, call, serial](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<uint> reply = *w;
                w->deleteLater();
                if (!reply.isValid())
                    return;
                const uint id = reply.value();
                m_ids.insert(id);
                if (call) {
                    // Example: showCall takes serial 3; closeCall before the reply raises
                    // m_callSerial to 4; the reply's id then fails 3 == 4 and is closed instead of
                    // kept.
                    if (serial == m_callSerial)
                        m_callId = id;
                    else
                        closeNotification(id);  // the ring ended before the server answered
                }
                emit delivered();
            });
}

void DesktopNotifier::closeNotification(uint id) {
    if (id == 0)
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                          QStringLiteral("CloseNotification"));
    message << id;
    QDBusConnection::sessionBus().asyncCall(message);
}

// Any own notice's click opens the window; answer and refuse count only on the current call
// notice, so a replaced one's buttons do nothing.
void DesktopNotifier::actionInvoked(uint id, const QString& action) {
    if (!m_ids.contains(id))
        return;
    if (action == kClick)
        emit clicked();
    else if (id == m_callId && action == kAnswer)
        emit answerChosen();
    else if (id == m_callId && action == kRefuse)
        emit refuseChosen();
}
