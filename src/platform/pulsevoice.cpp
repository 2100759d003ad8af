#include "platform/pulsevoice.h"

#include <QMetaObject>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

namespace {

constexpr uint32_t bytesOfMs(int ms) {
    return uint32_t(ms * audio::kBytesPerSecond / 1000);
}
// The speaker's buffer on the server: what is played is at most this late.
// The server asks for a refill when 30 ms have played, 20 ms before it would
// run dry; each refill is one wake-up of our thread, so the refills are as
// large as that margin allows (20 ms refills cost 15 % more CPU per call).
constexpr uint32_t kPlaybackTarget = bytesOfMs(50);
constexpr uint32_t kPlaybackRefill = bytesOfMs(30);
// The microphone's pieces: one 40 ms datagram's worth, the shortest sent.
constexpr uint32_t kCaptureFragment = bytesOfMs(40);

// One connection and one stream, on a libpulse thread of their own.
// Callbacks run on that thread with the loop's lock held.
class PulseStream {
public:
    ~PulseStream() { close(); }

    // Connects and opens the stream; on failure returns false with a reason.
    bool open(bool playback, const pa_buffer_attr& attr, QString* error) {
        const auto fail = [&](const QString& why) {
            if (error)
                *error = why;
            close();
            return false;
        };
        const QString noServer = playback ? QStringLiteral(
                                                "no sound output device (is the sound "
                                                "server running?)")
                                          : QStringLiteral(
                                                "no sound input device (is the sound "
                                                "server running?)");
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop)
            return fail(noServer);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Brivox");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "brivox");
        m_ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Brivox", props);
        pa_proplist_free(props);
        if (!m_ctx)
            return fail(noServer);
        pa_context_set_state_callback(m_ctx, &PulseStream::wake, this);
        if (pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(m_loop) < 0)
            return fail(noServer);
        std::unique_lock lock(*this);
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(m_ctx);
            if (st == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                lock.unlock();
                return fail(noServer);
            }
            pa_threaded_mainloop_wait(m_loop);
        }

        const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(audio::kSampleRate), 1};
        props = pa_proplist_new();
        // A call: the desktop may pause music and route to a headset for it.
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        m_stream = pa_stream_new_with_proplist(m_ctx, "Voix", &spec, nullptr, props);
        pa_proplist_free(props);
        if (!m_stream) {
            lock.unlock();
            return fail(serverError(playback));
        }
        pa_stream_set_state_callback(m_stream, &PulseStream::wake, this);
        if (playback)
            pa_stream_set_write_callback(m_stream, &PulseStream::onWritable, this);
        else
            pa_stream_set_read_callback(m_stream, &PulseStream::onReadable, this);
        // The server sizes the device's own latency to ours.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
        const int r =
            playback ? pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr)
                     : pa_stream_connect_record(m_stream, nullptr, &attr, flags);
        if (r < 0) {
            lock.unlock();
            return fail(serverError(playback));
        }
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(m_stream);
            if (st == PA_STREAM_READY)
                return true;
            if (!PA_STREAM_IS_GOOD(st)) {
                const QString why = serverError(playback);
                lock.unlock();
                return fail(why);
            }
            pa_threaded_mainloop_wait(m_loop);
        }
    }

    // After close() no callback runs any more.
    void close() {
        if (m_loop)
            pa_threaded_mainloop_stop(m_loop);
        if (m_stream) {
            pa_stream_set_write_callback(m_stream, nullptr, nullptr);
            pa_stream_set_read_callback(m_stream, nullptr, nullptr);
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
            m_stream = nullptr;
        }
        if (m_ctx) {
            pa_context_set_state_callback(m_ctx, nullptr, nullptr);
            pa_context_disconnect(m_ctx);
            pa_context_unref(m_ctx);
            m_ctx = nullptr;
        }
        if (m_loop) {
            pa_threaded_mainloop_free(m_loop);
            m_loop = nullptr;
        }
    }

    bool isOpen() const { return m_stream != nullptr; }
    pa_stream* stream() const { return m_stream; }

    // The loop's lock, for std::unique_lock: held while touching the stream
    // from another thread.
    void lock() { pa_threaded_mainloop_lock(m_loop); }
    void unlock() { pa_threaded_mainloop_unlock(m_loop); }

    // Called on the libpulse thread: nbytes may be written / are readable.
    std::function<void(size_t)> onWrite;
    std::function<void()> onRead;

private:
    QString serverError(bool playback) const {
        return (playback ? QStringLiteral("cannot play on the sound server (%1)")
                         : QStringLiteral("cannot record from the sound server (%1)"))
            .arg(QString::fromUtf8(pa_strerror(pa_context_errno(m_ctx))));
    }

    static void wake(pa_context*, void* me) {
        pa_threaded_mainloop_signal(static_cast<PulseStream*>(me)->m_loop, 0);
    }
    static void wake(pa_stream*, void* me) {
        pa_threaded_mainloop_signal(static_cast<PulseStream*>(me)->m_loop, 0);
    }
    static void onWritable(pa_stream*, size_t nbytes, void* me) {
        auto* self = static_cast<PulseStream*>(me);
        if (self->onWrite)
            self->onWrite(nbytes);
    }
    static void onReadable(pa_stream*, size_t, void* me) {
        auto* self = static_cast<PulseStream*>(me);
        if (self->onRead)
            self->onRead();
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;
    pa_stream* m_stream = nullptr;
};

class PulseCapture : public AudioCapture {
public:
    ~PulseCapture() override { stop(); }

    bool start(QString* error) override {
        stop();
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
        attr.fragsize = kCaptureFragment;
        m_stream.onRead = [this] { read(); };
        return m_stream.open(false, attr, error);
    }

    void stop() override {
        m_stream.close();
        ++m_generation;
    }

private:
    // On the libpulse thread.
    void read() {
        QByteArray pcm;
        const void* data = nullptr;
        size_t n = 0;
        while (pa_stream_readable_size(m_stream.stream()) > 0) {
            if (pa_stream_peek(m_stream.stream(), &data, &n) < 0 || n == 0)
                break;
            if (data)
                pcm.append(static_cast<const char*>(data), qsizetype(n));
            else
                pcm.append(QByteArray(qsizetype(n), '\0'));  // a hole in the recording
            pa_stream_drop(m_stream.stream());
        }
        if (pcm.isEmpty())
            return;
        // Sound from a stream that has since been stopped is not delivered.
        QMetaObject::invokeMethod(
            this,
            [this, pcm = std::move(pcm), gen = m_generation.load()] {
                if (gen == m_generation.load() && m_stream.isOpen())
                    emit pcmCaptured(pcm);
            },
            Qt::QueuedConnection);
    }

    PulseStream m_stream;
    std::atomic<quint64> m_generation{0};
};

class PulsePlayback : public AudioPlayback {
public:
    ~PulsePlayback() override { stop(); }

    bool start(QString* error) override {
        stop();
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength = kPlaybackTarget;
        attr.minreq = kPlaybackRefill;
        // Fed, the stream is always full; written to, a short sound must
        // start without waiting for a whole buffer.
        attr.prebuf = m_feed ? kPlaybackTarget : 2;
        m_stream.onWrite = [this](size_t n) { fill(n); };
        {
            std::lock_guard guard(m_queueMutex);
            m_queue.clear();
        }
        return m_stream.open(true, attr, error);
    }

    bool write(const QByteArray& pcm) override {
        if (!m_stream.isOpen())
            return false;
        std::unique_lock lock(m_stream);
        {
            std::lock_guard guard(m_queueMutex);
            if (m_queue.size() + pcm.size() > audio::kMaxQueuedBytes)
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
        m_stream.close();
        std::lock_guard guard(m_queueMutex);
        m_queue.clear();
    }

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
        while (m_feed && size_t(out.size()) < nbytes) {
            const QByteArray more = m_feed();
            if (more.isEmpty())
                break;
            out.append(more);
        }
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
    }

    PulseStream m_stream;
    mutable std::mutex m_queueMutex;
    QByteArray m_queue;  // written or fed, not yet given to the server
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
