/*
 * Keeps the output and microphone slider positions in step with a TAudioMixer. Reads go through
 * level(), which returns a line's louder channel and remembers its left/right balance; StartUp,
 * the mixer's change signal and each user move call it. Writes go only through writeScaled() from
 * the TrackBar handlers, which scale that balance up or down to the new position. The show methods
 * emit only on a real change, so a slider that echoes a position back stops there. Destination 0
 * is the output; destination 1 holds the microphone line that StartUp picks.
 */
#include "audio/volumesliders.h"

#include "audio/audiomixer.h"

TVolumeSliders::TVolumeSliders(TAudioMixer& mixer, QObject* parent)
    : QObject(parent), m_mixer(mixer) {
    connect(&m_mixer, &TAudioMixer::OnControlChange, this, &TVolumeSliders::MixerOutControlChange);
}

// Clamps first, so 70000 becomes 65535 and -5 becomes 0. The position is shown before the handler
// runs, because TrackBarOutChange writes m_out.
void TVolumeSliders::setOutPosition(int position) {
    position = std::clamp(position, 0, kMax);
    if (position == m_out)
        return;
    showOut(position);
    TrackBarOutChange();
}

void TVolumeSliders::setMicPosition(int position) {
    position = std::clamp(position, 0, kMax);
    if (position == m_mic)
        return;
    showMic(position);
    TrackBarMicChange();
}

void TVolumeSliders::showOut(int position) {
    if (position == m_out)
        return;
    m_out = position;
    Q_EMIT outPositionChanged(m_out);
}

void TVolumeSliders::showMic(int position) {
    if (position == m_mic)
        return;
    m_mic = position;
    Q_EMIT micPositionChanged(m_mic);
}

bool TVolumeSliders::lineExists(int destination, int connection) const {
    TMixerDestinations* dests = m_mixer.Destinations();
    if (!dests || destination >= dests->Count())
        return false;
    return connection < dests->Items(destination).Connections.Count();
}

int TVolumeSliders::level(int destination, int connection) {
    TLineVolume v;
    // Before the set-up the microphone line is only assumed: it may not exist.
    if (lineExists(destination, connection))
        m_mixer.ReadLineVolume(destination, connection, &v);
    const int left = std::max(v.Left, 0);
    const int right = v.Stereo ? std::max(v.Right, 0) : left;
    // Example: left 30000 and right 15000 store {30000, 15000} and return 30000. A mono line
    // copies left into right. A line at 0 stores nothing, so the last balance stays.
    if (std::max(left, right) > 0)
        (destination == 0 ? m_outBalance : m_micBalance) = {left, right};
    // A line without a volume control reads -1: the slider goes to 0.
    return std::max(left, right);
}

void TVolumeSliders::writeScaled(int destination, int connection, int position, int mute) {
    const Balance& b = destination == 0 ? m_outBalance : m_micBalance;
    const int loud = std::max(b.left, b.right);
    // Rounds position × channel / loud to the nearest integer. loud is at least 1, because a
    // balance is stored only when its louder side is above 0. Example: balance {30000, 15000} at
    // position 60000 gives 60000 and 30000. The 64-bit product keeps 65535 × 65535 from
    // overflowing.
    auto scaled = [&](int channel) { return int((qint64(position) * channel + loud / 2) / loud); };
    m_mixer.WriteLineVolume(destination, connection, scaled(b.left), scaled(b.right), mute);
}

void TVolumeSliders::StartUp() {
    showOut(level(0, -1));
    MicrophoneConnection = -1;
    if (TMixerDestinations* dests = m_mixer.Destinations(); dests && dests->Count() > 1) {
        const TMixerConnections& cons = dests->Items(1).Connections;
        for (int i = 0; i < cons.Count(); ++i)
            if (cons.Items(i).Line.componentType == mixer::kSrcMicrophone)
                MicrophoneConnection = i;  // the last one wins
    }
    const bool available = MicrophoneConnection >= 0;
    if (available != m_micAvailable) {
        m_micAvailable = available;
        Q_EMIT micAvailableChanged(available);
    }
    if (!available)
        return;
    showMic(level(1, MicrophoneConnection));
}

void TVolumeSliders::TrackBarOutChange() {
    if (!lineExists(0, -1))
        return;
    level(0, -1);  // the balance as it is now
    writeScaled(0, -1, m_out, 0);
}

void TVolumeSliders::TrackBarMicChange() {
    if (MicrophoneConnection < 0 || !m_micAvailable || !lineExists(1, MicrophoneConnection))
        return;
    const int m = MicrophoneConnection;
    // 2^m selects the line in the recording mixer or multiplexer. A line
    // with a mute control of its own would be muted by it: un-mute instead.
    const int select = m < 31 ? (1 << m) : 1;
    const int mute = m_mixer.HasOwnMute(1, m) ? 0 : select;
    level(1, m);
    writeScaled(1, m, m_mic, mute);
}

void TVolumeSliders::MixerOutControlChange() {
    showOut(level(0, -1));
    if (MicrophoneConnection >= 0 && m_micAvailable)
        showMic(level(1, MicrophoneConnection));
}
