#pragma once
// The main window's two volume sliders bound to the mixer, through
// TVolumeSliders: the sliders move the lines and follow them; without a
// microphone line the microphone slider is hidden and disabled.

#include <QObject>

class QSlider;
class TAudioMixer;
class TVolumeSliders;

class MixerSliders : public QObject {
    Q_OBJECT
public:
    // Opens the mixer and binds the two sliders to it.
    MixerSliders(QSlider* out, QSlider* mic, QObject* parent = nullptr);
    TAudioMixer* mixer() const { return m_mixer; }

private:
    TAudioMixer* m_mixer;
    TVolumeSliders* m_volumes;
};
