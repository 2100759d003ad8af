#pragma once
// Cleans up the microphone's sound for a call: cancels the echo of what the
// speaker plays, suppresses steady noise and evens out the level, with the
// sound engine of libwebrtc-audio-processing. One per call: the speaker's
// side hands it what it plays (the reference), the microphone's side runs
// its sound through it.
//
// The full canceller, not the mobile one: the sound server's delay between
// what we write and what the microphone hears is unknown and moves with its
// buffers (40 to 250 ms), and only the full canceller estimates that delay
// itself and holds a long enough filter; its suppressor also takes the echo
// further down. Its extra cost is small at voice rates (see bench/voice).
//
// Sound at 8000 Hz (GSM calls) runs through the engine at 16000 Hz: doubled
// on the way in, halved on the way out. On the same narrowband sound the
// engine takes the echo about 17 dB further down at 16000 Hz and keeps more
// of the user's voice while both speak (bench/voice/RESULTS.md). The price:
// its filter then spans half the time, and an echo more than about 100 ms
// later than setDelayMs() says (200 ms at 8000 Hz) is cancelled only once
// the engine has found the delay itself, about 20 s into the call.
//
// The level control works on the samples only (digital mode): the
// microphone's volume on the system stays where the user put it.
//
// playback() and capture() may run on two threads (the speaker's and the
// microphone's); each takes whole 10 ms frames and keeps the rest for the
// next call. The speaker's frames wait in a queue and go to the engine from
// capture(), each before the first microphone frame recorded after it was
// handed over: the microphone's sound comes in bursts (a datagram's worth at
// once), and the engine, which knows only the order of the two streams,
// would otherwise see the speaker up to a burst ahead, then behind.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace webrtc {
class AudioFrame;
class AudioProcessing;
}  // namespace webrtc

class EchoCanceller {
public:
    // sampleRate: 8000, 16000, 32000 or 48000 Hz, mono 16-bit.
    explicit EchoCanceller(int sampleRate);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // False when the engine could not be set up (errorString says why); the
    // sound then passes unchanged.
    bool isValid() const { return m_apm != nullptr; }
    QString errorString() const { return m_error; }
    int sampleRate() const { return m_rate; }

    // How long after it is handed to playback() a sound reaches capture(),
    // as far as the devices' buffers tell; the canceller refines it.
    void setDelayMs(int ms) { m_delayMs = ms; }
    // What the devices themselves say they hold, in ms (negative: unknown),
    // from either side's thread. A speaker far slower than our own buffers
    // (a wireless headset, a network sink) puts the echo beyond the
    // engine's reach from setDelayMs(); their sum is reported then.
    void setPlaybackLatencyMs(int ms) { m_playbackLatencyMs = ms; }
    void setCaptureLatencyMs(int ms) { m_captureLatencyMs = ms; }
    // The delay the engine is told, from the figures above.
    int reportedDelayMs() const;

    using Clock = std::chrono::steady_clock;
    // What the speaker is about to play, handed over to it at `handed`.
    void playback(QByteArrayView pcm, Clock::time_point handed = Clock::now());
    // The microphone's sound, cleaned: whole frames of it, the rest of the
    // input follows with the next call. recorded: when its last sample was
    // recorded; each frame goes in after the speaker's frames handed over
    // before it, whenever capture() itself gets to run.
    QByteArray capture(QByteArrayView pcm, Clock::time_point recorded = Clock::now());

    // Microphone frames in which echo was found, of all frames processed.
    qint64 echoFrames() const { return m_echoFrames; }
    qint64 capturedFrames() const { return m_capturedFrames; }

    // Doubles or halves the rate of a stream (8000 <-> 16000 Hz) through one
    // low-pass filter, keeping its past between frames. Each stream has its
    // own.
    class RateChanger {
    public:
        static constexpr int kTaps = 64;
        // n samples in, 2n out.
        void doubleRate(const int16_t* in, int n, int16_t* out);
        // n samples in (even), n/2 out.
        void halveRate(const int16_t* in, int n, int16_t* out);

    private:
        std::array<float, kTaps> m_past{};  // the latest input samples, oldest first
    };

private:
    static constexpr size_t kMaxWaitingFrames = 100;  // one second
    void feedPlaybackUpTo(Clock::time_point recorded);
    // Takes the microphone's constant offset (and rumble under 40 Hz) away,
    // as the engine's modules want, leaving the voice's band as it was.
    void removeOffset(webrtc::AudioFrame& frame);
    // A frame at the call's rate to the engine's, in place.
    void toEngineRate(webrtc::AudioFrame& frame, RateChanger& changer);
    static constexpr double kOffsetCutoffHz = 40;

    int m_rate = 0;
    int m_frameSamples = 0;
    int m_engineRate = 0;  // the engine's rate: m_rate, or twice it
    RateChanger m_playbackUp;
    RateChanger m_captureUp;
    RateChanger m_captureDown;
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    QString m_error;
    std::atomic<int> m_delayMs{0};
    std::atomic<int> m_playbackLatencyMs{-1};
    std::atomic<int> m_captureLatencyMs{-1};
    struct Frame {
        Clock::time_point handed;
        QByteArray pcm;
    };
    std::mutex m_playbackMutex;
    std::deque<Frame> m_playbackFrames;  // handed over, not yet given to the engine
    // Each side's part frame; each side touches only its own.
    QByteArray m_playbackRest;
    QByteArray m_captureRest;
    double m_offsetPole = 0;  // the microphone side's offset filter
    double m_offsetIn = 0;
    double m_offsetOut = 0;
    qint64 m_echoFrames = 0;
    qint64 m_capturedFrames = 0;
};
