/*
 * Wraps a precise QTimer whose timeout emits OnTimer with this object as sender; each real change
 * of Enabled or Interval restarts the countdown through rearm.
 */
#include "net/threadtimer.h"

#include <limits>

TThreadTimer::TThreadTimer(QObject* parent) : QObject(parent), m_timer(this) {
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { emit OnTimer(this); });
    rearm();
}

void TThreadTimer::setEnabled(bool enabled) {
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    rearm();
}

void TThreadTimer::setInterval(quint32 ms) {
    if (ms == m_interval)
        return;
    m_interval = ms;
    rearm();
}

void TThreadTimer::rearm() {
    m_timer.stop();
    if (m_enabled && m_interval != 0) {
        // QTimer takes an int, so 3000000000 ms runs as 2147483647.
        const auto ms = std::min<quint32>(m_interval, std::numeric_limits<int>::max());
        m_timer.start(static_cast<int>(ms));
    }
}
