#pragma once
// Between the voice socket and the speaker. Datagrams carry no sequence
// number or time stamp, so the buffer knows only the order of arrival and
// how much sound waits. The speaker takes sound at its own pace, one unit of
// 10 ms at a time; the buffer answers with what arrived, or with a faded
// repeat of the last sound and then silence when nothing is there.
//
// Units of 10 ms, half a codec frame: a speaker that asks for 10 ms gets
// exactly that, and a frame that has just arrived starts playing at the
// next such request. With 20 ms units, the half of a unit the speaker had no
// room for waited on our side of it, the whole call long.
//
// The delay adapts without a clock of its own: a unit missing at its play
// time is concealed, which leaves the later sound one unit later (the delay
// grows by what the network's jitter asked for); when the sound waiting has
// never fallen below a spare unit over a whole window, units are dropped
// (the delay drains back once the network calms down). The same two moves
// absorb the drift between two sound cards' clocks.

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <deque>
#include <vector>

class JitterBuffer {
public:
    // A unit is 10 ms at the call's rate: half a GSM frame at 8000 Hz
    // (these), half an Opus frame at 16000 Hz.
    static constexpr int kUnitMs = 10;
    static constexpr int kUnitSamples = 8000 * kUnitMs / 1000;
    static constexpr int kUnitBytes = kUnitSamples * 2;
    // Pulls per window over which the lowest level is watched (3 s): long
    // enough to see two arrivals of the longest datagram (one second).
    static constexpr int kWindowUnits = 3000 / kUnitMs;
    // Units kept in reserve against jitter once the delay has drained.
    static constexpr int kSpareUnits = 1;
    // More sound than this (3 s) waiting is dropped from the oldest end: a
    // flood or a faster sender cannot grow the delay without bound.
    static constexpr int kMaxUnits = 3000 / kUnitMs;
    // Missing units played as a faded repeat before silence (60 ms).
    static constexpr int kFadeUnits = 60 / kUnitMs;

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
    // The next 10 ms to play: unitBytes() of PCM.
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
