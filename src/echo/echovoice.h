#pragma once
// What the echo service sends during a conversation, as a function of time:
// the greeting, then every datagram the caller sent, one delay later, then
// the goodbye. Sound is WAV49 blocks (65 bytes, 40 ms); the greeting and the
// goodbye leave in the caller's datagram size, the echo in the very
// datagrams the caller sent. Times are milliseconds on one monotonic clock.

#include <QByteArray>
#include <QList>
#include <deque>

class EchoVoice {
public:
    static constexpr int kBlockBytes = 65;
    static constexpr int kBlockMs = 40;
    // The largest datagram of the original design: one second.
    static constexpr int kMaxDatagramBytes = 1625;
    // Without a datagram from the caller by then, the greeting leaves in
    // one-second datagrams.
    static constexpr int kSizeWaitMs = 2000;
    // The echo line holds at most this much: a caller sending faster than
    // real time loses what does not fit.
    static constexpr int kMaxDelayedBytes = 4 * kMaxDatagramBytes;
    static constexpr int kMaxDelayedDatagrams = 256;
    // After the goodbye's last datagram: time for the caller to play it.
    static constexpr int kTailMs = 1000;

    enum class Phase { WaitingForSize, Greeting, Echo, Goodbye, Done };

    struct Counters {
        int received = 0;
        int returned = 0;
        int dropped = 0;  // did not fit the echo line, or arrived during the greeting
        int greetingSent = 0;
        int goodbyeSent = 0;
    };

    // greeting and goodbye are whole WAV49 blocks (a part block is dropped).
    EchoVoice(QByteArray greeting, QByteArray goodbye, int delayMs = 1000);

    void start(qint64 now);
    // A datagram from the caller.
    void received(const QByteArray& datagram, qint64 now);
    // Time is up: the echo stops and the goodbye begins.
    void finish(qint64 now);
    // The datagrams to send by now, in order.
    QList<QByteArray> due(qint64 now);
    // The goodbye has been sent and had time to play.
    bool done(qint64 now) const { return m_phase == Phase::Done && now >= m_doneAt; }
    Phase phase() const { return m_phase; }
    const Counters& counters() const { return m_counters; }
    // The datagram size the greeting and goodbye use: the caller's last one
    // in whole blocks, one second until the caller has sent any.
    int datagramBytes() const { return m_datagramBytes; }
    qint64 delayedBytes() const { return m_delayedBytes; }

private:
    struct Delayed {
        qint64 at;
        QByteArray bytes;
    };
    void startRecording(const QByteArray& sound, Phase phase, qint64 now);
    // Sends the recording's chunks that are due; true once it is all sent.
    bool sendRecording(qint64 now, QList<QByteArray>& out, int& sent);

    QByteArray m_greeting;
    QByteArray m_goodbye;
    int m_delayMs;
    Phase m_phase = Phase::WaitingForSize;
    qint64 m_startedAt = 0;
    int m_datagramBytes = kMaxDatagramBytes;
    bool m_sizeKnown = false;
    // The recording being played out, its chunk size and progress.
    QByteArray m_recording;
    int m_chunkBytes = kMaxDatagramBytes;
    qint64 m_recordingStart = 0;
    qsizetype m_recordingPos = 0;
    std::deque<Delayed> m_delayed;
    qint64 m_delayedBytes = 0;
    qint64 m_doneAt = 0;
    Counters m_counters;
};
