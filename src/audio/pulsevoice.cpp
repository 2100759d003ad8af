#include "audio/pulsevoice.h"

#include "audio/framegather.h"
#include "audio/log.h"
#include "audio/pulsestream.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// How late the sound is, as the server tells, over a stream's life: the log
// shows where a call's delay goes.
struct LatencyLog {
    int64_t sum = 0, count = 0, max = 0;
    std::atomic<int> averageMs{-1};  // for other threads; -1 before the first figure
    void reset() {
        sum = count = max = 0;
        averageMs = -1;
    }
    void add(int64_t us) {
        if (us < 0)
            return;
        sum += us;
        ++count;
        max = std::max(max, us);
        averageMs = int((sum / count + 500) / 1000);
    }
    double avgMs() const { return count ? sum / 1000.0 / count : 0.0; }
};

// What the server made of the buffer we asked for (it rounds up to what its
// device needs).
void logAttr(const char* what, PulseStream& s) {
    std::unique_lock lock(s);
    if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(s.stream())) {
        const pa_sample_spec* ss = pa_stream_get_sample_spec(s.stream());
        const auto ms = [&](uint32_t b) {
            return b == uint32_t(-1) ? -1.0 : pa_bytes_to_usec(b, ss) / 1000.0;
        };
        qCInfo(lcAudio).noquote() << what << "granted tlength" << ms(a->tlength) << "minreq"
                                  << ms(a->minreq) << "prebuf" << ms(a->prebuf) << "fragsize"
                                  << ms(a->fragsize) << "maxlength" << ms(a->maxlength);
    }
}

constexpr uint32_t bytesOfMs(int ms, int rate) {
    return uint32_t(ms * rate / 1000 * 2);
}
// The speaker's buffer on the server: what is played is at most this late.
// The server asks for more once 10 ms have played, so what it still holds
// then (about 10 ms) is the whole margin against our thread waking late; a
// sound written waits that long, and the server's device latency, before it
// is heard. The server keeps at least two requests' worth: a 20 ms request
// made the buffer 40 ms whatever the target, and each sound waited 20 ms in
// it. The feed hands 10 ms units, one per request: nothing pulled waits
// here, and the echo canceller's reference keeps a steady distance to the
// sound played.
constexpr int kPlaybackRefillMs = 10;
// How far into the microphone's stream its frames may still be moved to the
// server's blocks (a few samples of silence, once).
constexpr int kAlignWithinMs = 500;

PulseStream::Setup voiceSetup(PulseStream::Direction direction, const pa_buffer_attr& attr,
                              int rate) {
    PulseStream::Setup setup;
    setup.direction = direction;
    setup.spec = {PA_SAMPLE_S16LE, uint32_t(rate), 1};
    setup.name = "Voix";
    // A call: the desktop may pause music and route to a headset for it.
    setup.role = "phone";
    setup.attr = attr;
    setup.device = audio::DeviceChoice::instance()
                       .device(direction == PulseStream::Direction::Record
                                   ? audio::DeviceChoice::Role::Microphone
                                   : audio::DeviceChoice::Role::Speaker)
                       .toUtf8();
    return setup;
}

class PulseCapture : public AudioCapture {
public:
    ~PulseCapture() override { stop(); }

    bool start(QString* error) override {
        stop();
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
        // The microphone's pieces on the server. The server hands over a piece only
        // once it is whole; resampling from its own rate leaves each of its blocks a
        // few samples short of a piece, so a piece as long as a datagram came out one
        // block (40 ms) late. Short pieces bound that wait; they are gathered here
        // into what the reader takes before the UI thread is woken.
        attr.fragsize = bytesOfMs(pulsevoice::kCaptureFragmentMs, m_rate);
        m_latency.reset();
        m_gather.reset(std::max<qsizetype>(0, qsizetype(m_chunkSamples) * 2),
                       bytesOfMs(kAlignWithinMs, m_rate), bytesOfMs(1, m_rate));
        m_stream.onRead = [this] { read(); };
        if (!m_stream.open(voiceSetup(PulseStream::Direction::Record, attr, m_rate), error))
            return false;
        m_follower =
            std::make_unique<StreamFollower>(m_stream, audio::DeviceChoice::Role::Microphone);
        logAttr("capture:", m_stream);
        return true;
    }

    void stop() override {
        if (m_stream.isOpen()) {
            std::unique_lock lock(m_stream);
            qCInfo(lcAudio).noquote()
                << "capture: latency avg" << m_latency.avgMs() << "ms max" << m_latency.max / 1000.0
                << "aligned by" << m_gather.paddedBytes() / 2 << "samples";
        }
        m_follower.reset();
        m_stream.close();
        ++m_generation;
    }

    int latencyMs() const override { return m_latency.averageMs.load(); }

private:
    // On the libpulse thread.
    void read() {
        QByteArray pcm;
        const void* data = nullptr;
        size_t n = 0;
        m_latency.add(m_stream.latencyUs());
        while (pa_stream_readable_size(m_stream.stream()) > 0) {
            if (pa_stream_peek(m_stream.stream(), &data, &n) < 0 || n == 0)
                break;
            QByteArray ready =
                data ? m_gather.add(QByteArrayView(static_cast<const char*>(data), qsizetype(n)))
                     : m_gather.add(QByteArray(qsizetype(n), '\0'));  // a hole in the recording
            pa_stream_drop(m_stream.stream());
            pcm.append(ready);
        }
        if (pcm.isEmpty())
            return;
        // Stamped here: the UI thread may get to it much later on a busy
        // machine, and the echo canceller pairs it with the speaker's sound
        // by the moment it was recorded.
        const auto recorded = std::chrono::steady_clock::now();
        // Sound from a stream that has since been stopped is not delivered.
        QMetaObject::invokeMethod(
            this,
            [this, pcm = std::move(pcm), gen = m_generation.load(), recorded] {
                if (gen == m_generation.load() && m_stream.isOpen())
                    emit pcmCaptured(pcm, recorded);
            },
            Qt::QueuedConnection);
    }

    PulseStream m_stream;
    std::unique_ptr<StreamFollower> m_follower;
    std::atomic<quint64> m_generation{0};
    // Read but not yet handed over (libpulse thread): handed over once the
    // reader's next frame is whole.
    audio::FrameGatherer m_gather;
    LatencyLog m_latency;
};

class PulsePlayback : public AudioPlayback {
public:
    ~PulsePlayback() override { stop(); }

    bool start(QString* error) override {
        stop();
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength = bytesOfMs(pulsevoice::kPlaybackTargetMs, m_rate);
        attr.minreq = bytesOfMs(kPlaybackRefillMs, m_rate);
        // Fed, the stream is always full; written to, a short sound must
        // start without waiting for a whole buffer.
        attr.prebuf = m_feed ? attr.tlength : 2;
        m_latency.reset();
        m_underflows = 0;
        m_primed = false;
        m_stream.onUnderflow = [this] { ++m_underflows; };
        m_stream.onWrite = [this](size_t n) { fill(n); };
        {
            std::lock_guard guard(m_queueMutex);
            m_queue.clear();
        }
        if (!m_stream.open(voiceSetup(PulseStream::Direction::Playback, attr, m_rate), error))
            return false;
        m_follower = std::make_unique<StreamFollower>(m_stream, audio::DeviceChoice::Role::Speaker);
        logAttr("playback:", m_stream);
        return true;
    }

    bool write(const QByteArray& pcm) override {
        if (!m_stream.isOpen())
            return false;
        std::unique_lock lock(m_stream);
        {
            std::lock_guard guard(m_queueMutex);
            if (m_queue.size() + pcm.size() > audio::maxQueuedBytes(m_rate))
                return false;
            m_queue.append(pcm);
        }
        // Without a feed the stream may be idle: give the server what it
        // has room for now.
        if (!m_feed) {
            const size_t room = pa_stream_writable_size(m_stream.stream());
            if (room != size_t(-1) && room > 0)
                fill(room);
        }
        return true;
    }

    qint64 queuedBytes() const override {
        std::lock_guard guard(m_queueMutex);
        return m_queue.size();
    }

    void stop() override {
        if (m_stream.isOpen()) {
            std::unique_lock lock(m_stream);
            qCInfo(lcAudio).noquote()
                << "playback: underruns" << m_underflows.load() << "latency avg"
                << m_latency.avgMs() << "ms max" << m_latency.max / 1000.0;
        }
        m_follower.reset();
        m_stream.close();
        std::lock_guard guard(m_queueMutex);
        m_queue.clear();
    }

    int latencyMs() const override { return m_latency.averageMs.load(); }

private:
    // With the loop's lock held: up to nbytes of what was written, then of
    // the feed. Whole samples only.
    void fill(size_t nbytes) {
        nbytes &= ~size_t(1);
        QByteArray out;
        {
            std::lock_guard guard(m_queueMutex);
            const qsizetype take = std::min<qsizetype>(m_queue.size(), qsizetype(nbytes));
            out = m_queue.left(take);
            m_queue.remove(0, take);
        }
        qsizetype piece = 0;
        while (m_feed && size_t(out.size()) < nbytes) {
            // The server's first request is its whole buffer, two requests
            // and half a millisecond: the part of the feed's last unit that
            // did not fit would wait here, a request's worth behind, for the
            // whole call (every later request takes one unit). Silence
            // makes up that first request instead.
            if (!m_primed && piece > 0 && size_t(out.size() + piece) > nbytes) {
                out.append(QByteArray(qsizetype(nbytes) - out.size(), '\0'));
                break;
            }
            const QByteArray more = m_feed();
            if (more.isEmpty())
                break;
            piece = more.size();
            out.append(more);
        }
        m_primed = m_primed || piece > 0;
        if (size_t(out.size()) > nbytes) {
            // What the server has no room for now is played first next time.
            std::lock_guard guard(m_queueMutex);
            m_queue.prepend(out.mid(qsizetype(nbytes)));
            out.truncate(qsizetype(nbytes));
        }
        out.truncate(out.size() & ~qsizetype(1));
        if (!out.isEmpty())
            pa_stream_write(m_stream.stream(), out.constData(), size_t(out.size()), nullptr, 0,
                            PA_SEEK_RELATIVE);
        m_latency.add(m_stream.latencyUs());
    }

    PulseStream m_stream;
    std::unique_ptr<StreamFollower> m_follower;
    mutable std::mutex m_queueMutex;
    QByteArray m_queue;  // written or fed, not yet given to the server
    LatencyLog m_latency;
    std::atomic<int> m_underflows{0};
    bool m_primed = false;  // the feed has met a request since start (libpulse thread)
};

}  // namespace

namespace pulsevoice {
std::unique_ptr<AudioCapture> createCapture() {
    return std::make_unique<PulseCapture>();
}
std::unique_ptr<AudioPlayback> createPlayback() {
    return std::make_unique<PulsePlayback>();
}
}  // namespace pulsevoice
