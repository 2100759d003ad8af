/*
 * Wraps libopus for 20 ms frames of 16000 Hz mono voice, each in its own sequence-numbered
 * datagram payload. The encoder pads every packet to a fixed size and stamps a counter that wraps
 * at 65536. The decoder tracks the number it expects next. It drops late payloads, fills short
 * gaps with concealment plus one frame rebuilt from FEC, and counts each outcome. Each side frees
 * its libopus state on a setup failure and in its destructor, so isValid tells whether a state
 * exists.
 */
#include "voice/opuscodec.h"

#include <opus.h>

#include <QtEndian>

using namespace opuscodec;

OpusVoiceEncoder::OpusVoiceEncoder() {
    int error = OPUS_OK;
    m_encoder = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (!m_encoder || error != OPUS_OK) {
        m_error = QStringLiteral("opus_encoder_create: ") + QString::fromUtf8(opus_strerror(error));
        if (m_encoder)
            opus_encoder_destroy(m_encoder);
        m_encoder = nullptr;
        return;
    }
    // DTX off: a datagram every 20 ms, silence or not, keeps the jitter
    // buffer's clock and tells losses from pauses.
    const int results[] = {
        opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(kBitrate)),
        opus_encoder_ctl(m_encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)),
        opus_encoder_ctl(m_encoder, OPUS_SET_INBAND_FEC(1)),
        opus_encoder_ctl(m_encoder, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent)),
        opus_encoder_ctl(m_encoder, OPUS_SET_DTX(0)),
        opus_encoder_ctl(m_encoder, OPUS_SET_COMPLEXITY(kComplexity)),
    };
    // The first control that fails stops the setup; with the encoder freed and null, encode
    // returns empty.
    for (int r : results) {
        if (r != OPUS_OK) {
            m_error = QStringLiteral("opus_encoder_ctl: ") + QString::fromUtf8(opus_strerror(r));
            opus_encoder_destroy(m_encoder);
            m_encoder = nullptr;
            return;
        }
    }
}

OpusVoiceEncoder::~OpusVoiceEncoder() {
    if (m_encoder)
        opus_encoder_destroy(m_encoder);
}

QByteArray OpusVoiceEncoder::encode(QByteArrayView frame) {
    if (!m_encoder || frame.size() < kFramePcmBytes)
        return {};
    opus_int16 pcm[kFrameSamples];
    for (int i = 0; i < kFrameSamples; ++i)
        pcm[i] = qFromLittleEndian<qint16>(frame.constData() + 2 * i);
    // The buffer has room for kMaxPacketBytes, but opus_encode is limited to kPaddedPacketBytes,
    // so the packet always fits the padded size.
    QByteArray out(kSeqBytes + kMaxPacketBytes, Qt::Uninitialized);
    auto* p = reinterpret_cast<uchar*>(out.data());
    const opus_int32 n =
        opus_encode(m_encoder, pcm, kFrameSamples, p + kSeqBytes, kPaddedPacketBytes);
    // opus_packet_pad grows the n-byte packet to exactly 80 bytes, so every payload is 82 bytes
    // long.
    if (n <= 0 || opus_packet_pad(p + kSeqBytes, n, kPaddedPacketBytes) != OPUS_OK)
        return {};
    // A number is used only when encoding succeeds, so a failed frame leaves no gap for the peer
    // to conceal.
    qToBigEndian<quint16>(m_seq++, p);
    out.truncate(kSeqBytes + kPaddedPacketBytes);
    return out;
}

void OpusVoiceEncoder::restart() {
    if (m_encoder)
        opus_encoder_ctl(m_encoder, OPUS_RESET_STATE);
}

OpusVoiceDecoder::OpusVoiceDecoder() {
    int error = OPUS_OK;
    m_decoder = opus_decoder_create(kSampleRate, 1, &error);
    if (!m_decoder || error != OPUS_OK) {
        m_error = QStringLiteral("opus_decoder_create: ") + QString::fromUtf8(opus_strerror(error));
        if (m_decoder)
            opus_decoder_destroy(m_decoder);
        m_decoder = nullptr;
    }
}

OpusVoiceDecoder::~OpusVoiceDecoder() {
    if (m_decoder)
        opus_decoder_destroy(m_decoder);
}

// With fec set, this packet yields the frame before it, rebuilt from its redundancy, rather than
// its own frame.
QByteArray OpusVoiceDecoder::frame(const uchar* data, int size, bool fec) {
    opus_int16 pcm[kFrameSamples];
    // No data: the decoder's own concealment of a lost frame.
    const int n = opus_decode(m_decoder, data, size, pcm, kFrameSamples, fec ? 1 : 0);
    if (n <= 0)
        return {};
    QByteArray out(n * 2, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        qToLittleEndian<qint16>(pcm[i], out.data() + 2 * i);
    return out;
}

QByteArray OpusVoiceDecoder::decode(QByteArrayView payload) {
    // The upper limit matches the encoder's buffer. A payload that holds only the 2-byte number,
    // or one longer than 402 bytes, is refused.
    if (!m_decoder || payload.size() <= kSeqBytes || payload.size() > kSeqBytes + kMaxPacketBytes)
        return {};
    const auto* p = reinterpret_cast<const uchar*>(payload.constData());
    const quint16 seq = qFromBigEndian<quint16>(p);
    const uchar* packet = p + kSeqBytes;
    const int size = int(payload.size()) - kSeqBytes;
    // Only 20 ms frames of our rate: a packet of any other length would
    // shift the sound's timing against the sequence numbers.
    if (opus_decoder_get_nb_samples(m_decoder, packet, size) != kFrameSamples)
        return {};
    QByteArray out;
    if (m_next) {
        // The difference is read as signed 16-bit so that it still works across wraparound.
        // Expecting 65535 and getting 1 gives ahead 2: one concealed frame, then the FEC rebuild.
        const auto ahead = qint16(quint16(seq - *m_next));
        if (ahead < 0) {
            ++m_stats.late;
            return {};
        }
        // A gap above 10 gets no concealment and playback resumes at this packet; ahead 0 is the
        // frame that was expected.
        if (ahead > 0 && ahead <= kMaxConcealedFrames) {
            for (int i = 0; i < ahead - 1; ++i) {
                out += frame(nullptr, 0, false);
                ++m_stats.concealed;
            }
            // The frame just before this one travels again inside it.
            out += frame(packet, size, true);
            ++m_stats.recovered;
        }
    }
    const QByteArray own = frame(packet, size, false);
    // If the packet's own frame fails, m_next stays as it was, but any concealed sound already
    // made is still returned.
    if (own.isEmpty())
        return out;
    ++m_stats.decoded;
    m_next = quint16(seq + 1);
    return out + own;
}
