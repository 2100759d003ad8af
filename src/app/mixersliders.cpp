#include "app/mixersliders.h"

#include <QSlider>

#include "audio/audiomixer.h"
#include "audio/volumesliders.h"

MixerSliders::MixerSliders(QSlider* out, QSlider* mic, QObject* parent)
    : QObject(parent),
      m_mixer(new TAudioMixer(nullptr, this)),
      m_volumes(new TVolumeSliders(*m_mixer, this)) {
    connect(out, &QSlider::valueChanged, m_volumes, &TVolumeSliders::setOutPosition);
    connect(mic, &QSlider::valueChanged, m_volumes, &TVolumeSliders::setMicPosition);
    connect(m_volumes, &TVolumeSliders::outPositionChanged, out, &QSlider::setValue);
    connect(m_volumes, &TVolumeSliders::micPositionChanged, mic, &QSlider::setValue);
    connect(m_volumes, &TVolumeSliders::micAvailableChanged, mic, [mic](bool on) {
        mic->setEnabled(on);
        mic->setVisible(on);
    });
    m_volumes->StartUp();
}
