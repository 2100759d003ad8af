#include "audio/audiodevice.h"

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
