// The sound server's mixer through libpulse (threaded main loop). Device 0:
// destination 0 is the speaker the calls use (volume per channel, mute);
// destination 1 is recording, whose one connection is the microphone the
// calls use (DeviceChoice, else the server's defaults). Levels 0..65535 map linearly to
// 0..PA_VOLUME_NORM. Changes come from the server's subscription, on
// libpulse's thread.

#include "audio/mixerdevice.h"

#include "audio/audiodevices.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

// Line ids of the two destinations. Their low 16 bits are 0 and 1, while source lines use (s <<
// 16) | 1, so lineControls tests these two before it decodes a source index.
constexpr uint32_t kOutputLine = 0xFFFF0000u;
constexpr uint32_t kRecordingLine = 0xFFFF0001u;
// Control ids of the output line. Source s has volume 16 + 2s and mute 17 + 2s; for example, id 19
// is the mute of source 1.
constexpr uint32_t kOutVolume = 1;
constexpr uint32_t kOutMute = 2;
constexpr uint32_t kFirstSourceControl = 16;  // then volume, mute per source

// Rounds to the nearest level by adding half the divisor. With levels up to 65535, PA_VOLUME_NORM
// (65536) gives (65536*65535 + 32768)/65536 = 65535, and volumes above normal are clamped to the
// top level.
int32_t levelOf(pa_volume_t v) {
    const uint64_t l = (uint64_t(v) * mixer::kLevelMax + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM;
    return int32_t(std::min<uint64_t>(l, mixer::kLevelMax));
}
// Inverse of levelOf, also rounded. Out-of-range levels are clamped first, and 65535 gives
// (65535*65536 + 32767)/65535 = 65536, so the top level is exactly normal volume.
pa_volume_t volumeOf(int32_t level) {
    level = std::clamp<int32_t>(level, 0, mixer::kLevelMax);
    return pa_volume_t((uint64_t(level) * PA_VOLUME_NORM + mixer::kLevelMax / 2) /
                       mixer::kLevelMax);
}

// One connection to the server, shared by the backend and its devices.
class Connection {
public:
    // The loop thread is stopped first so that no callback runs while the context is disconnected
    // and released. The loop is freed last because the context was created on its API.
    ~Connection() {
        if (m_loop)
            pa_threaded_mainloop_stop(m_loop);
        if (m_ctx) {
            pa_context_disconnect(m_ctx);
            pa_context_unref(m_ctx);
        }
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
    }

    // Any failure returns early and leaves the objects made so far for the destructor to release.
    bool connect() {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop)
            return false;
        m_ctx = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Brivox mixer");
        if (!m_ctx)
            return false;
        // Each state change wakes the wait below; the callback runs on the loop thread.
        pa_context_set_state_callback(
            m_ctx, [](pa_context*, void* me) { static_cast<Connection*>(me)->signal(); }, this);
        // NOAUTOSPAWN means only a server that is already running is used.
        if (pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        if (pa_threaded_mainloop_start(m_loop) < 0)
            return false;
        // Waiting needs the loop lock. pa_threaded_mainloop_wait releases it while asleep, so the
        // state callback can run.
        Lock lock(*this);
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(m_ctx);
            if (st == PA_CONTEXT_READY)
                return true;
            if (!PA_CONTEXT_IS_GOOD(st))
                return false;
            pa_threaded_mainloop_wait(m_loop);
        }
    }

    // Holds the main loop lock for its scope. Calls into the context from outside the loop thread
    // are made under it.
    struct Lock {
        explicit Lock(Connection& c) : loop(c.m_loop) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    void signal() { pa_threaded_mainloop_signal(m_loop, 0); }
    bool good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(m_ctx)); }
    pa_context* ctx() const { return m_ctx; }

    // Waits (lock held) for the operation; false when it did not complete.
    bool finish(pa_operation* op) {
        if (!op)
            return false;
        // Every completion callback must call signal, or this wait ends only when the context
        // fails. A context that drops ends the wait with false.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && good())
            pa_threaded_mainloop_wait(m_loop);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

private:
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;
};

// One line's state as read from the server. ok stays false when the line is unknown or the server
// returns no channels.
struct Volume {
    bool ok = false;
    pa_cvolume volume{};
    bool mute = false;
};

struct SourceEntry {
    // The server's index, used for reads, writes and for matching change events.
    uint32_t index;
    uint8_t channels;
    bool monitor;
    QString name;
};

class PulseDevice : public MixerDevice {
public:
    // The lines are read once, here, under the lock. Later changes arrive only as events naming a
    // control, never as a new snapshot.
    PulseDevice(std::shared_ptr<Connection> conn, MixerBackend::ChangeCallback onChange)
        : m_conn(std::move(conn)), m_onChange(std::move(onChange)) {
        Connection::Lock lock(*m_conn);
        readSnapshot();
        // The callback is set before subscribing. It receives this, while the subscribe completion
        // receives the connection, whose signal ends finish's wait.
        pa_context_set_subscribe_callback(m_conn->ctx(), &PulseDevice::onEvent, this);
        m_conn->finish(pa_context_subscribe(
            m_conn->ctx(),
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
            [](pa_context*, int, void* me) { static_cast<Connection*>(me)->signal(); },
            m_conn.get()));
    }
    // Clearing the callback under the lock keeps onEvent from running on the loop thread after
    // this object is gone.
    ~PulseDevice() override {
        Connection::Lock lock(*m_conn);
        pa_context_set_subscribe_callback(m_conn->ctx(), nullptr, nullptr);
    }

    mixer::Caps caps() override {
        mixer::Caps c;
        c.destinations = 2;
        return c;
    }

    // Without a sink, the speaker destination still exists with one channel and no controls, so
    // callers see two destinations either way.
    bool destinationLine(uint32_t d, mixer::Line* line) override {
        if (d > 1)
            return false;
        *line = mixer::Line();
        line->destination = d;
        if (d == 0) {
            line->lineId = kOutputLine;
            line->componentType = mixer::kDstSpeakers;
            line->channels = m_haveSink ? m_sinkChannels : 1;
            line->controls = m_haveSink ? 2 : 0;
            line->name = m_sinkName;
        } else {
            line->lineId = kRecordingLine;
            line->componentType = mixer::kDstWaveIn;
            line->channels = 2;
            // 0 or 1, because readSnapshot reads the default source only when the chosen one gave
            // nothing.
            line->connections = uint32_t(m_sources.size());
        }
        return true;
    }

    bool sourceLine(uint32_t d, uint32_t s, mixer::Line* line) override {
        if (d != 1 || s >= uint32_t(m_sources.size()))
            return false;
        const SourceEntry& src = m_sources[s];
        *line = mixer::Line();
        line->destination = 1;
        line->source = s;
        line->lineId = (s << 16) | 1;
        line->componentType = src.monitor ? mixer::kSrcUndefined : mixer::kSrcMicrophone;
        line->channels = src.channels;
        line->controls = 2;
        line->name = src.name;
        return true;
    }

    bool lineControls(uint32_t lineId, QList<mixer::Control>* controls) override {
        controls->clear();
        auto add = [&](uint32_t id, uint32_t type, const char* name) {
            mixer::Control c;
            c.controlId = id;
            c.controlType = type;
            // Mute is flagged uniform: one value covers every channel.
            c.flags = type == mixer::kMute ? mixer::kUniform : 0;
            c.name = QString::fromLatin1(name);
            controls->append(c);
        };
        if (lineId == kOutputLine && m_haveSink) {
            add(kOutVolume, mixer::kVolume, "Volume");
            add(kOutMute, mixer::kMute, "Mute");
            return true;
        }
        // The recording destination has no controls of its own; its level sits on its source line.
        if (lineId == kRecordingLine)
            return true;
        // Any other id must be a source line: the low 16 bits must be 1 and the high bits a known
        // source. For example, 0x10001 with two sources gives controls 18 and 19.
        const uint32_t s = lineId >> 16;
        if ((lineId & 0xFFFF) != 1 || s >= uint32_t(m_sources.size()))
            return false;
        add(kFirstSourceControl + 2 * s, mixer::kVolume, "Volume");
        add(kFirstSourceControl + 2 * s + 1, mixer::kMute, "Mute");
        return true;
    }

    bool getValues(uint32_t id, uint32_t channels, uint32_t items, mixer::Values* v) override {
        // Only plain per-channel values (items 0), up to kMaxValues channels, are served.
        if (items != 0 || channels == 0 || channels > mixer::kMaxValues)
            return false;
        bool isVolume = false;
        const Volume vol = read(id, &isVolume);
        if (!vol.ok)
            return false;
        // Channels beyond the server's count repeat its last channel, so two channels asked of a
        // mono source both read values[0]. Mute gives 1 or 0 on every channel.
        for (uint32_t ch = 0; ch < channels; ++ch) {
            if (isVolume)
                (*v)[ch] =
                    levelOf(vol.volume.values[std::min<uint32_t>(ch, vol.volume.channels - 1)]);
            else
                (*v)[ch] = vol.mute ? 1 : 0;
        }
        return true;
    }

    bool setValues(uint32_t id, uint32_t channels, uint32_t items,
                   const mixer::Values& v) override {
        if (items != 0 || channels == 0 || channels > mixer::kMaxValues)
            return false;
        bool isVolume = false;
        // read checks the id and takes and releases the lock itself, so this lock is taken only
        // after it returns. The current volume supplies the channel count and map to keep.
        Volume now = read(id, &isVolume);
        if (!now.ok)
            return false;
        Connection::Lock lock(*m_conn);
        pa_context* c = m_conn->ctx();
        auto done = [](pa_context*, int, void* me) { static_cast<Connection*>(me)->signal(); };
        const bool sink = id == kOutVolume || id == kOutMute;
        // read has already checked the id, so the source index here is in range.
        const uint32_t index = sink ? m_sinkIndex : m_sources[(id - kFirstSourceControl) / 2].index;
        pa_operation* op;
        if (isVolume) {
            pa_cvolume cv = now.volume;
            // Each server channel takes the caller's value for the same channel, or the last value
            // given. A single value therefore sets every channel of a stereo sink alike.
            for (uint32_t ch = 0; ch < cv.channels; ++ch)
                cv.values[ch] = volumeOf(v[std::min(ch, channels - 1)]);
            op = sink ? pa_context_set_sink_volume_by_index(c, index, &cv, done, m_conn.get())
                      : pa_context_set_source_volume_by_index(c, index, &cv, done, m_conn.get());
        } else {
            // Only the first value is read; any nonzero value mutes.
            const int mute = v[0] != 0;
            op = sink ? pa_context_set_sink_mute_by_index(c, index, mute, done, m_conn.get())
                      : pa_context_set_source_mute_by_index(c, index, mute, done, m_conn.get());
        }
        // The result is whether the operation completed before the context failed.
        return m_conn->finish(op);
    }

private:
    // Under the lock. The lines are those of the devices the calls use: the
    // chosen speaker and microphone, or the server's defaults when none is
    // chosen or the chosen one is not there.
    void readSnapshot() {
        pa_context* c = m_conn->ctx();
        QString defaultSource;
        // The server-info callback gets a single pointer, so the device and the local
        // default-source string travel together.
        struct Defaults {
            PulseDevice* self;
            QString* source;
        } defaults{this, &defaultSource};
        // A failed query leaves both default names empty, and then only the chosen devices can be
        // found.
        m_conn->finish(pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* me) {
                auto* d = static_cast<Defaults*>(me);
                if (i) {
                    d->self->m_defaultSink = QString::fromUtf8(i->default_sink_name);
                    *d->source = QString::fromUtf8(i->default_source_name);
                }
                d->self->m_conn->signal();
            },
            &defaults));
        const auto& choice = audio::DeviceChoice::instance();
        const QString speaker = choice.device(audio::DeviceChoice::Role::Speaker);
        const QString microphone = choice.device(audio::DeviceChoice::Role::Microphone);
        // The chosen speaker is tried first; the default is read only if that name found no sink.
        // The microphone follows the same order.
        if (!speaker.isEmpty())
            readSink(speaker);
        if (!m_haveSink && !m_defaultSink.isEmpty())
            readSink(m_defaultSink);
        if (!microphone.isEmpty())
            readSource(microphone);
        if (m_sources.isEmpty() && !defaultSource.isEmpty())
            readSource(defaultSource);
    }

    void readSink(const QString& name) {
        m_conn->finish(pa_context_get_sink_info_by_name(
            m_conn->ctx(), name.toUtf8().constData(),
            [](pa_context*, const pa_sink_info* i, int eol, void* me) {
                auto* self = static_cast<PulseDevice*>(me);
                // The callback runs once per entry with eol 0, then once with eol nonzero (1 at
                // the end, negative on error). Only that last call signals, so finish waits for
                // the whole reply.
                if (i && eol == 0) {
                    self->m_haveSink = true;
                    self->m_sinkIndex = i->index;
                    self->m_sinkChannels = i->channel_map.channels;
                    self->m_sinkName = QString::fromUtf8(i->description);
                }
                if (eol != 0)
                    self->m_conn->signal();
            },
            this));
    }

    // Whatever source the calls record from is the microphone line, even a
    // monitor: its slider is the level of what is sent.
    void readSource(const QString& name) {
        m_conn->finish(pa_context_get_source_info_by_name(
            m_conn->ctx(), name.toUtf8().constData(),
            [](pa_context*, const pa_source_info* i, int eol, void* me) {
                auto* self = static_cast<PulseDevice*>(me);
                // A source that is not found appends nothing, which is how readSnapshot knows to
                // fall back to the default.
                if (i && eol == 0)
                    self->m_sources.append({i->index, i->channel_map.channels, false,
                                            QString::fromUtf8(i->description)});
                if (eol != 0)
                    self->m_conn->signal();
            },
            this));
    }

    // The id is checked before the server is touched. Sink ids need a sink, and source ids must be
    // at least 16 and name a known source. Otherwise the Volume returns with ok false and isVolume
    // left unchanged.
    Volume read(uint32_t id, bool* isVolume) {
        Volume out;
        const bool sink = id == kOutVolume || id == kOutMute;
        if (sink ? !m_haveSink
                 : (id < kFirstSourceControl ||
                    (id - kFirstSourceControl) / 2 >= uint32_t(m_sources.size())))
            return out;
        *isVolume = sink ? id == kOutVolume : (id - kFirstSourceControl) % 2 == 0;
        // The callback gets a single pointer, so this carries both the connection to signal and
        // the Volume to fill.
        struct Ctx {
            Connection* conn;
            Volume* out;
        } ctx{m_conn.get(), &out};
        Connection::Lock lock(*m_conn);
        pa_context* c = m_conn->ctx();
        if (sink) {
            m_conn->finish(pa_context_get_sink_info_by_index(
                c, m_sinkIndex,
                [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                    auto* x = static_cast<Ctx*>(p);
                    if (i && eol == 0)
                        *x->out = {true, i->volume, i->mute != 0};
                    if (eol != 0)
                        x->conn->signal();
                },
                &ctx));
        } else {
            m_conn->finish(pa_context_get_source_info_by_index(
                c, m_sources[(id - kFirstSourceControl) / 2].index,
                [](pa_context*, const pa_source_info* i, int eol, void* p) {
                    auto* x = static_cast<Ctx*>(p);
                    if (i && eol == 0)
                        *x->out = {true, i->volume, i->mute != 0};
                    if (eol != 0)
                        x->conn->signal();
                },
                &ctx));
        }
        // A line that has vanished leaves out zeroed. getValues reads channel channels - 1, so
        // zero channels must not count as a valid reply.
        if (out.volume.channels == 0)
            out.ok = false;
        return out;
    }

    // libpulse's thread, lock held.
    static void onEvent(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* me) {
        auto* self = static_cast<PulseDevice*>(me);
        // Only changes are handled. New and removed devices are ignored, since the snapshot is
        // never read again.
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
            return;
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK && self->m_haveSink &&
            index == self->m_sinkIndex) {
            // Any change on the sink, mute included, is reported as the output volume control.
            self->m_onChange({false, kOutVolume});
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            // A change on a source is reported as that source's volume control id.
            for (qsizetype s = 0; s < self->m_sources.size(); ++s)
                if (self->m_sources[s].index == index)
                    self->m_onChange({false, kFirstSourceControl + 2 * uint32_t(s)});
        }
    }

    std::shared_ptr<Connection> m_conn;
    MixerBackend::ChangeCallback m_onChange;
    QString m_defaultSink, m_sinkName;
    bool m_haveSink = false;
    // PA_INVALID_INDEX until readSink finds a sink; m_haveSink guards every use.
    uint32_t m_sinkIndex = PA_INVALID_INDEX;
    uint32_t m_sinkChannels = 1;
    QList<SourceEntry> m_sources;
};

class PulseMixer : public MixerBackend {
public:
    explicit PulseMixer(std::shared_ptr<Connection> conn) : m_conn(std::move(conn)) {}
    // One device when the connection came up, none otherwise.
    int deviceCount() override { return m_conn ? 1 : 0; }
    std::unique_ptr<MixerDevice> open(int index, ChangeCallback onChange) override {
        // The connection may have dropped since createPulse, so each open checks it again.
        if (!m_conn || index != 0 || !m_conn->good())
            return nullptr;
        return std::make_unique<PulseDevice>(m_conn, std::move(onChange));
    }

private:
    std::shared_ptr<Connection> m_conn;
};

}  // namespace

// A backend is returned even when connecting fails; it then has no connection and so reports no
// devices.
std::shared_ptr<MixerBackend> MixerBackend::createPulse() {
    auto conn = std::make_shared<Connection>();
    if (!conn->connect())
        conn.reset();
    return std::make_shared<PulseMixer>(std::move(conn));
}
