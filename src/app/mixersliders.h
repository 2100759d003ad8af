#pragma once
// The main window's two volume sliders bound to the mixer, through
// TVolumeSliders: the sliders move the lines of the devices the calls use
// and follow them. When the chosen devices change or devices come and go,
// the mixer is opened again on the devices now in use and the sliders show
// their levels (without writing them). Without any microphone the
// microphone slider is hidden.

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
    void bind();

    QSlider* m_out;
    QSlider* m_mic;
    TAudioMixer* m_mixer = nullptr;
    TVolumeSliders* m_volumes = nullptr;
};
