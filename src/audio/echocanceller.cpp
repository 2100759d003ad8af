#include "audio/echocanceller.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

bool ok(int result) {
    return result == webrtc::AudioProcessing::kNoError;
}

// One 10 ms frame of PCM into the engine's frame.
void load(webrtc::AudioFrame& frame, const char* pcm, int samples, int rate) {
    frame.sample_rate_hz_ = rate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = size_t(samples);
    for (int i = 0; i < samples; ++i)
        frame.data_[i] = qFromLittleEndian<int16_t>(pcm + 2 * i);
}

}  // namespace

EchoCanceller::EchoCanceller(int sampleRate)
    : m_rate(sampleRate),
      m_frameSamples(sampleRate / 100),
      m_offsetPole(1 - 2 * M_PI * kOffsetCutoffHz / sampleRate) {
    if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000) {
        m_error = QStringLiteral("no echo cancellation at %1 Hz").arg(sampleRate);
        return;
    }
    webrtc::Config config;
    // The delay between the speaker and the microphone is estimated from the
    // sound itself; the devices' figure is only where the search starts.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    // This one would drive the system's microphone volume.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) {
        m_error = QStringLiteral("the echo canceller could not be created");
        return;
    }
    const webrtc::ProcessingConfig streams = {{
        webrtc::StreamConfig(sampleRate, 1),  // capture in
        webrtc::StreamConfig(sampleRate, 1),  // capture out
        webrtc::StreamConfig(sampleRate, 1),  // playback in
        webrtc::StreamConfig(sampleRate, 1),  // playback out
    }};
    // The suppressor's lowest level: the filter and the noise suppressor
    // already take the echo more than 30 dB down, and a higher level cuts
    // into the user's voice whenever both speak at once. The noise
    // suppressor's low level would keep 0.01 to 0.02 more of that voice's
    // correlation but leaves the echo 4 dB higher.
    auto* aec = apm->echo_cancellation();
    auto* agc = apm->gain_control();
    auto* ns = apm->noise_suppression();
    // The engine's own high-pass filter stays off: it cuts close under the
    // fundamental of a low voice and turns its phase. The microphone's offset
    // goes with the gentler filter of capture(); the voice at the far end is
    // closer to what was said (correlation 0.90 instead of 0.86 alone, 0.80
    // instead of 0.77 over the echo, bench/voice/doubletalk.py), the echo as
    // far down.
    const bool set =
        ok(apm->Initialize(streams)) && ok(apm->high_pass_filter()->Enable(false)) &&
        ok(aec->enable_drift_compensation(false)) &&
        ok(aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression)) &&
        ok(aec->Enable(true)) && ok(ns->set_level(webrtc::NoiseSuppression::kModerate)) &&
        ok(ns->Enable(true)) && ok(agc->set_mode(webrtc::GainControl::kAdaptiveDigital)) &&
        ok(agc->set_target_level_dbfs(3)) && ok(agc->set_compression_gain_db(9)) &&
        ok(agc->enable_limiter(true)) && ok(agc->Enable(true));
    if (!set) {
        m_error = QStringLiteral("the echo canceller refused its settings");
        return;
    }
    m_apm = std::move(apm);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::playback(QByteArrayView pcm, Clock::time_point handed) {
    if (!m_apm)
        return;
    const qsizetype frameBytes = qsizetype(m_frameSamples) * 2;
    m_playbackRest.append(pcm.data(), pcm.size());
    std::lock_guard guard(m_playbackMutex);
    qsizetype at = 0;
    for (; m_playbackRest.size() - at >= frameBytes; at += frameBytes)
        m_playbackFrames.push_back({handed, m_playbackRest.mid(at, frameBytes)});
    m_playbackRest.remove(0, at);
    // A microphone that stopped reading leaves no unbounded queue behind.
    while (m_playbackFrames.size() > kMaxWaitingFrames)
        m_playbackFrames.pop_front();
}

void EchoCanceller::feedPlaybackUpTo(Clock::time_point recorded) {
    webrtc::AudioFrame frame;
    for (;;) {
        QByteArray pcm;
        {
            std::lock_guard guard(m_playbackMutex);
            if (m_playbackFrames.empty() || m_playbackFrames.front().handed > recorded)
                return;
            pcm = std::move(m_playbackFrames.front().pcm);
            m_playbackFrames.pop_front();
        }
        load(frame, pcm.constData(), m_frameSamples, m_rate);
        m_apm->ProcessReverseStream(&frame);
    }
}

void EchoCanceller::removeOffset(webrtc::AudioFrame& frame) {
    for (size_t i = 0; i < frame.samples_per_channel_; ++i) {
        const double in = frame.data_[i];
        m_offsetOut = in - m_offsetIn + m_offsetPole * m_offsetOut;
        m_offsetIn = in;
        frame.data_[i] = int16_t(std::clamp(std::lround(m_offsetOut), -32768L, 32767L));
    }
}

QByteArray EchoCanceller::capture(QByteArrayView pcm, Clock::time_point recorded) {
    if (!m_apm)
        return QByteArray(pcm.data(), pcm.size());
    const qsizetype frameBytes = qsizetype(m_frameSamples) * 2;
    m_captureRest.append(pcm.data(), pcm.size());
    const qsizetype whole = m_captureRest.size() / frameBytes * frameBytes;
    QByteArray out(whole, Qt::Uninitialized);
    webrtc::AudioFrame frame;
    // The last frame was recorded at `recorded`, each one before it 10 ms
    // earlier.
    const auto frames = whole / frameBytes;
    for (qsizetype at = 0; at < whole; at += frameBytes) {
        feedPlaybackUpTo(recorded - std::chrono::milliseconds(10 * (frames - 1 - at / frameBytes)));
        load(frame, m_captureRest.constData() + at, m_frameSamples, m_rate);
        removeOffset(frame);
        m_apm->set_stream_delay_ms(m_delayMs.load());
        const int r = m_apm->ProcessStream(&frame);
        ++m_capturedFrames;
        if (r != webrtc::AudioProcessing::kNoError) {
            // The frame goes out as recorded: a voice with echo beats a gap.
            std::memcpy(out.data() + at, m_captureRest.constData() + at, size_t(frameBytes));
            continue;
        }
        if (m_apm->echo_cancellation()->stream_has_echo())
            ++m_echoFrames;
        for (int i = 0; i < m_frameSamples; ++i)
            qToLittleEndian<int16_t>(frame.data_[i], out.data() + at + 2 * i);
    }
    m_captureRest.remove(0, whole);
    return out;
}
