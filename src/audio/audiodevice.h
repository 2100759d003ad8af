#pragma once
// Sound devices for the voice path: capture and playback of mono signed
// 16-bit little-endian PCM at the call's rate (8000 Hz unless told). Backends: the sound server
// through libpulse ("system"), WAV files paced in real time ("file:IN.wav,OUT.wav") and silence
// ("null"). Signals arrive on the thread that owns the objects.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

namespace audio {
inline constexpr int kSampleRate = 8000;
inline constexpr int kBytesPerSecond = kSampleRate * 2;
// Playback refuses PCM beyond this much queued sound: a flood of datagrams
// must not grow memory without bound.
inline constexpr qint64 kMaxQueuedBytes = 5 * kBytesPerSecond;
inline constexpr qint64 maxQueuedBytes(int sampleRate) {
    return 5 * 2 * qint64(sampleRate);
}
}  // namespace audio

class AudioCapture : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts recording; on failure returns false with a reason.
    virtual bool start(QString* error) = 0;
    virtual void stop() = 0;
    // How long sound takes from the microphone to the reader, on average so
    // far, in ms; negative when the device cannot tell.
    virtual int latencyMs() const { return -1; }

    // How much sound the reader takes at a time (before start): a device
    // that can hands its sound over in pieces of that size, so that it
    // wakes once per piece and no piece waits for the next wake-up.
    void setChunkSamples(int samples) { m_chunkSamples = samples; }
    // The rate to record at (before start).
    void setSampleRate(int rate) { m_rate = rate; }
    int sampleRate() const { return m_rate; }

signals:
    // Recorded sound, in arrival order, in chunks of any size. recorded:
    // when its last sample was taken from the device, which may be well
    // before the signal reaches a busy thread.
    void pcmCaptured(const QByteArray& pcm, std::chrono::steady_clock::time_point recorded);

protected:
    int m_chunkSamples = 0;  // none asked for
    int m_rate = audio::kSampleRate;
};

class AudioPlayback : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool start(QString* error) = 0;
    // The rate to play at (before start).
    void setSampleRate(int rate) { m_rate = rate; }
    int sampleRate() const { return m_rate; }
    // Queues PCM behind what is queued; false (nothing queued) when the
    // queue would pass maxQueuedBytes() or the device is stopped.
    virtual bool write(const QByteArray& pcm) = 0;
    // Bytes given to write() that have not been played yet.
    virtual qint64 queuedBytes() const = 0;
    // Stops at once; what has not been played is dropped.
    virtual void stop() = 0;
    // How long sound written now takes to be heard, on average so far, in
    // ms; negative when the device cannot tell.
    virtual int latencyMs() const { return -1; }

    // Pulled sound: once set (before start), the device asks for the next
    // piece of sound whenever it runs short, so nothing waits in a queue of
    // its own; write() still appends to what it plays next. The feed may be
    // called on the device's own thread, until stop() returns: it guards
    // what it shares.
    using Feed = std::function<QByteArray()>;
    void setFeed(Feed feed) { m_feed = std::move(feed); }
    // Called before what the feed reads changes. A device that pulls at its
    // own wake-ups does nothing; one that catches up on past periods lazily
    // (the paced file speaker) takes what was due until now, from the feed
    // as it stood.
    virtual void catchUp() {}

protected:
    Feed m_feed;
    int m_rate = audio::kSampleRate;
};

class MixerBackend;
class SoundOutput;
class ToneOutput;
namespace audio {
class AudioDeviceList;
}

// One sound back end: the devices of the voice path, the mixer the volume
// sliders drive, the simple sound player's output and the beeper's tones.
// Back ends are chosen by name in one registry (audiobackends.cpp); nothing
// else looks at the name.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    virtual QString spec() const = 0;
    virtual std::unique_ptr<AudioCapture> createCapture() = 0;
    virtual std::unique_ptr<AudioPlayback> createPlayback() = 0;
    // Without a sound server these have no device: a mixer with no device,
    // a silent output that keeps the sound's length, the PC speaker or
    // silence for tones.
    virtual std::shared_ptr<MixerBackend> createMixer();
    virtual std::unique_ptr<SoundOutput> createSoundOutput();
    // Called on the beeper's worker thread: it may block while connecting.
    virtual std::unique_ptr<ToneOutput> createToneOutput();
    // The devices the user may choose from, made on first use (UI thread);
    // none without a sound server.
    std::shared_ptr<audio::AudioDeviceList> deviceList();
    // How long the speaker's sound takes, through the devices' buffers, to
    // come back into the microphone when both are in one room; -1 when the
    // microphone cannot hear the speaker (files, silence): a call then
    // takes the sound as it is, without echo cancellation.
    virtual int echoDelayMs() const { return -1; }

    // "system", "null" or "file:IN.wav,OUT.wav"; null and an error text for
    // anything else, or when IN.wav is not 8000 or 16000 Hz mono 16-bit
    // PCM. The file devices run at the call's rate, resampling IN.wav when
    // its rate differs; OUT.wav is written at the call's rate.
    static std::unique_ptr<AudioBackend> fromSpec(const QString& spec, QString* error);
    // Whether a registered back end takes `spec`, without opening any file.
    static bool acceptsSpec(const QString& spec);
    // The forms the registry takes, for usage texts: "system, null or ...".
    static QString specForms();

    // The backend the voice components use unless given one: set once from
    // --audio at start-up; "system" when never set.
    static std::shared_ptr<AudioBackend> processDefault();
    static void setProcessDefault(std::shared_ptr<AudioBackend> backend);

protected:
    virtual std::shared_ptr<audio::AudioDeviceList> createDeviceList();

private:
    std::shared_ptr<audio::AudioDeviceList> m_devices;
};
