#include "core/callstatistics.h"

#include <chrono>
#include <utility>

TrafficTexts countDatagram(qint32& packets, qint32& bytes, int n, int callSeconds) {
    // Counters wrap like the 32-bit figures they are, without overflow.
    packets = static_cast<qint32>(static_cast<quint32>(packets) + 1u);
    bytes = static_cast<qint32>(static_cast<quint32>(bytes) + static_cast<quint32>(n));
    TrafficTexts t;
    t.packets = QString::number(packets);
    t.total = QString::number(bytes / 1024) + QStringLiteral(" Ko");
    if (callSeconds != 0)
        t.rate = QString::number(bytes / callSeconds) + QStringLiteral(" o/s");
    return t;
}

CallStatistics::CallStatistics(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(kRepaintMs);
    connect(&m_timer, &QTimer::timeout, this, &CallStatistics::show);
}

void CallStatistics::reset() {
    m_seconds = 0;
    m_sentPackets = m_sentBytes = m_receivedPackets = m_receivedBytes = 0;
    m_firstReceivedMs = 0;
    m_timer.stop();
    m_sent = m_received = {};
    const TrafficTexts zero{QStringLiteral("0"), QStringLiteral("0 Ko"), QStringLiteral("0 o/s")};
    emit shown(zero, zero);
}

void CallStatistics::countSent(int bytes) {
    queue(m_sent, countDatagram(m_sentPackets, m_sentBytes, bytes, m_seconds));
}

void CallStatistics::countReceived(int bytes) {
    if (m_firstReceivedMs == 0) {
        // steady_clock is CLOCK_MONOTONIC here, the clock other processes read too.
        m_firstReceivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    }
    queue(m_received, countDatagram(m_receivedPackets, m_receivedBytes, bytes, m_seconds));
}

void CallStatistics::queue(TrafficTexts& pending, const TrafficTexts& t) {
    pending.packets = t.packets;
    pending.total = t.total;
    if (!t.rate.isEmpty())
        pending.rate = t.rate;
    // Shown on the datagram's own wake-up; the timer shows the last counts
    // only when the traffic pauses, so a call adds no wake-ups of its own.
    if (!m_shown.isValid() || m_shown.hasExpired(kRepaintMs))
        show();
    else
        m_timer.start();
}

void CallStatistics::show() {
    m_timer.stop();
    m_shown.start();
    const TrafficTexts sent = std::exchange(m_sent, {});
    const TrafficTexts received = std::exchange(m_received, {});
    emit shown(sent, received);
}
