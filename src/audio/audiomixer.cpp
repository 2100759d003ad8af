/*
 * Opens one device of a mixer backend and reads a snapshot of it once: the destination lines, each
 * with its source lines and both with their control lists. ReadLineVolume and WriteLineVolume find
 * a line in that snapshot through findLine, then read or write its first usable volume and mute
 * controls on the device. A source line without its own mute falls back to its destination's
 * selection control. Backend change callbacks are queued to this object's thread and re-emitted as
 * signals whose handle is the device's address.
 */
#include "audio/audiomixer.h"

#include <QPointer>

// ---- snapshot ----

TMixerControls::TMixerControls(TAudioMixer* mixer, const mixer::Line& line) {
    // A line with no controls, no open device or a refused query gets an empty list, so the read
    // and write loops do nothing for it.
    if (line.controls == 0 || !mixer->m_device ||
        !mixer->m_device->lineControls(line.lineId, &m_controls))
        m_controls.clear();
}

TMixerConnections::TMixerConnections(TAudioMixer* mixer, const mixer::Line& destination)
    : Mixer(mixer) {
    // Refused source lines are skipped, so positions can differ from the device's indices: with 3
    // connections and source 1 refused, sources 0 and 2 sit at positions 0 and 1.
    for (uint32_t s = 0; s < destination.connections; ++s) {
        mixer::Line line;
        if (mixer->m_device->sourceLine(destination.destination, s, &line))
            m_list.append(TMixerConnection(mixer, line));
    }
}

TMixerDestinations::TMixerDestinations(TAudioMixer* mixer) {
    // Reads m_numberOfLine and m_device, so setMixerId sets both before building this; refused
    // destinations are skipped as above.
    for (int d = 0; d < mixer->m_numberOfLine; ++d) {
        mixer::Line line;
        if (mixer->m_device->destinationLine(uint32_t(d), &line))
            m_list.append(TMixerDestination(mixer, line));
    }
}

// ---- TAudioMixer ----

TAudioMixer::TAudioMixer(std::shared_ptr<MixerBackend> backend, QObject* parent)
    : QObject(parent), m_backend(backend ? std::move(backend) : MixerBackend::processDefault()) {
    m_deviceCount = m_backend->deviceCount();
    setMixerId(0);
}

TAudioMixer::~TAudioMixer() {
    close();
}

void TAudioMixer::close() {
    // The device first: no change callback runs after this.
    m_device.reset();
    m_mixerId = -1;
    m_destinations.reset();
}

void TAudioMixer::setMixerId(int n) {
    if (m_deviceCount <= 0)
        return;
    // Clamps only from above: with 3 devices, 7 opens device 2, while -1 closes the current device
    // and opens none.
    n = std::min(n, m_deviceCount - 1);
    close();
    if (n < 0)
        return;
    // Notifications may come from the backend's thread: post them here. The
    // pointer guards a post that arrives after this object is gone.
    QPointer<TAudioMixer> self(this);
    auto onChange = [self](mixer::Change change) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, change] {
                // The device may have been closed or replaced between the post and its delivery.
                if (!self || !self->m_device)
                    return;
                const auto handle = quintptr(self->m_device.get());
                if (change.line)
                    Q_EMIT self->OnLineChange(handle, change.id);
                else
                    Q_EMIT self->OnControlChange(handle, change.id);
            },
            Qt::QueuedConnection);
    };
    m_device = m_backend->open(n, onChange);
    // A failed open leaves MixerId at -1 and no snapshot, so reads and writes return false.
    if (!m_device)
        return;
    m_mixerId = n;
    const mixer::Caps caps = m_device->caps();
    // Manufacturer id 1 gets a fixed name; any other id shows as its number followed by " =
    // Unknown".
    m_manufacturer = caps.manufacturerId == 1
                         ? QStringLiteral("Microsoft")
                         : QString::number(caps.manufacturerId) + QStringLiteral(" = Unknown");
    m_numberOfLine = int(caps.destinations);
    m_destinations = std::make_unique<TMixerDestinations>(this);
}

const mixer::Line* TAudioMixer::findLine(int d, int c, const TMixerControls** controls) const {
    // With no snapshot the result is null and controls is left untouched; an index out of range
    // throws std::out_of_range from Items.
    if (!m_destinations)
        return nullptr;
    const TMixerDestination& dst = m_destinations->Items(d);
    if (c == -1) {
        *controls = &dst.Controls;
        return &dst.Line;
    }
    const TMixerConnection& con = dst.Connections.Items(c);
    *controls = &con.Controls;
    return &con.Line;
}

bool TAudioMixer::readControl(const mixer::Control& c, uint32_t channels, uint32_t items,
                              mixer::Values* v) {
    // Entries the device leaves unwritten read as -1, the mark TLineVolume uses for an unknown
    // value.
    v->fill(-1);
    return m_device->getValues(c.controlId, channels, items, v);
}

namespace {
bool isSelect(uint32_t type, bool exact) {
    // The exact test compares the whole type; the loose one accepts any type holding all the bits
    // of kMixer or of kMux.
    if (exact)
        return type == mixer::kMixer || type == mixer::kMux;
    return (type & mixer::kMixer) == mixer::kMixer || (type & mixer::kMux) == mixer::kMux;
}
bool isVolumeOrMute(const mixer::Control& c) {
    return (c.controlType == mixer::kVolume || c.controlType == mixer::kMute) &&
           !(c.flags & mixer::kMultiple);
}
uint32_t channelsFor(const mixer::Control& c, const mixer::Line& line) {
    // A uniform control takes one value for all channels; otherwise there is one per channel, and
    // at least one even when the line reports zero.
    return (c.flags & mixer::kUniform) ? 1 : std::max<uint32_t>(line.channels, 1);
}
}  // namespace

bool TAudioMixer::ReadLineVolume(int d, int c, TLineVolume* out) {
    *out = TLineVolume();
    const TMixerControls* controls = nullptr;
    const mixer::Line* line = findLine(d, c, &controls);
    if (!line)
        return false;
    mixer::Values v;
    // Runs until Left and Mute are both set; a disabled control leaves its value at -1, so a later
    // control of the same kind can still supply it.
    for (int i = 0; i < controls->Count() && (out->Left == -1 || out->Mute == -1); ++i) {
        const mixer::Control& ctl = controls->Items(i);
        if (!isVolumeOrMute(ctl))
            continue;
        const uint32_t channels = channelsFor(ctl, *line);
        if (!readControl(ctl, channels, 0, &v))
            continue;
        const bool disabled = ctl.flags & mixer::kDisabled;
        if (ctl.controlType == mixer::kVolume && out->Left == -1) {
            out->VolumeDisabled = disabled;
            if (!disabled) {
                out->Left = v[0];
                if (channels > 1) {
                    out->Right = v[1];
                    out->Stereo = true;
                }
            }
        } else if (ctl.controlType == mixer::kMute && out->Mute == -1) {
            out->MuteDisabled = disabled;
            if (!disabled)
                out->Mute = v[0] != 0 ? 1 : 0;
        }
    }
    // Mute takes the selection's raw value for item c, not a 0 or 1: a select control with 4 items
    // and c = 2 gives v[2].
    if (out->Mute == -1 && c != -1) {
        const TMixerDestination& dst = m_destinations->Items(d);
        for (int i = 0; i < dst.Controls.Count() && out->Mute == -1; ++i) {
            const mixer::Control& ctl = dst.Controls.Items(i);
            // The selection of item c; a list too short to hold it says nothing.
            if (!isSelect(ctl.controlType, false) || uint32_t(c) >= ctl.items)
                continue;
            if (readControl(ctl, std::max<uint32_t>(dst.Line.channels, 1), ctl.items, &v))
                out->Mute = v[c];
        }
    }
    // Anything still -1 here is reported as disabled, including a line that has no such control at
    // all.
    if (out->Left == -1)
        out->VolumeDisabled = true;
    if (out->Mute == -1)
        out->MuteDisabled = true;
    return true;
}

bool TAudioMixer::WriteLineVolume(int d, int c, int left, int right, int mute) {
    const TMixerControls* controls = nullptr;
    const mixer::Line* line = findLine(d, c, &controls);
    if (!line)
        return false;
    bool volumeDone = left == -1;
    bool muteDone = mute == -1;
    mixer::Values v;
    for (int i = 0; i < controls->Count() && (!volumeDone || !muteDone); ++i) {
        const mixer::Control& ctl = controls->Items(i);
        if (!isVolumeOrMute(ctl))
            continue;
        const uint32_t channels = channelsFor(ctl, *line);
        if (ctl.controlType == mixer::kVolume && !volumeDone) {
            // With right at -1 both sides take left. With left 20 and right 60 on six channels,
            // the values are 20, 60, then 60 for channels 2 to 5.
            const int r = right == -1 ? left : right;
            v[0] = left;
            v[1] = r;
            // Channels past the first two (surround) follow the louder side
            // rather than dropping to whatever was in the buffer.
            for (uint32_t ch = 2; ch < std::min<uint32_t>(channels, mixer::kMaxValues); ++ch)
                v[ch] = std::max(left, r);
            volumeDone = true;
        } else if (ctl.controlType == mixer::kMute && !muteDone) {
            v.fill(mute);
            muteDone = true;
        } else {
            continue;
        }
        m_device->setValues(ctl.controlId, channels, 0, v);
    }
    // A destination line (c is -1) has no selection control to fall back on.
    if (muteDone || c == -1)
        return true;
    const TMixerDestination& dst = m_destinations->Items(d);
    for (int i = 0; i < dst.Controls.Count() && !muteDone; ++i) {
        const mixer::Control& ctl = dst.Controls.Items(i);
        if (!isSelect(ctl.controlType, true))
            continue;
        const uint32_t channels = std::max<uint32_t>(dst.Line.channels, 1);
        // Only the first exact selection control is tried, whether or not item c fits and the read
        // succeeds.
        muteDone = true;
        if (uint32_t(c) >= ctl.items || !readControl(ctl, channels, ctl.items, &v))
            continue;
        // A multiplexer keeps only one item set, so the others are cleared first: 3 items, c = 1
        // and mute 1 write {0, 1, 0}. A mixer control keeps its other items.
        if (ctl.controlType == mixer::kMux)
            for (uint32_t k = 0; k < ctl.items; ++k)
                v[k] = 0;
        v[c] = mute;
        m_device->setValues(ctl.controlId, channels, ctl.items, v);
    }
    // True even when no control was written; false only when the line does not exist.
    return true;
}

bool TAudioMixer::HasOwnMute(int d, int c) {
    const TMixerControls* controls = nullptr;
    if (!findLine(d, c, &controls))
        return false;
    // Uses the same test as the read and write loops, so a line whose mute comes only from the
    // destination's selection gives false.
    for (int i = 0; i < controls->Count(); ++i)
        if (controls->Items(i).controlType == mixer::kMute &&
            !(controls->Items(i).flags & mixer::kMultiple))
            return true;
    return false;
}
