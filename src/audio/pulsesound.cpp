// The simple sound player's output on the sound server, straight through
// libpulse like the voice devices: the samples as they are in the WAV image
// (any rate, 8 or 16 bit, mono or stereo), once or round and round.

#include "audio/pulsestream.h"
#include "audio/simplesound.h"

#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace {

// What the server holds ahead: a stopped sound is silent this soon.
constexpr pa_usec_t kBufferUs = 100 * 1000;

class ServerSoundOutput : public SoundOutput {
public:
    ~ServerSoundOutput() override { stop(); }

    bool start(const PcmSound& sound, bool loop) override {
        stop();
        // Played to its end: told on the UI thread, unless stopped meanwhile.
        const quint64 generation = m_generation;
        return open(sound, loop, [this, generation] {
            QMetaObject::invokeMethod(
                this,
                [this, generation] {
                    if (generation == m_generation)
                        Q_EMIT finished();
                },
                Qt::QueuedConnection);
        });
    }

    bool playToEnd(const PcmSound& sound) override {
        std::mutex mutex;
        std::condition_variable drained;
        bool done = false;
        stop();
        const bool opened = open(sound, false, [&] {
            std::lock_guard guard(mutex);
            done = true;
            drained.notify_all();
        });
        if (!opened)
            return false;
        bool ok = false;
        {
            // A server that goes away mid-sound must not hold the caller forever.
            std::unique_lock lock(mutex);
            ok = drained.wait_for(lock, std::chrono::milliseconds(sound.durationMs() + 5000),
                                  [&] { return done; });
        }
        stop();
        return ok;
    }

    void stop() override {
        m_follower.reset();
        m_stream.close();
        ++m_generation;
    }

private:
    // After stop(): the stream is closed, nothing runs on the libpulse thread.
    bool open(const PcmSound& sound, bool loop, std::function<void()> whenDrained) {
        m_data = sound.data;
        m_frameBytes = size_t(sound.frameBytes());
        m_pos = 0;
        m_loop = loop;
        m_draining = false;
        PulseStream::Setup setup;
        setup.spec.format = sound.bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
        setup.spec.rate = sound.rate;
        setup.spec.channels = uint8_t(sound.channels);
        setup.name = "Brivox";
        // An announcement for whoever is near the speakers, not the call's
        // own sound: the desktop plays it where it plays its own events.
        setup.role = "event";
        std::memset(&setup.attr, 0xff, sizeof setup.attr);  // the server's choice...
        setup.attr.tlength = uint32_t(pa_usec_to_bytes(kBufferUs, &setup.spec));
        m_stream.onWrite = [this](size_t n) { fill(n); };
        m_stream.onDrained = std::move(whenDrained);
        setup.device =
            audio::DeviceChoice::instance().device(audio::DeviceChoice::Role::Ring).toUtf8();
        if (!m_stream.open(setup, nullptr))
            return false;
        // The ring moves with the choice; a sound waited for to its end is short.
        if (loop)
            m_follower =
                std::make_unique<StreamFollower>(m_stream, audio::DeviceChoice::Role::Ring);
        return true;
    }

    // On the libpulse thread, with its lock held.
    void fill(size_t nbytes) {
        nbytes -= nbytes % m_frameBytes;
        QByteArray out;
        while (size_t(out.size()) < nbytes) {
            if (m_pos == m_data.size()) {
                if (!m_loop)
                    break;
                m_pos = 0;
            }
            const qsizetype n = std::min(qsizetype(nbytes) - out.size(), m_data.size() - m_pos);
            out.append(m_data.constData() + m_pos, n);
            m_pos += n;
        }
        if (!out.isEmpty())
            pa_stream_write(m_stream.stream(), out.constData(), size_t(out.size()), nullptr, 0,
                            PA_SEEK_RELATIVE);
        if (!m_loop && m_pos == m_data.size() && !m_draining) {
            m_draining = true;
            m_stream.drain();
        }
    }

    PulseStream m_stream;
    std::unique_ptr<StreamFollower> m_follower;
    // Set before the stream opens, then read on the libpulse thread only.
    QByteArray m_data;
    size_t m_frameBytes = 1;
    qsizetype m_pos = 0;
    bool m_loop = false;
    bool m_draining = false;
    std::atomic<quint64> m_generation{0};
};

}  // namespace

std::unique_ptr<SoundOutput> simplesound::createServerOutput() {
    return std::make_unique<ServerSoundOutput>();
}
