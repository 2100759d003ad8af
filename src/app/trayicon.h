#pragma once
// The main window's icon in the desktop's tray: shown once the voice format
// is chosen (when the desktop has a tray), a click or the context button
// restores the window, and it carries the notifications when no
// notification server does. Its tooltip names the own NTI, so two clients'
// icons tell which is which.

#include <QObject>
#include <QString>

class QSystemTrayIcon;

class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QObject* parent = nullptr);

    // Puts the icon in the tray, when the desktop has one.
    void show();
    // Takes it out (the program is ending).
    void remove();
    bool isVisible() const;
    // The own NTI (empty: none yet).
    void setNti(const QString& nti);
    // "Brivox – 1234", or the program's name alone without an NTI.
    QString toolTip() const;
    // False when the icon is not there to show it.
    bool showMessage(const QString& title, const QString& text);

Q_SIGNALS:
    void restoreRequested();
    void messageClicked();

private:
    QSystemTrayIcon* m_icon = nullptr;
    QString m_nti;
};
