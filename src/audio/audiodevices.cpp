/*
 * Keeps the user's device choice and the server's device lists in sync. PulseDeviceList connects
 * to the sound server on its own libpulse thread and blocks until the first sink and source lists
 * arrive. It then rereads both lists whenever a device appears, goes or changes, and hands each
 * pair to the UI thread through setDevices(). Every change of the lists is passed to the
 * DeviceChoice singleton through setPresent(). Streams then ask present() whether their device is
 * there. DeviceChoice guards its fields with one mutex and emits changed() only after releasing
 * it.
 */
#include "audio/audiodevices.h"

#include "audio/log.h"

#include <QMetaObject>

#include <algorithm>

#include <pulse/pulseaudio.h>

namespace audio {

bool AudioDeviceList::contains(const QList<DeviceInfo>& list, const QString& name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const DeviceInfo& d) { return d.name == name; });
}

void AudioDeviceList::setDevices(QList<DeviceInfo> speakers, QList<DeviceInfo> microphones) {
    // Identical lists emit nothing, so a pair delivered twice, as the first one is, causes no
    // second changed().
    if (speakers == m_speakers && microphones == m_microphones)
        return;
    m_speakers = std::move(speakers);
    m_microphones = std::move(microphones);
    Q_EMIT changed();
}

std::shared_ptr<AudioDeviceList> AudioDeviceList::createEmpty() {
    return std::make_shared<AudioDeviceList>();
}

// ---------------------------------------------------------------- choice

DeviceChoice& DeviceChoice::instance() {
    // One choice per process, built on first use; C++ makes that first initialisation thread-safe.
    static DeviceChoice choice;
    return choice;
}

QString DeviceChoice::chosen(Role role) const {
    std::lock_guard guard(m_mutex);
    switch (role) {
        case Role::Microphone:
            return m_microphone;
        case Role::Speaker:
            return m_speaker;
        case Role::Ring:
            return m_ring;
    }
    return {};
}

QString DeviceChoice::device(Role role) const {
    std::lock_guard guard(m_mutex);
    switch (role) {
        case Role::Microphone:
            return m_microphone;
        case Role::Speaker:
            return m_speaker;
        case Role::Ring:
            // Without its own ring device, the ring plays on the speaker.
            return m_ring.isEmpty() ? m_speaker : m_ring;
    }
    return {};
}

void DeviceChoice::setChosen(Role role, const QString& name) {
    {
        std::lock_guard guard(m_mutex);
        QString& slot = role == Role::Microphone ? m_microphone
                        : role == Role::Speaker  ? m_speaker
                                                 : m_ring;
        // Setting the same name again emits nothing.
        if (slot == name)
            return;
        slot = name;
    }
    Q_EMIT changed();
}

bool DeviceChoice::present(Role role) const {
    // device() takes the mutex itself, so it is called before this function locks it.
    const QString name = device(role);
    std::lock_guard guard(m_mutex);
    // The server's own names ("@DEFAULT_SINK@") always mean a device.
    if (name.isEmpty() || name.startsWith(QLatin1Char('@')) || !m_listed)
        return true;
    // The ring device is looked up among the speakers.
    return AudioDeviceList::contains(role == Role::Microphone ? m_microphones : m_speakers, name);
}

void DeviceChoice::setPresent(const QList<DeviceInfo>& speakers,
                              const QList<DeviceInfo>& microphones) {
    {
        std::lock_guard guard(m_mutex);
        m_listed = true;
        m_speakers = speakers;
        m_microphones = microphones;
    }
    Q_EMIT changed();
}

// ---------------------------------------------------------------- the server's list

namespace {

// The server's devices, read again whenever one comes, goes or changes.
class PulseDeviceList : public AudioDeviceList {
public:
    // Blocks the constructing thread until the server answers and both lists are read, or until
    // the connection fails.
    PulseDeviceList() {
        m_loop = pa_threaded_mainloop_new();
        m_ctx = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Brivox devices");
        // Every state change wakes the wait loop below, which then reads the new state.
        pa_context_set_state_callback(
            m_ctx,
            [](pa_context*, void* me) {
                pa_threaded_mainloop_signal(static_cast<PulseDeviceList*>(me)->m_loop, 0);
            },
            this);
        // NOAUTOSPAWN: no server is started if none runs.
        if (pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(m_loop) < 0) {
            qCWarning(lcAudio) << "device list: no sound server";
            // m_available stays false and the lists stay empty; DeviceChoice is never told, so
            // every device stays present.
            return;
        }
        pa_threaded_mainloop_lock(m_loop);
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(m_ctx);
            if (st == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                pa_threaded_mainloop_unlock(m_loop);
                qCWarning(lcAudio) << "device list: no sound server";
                return;
            }
            // Waiting releases the main-loop lock until the state callback signals.
            pa_threaded_mainloop_wait(m_loop);
        }
        m_available = true;
        pa_context_set_subscribe_callback(m_ctx, &PulseDeviceList::onEvent, this);
        if (pa_operation* op = pa_context_subscribe(
                m_ctx,
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
                nullptr, nullptr))
            pa_operation_unref(op);
        // The first lists before anyone asks: a stored device is found or not.
        auto first = refresh();
        // finished() signals once the second list has ended, so this loop wakes with both lists
        // filled.
        while (!first->done)
            pa_threaded_mainloop_wait(m_loop);
        pa_threaded_mainloop_unlock(m_loop);
        // deliver() has also queued this snapshot; that second copy is equal to this one and is
        // ignored by setDevices().
        setDevices(first->speakers, first->microphones);
        // The streams learn from here which devices are there.
        const auto tell = [this] {
            DeviceChoice::instance().setPresent(speakers(), microphones());
        };
        // Runs after every change, so DeviceChoice always has the latest lists.
        connect(this, &AudioDeviceList::changed, this, tell);
        tell();
    }

    // The loop thread is stopped first, so no callback runs while the context is torn down. The
    // callbacks are cleared before disconnecting.
    ~PulseDeviceList() override {
        if (m_loop)
            pa_threaded_mainloop_stop(m_loop);
        if (m_ctx) {
            pa_context_set_subscribe_callback(m_ctx, nullptr, nullptr);
            pa_context_set_state_callback(m_ctx, nullptr, nullptr);
            pa_context_disconnect(m_ctx);
            pa_context_unref(m_ctx);
        }
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
    }

    bool serverAvailable() const override { return m_available; }

private:
    // pending counts the lists still being read: 2 at the start, done at 0.
    struct Snapshot {
        QList<DeviceInfo> speakers, microphones;
        int pending = 2;
        bool done = false;
    };

    // One is heap-allocated per request and deleted by finished(). Both share the snapshot.
    struct Call {
        PulseDeviceList* self;
        std::shared_ptr<Snapshot> snap;
    };
    // One of the two lists has ended.
    static void finished(Call* call) {
        // The sink list ending takes pending from 2 to 1, and the source list ending takes it to
        // 0, which completes the snapshot.
        if (--call->snap->pending == 0) {
            call->snap->done = true;
            pa_threaded_mainloop_signal(call->self->m_loop, 0);
            // Called on the libpulse thread; deliver() only queues the lists for the UI thread.
            call->self->deliver(call->snap);
        }
        delete call;
    }

    // On the libpulse thread (or with its lock): asks for both lists; the
    // snapshot is done once both have ended.
    std::shared_ptr<Snapshot> refresh() {
        auto snap = std::make_shared<Snapshot>();
        auto* sinks = new Call{this, snap};
        pa_operation* op = pa_context_get_sink_info_list(
            m_ctx,
            [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                auto* call = static_cast<Call*>(p);
                if (eol == 0 && i) {
                    call->snap->speakers.append(
                        {QString::fromUtf8(i->name), QString::fromUtf8(i->description)});
                    return;
                }
                finished(call);
            },
            sinks);
        // With no operation, the callback never runs, so the list is counted as ended here and the
        // snapshot still completes.
        if (op)
            pa_operation_unref(op);
        else
            finished(sinks);
        auto* sources = new Call{this, snap};
        op = pa_context_get_source_info_list(
            m_ctx,
            [](pa_context*, const pa_source_info* i, int eol, void* p) {
                auto* call = static_cast<Call*>(p);
                if (eol == 0 && i) {
                    // A sink's monitor is what plays, not a microphone.
                    if (i->monitor_of_sink == PA_INVALID_INDEX)
                        call->snap->microphones.append(
                            {QString::fromUtf8(i->name), QString::fromUtf8(i->description)});
                    return;
                }
                finished(call);
            },
            sources);
        if (op)
            pa_operation_unref(op);
        else
            finished(sources);
        return snap;
    }

    // The lists reach the UI thread in the order they were read.
    void deliver(const std::shared_ptr<Snapshot>& snap) {
        // Queued to this object's thread, so setDevices() and changed() run there, in the order
        // the snapshots completed.
        QMetaObject::invokeMethod(
            this, [this, snap] { setDevices(snap->speakers, snap->microphones); },
            Qt::QueuedConnection);
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* me) {
        // The event type is masked out of the facility bits. New, removed and changed sinks or
        // sources trigger a new read on the libpulse thread.
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A volume change is not a device change; a renamed device is.
        if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE ||
            kind == PA_SUBSCRIPTION_EVENT_CHANGE)
            static_cast<PulseDeviceList*>(me)->refresh();
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;
    bool m_available = false;
};

}  // namespace

std::shared_ptr<AudioDeviceList> AudioDeviceList::createPulse() {
    return std::make_shared<PulseDeviceList>();
}

}  // namespace audio
