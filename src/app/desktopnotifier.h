#pragma once
// Desktop notifications through the notification server of the session bus
// (org.freedesktop.Notifications), for desktops that have no tray to show
// the tray icon's messages. A click on one of ours emits clicked().

#include <QObject>
#include <QSet>
#include <QString>

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject* parent = nullptr);

    // Whether a notification server runs on the session bus.
    static bool available();
    // Sends one notification; the answer (its id) arrives later.
    void show(const QString& title, const QString& text);

Q_SIGNALS:
    void clicked();
    // The server took a notification: clicks on it count from now on.
    void delivered();

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);

private:
    QSet<uint> m_ids;  // ours, among every program's notifications
    bool m_connected = false;
};
