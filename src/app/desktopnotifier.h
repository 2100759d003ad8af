#pragma once
// Desktop notifications through the notification server of the session bus
// (org.freedesktop.Notifications), used whenever one runs: unlike the tray's
// messages they carry actions. A click on one of ours emits clicked(); the
// incoming call's notification also answers or refuses the call.

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject* parent = nullptr);

    // Whether a notification server runs on the session bus.
    static bool available();
    // Sends one notification; the answer (its id) arrives later.
    void show(const QString& title, const QString& text);
    // The incoming call's notification, with "Répondre" and "Refuser"; it
    // replaces an earlier call's.
    void showCall(const QString& title, const QString& text);
    // The call rings no more: its notification goes, and its buttons no
    // longer count.
    void closeCall();

Q_SIGNALS:
    void clicked();
    void answerChosen();
    void refuseChosen();
    // The server took a notification: clicks on it count from now on.
    void delivered();

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);

private:
    void send(const QString& title, const QString& text, bool call);
    void closeNotification(uint id);

    QSet<uint> m_ids;      // ours, among every program's notifications
    uint m_callId = 0;     // the ringing call's, once the server named it
    int m_callSerial = 0;  // a closeCall() or a newer call outdates a pending answer
    bool m_connected = false;
};
