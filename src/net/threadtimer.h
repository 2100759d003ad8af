#pragma once
// The time-out timer of a socket session. It fires on the thread that owns it,
// from that thread's event loop, and only while it is enabled with a non-zero
// interval; it repeats until disabled.

#include <QObject>
#include <QTimer>

class TThreadTimer : public QObject {
    Q_OBJECT
public:
    explicit TThreadTimer(QObject* parent = nullptr);

    bool Enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    // Milliseconds; 0 stops the timer.
    quint32 Interval() const { return m_interval; }
    void setInterval(quint32 ms);

signals:
    void OnTimer(QObject* Sender);

private:
    void rearm();

    QTimer m_timer;
    bool m_enabled = true;
    quint32 m_interval = 1000;
};
