/*
 * Wraps one libpulse playback or record stream that has its own threaded main loop and context.
 * open connects and, when the chosen device fails, retries on the server's default; close tears
 * everything down in reverse order. Callbacks on libpulse's thread pass the work to the onWrite,
 * onRead, onUnderflow and onDrained hooks, and signal the loop so that waits taken under the
 * stream's lock (in openOn, writeAll, finish and moveTo) wake up. StreamFollower moves an open
 * stream whenever DeviceChoice reports a change.
 */
#include "audio/pulsestream.h"

#include "audio/log.h"

#include <algorithm>
#include <mutex>

// A chosen device that fails is retried once on the server's default. When no device is named, the
// first failure is final.
bool PulseStream::open(const Setup& setup, QString* error) {
    if (openOn(setup, error))
        return true;
    if (setup.device.isEmpty())
        return false;
    // The chosen device is gone: the default plays until it comes back.
    qCWarning(lcAudio).noquote() << "device" << setup.device << "not available, default used";
    Setup fallback = setup;
    fallback.device.clear();
    return openOn(fallback, error);
}

// Every failure path goes through fail, which closes everything made so far, so a failed open
// leaves the object as close would.
bool PulseStream::openOn(const Setup& setup, QString* error) {
    m_direction = setup.direction;
    const bool playback = setup.direction == Direction::Playback;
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
    // State changes of both the context and the stream wake the waits below through wake.
    pa_context_set_state_callback(m_ctx, &PulseStream::wake, this);
    if (pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(m_loop) < 0)
        return fail(noServer);
    // The waits below need this lock, and wake signals them from the loop thread.
    std::unique_lock lock(*this);
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(m_ctx);
        if (st == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
            // Unlocked before fail because close stops the loop thread, and libpulse requires that
            // to happen without the loop lock held.
            lock.unlock();
            return fail(noServer);
        }
        pa_threaded_mainloop_wait(m_loop);
    }

    props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, setup.role);
    m_stream = pa_stream_new_with_proplist(m_ctx, setup.name, &setup.spec, nullptr, props);
    pa_proplist_free(props);
    if (!m_stream) {
        lock.unlock();
        return fail(serverError(playback));
    }
    pa_stream_set_state_callback(m_stream, &PulseStream::wake, this);
    if (playback) {
        // Playback gets write and underflow callbacks; recording gets only a read callback.
        pa_stream_set_write_callback(m_stream, &PulseStream::onWritable, this);
        pa_stream_set_underflow_callback(m_stream, &PulseStream::onUnderflowed, this);
    } else
        pa_stream_set_read_callback(m_stream, &PulseStream::onReadable, this);
    // The server sizes the device's own latency to ours. The timing updates
    // let the voice path log how late its sound really is.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    // A null device lets the server choose its default.
    const char* device = setup.device.isEmpty() ? nullptr : setup.device.constData();
    const int r = playback ? pa_stream_connect_playback(m_stream, device, &setup.attr, flags,
                                                        nullptr, nullptr)
                           : pa_stream_connect_record(m_stream, device, &setup.attr, flags);
    if (r < 0) {
        lock.unlock();
        return fail(serverError(playback));
    }
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(m_stream);
        if (st == PA_STREAM_READY)
            return true;
        if (!PA_STREAM_IS_GOOD(st)) {
            // The reason is read while the context still exists, since fail's close releases it.
            const QString why = serverError(playback);
            lock.unlock();
            return fail(why);
        }
        pa_threaded_mainloop_wait(m_loop);
    }
}

// Stops the loop thread first so that no callback runs while callbacks are cleared and objects
// released. The pointers are reset, so calling close twice does no harm and open can follow.
void PulseStream::close() {
    if (m_loop)
        pa_threaded_mainloop_stop(m_loop);
    if (m_stream) {
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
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

void PulseStream::drain() {
    // The operation is not waited for; completion arrives in onDrainDone on the loop thread.
    if (pa_operation* op = pa_stream_drain(m_stream, &PulseStream::onDrainDone, this))
        pa_operation_unref(op);
}

// Blocks the caller until every byte is queued, each round writing as much as the server has room
// for.
bool PulseStream::writeAll(const void* data, size_t bytes) {
    std::unique_lock lock(*this);
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
            return false;
        const size_t room = pa_stream_writable_size(m_stream);
        // size_t(-1) is libpulse's error return.
        if (room == size_t(-1))
            return false;
        if (room == 0) {
            pa_threaded_mainloop_wait(m_loop);  // onWritable wakes us
            continue;
        }
        const size_t n = std::min(room, bytes);
        if (pa_stream_write(m_stream, p, n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return false;
        p += n;
        bytes -= n;
    }
    return true;
}

// success points to a flag set by the operation's callback. When it is null, completion alone
// counts as success.
bool PulseStream::finish(pa_operation* op, const bool* success) {
    if (!op)
        return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(m_ctx)))
        pa_threaded_mainloop_wait(m_loop);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done && (!success || *success);
}

bool PulseStream::moveTo(const QByteArray& device) {
    if (!m_stream)
        return false;
    std::unique_lock lock(*this);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
        return false;
    const bool playback = m_direction == Direction::Playback;
    struct Ask {
        PulseStream* self;
        QByteArray name;
        bool ok = false;
    } ask{this, device};
    // An empty name means the server's current default for this stream's direction.
    if (ask.name.isEmpty()) {
        finish(pa_context_get_server_info(
                   m_ctx,
                   [](pa_context*, const pa_server_info* i, void* p) {
                       auto* a = static_cast<Ask*>(p);
                       if (i) {
                           const bool play = a->self->m_direction == Direction::Playback;
                           a->name = play ? i->default_sink_name : i->default_source_name;
                       }
                       pa_threaded_mainloop_signal(a->self->m_loop, 0);
                   },
                   &ask),
               nullptr);
        if (ask.name.isEmpty())
            return false;
    }
    // The stream is already on the wanted device, so there is nothing to move.
    if (const char* now = pa_stream_get_device_name(m_stream); now && ask.name == now)
        return true;
    const auto done = [](pa_context*, int success, void* p) {
        auto* a = static_cast<Ask*>(p);
        a->ok = success != 0;
        pa_threaded_mainloop_signal(a->self->m_loop, 0);
    };
    const uint32_t index = pa_stream_get_index(m_stream);
    const bool moved = finish(
        playback
            ? pa_context_move_sink_input_by_name(m_ctx, index, ask.name.constData(), done, &ask)
            : pa_context_move_source_output_by_name(m_ctx, index, ask.name.constData(), done, &ask),
        &ask.ok);
    if (!moved)
        qCWarning(lcAudio).noquote() << "cannot move the stream to" << ask.name;
    return moved;
}

StreamFollower::StreamFollower(PulseStream& stream, audio::DeviceChoice::Role role)
    : m_stream(stream), m_role(role) {
    connect(&audio::DeviceChoice::instance(), &audio::DeviceChoice::changed, this,
            &StreamFollower::follow);
}

// Runs on every DeviceChoice change. An empty choice moves the stream to the server's default.
void StreamFollower::follow() {
    const QString wanted = audio::DeviceChoice::instance().device(m_role);
    // A chosen device that is not there: the stream stays where the server
    // put it (its default) until it comes back.
    if (!wanted.isEmpty() && !audio::DeviceChoice::instance().present(m_role))
        return;
    m_stream.moveTo(wanted.toUtf8());
}

// Uses the context's last error, so it must be called before the context is released.
QString PulseStream::serverError(bool playback) const {
    return (playback ? QStringLiteral("cannot play on the sound server (%1)")
                     : QStringLiteral("cannot record from the sound server (%1)"))
        .arg(QString::fromUtf8(pa_strerror(pa_context_errno(m_ctx))));
}

void PulseStream::wake(pa_context*, void* me) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(me)->m_loop, 0);
}

void PulseStream::wake(pa_stream*, void* me) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(me)->m_loop, 0);
}

void PulseStream::onWritable(pa_stream*, size_t nbytes, void* me) {
    auto* self = static_cast<PulseStream*>(me);
    if (self->onWrite)
        self->onWrite(nbytes);
    // Besides the hook's own write, this signal wakes writeAll while it waits for room.
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

void PulseStream::onReadable(pa_stream*, size_t, void* me) {
    auto* self = static_cast<PulseStream*>(me);
    if (self->onRead)
        self->onRead();
}

void PulseStream::onUnderflowed(pa_stream*, void* me) {
    auto* self = static_cast<PulseStream*>(me);
    if (self->onUnderflow)
        self->onUnderflow();
}

int64_t PulseStream::latencyUs() const {
    pa_usec_t usec = 0;
    int negative = 0;
    // Returns -1 when there is no stream or the server has no timing yet. A latency libpulse flags
    // as negative is returned as a negative number.
    if (!m_stream || pa_stream_get_latency(m_stream, &usec, &negative) < 0)
        return -1;
    return negative ? -int64_t(usec) : int64_t(usec);
}

void PulseStream::onDrainDone(pa_stream*, int success, void* me) {
    auto* self = static_cast<PulseStream*>(me);
    // A failed drain never calls onDrained, so a waiter has to rely on its own timeout.
    if (success && self->onDrained)
        self->onDrained();
}
