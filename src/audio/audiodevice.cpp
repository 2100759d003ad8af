/*
 * Defaults for backends without a sound server: no mixer device, a silent sound output, the
 * default tone output called with false, and an empty device list.
 */
#include "audio/audiodevice.h"

#include "audio/audiodevices.h"

#include "audio/mixerdevice.h"
#include "audio/simplesound.h"
#include "audio/toneoutput.h"

std::shared_ptr<MixerBackend> AudioBackend::createMixer() {
    return MixerBackend::createNone();
}

std::unique_ptr<SoundOutput> AudioBackend::createSoundOutput() {
    return std::make_unique<SilentSoundOutput>();
}

std::unique_ptr<ToneOutput> AudioBackend::createToneOutput() {
    return ToneOutput::createDefault(false);
}

std::shared_ptr<audio::AudioDeviceList> AudioBackend::createDeviceList() {
    return audio::AudioDeviceList::createEmpty();
}

// The list is made once per backend and shared after that; createDeviceList() is never called
// again once it has returned a list.
std::shared_ptr<audio::AudioDeviceList> AudioBackend::deviceList() {
    if (!m_devices)
        m_devices = createDeviceList();
    return m_devices;
}
