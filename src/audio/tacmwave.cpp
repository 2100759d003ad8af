#include "audio/tacmwave.h"

#include "audio/audiodevice.h"
#include "audio/echocanceller.h"
#include "audio/log.h"
#include "voice/gsmcodec.h"
#include "voice/opuscodec.h"

#include <QDebug>
#include <QMetaObject>

namespace {
std::shared_ptr<AudioBackend> orDefault(const std::shared_ptr<AudioBackend>& b) {
    return b ? b : AudioBackend::processDefault();
}
}  // namespace

// ---------------------------------------------------------------- capture

TACMWaveIn::TACMWaveIn(QObject* parent) : QObject(parent) {}

TACMWaveIn::~TACMWaveIn() {
    Close();
}

void TACMWaveIn::setAudioBackend(std::shared_ptr<AudioBackend> backend) {
    m_backend = std::move(backend);
}

void TACMWaveIn::fail(const QString& text, const QString& detail) {
    m_detail = detail;
    if (!detail.isEmpty())
        qCWarning(lcAudio).noquote() << "capture:" << detail;
    emit deviceError(text);
}

void TACMWaveIn::Open(const CodecFormat* format) {
    if (m_capture || !format)
        return;
    static const QString kOpenFailed = QStringLiteral("Problem creating record handle");
    if (!gsmSupports(*format)) {
        fail(kOpenFailed + QString::number(voiceerr::kBadFormat),
             QStringLiteral("format not supported"));
        return;
    }
    std::unique_ptr<GsmEncoder> encoder;
    std::unique_ptr<OpusVoiceEncoder> opus;
    int bufferSize = 0;
    qsizetype pcmPerBuffer = 0;
    if (m_codec == CallCodec::Opus) {
        opus = std::make_unique<OpusVoiceEncoder>();
        if (!opus->isValid()) {
            fail(kOpenFailed + QString::number(voiceerr::kGeneric), opus->errorString());
            return;
        }
        // One packet per datagram: a lost one costs a single frame, which
        // the next one's FEC brings back.
        bufferSize = opuscodec::kSeqBytes + opuscodec::kMaxPacketBytes;
        pcmPerBuffer = opuscodec::kFramePcmBytes;
    } else {
        encoder = std::make_unique<GsmEncoder>();
        if (!encoder->isValid()) {
            fail(kOpenFailed + QString::number(voiceerr::kGeneric), encoder->errorString());
            return;
        }
        // One second is the format's own rate, byte for byte; shorter buffers
        // hold whole blocks, at least one.
        const int blocksPerSecond = int(format->avgBytesPerSec / format->blockAlign);
        bufferSize = m_datagramMs >= 1000
                         ? int(format->avgBytesPerSec)
                         : std::max(1, blocksPerSecond * m_datagramMs / 1000) * format->blockAlign;
        // A buffer is filled with whole blocks only.
        pcmPerBuffer = qsizetype(bufferSize / format->blockAlign) * format->samplesPerBlock() * 2;
    }
    auto capture = orDefault(m_backend)->createCapture();
    capture->setSampleRate(callcodec::sampleRate(m_codec));
    capture->setChunkSamples(int(pcmPerBuffer / 2));
    QString why;
    if (!capture->start(&why)) {
        fail(kOpenFailed + QString::number(voiceerr::kNoDevice), why);
        return;
    }
    m_format = *format;
    m_encoder = std::move(encoder);
    m_opus = std::move(opus);
    m_bufferSize = bufferSize;
    m_pcmPerBuffer = pcmPerBuffer;
    m_closing = false;
    m_handlerErrorShown = false;
    m_pcm.clear();
    m_queued.clear();
    for (int i = 0; i < kBufferCount; ++i) {
        m_buffers[i].data = QByteArray(m_bufferSize, '\0');
        m_buffers[i].bytesRecorded = 0;
        m_queued.push_back(i);
    }
    m_capture = std::move(capture);
    connect(m_capture.get(), &AudioCapture::pcmCaptured, this, &TACMWaveIn::onPcm);
}

std::shared_ptr<EchoCanceller> TACMWaveIn::makeEchoCanceller(bool on) const {
    const int delayMs = orDefault(m_backend)->echoDelayMs();
    if (!on || delayMs < 0)
        return nullptr;
    auto canceller = std::make_shared<EchoCanceller>(callcodec::sampleRate(m_codec));
    if (!canceller->isValid()) {
        qCWarning(lcAudio).noquote() << "capture:" << canceller->errorString();
        return nullptr;
    }
    canceller->setDelayMs(delayMs);
    return canceller;
}

void TACMWaveIn::Close() {
    if (!m_capture)
        return;
    m_closing = true;
    ++m_generation;
    m_capture->stop();
    disconnect(m_capture.get(), nullptr, this, nullptr);
    // Close may run inside the device's own signal (bufferFilled).
    m_capture.release()->deleteLater();
    m_encoder.reset();
    m_opus.reset();
    m_queued.clear();
    m_pcm.clear();
    m_muted = false;
}

void TACMWaveIn::setMuted(bool on) {
    if (on == m_muted)
        return;
    m_muted = on;
    // A fresh encoder: the old one's memory of the voice would ring on in
    // the silence for a few hundred milliseconds.
    if (m_encoder) {
        auto fresh = std::make_unique<GsmEncoder>();
        if (fresh->isValid())
            m_encoder = std::move(fresh);
    }
    if (m_opus)
        m_opus->restart();
}

void TACMWaveIn::onPcm(const QByteArray& pcm, std::chrono::steady_clock::time_point recorded) {
    if (m_echo) {
        m_echo->setCaptureLatencyMs(m_capture ? m_capture->latencyMs() : -1);
        m_pcm.append(m_echo->capture(pcm, recorded));
    } else {
        m_pcm.append(pcm);
    }
    while (m_pcm.size() >= m_pcmPerBuffer && m_pcmPerBuffer > 0) {
        int index = -1;
        if (m_queued.empty()) {
            // Every buffer is out with the handler: this second is lost,
            // as a device without a free buffer loses it.
            ++m_overruns;
        } else {
            index = m_queued.front();
            m_queued.pop_front();
            Buffer& b = m_buffers[index];
            if (m_muted)
                std::fill_n(m_pcm.data(), m_pcmPerBuffer, '\0');
            const QByteArrayView frame(m_pcm.constData(), m_pcmPerBuffer);
            const QByteArray blocks = m_opus ? m_opus->encode(frame) : m_encoder->encode(frame);
            b.bytesRecorded = int(std::min<qsizetype>(blocks.size(), b.data.size()));
            std::copy_n(blocks.constData(), b.bytesRecorded, b.data.data());
        }
        m_pcm.remove(0, m_pcmPerBuffer);
        emit bufferFilled();
        if (!m_capture)
            return;  // closed by a receiver of bufferFilled: the buffer is dropped
        // Handed over at once: the device's tick is already an event of its
        // own, and a second hop would cost a loop pass per datagram.
        if (index >= 0)
            deliver(index);
        if (!m_capture)
            return;  // closed by the handler
    }
}

void TACMWaveIn::deliver(int index) {
    const quint64 generation = m_generation;
    Buffer& b = m_buffers[index];
    // The handler gets its own block of exactly the bytes recorded.
    const QByteArray data(b.data.constData(), b.bytesRecorded);
    try {
        if (OnData)
            OnData(data.constData(), int(data.size()));
    } catch (const std::exception& e) {
        if (!m_handlerErrorShown) {
            m_handlerErrorShown = true;
            emit handlerError(QString::fromUtf8(e.what()));
        }
    } catch (...) {
        if (!m_handlerErrorShown) {
            m_handlerErrorShown = true;
            emit handlerError(QStringLiteral("Erreur inconnue à l'envoi du son"));
        }
    }
    // A failing handler keeps its buffer in circulation; a handler that
    // closed (or reopened) the device leaves the buffer out.
    if (generation != m_generation || m_closing)
        return;
    b.bytesRecorded = 0;
    m_queued.push_back(index);
}

// ---------------------------------------------------------------- playback

TACMWaveOut::TACMWaveOut(QObject* parent) : QObject(parent) {}

TACMWaveOut::~TACMWaveOut() {
    Close();
}

void TACMWaveOut::setAudioBackend(std::shared_ptr<AudioBackend> backend) {
    m_backend = std::move(backend);
}

void TACMWaveOut::fail(const QString& text, const QString& detail) {
    m_detail = detail;
    if (!detail.isEmpty())
        qCWarning(lcAudio).noquote() << "playback:" << detail;
    emit deviceError(text);
}

void TACMWaveOut::Open(const CodecFormat* format) {
    if (!format || m_playback)
        return;
    static const QString kOpenFailed = QStringLiteral("Problem creating playing handle");
    if (!gsmSupports(*format)) {
        fail(kOpenFailed + QString::number(voiceerr::kBadFormat),
             QStringLiteral("format not supported"));
        return;
    }
    std::unique_ptr<GsmDecoder> decoder;
    std::unique_ptr<OpusVoiceDecoder> opus;
    if (m_codec == CallCodec::Opus) {
        opus = std::make_unique<OpusVoiceDecoder>();
        if (!opus->isValid()) {
            fail(kOpenFailed + QString::number(voiceerr::kGeneric), opus->errorString());
            return;
        }
    } else {
        decoder = std::make_unique<GsmDecoder>();
        if (!decoder->isValid()) {
            fail(kOpenFailed + QString::number(voiceerr::kGeneric), decoder->errorString());
            return;
        }
    }
    const int rate = callcodec::sampleRate(m_codec);
    auto playback = orDefault(m_backend)->createPlayback();
    playback->setSampleRate(rate);
    {
        std::lock_guard guard(m_jitterMutex);
        m_jitter.reset(rate);
    }
    playback->setFeed([this, echo = m_echo, device = playback.get()] {
        QByteArray pcm;
        {
            std::lock_guard guard(m_jitterMutex);
            m_depthSum += m_jitter.depth();
            ++m_depthPulls;
            pcm = m_jitter.pull();
        }
        if (echo) {
            echo->setPlaybackLatencyMs(device->latencyMs());
            echo->playback(pcm);
        }
        return pcm;
    });
    QString why;
    if (!playback->start(&why)) {
        fail(kOpenFailed + QString::number(voiceerr::kNoDevice), why);
        return;
    }
    m_decoder = std::move(decoder);
    m_opus = std::move(opus);
    m_playback = std::move(playback);
}

void TACMWaveOut::Play(const char* data, int size) {
    if (!m_playback || !data || size <= 0)
        return;
    QByteArray pcm;
    if (m_opus) {
        pcm = m_opus->decode(QByteArrayView(data, size));
    } else {
        // Beyond the datagram limit nothing legitimate is sent; the jitter
        // buffer bounds what waits in any case.
        size = std::min(
            size, int(audio::kMaxQueuedBytes / gsmcodec::kBlockPcmBytes) * gsmcodec::kBlockBytes);
        pcm = m_decoder->decode(QByteArrayView(data, size));
    }
    m_playback->catchUp();  // what was due so far is played without this sound
    std::lock_guard guard(m_jitterMutex);
    m_jitter.push(pcm);
}

qint64 TACMWaveOut::droppedBlocks() const {
    // A block is 40 ms, at either rate.
    return jitterStats().overflow * JitterBuffer::kUnitMs / 40;
}

JitterBuffer::Stats TACMWaveOut::jitterStats() const {
    std::lock_guard guard(m_jitterMutex);
    return m_jitter.stats();
}

void TACMWaveOut::Close() {
    if (!m_playback)
        return;
    m_playback->stop();
    m_playback.reset();
    {
        std::lock_guard guard(m_jitterMutex);
        const auto& j = m_jitter.stats();
        qCInfo(lcAudio) << "playback: jitter depth avg"
                        << (m_depthPulls ? double(m_depthSum) / m_depthPulls : 0.0)
                        << "units, played" << j.played << "concealed" << j.concealed << "drained"
                        << j.drained;
        m_depthSum = m_depthPulls = 0;
    }
    m_decoder.reset();
    if (m_opus) {
        const auto& s = m_opus->stats();
        qCInfo(lcAudio) << "playback: Opus frames decoded" << s.decoded << "rebuilt from FEC"
                        << s.recovered << "concealed" << s.concealed << "late" << s.late;
        m_opus.reset();
    }
}

qint64 TACMWaveOut::queuedBytes() const {
    // The device holds only what it asked for just now.
    if (!m_playback)
        return 0;
    std::lock_guard guard(m_jitterMutex);
    return m_jitter.depth() * m_jitter.unitBytes();
}
