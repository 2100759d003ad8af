// The "system" backend: the voice devices, the mixer, the simple sound
// player's output and the beeper's sine, all on the sound server.

#include "audio/audiodevices.h"
#include "audio/backends.h"
#include "audio/mixerdevice.h"
#include "audio/pulsevoice.h"
#include "audio/simplesound.h"
#include "audio/toneoutput.h"

namespace {

// Every factory hands back the sound-server variant, so capture, playback, mixer, device list and
// the simple sound player all run on the one server; only the tone output may take a different
// device.
class SystemBackend : public AudioBackend {
public:
    QString spec() const override { return QStringLiteral("system"); }
    std::unique_ptr<AudioCapture> createCapture() override { return pulsevoice::createCapture(); }
    std::unique_ptr<AudioPlayback> createPlayback() override {
        return pulsevoice::createPlayback();
    }
    std::shared_ptr<MixerBackend> createMixer() override { return MixerBackend::createPulse(); }
    std::unique_ptr<SoundOutput> createSoundOutput() override {
        return simplesound::createServerOutput();
    }
    std::unique_ptr<ToneOutput> createToneOutput() override {
        // True lets the tone fall back to a sine on the sound server when no PC speaker opens;
        // SilentTone stays the last resort.
        return ToneOutput::createDefault(true);
    }
    // TACMWaveIn::makeEchoCanceller builds no canceller when this is negative.
    int echoDelayMs() const override { return pulsevoice::kEchoDelayMs; }

protected:
    std::shared_ptr<audio::AudioDeviceList> createDeviceList() override {
        return audio::AudioDeviceList::createPulse();
    }
};

}  // namespace

// The arguments are ignored and this never fails, so the error text is left untouched.
std::unique_ptr<AudioBackend> audio::createSystemBackend(const QString&, const QString&, QString*) {
    return std::make_unique<SystemBackend>();
}
