/*
 * Wraps a QSystemTrayIcon that is created lazily by show() and owned by this object. Its tooltip
 * follows the NTI given to setNti(). A click or a context request is turned into
 * restoreRequested(), and a click on a balloon message is forwarded as messageClicked(). Without a
 * tray, no icon is made, and showMessage() reports false.
 */
#include "app/trayicon.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include "forms/artwork.h"

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {}

void TrayIcon::show() {
    // Calling show() again once the icon exists does nothing. When the desktop has no tray, m_icon
    // stays null, so a later call tries again.
    if (m_icon || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_icon = new QSystemTrayIcon(artwork::appIcon(), this);
    m_icon->setObjectName(QStringLiteral("TrayIcon"));
    m_icon->setToolTip(toolTip());
    connect(m_icon, &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a single click or the context request restores the window; other
                // activations, such as a double-click, emit nothing.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
                    emit restoreRequested();
            });
    m_icon->show();
}

// The icon is hidden but kept, so isVisible() turns false and a later show() returns at once
// without showing it again.
void TrayIcon::remove() {
    if (m_icon)
        m_icon->hide();
}

void TrayIcon::setNti(const QString& nti) {
    m_nti = nti;
    if (m_icon)
        m_icon->setToolTip(toolTip());
}

QString TrayIcon::toolTip() const {
    QString tip = QApplication::applicationName();
    if (!m_nti.isEmpty())
        tip += QStringLiteral(" – ") + m_nti;
    // The tooltip is cut to 63 characters: a 70-character name and NTI loses its last 7.
    return tip.left(63);  // the longest tip some trays show
}

bool TrayIcon::isVisible() const {
    return m_icon && m_icon->isVisible();
}

bool TrayIcon::showMessage(const QString& title, const QString& text) {
    if (!m_icon)
        return false;
    m_icon->showMessage(title, text, artwork::appIcon());
    return true;
}
