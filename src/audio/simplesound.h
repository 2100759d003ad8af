#pragma once
// The process's simple sound player: one WAV image at a time, played once or
// in a loop, as the desktop's own "play this sound" call does. Images are
// RIFF WAVE files held in memory, PCM 8 or 16 bit, mono or stereo, any rate;
// other chunks (LIST and the like) are skipped.
//
// The output comes from the audio backend: the sound server through libpulse
// (pulsesound.cpp), or a silent output that keeps the same timing.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

struct PcmSound {
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    QByteArray data;  // whole frames only
    int frameBytes() const { return channels * bits / 8; }
    qint64 durationMs() const {
        return rate ? qint64(data.size() / frameBytes()) * 1000 / rate : 0;
    }
};

class SoundOutput;

namespace simplesound {
// Parses a whole image; false with a reason when it is not a WAV we play.
bool parse(const QByteArray& image, PcmSound* out, QString* why = nullptr);
// Plays on the sound server through libpulse.
std::unique_ptr<SoundOutput> createServerOutput();
}  // namespace simplesound

// Plays one sound; finished() when a sound played once has ended.
class SoundOutput : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool start(const PcmSound& sound, bool loop) = 0;
    // Plays to the end before returning (never for loops).
    virtual bool playToEnd(const PcmSound& sound) = 0;
    virtual void stop() = 0;

Q_SIGNALS:
    void finished();
};

class SimpleSound : public QObject {
    Q_OBJECT
public:
    static SimpleSound& instance();

    // Plays the image. noStop: refused while another sound plays; else that
    // sound is cut. wait: returns once the sound has ended (refused with
    // loop). False when refused or the image cannot be played. `owner` is
    // handed back in ended().
    bool play(const QByteArray& image, bool loop, bool noStop, bool wait, QObject* owner = nullptr);
    // Silences whatever this process plays this way.
    void stop();
    bool isPlaying() const { return m_output != nullptr; }
    bool isLooping() const { return m_output && m_loop; }

Q_SIGNALS:
    // The sound of `owner` stopped: played to its end, cut by another or stopped.
    void ended(QObject* owner);

private:
    SimpleSound() = default;
    std::unique_ptr<SoundOutput> makeOutput();
    void release(bool fromOutput = false);

    std::unique_ptr<SoundOutput> m_output;
    QPointer<QObject> m_owner;
    bool m_loop = false;
};

// Discards the sound but ends on time: the null and file backends.
class SilentSoundOutput : public SoundOutput {
public:
    bool start(const PcmSound& sound, bool loop) override;
    bool playToEnd(const PcmSound& sound) override;
    void stop() override;

private:
    class QTimer* m_timer = nullptr;
};
