/*
 * Plays WAV images as PCM sounds through one shared SimpleSound: parse() turns the image into
 * samples and a format, and play() hands them to a SoundOutput made fresh for each call, releasing
 * any sound already going. The server output streams through a QAudioSink pulling from LoopDevice
 * when play is asynchronous, or through the PulseAudio simple API when the caller waits; the
 * silent output only keeps time. An output reports its end with finished(), upon which SimpleSound
 * releases it and emits ended() with the owner given to play().
 */
#include "platform/simplesound.h"

#include "platform/audiodevice.h"
#include "platform/wavfile.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QTimer>

#include <pulse/simple.h>
#include <thread>

namespace simplesound {

bool parse(const QByteArray& image, PcmSound* out, QString* why) {
    auto fail = [why](const QString& text) {
        if (why)
            *why = text;
        return false;
    };
    QBuffer buf;
    buf.setData(image);
    buf.open(QIODevice::ReadOnly);
    WavInfo info;
    QString reason;
    if (!wav::readInfo(buf, &info, &reason))
        return fail(reason);
    if (info.formatTag != 1)
        return fail(QStringLiteral("not PCM (format %1)").arg(info.formatTag));
    if (info.channels != 1 && info.channels != 2)
        return fail(QStringLiteral("%1 channels").arg(info.channels));
    if (info.bitsPerSample != 8 && info.bitsPerSample != 16)
        return fail(QStringLiteral("%1 bits per sample").arg(info.bitsPerSample));
    // The sound server's own limit.
    if (info.sampleRate == 0 || info.sampleRate > 384000)
        return fail(QStringLiteral("rate %1").arg(info.sampleRate));
    PcmSound s;
    s.rate = info.sampleRate;
    s.channels = info.channels;
    s.bits = info.bitsPerSample;
    // A data chunk cut short plays what it holds, in whole frames.
    const qint64 frames = info.dataSize / s.frameBytes();
    if (frames == 0)
        return fail(QStringLiteral("no samples"));
    s.data = image.mid(info.dataOffset, frames * s.frameBytes());
    if (out)
        *out = std::move(s);
    return true;
}

}  // namespace simplesound

namespace {

QAudioFormat formatOf(const PcmSound& s) {
    QAudioFormat f;
    f.setSampleRate(int(s.rate));
    f.setChannelCount(s.channels);
    // WAV PCM stores 8-bit samples unsigned and 16-bit samples signed, hence the two formats.
    f.setSampleFormat(s.bits == 8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);
    return f;
}

// The samples, once or round and round, for a sink that pulls.
class LoopDevice : public QIODevice {
public:
    LoopDevice(QByteArray data, bool loop) : m_data(std::move(data)), m_loop(loop) {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        // When looping, the device never runs dry, so the sink keeps pulling; without loop, the
        // count falls to zero once drained and the sink can go idle.
        return (m_loop ? m_data.size() : m_data.size() - m_pos) + QIODevice::bytesAvailable();
    }

protected:
    // Fills the request from m_pos, wrapping to the start when looping: with 10 bytes, m_pos 8 and
    // max 5, it copies 2 bytes, wraps, copies 3 and leaves m_pos at 3. Without loop it returns
    // fewer bytes, then 0, at the end.
    qint64 readData(char* out, qint64 max) override {
        qint64 done = 0;
        while (done < max) {
            if (m_pos == m_data.size()) {
                if (!m_loop)
                    break;
                m_pos = 0;
            }
            const qint64 n = std::min(max - done, qint64(m_data.size()) - m_pos);
            memcpy(out + done, m_data.constData() + m_pos, size_t(n));
            m_pos += n;
            done += n;
        }
        return done;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    bool m_loop;
    qint64 m_pos = 0;
};

class ServerSoundOutput : public SoundOutput {
public:
    ~ServerSoundOutput() override { stop(); }

    bool start(const PcmSound& sound, bool loop) override {
        const QAudioDevice dev = QMediaDevices::defaultAudioOutput();
        if (dev.isNull())
            return false;
        m_durationMs = sound.durationMs();
        m_source = std::make_unique<LoopDevice>(sound.data, loop);
        m_sink = std::make_unique<QAudioSink>(dev, formatOf(sound));
        connect(m_sink.get(), &QAudioSink::stateChanged, this, [this, loop](QAudio::State st) {
            // Idle: everything has been handed over; what the server still
            // buffers plays out by the sound's own length.
            if (loop || st != QAudio::IdleState || m_ending)
                return;
            // m_ending keeps repeated idle reports from arming more than one timer.
            m_ending = true;
            // A sound of 1500 ms that goes idle after 900 ms gets finished() 700 ms later, plus a
            // 100 ms margin.
            const qint64 left = std::max<qint64>(0, m_durationMs - m_clock.elapsed());
            QTimer::singleShot(int(left) + 100, this, [this] { Q_EMIT finished(); });
        });
        m_clock.start();
        m_sink->start(m_source.get());
        if (m_sink->error() != QAudio::NoError) {
            stop();
            return false;
        }
        return true;
    }

    bool playToEnd(const PcmSound& sound) override {
        pa_sample_spec spec{};
        spec.format = sound.bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
        spec.rate = sound.rate;
        spec.channels = uint8_t(sound.channels);
        int error = 0;
        // Blocks the calling thread: the write hands over all samples and the drain returns only
        // once the server has played them. A null server name means the default server.
        pa_simple* pa = pa_simple_new(nullptr, "Brivox", PA_STREAM_PLAYBACK, nullptr, "sound",
                                      &spec, nullptr, nullptr, &error);
        if (!pa)
            return false;
        const bool ok =
            pa_simple_write(pa, sound.data.constData(), size_t(sound.data.size()), &error) == 0 &&
            pa_simple_drain(pa, &error) == 0;
        pa_simple_free(pa);
        return ok;
    }

    void stop() override {
        if (m_sink) {
            // Disconnected first so the state changes that stop() causes reach no handler; the
            // sink goes before the source it reads from.
            m_sink->disconnect(this);
            m_sink->stop();
        }
        m_sink.reset();
        m_source.reset();
    }

private:
    std::unique_ptr<LoopDevice> m_source;
    std::unique_ptr<QAudioSink> m_sink;
    QElapsedTimer m_clock;
    qint64 m_durationMs = 0;
    bool m_ending = false;
};

}  // namespace

bool SilentSoundOutput::start(const PcmSound& sound, bool loop) {
    // A looping sound never ends, so no timer is needed.
    if (loop)
        return true;
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SoundOutput::finished);
    m_timer->start(int(sound.durationMs()));
    return true;
}

bool SilentSoundOutput::playToEnd(const PcmSound& sound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sound.durationMs()));
    return true;
}

void SilentSoundOutput::stop() {
    // Deleting the timer stops it, so finished() does not follow stop().
    delete m_timer;
    m_timer = nullptr;
}

std::unique_ptr<SoundOutput> simplesound::createServerOutput() {
    return std::make_unique<ServerSoundOutput>();
}

SimpleSound& SimpleSound::instance() {
    // Created once on first use and never deleted.
    static SimpleSound* sound = [] {
        auto* s = new SimpleSound;
        // Nothing may play past the application object.
        qAddPostRoutine([] { SimpleSound::instance().stop(); });
        return s;
    }();
    return *sound;
}

std::unique_ptr<SoundOutput> SimpleSound::makeOutput() {
    return AudioBackend::processDefault()->createSoundOutput();
}

void SimpleSound::release(bool fromOutput) {
    if (!m_output)
        return;
    // m_output is emptied before stop() so that a call made while stopping finds no output and
    // returns at once; ended() is emitted only when an output was present, with the owner its
    // sound was started for.
    std::unique_ptr<SoundOutput> out = std::move(m_output);
    out->disconnect(this);
    out->stop();
    // Inside the output's own signal it cannot be deleted yet.
    if (fromOutput)
        out.release()->deleteLater();
    out.reset();
    QObject* owner = m_owner;
    m_owner = nullptr;
    Q_EMIT ended(owner);
}

void SimpleSound::stop() {
    release();
}

bool SimpleSound::play(const QByteArray& image, bool loop, bool noStop, bool wait, QObject* owner) {
    if (noStop && isPlaying())
        return false;
    PcmSound sound;
    if (!simplesound::parse(image, &sound))
        return false;
    // A loop that the call waits for would never return.
    if (loop && wait)
        return false;
    // The checks that refuse a request come before release(), so a rejected call leaves the
    // current sound playing.
    release();
    std::unique_ptr<SoundOutput> out = makeOutput();
    if (wait)
        return out->playToEnd(sound);
    if (!out->start(sound, loop))
        return false;
    // finished() arrives from inside the output, hence release(true) with deferred deletion.
    connect(out.get(), &SoundOutput::finished, this, [this] { release(true); });
    m_output = std::move(out);
    m_owner = owner;
    m_loop = loop;
    return true;
}
