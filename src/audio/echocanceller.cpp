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

int16_t toSample(double v) {
    return int16_t(std::clamp(std::lround(v), -32768L, 32767L));
}

// The low-pass filter of the rate changes, at 16000 Hz: flat to about
// 3400 Hz, 60 dB down from 4400 Hz (windowed sinc, Kaiser window).
using Taps = std::array<float, EchoCanceller::RateChanger::kTaps>;
const Taps& lowPass() {
    static const Taps taps = [] {
        constexpr int n = EchoCanceller::RateChanger::kTaps;
        constexpr double cutoff = 3900.0 / 16000;  // of the sampling rate
        constexpr double beta = 6;
        const auto bessel0 = [](double x) {
            double sum = 1, term = 1;
            for (int k = 1; k < 25; ++k) {
                term *= (x / (2 * k)) * (x / (2 * k));
                sum += term;
            }
            return sum;
        };
        Taps t{};
        for (int i = 0; i < n; ++i) {
            const double m = i - (n - 1) / 2.0;
            const double r = 2 * m / (n - 1);
            const double window =
                bessel0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel0(beta);
            t[size_t(i)] = float(2 * cutoff * std::sin(2 * M_PI * cutoff * m) /
                                 (2 * M_PI * cutoff * m) * window);
        }
        return t;
    }();
    return taps;
}

// The filter's output for the input whose latest kTaps samples end at `last`,
// from every `stride`-th tap on from `first`: the others would meet zeros.
double filtered(const float* last, size_t first = 0, size_t stride = 1) {
    const Taps& h = lowPass();
    double sum = 0;
    for (size_t k = first; k < h.size(); k += stride)
        sum += double(h[k]) * double(*(last - k));
    return sum;
}

}  // namespace

void EchoCanceller::RateChanger::doubleRate(const int16_t* in, int n, int16_t* out) {
    // Each input sample followed by a zero, filtered; twice the gain for the
    // zeros.
    std::array<float, kTaps + 2 * 160> buffer;
    Q_ASSERT(n <= 160);
    std::copy(m_past.begin(), m_past.end(), buffer.begin());
    for (int i = 0; i < n; ++i) {
        buffer[size_t(kTaps + 2 * i)] = 2.0f * in[i];
        buffer[size_t(kTaps + 2 * i + 1)] = 0;
    }
    // Every other sample in the buffer is one of those zeros, the past
    // included (its length is even).
    static_assert(kTaps % 2 == 0);
    for (int i = 0; i < 2 * n; ++i)
        out[i] = toSample(filtered(&buffer[size_t(kTaps + i)], size_t(i % 2), 2));
    std::copy(buffer.begin() + 2 * n, buffer.begin() + 2 * n + kTaps, m_past.begin());
}

void EchoCanceller::RateChanger::halveRate(const int16_t* in, int n, int16_t* out) {
    std::array<float, kTaps + 2 * 160> buffer;
    Q_ASSERT(n <= 2 * 160);
    std::copy(m_past.begin(), m_past.end(), buffer.begin());
    std::copy(in, in + n, buffer.begin() + kTaps);
    for (int i = 0; i < n / 2; ++i)
        out[i] = toSample(filtered(&buffer[size_t(kTaps + 2 * i + 1)]));
    std::copy(buffer.begin() + n, buffer.begin() + n + kTaps, m_past.begin());
}

EchoCanceller::EchoCanceller(int sampleRate)
    : m_rate(sampleRate),
      m_frameSamples(sampleRate / 100),
      m_engineRate(sampleRate == 8000 ? 16000 : sampleRate),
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
        webrtc::StreamConfig(m_engineRate, 1),  // capture in
        webrtc::StreamConfig(m_engineRate, 1),  // capture out
        webrtc::StreamConfig(m_engineRate, 1),  // playback in
        webrtc::StreamConfig(m_engineRate, 1),  // playback out
    }};
    // The suppressor's lowest level: the filter and the noise suppressor
    // already take the echo more than 30 dB down, and a higher level cuts
    // into the user's voice whenever both speak at once (correlation 0.77
    // instead of 0.84 at the moderate level). The noise suppressor's low
    // level would keep 0.01 to 0.02 more of that voice's correlation but
    // suppresses steady noise less and leaves the echo 6 dB higher.
    auto* aec = apm->echo_cancellation();
    auto* agc = apm->gain_control();
    auto* ns = apm->noise_suppression();
    // The engine's own high-pass filter stays off: it cuts close under the
    // fundamental of a low voice and turns its phase. The microphone's offset
    // goes with the gentler filter of capture(); the voice at the far end is
    // closer to what was said (correlation 0.84 instead of 0.80 over the
    // echo, bench/voice/doubletalk.py), the echo as far down.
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
        toEngineRate(frame, m_playbackUp);
        m_apm->ProcessReverseStream(&frame);
    }
}

void EchoCanceller::toEngineRate(webrtc::AudioFrame& frame, RateChanger& changer) {
    if (m_engineRate == m_rate)
        return;
    std::array<int16_t, 160> in;
    std::copy(frame.data_, frame.data_ + m_frameSamples, in.begin());
    changer.doubleRate(in.data(), m_frameSamples, frame.data_);
    frame.sample_rate_hz_ = m_engineRate;
    frame.samples_per_channel_ = size_t(2 * m_frameSamples);
}

void EchoCanceller::removeOffset(webrtc::AudioFrame& frame) {
    for (size_t i = 0; i < frame.samples_per_channel_; ++i) {
        const double in = frame.data_[i];
        m_offsetOut = in - m_offsetIn + m_offsetPole * m_offsetOut;
        m_offsetIn = in;
        frame.data_[i] = int16_t(std::clamp(std::lround(m_offsetOut), -32768L, 32767L));
    }
}

int EchoCanceller::reportedDelayMs() const {
    const int ours = m_delayMs.load();
    const int playback = m_playbackLatencyMs.load(), capture = m_captureLatencyMs.load();
    if (playback < 0 || capture < 0)
        return ours;
    // Never below our own figure: the devices' averages on a fast server
    // miss part of the way, and the engine is tuned from there.
    return std::max(ours, playback + capture);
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
        toEngineRate(frame, m_captureUp);
        m_apm->set_stream_delay_ms(reportedDelayMs());
        const int r = m_apm->ProcessStream(&frame);
        ++m_capturedFrames;
        if (r != webrtc::AudioProcessing::kNoError) {
            // The frame goes out as recorded: a voice with echo beats a gap.
            std::memcpy(out.data() + at, m_captureRest.constData() + at, size_t(frameBytes));
            continue;
        }
        if (m_apm->echo_cancellation()->stream_has_echo())
            ++m_echoFrames;
        if (m_engineRate != m_rate) {
            std::array<int16_t, 320> engineOut;
            std::copy(frame.data_, frame.data_ + 2 * m_frameSamples, engineOut.begin());
            m_captureDown.halveRate(engineOut.data(), 2 * m_frameSamples, frame.data_);
        }
        for (int i = 0; i < m_frameSamples; ++i)
            qToLittleEndian<int16_t>(frame.data_[i], out.data() + at + 2 * i);
    }
    m_captureRest.remove(0, whole);
    return out;
}
