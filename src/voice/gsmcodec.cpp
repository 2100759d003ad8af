/*
 * Converts between 16-bit little-endian PCM and 65-byte WAV-packed GSM 6.10 blocks through libgsm.
 * GsmHandle owns one libgsm state with the WAV49 option on, and records why that state cannot be
 * used. The encoder and the decoder each hold their own handle and restart it before every block,
 * so that the two frames of a block are always handled as a pair from the first one. gsmSupports
 * checks a CodecFormat against what these blocks need.
 */
#include "voice/gsmcodec.h"

#include "voice/codecformat.h"

#include <gsm.h>
#include <QtEndian>

GsmHandle::GsmHandle() : m_state(gsm_create()) {
    if (!m_state) {
        m_error = QStringLiteral("gsm_create failed");
        return;
    }
    // If the option fails, m_state stays set, so the destructor still frees it while isValid
    // reports false.
    int one = 1;
    // gsm_option answers -1 for an option the library was built without.
    if (gsm_option(m_state, GSM_OPT_WAV49, &one) < 0)
        m_error = QStringLiteral("libgsm lacks the WAV49 option");
}

GsmHandle::~GsmHandle() {
    if (m_state)
        gsm_destroy(m_state);
}

// Puts the state back at the first frame of a pair before each block, so that no frame position or
// half byte carries over from the previous block.
void GsmHandle::restartBlock() {
    int zero = 0;
    gsm_option(m_state, GSM_OPT_FRAME_INDEX, &zero);
    gsm_option(m_state, GSM_OPT_FRAME_CHAIN, &zero);
}

void GsmEncoder::encodeBlock(const int16_t* samples, uint8_t* out) {
    gsm_signal frame[160];
    m_handle.restartBlock();
    for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < 160; ++i)
            frame[i] = samples[half * 160 + i];
        // The first call writes 32 bytes and keeps a nibble for the second.
        gsm_encode(m_handle.get(), frame, out + half * 32);
    }
}

QByteArray GsmEncoder::encode(QByteArrayView pcm) {
    // Whole blocks only: 1300 bytes of PCM make 2 blocks (1280 bytes) and 130 bytes out, and the
    // last 20 bytes are ignored.
    const qsizetype blocks = pcm.size() / gsmcodec::kBlockPcmBytes;
    QByteArray out(blocks * gsmcodec::kBlockBytes, Qt::Uninitialized);
    if (!isValid())
        return {};
    int16_t samples[gsmcodec::kBlockSamples];
    for (qsizetype b = 0; b < blocks; ++b) {
        const auto* src = reinterpret_cast<const uchar*>(pcm.data()) + b * gsmcodec::kBlockPcmBytes;
        for (int i = 0; i < gsmcodec::kBlockSamples; ++i)
            samples[i] = qFromLittleEndian<int16_t>(src + 2 * i);
        encodeBlock(samples, reinterpret_cast<uint8_t*>(out.data()) + b * gsmcodec::kBlockBytes);
    }
    return out;
}

void GsmDecoder::decodeBlock(const uint8_t* block, int16_t* out) {
    m_handle.restartBlock();
    // In the WAV packing the first frame reads 33 bytes (the last one
    // half-used) and the second the 32 that follow.
    gsm_byte frame[33];
    for (int i = 0; i < 33; ++i)
        frame[i] = block[i];
    gsm_decode(m_handle.get(), frame, out);
    // The second frame's 32 bytes follow the first frame's 33, at offsets 33 to 64.
    for (int i = 0; i < 32; ++i)
        frame[i] = block[33 + i];
    frame[32] = 0;
    gsm_decode(m_handle.get(), frame, out + 160);
}

QByteArray GsmDecoder::decode(QByteArrayView blocks) {
    // Integer division decides the count: 130 bytes give 2 blocks of output, and 100 bytes give 1
    // block, with the last 35 bytes dropped.
    const qsizetype n = blocks.size() / gsmcodec::kBlockBytes;
    if (!isValid())
        return {};
    QByteArray out(n * gsmcodec::kBlockPcmBytes, Qt::Uninitialized);
    int16_t samples[gsmcodec::kBlockSamples];
    for (qsizetype b = 0; b < n; ++b) {
        decodeBlock(reinterpret_cast<const uint8_t*>(blocks.data()) + b * gsmcodec::kBlockBytes,
                    samples);
        auto* dst = reinterpret_cast<uchar*>(out.data()) + b * gsmcodec::kBlockPcmBytes;
        for (int i = 0; i < gsmcodec::kBlockSamples; ++i)
            qToLittleEndian<int16_t>(samples[i], dst + 2 * i);
    }
    return out;
}

// Only the default format's shape passes. avgBytesPerSec must cover at least one block and be at
// most 65536, so the default 1625 is accepted.
bool gsmSupports(const CodecFormat& f) {
    return f.formatTag == CodecFormat::kGsm610Tag && f.channels == 1 && f.samplesPerSec == 8000 &&
           f.blockAlign == gsmcodec::kBlockBytes &&
           f.samplesPerBlock() == gsmcodec::kBlockSamples && f.avgBytesPerSec >= f.blockAlign &&
           f.avgBytesPerSec <= 65536;
}
