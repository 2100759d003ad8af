/*
 * Builds the mixer and its slider binding at construction, and builds them again at every
 * device-choice change, so the two sliders work on a mixer opened on the devices now chosen.
 */
#include "app/mixersliders.h"

#include <QSlider>

#include "audio/audiodevices.h"
#include "audio/audiomixer.h"
#include "audio/volumesliders.h"

MixerSliders::MixerSliders(QSlider* out, QSlider* mic, QObject* parent)
    : QObject(parent), m_out(out), m_mic(mic) {
    bind();
    connect(&audio::DeviceChoice::instance(), &audio::DeviceChoice::changed, this,
            &MixerSliders::bind);
}

void MixerSliders::bind() {
    // The old binding goes first, the volumes before the mixer they were built on; deleting them
    // also drops their connections to the sliders. Both are null on the first call.
    delete m_volumes;
    delete m_mixer;
    m_mixer = new TAudioMixer(nullptr, this);
    m_volumes = new TVolumeSliders(*m_mixer, this);
    QSlider* out = m_out;
    QSlider* mic = m_mic;
    connect(out, &QSlider::valueChanged, m_volumes, &TVolumeSliders::setOutPosition);
    connect(mic, &QSlider::valueChanged, m_volumes, &TVolumeSliders::setMicPosition);
    connect(m_volumes, &TVolumeSliders::outPositionChanged, out, &QSlider::setValue);
    connect(m_volumes, &TVolumeSliders::micPositionChanged, mic, &QSlider::setValue);
    // The slider is disabled and hidden together, so without a microphone it can neither be seen
    // nor moved.
    const auto showMic = [mic](bool on) {
        mic->setEnabled(on);
        mic->setVisible(on);
    };
    connect(m_volumes, &TVolumeSliders::micAvailableChanged, mic, showMic);
    m_volumes->StartUp();
    // The levels of the devices now in use; the same position comes back to
    // the sliders' handlers as no move, so nothing is written.
    out->setValue(m_volumes->outPosition());
    mic->setValue(m_volumes->micPosition());
    showMic(m_volumes->micAvailable());
}
