#pragma once
// Between the voice socket and the speaker. Datagrams carry no sequence
// number or time stamp, so the buffer knows only the order of arrival and
// how much sound waits. The speaker takes sound at its own pace, one unit of
// 20 ms at a time; the buffer answers with what arrived, or with a faded
// repeat of the last sound and then silence when nothing is there.
//
// The delay adapts without a clock of its own: a unit missing at its play
// time is concealed, which leaves the later sound one unit later (the delay
// grows by what the network's jitter asked for); when the sound waiting has
// never fallen below a spare unit over a whole window, one unit is dropped
// (the delay drains back once the network calms down). The same two moves
// absorb the drift between two sound cards' clocks.

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <deque>
#include <vector>

class JitterBuffer {
public:
    // A unit is 20 ms at the call's rate: one GSM frame at 8000 Hz (these),
    // one Opus frame at 16000 Hz.
    static constexpr int kUnitSamples = 160;
    static constexpr int kUnitBytes = kUnitSamples * 2;
    // Pulls per window over which the lowest level is watched: long enough
    // to see two arrivals of the longest datagram (one second).
    static constexpr int kWindowUnits = 150;
    // Units kept in reserve against jitter once the delay has drained.
    static constexpr int kSpareUnits = 1;
    // More sound than this waiting is dropped from the oldest end: a flood
    // or a faster sender cannot grow the delay without bound.
    static constexpr int kMaxUnits = 150;
    // Missing units played as a faded repeat before silence.
    static constexpr int kFadeUnits = 3;

    struct Stats {
        int64_t received = 0;   // units pushed
        int64_t played = 0;     // units pulled that were received sound
        int64_t concealed = 0;  // units pulled that were made up
        int64_t drained = 0;    // units dropped to lower the delay
        int64_t overflow = 0;   // units dropped because too much waited
    };

    // Appends received PCM (mono 16-bit at the buffer's rate); a trailing
    // part unit is dropped.
    void push(QByteArrayView pcm);
    // The next 20 ms to play: unitBytes() of PCM.
    QByteArray pull();
    // Forgets everything, as at the start of a call.
    void reset();
    // The same, for a call at another rate (8000 Hz until told).
    void reset(int sampleRate);

    int unitBytes() const { return m_unitBytes; }

    int depth() const { return int(m_units.size()); }
    const Stats& stats() const { return m_stats; }

private:
    QByteArray conceal();
    void endOfWindow();

    int m_unitBytes = kUnitBytes;
    std::deque<QByteArray> m_units;
    QByteArray m_last;  // the last unit played that was received sound
    int m_missing = 0;  // units concealed in a row
    int m_windowPulls = 0;
    int m_windowMin = 0;
    bool m_started = false;  // sound has arrived since the reset
    Stats m_stats;
};
