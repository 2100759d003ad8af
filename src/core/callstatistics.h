#pragma once
// The call's traffic: packets and bytes each way, counted by the voice path,
// and the texts of the statistics labels. The labels follow the counters at
// most four times a second: with short datagrams, a repaint per datagram
// would cost more than the voice itself.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// Counting one voice datagram of n bytes (sent or received): the texts of
// its three statistics labels. The rate is the average since the
// conversation began and keeps its previous text during the first second.
struct TrafficTexts {
    QString packets;  // empty: no datagram since the last texts
    QString total;
    QString rate;  // empty: leave the label as it is
};
TrafficTexts countDatagram(qint32& packets, qint32& bytes, int n, int callSeconds);

class CallStatistics : public QObject {
    Q_OBJECT
public:
    static constexpr int kRepaintMs = 250;

    explicit CallStatistics(QObject* parent = nullptr);

    // A new call: the counters start again and the labels show zeros.
    void reset();
    // The conversation's length so far, for the rate.
    void setSeconds(int seconds) { m_seconds = seconds; }
    void countSent(int bytes);
    void countReceived(int bytes);

    qint32 sentPackets() const { return m_sentPackets; }
    qint32 sentBytes() const { return m_sentBytes; }
    qint32 receivedPackets() const { return m_receivedPackets; }
    qint32 receivedBytes() const { return m_receivedBytes; }
    // When the first voice of this conversation came in for the speaker, on
    // the system's monotonic clock (ms), so that a script can time it from
    // outside the process; 0 until then.
    qint64 firstReceivedMs() const { return m_firstReceivedMs; }

Q_SIGNALS:
    // The labels' new texts, on the datagram's own wake-up at most every
    // kRepaintMs; the last counts once the traffic pauses.
    void shown(const TrafficTexts& sent, const TrafficTexts& received);

private:
    void queue(TrafficTexts& pending, const TrafficTexts& texts);
    void show();

    int m_seconds = 0;
    qint32 m_sentPackets = 0, m_sentBytes = 0, m_receivedPackets = 0, m_receivedBytes = 0;
    qint64 m_firstReceivedMs = 0;
    TrafficTexts m_sent, m_received;
    QTimer m_timer;
    QElapsedTimer m_shown;
};
