/*
 * Mixer backends: one with no device, the process-wide default, and a mixer held in memory for
 * tests. The process default is made on first use from the audio backend and kept under a lock.
 * MemoryMixer numbers the lines and controls of its table, then shares its State with each device
 * it opens. Each MemoryDevice reads and writes the table through its owner and counts and logs
 * every accepted write. MemoryMixer::change() alters values as another program would and reports
 * the change through the callback stored in that State.
 */
#include "audio/mixerdevice.h"

#include "audio/audiodevice.h"

#include <mutex>

namespace {

class NoMixer : public MixerBackend {
public:
    int deviceCount() override { return 0; }
    std::unique_ptr<MixerDevice> open(int, ChangeCallback) override { return nullptr; }
};

// Guards g_default, which is empty until processDefault() or setProcessDefault() fills it.
std::mutex g_defaultLock;
std::shared_ptr<MixerBackend> g_default;

class MemoryDevice : public MixerDevice {
public:
    MemoryDevice(std::shared_ptr<MemoryMixer::State> state, MemoryMixer& owner)
        : m_state(std::move(state)), m_owner(owner) {}
    // The State outlives the device, so the callback is cleared here; a later change() then calls
    // nothing. Only one callback is kept, so closing any device silences all of them.
    ~MemoryDevice() override { m_state->notify = nullptr; }

    mixer::Caps caps() override { return m_state->caps; }

    bool destinationLine(uint32_t d, mixer::Line* line) override {
        if (d >= uint32_t(m_state->destinations.size()) || m_state->destinations[d].unreadable)
            return false;
        *line = m_state->destinations[d].desc;
        return true;
    }

    bool sourceLine(uint32_t d, uint32_t s, mixer::Line* line) override {
        if (d >= uint32_t(m_state->destinations.size()))
            return false;
        const auto& sources = m_state->destinations[d].sources;
        if (s >= uint32_t(sources.size()) || sources[s].unreadable)
            return false;
        *line = sources[s].desc;
        return true;
    }

    bool lineControls(uint32_t lineId, QList<mixer::Control>* controls) override {
        const MemoryMixer::Line* l = find(lineId);
        if (!l)
            return false;
        controls->clear();
        for (const auto& c : l->controls)
            controls->append(c.desc);
        return true;
    }

    // A channel beyond those stored reads the last stored one: a uniform control (one channel)
    // asked for 2 channels with items 0 gives v[0] = v[1] = values[0].
    bool getValues(uint32_t id, uint32_t channels, uint32_t items, mixer::Values* v) override {
        MemoryMixer::Control* c = m_owner.control(id);
        if (!c || !fits(*c, channels, items))
            return false;
        const uint32_t n = std::max<uint32_t>(items, 1);
        for (uint32_t ch = 0; ch < channels; ++ch)
            for (uint32_t i = 0; i < n; ++i)
                (*v)[ch * n + i] = c->values[std::min(ch, c->channels - 1) * n + i];
        return true;
    }

    // Only the channels the control stores are written and logged: a uniform control given 2
    // channels keeps v[0] and logs "id:v0".
    bool setValues(uint32_t id, uint32_t channels, uint32_t items,
                   const mixer::Values& v) override {
        MemoryMixer::Control* c = m_owner.control(id);
        if (!c || !fits(*c, channels, items))
            return false;
        const uint32_t n = std::max<uint32_t>(items, 1);
        QStringList shown;
        for (uint32_t ch = 0; ch < std::min(channels, c->channels); ++ch)
            for (uint32_t i = 0; i < n; ++i) {
                c->values[ch * n + i] = v[ch * n + i];
                shown << QString::number(v[ch * n + i]);
            }
        ++m_state->writes;
        m_state->log.append(QStringLiteral("%1:%2").arg(id).arg(shown.join(',')));
        return true;
    }

private:
    // A multiple control needs its exact item count, any other control needs 0; e.g. 2 channels ×
    // 16 items = 32 values is refused against the 31-value limit.
    static bool fits(const MemoryMixer::Control& c, uint32_t channels, uint32_t items) {
        const bool multiple = c.desc.flags & mixer::kMultiple;
        return channels >= 1 && items == (multiple ? c.desc.items : 0) &&
               channels * std::max<uint32_t>(items, 1) <= mixer::kMaxValues;
    }
    const MemoryMixer::Line* find(uint32_t lineId) const {
        for (const auto& d : m_state->destinations) {
            if (d.desc.lineId == lineId)
                return &d;
            for (const auto& s : d.sources)
                if (s.desc.lineId == lineId)
                    return &s;
        }
        return nullptr;
    }

    std::shared_ptr<MemoryMixer::State> m_state;
    MemoryMixer& m_owner;
};

}  // namespace

std::shared_ptr<MixerBackend> MixerBackend::createNone() {
    return std::make_shared<NoMixer>();
}

std::shared_ptr<MixerBackend> MixerBackend::processDefault() {
    std::lock_guard lock(g_defaultLock);
    // The first caller creates it from the audio backend's mixer; later callers share that same
    // object.
    if (!g_default) {
        g_default = AudioBackend::processDefault()->createMixer();
    }
    return g_default;
}

// Callers already holding the old backend keep it through their own shared_ptr.
void MixerBackend::setProcessDefault(std::shared_ptr<MixerBackend> backend) {
    std::lock_guard lock(g_defaultLock);
    g_default = std::move(backend);
}

MemoryMixer::MemoryMixer(QList<Line> destinations, int devices)
    : m_state(std::make_shared<State>()), m_devices(devices) {
    // Control ids run from 1 across the whole table, each destination's controls before those of
    // its sources.
    uint32_t nextControl = 1;
    auto fill = [&](Line& l) {
        l.desc.controls = uint32_t(l.controls.size());
        for (Control& c : l.controls) {
            c.desc.controlId = nextControl++;
            if (c.desc.flags & mixer::kUniform)
                c.channels = 1;
            // Two channels with items 0 give 2 values; one channel of a 3-item control gives 3.
            const qsizetype want = qsizetype(c.channels * std::max<uint32_t>(c.desc.items, 1));
            c.values.resize(want);
        }
    };
    for (qsizetype d = 0; d < destinations.size(); ++d) {
        Line& dst = destinations[d];
        dst.desc.destination = uint32_t(d);
        // Destination 1 gets 0xFFFF0001; source 2 of destination 1 gets 0x00020001 below.
        dst.desc.lineId = 0xFFFF0000u | uint32_t(d);
        dst.desc.connections = uint32_t(dst.sources.size());
        fill(dst);
        for (qsizetype s = 0; s < dst.sources.size(); ++s) {
            Line& src = dst.sources[s];
            src.desc.destination = uint32_t(d);
            src.desc.source = uint32_t(s);
            src.desc.lineId = (uint32_t(s) << 16) | uint32_t(d);
            fill(src);
        }
    }
    m_state->destinations = std::move(destinations);
    m_state->caps.destinations = uint32_t(m_state->destinations.size());
}

std::unique_ptr<MixerDevice> MemoryMixer::open(int index, ChangeCallback onChange) {
    if (index < 0 || index >= m_devices)
        return nullptr;
    // Stored in the shared State, so a second open() replaces the first device's callback.
    m_state->notify = std::move(onChange);
    return std::make_unique<MemoryDevice>(m_state, *this);
}

MemoryMixer::Control* MemoryMixer::control(uint32_t controlId) {
    for (auto& d : m_state->destinations) {
        for (auto& c : d.controls)
            if (c.desc.controlId == controlId)
                return &c;
        for (auto& s : d.sources)
            for (auto& c : s.controls)
                if (c.desc.controlId == controlId)
                    return &c;
    }
    return nullptr;
}

// Copies up to the shorter of the two lists and leaves the rest unchanged. Unlike setValues(), it
// adds nothing to writes or log.
void MemoryMixer::change(uint32_t controlId, const QList<int32_t>& values) {
    Control* c = control(controlId);
    if (!c)
        return;
    for (qsizetype i = 0; i < std::min(values.size(), c->values.size()); ++i)
        c->values[i] = values[i];
    if (m_state->notify)
        m_state->notify({false, controlId});
}
