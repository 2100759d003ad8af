#pragma once
// The main window's two volume sliders without widgets: positions, the
// microphone line, the start-up set-up and the change handlers, over a
// TAudioMixer. The window binds its QSliders to it:
//   slider valueChanged  -> setOutPosition / setMicPosition
//   outPositionChanged   -> TrackBarOut->setValue (same value: no signal back)
//   micAvailable false   -> TrackBarMic hidden and disabled
// Only the user's move writes to the mixer: the start-up and the mixer's own
// changes move the positions and leave the system's levels, mute and
// balance as they are. A move scales the channels and keeps their balance.

#include <QObject>

class TAudioMixer;

class TVolumeSliders : public QObject {
    Q_OBJECT
public:
    static constexpr int kMax = 65535;
    static constexpr int kLineSize = 6553;

    explicit TVolumeSliders(TAudioMixer& mixer, QObject* parent = nullptr);

    // Source line of destination 1 used for the microphone, -1 for none.
    // 0 until StartUp runs.
    int MicrophoneConnection = 0;

    int outPosition() const { return m_out; }
    int micPosition() const { return m_mic; }
    bool micAvailable() const { return m_micAvailable; }

    // The user's move, clamped to 0..65535; a change runs the change handler.
    void setOutPosition(int position);
    void setMicPosition(int position);

    // Reads both lines and sets the positions (the voice format was chosen).
    void StartUp();

    void TrackBarOutChange();
    void TrackBarMicChange();
    // Any control of the device changed: reread both lines.
    void MixerOutControlChange();

Q_SIGNALS:
    void outPositionChanged(int position);
    void micPositionChanged(int position);
    void micAvailableChanged(bool available);

private:
    // Moves a position without writing it back.
    void showOut(int position);
    void showMic(int position);
    int level(int destination, int connection);
    // The line's channels scaled so that the louder one is at `position`.
    void writeScaled(int destination, int connection, int position, int mute);
    bool lineExists(int destination, int connection) const;
    TAudioMixer& m_mixer;
    int m_out = 0;
    int m_mic = 0;
    bool m_micAvailable = true;
    // The last balance read from the output and the microphone, so that a
    // move up from 0 restores it.
    struct Balance {
        int left = 1, right = 1;
    };
    Balance m_outBalance, m_micBalance;
};
