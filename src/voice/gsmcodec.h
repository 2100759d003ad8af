#pragma once
// GSM 6.10 full rate in its WAV packing (format tag 49): each 65-byte block
// holds two 160-sample frames, 320 samples of 8000 Hz mono 16-bit PCM. The
// first frame takes 32 bytes and a half, the second the rest.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <memory>

struct gsm_state;

namespace gsmcodec {
inline constexpr int kBlockBytes = 65;
inline constexpr int kBlockSamples = 320;
inline constexpr int kBlockPcmBytes = kBlockSamples * 2;
}  // namespace gsmcodec

// One libgsm handle set up for the WAV packing; the option's result is
// checked so that a library built without it is reported, not misused.
class GsmHandle {
public:
    GsmHandle();
    ~GsmHandle();
    GsmHandle(const GsmHandle&) = delete;
    GsmHandle& operator=(const GsmHandle&) = delete;

    bool isValid() const { return m_state != nullptr && m_error.isEmpty(); }
    QString errorString() const { return m_error; }
    gsm_state* get() const { return m_state; }
    // Both frames of a block are read or written from the first one.
    void restartBlock();

private:
    gsm_state* m_state = nullptr;
    QString m_error;
};

class GsmEncoder {
public:
    bool isValid() const { return m_handle.isValid(); }
    QString errorString() const { return m_handle.errorString(); }
    // Encodes every whole block of little-endian 16-bit samples; a trailing
    // part block is ignored. Returns 65 bytes per 640 bytes of PCM.
    QByteArray encode(QByteArrayView pcm);
    void encodeBlock(const int16_t* samples, uint8_t* out);

private:
    GsmHandle m_handle;
};

class GsmDecoder {
public:
    bool isValid() const { return m_handle.isValid(); }
    QString errorString() const { return m_handle.errorString(); }
    // Decodes every whole 65-byte block; a trailing part block is dropped
    // (it cannot be told apart from a cut datagram). Any bytes are accepted.
    QByteArray decode(QByteArrayView blocks);
    void decodeBlock(const uint8_t* block, int16_t* out);

private:
    GsmHandle m_handle;
};

struct CodecFormat;
// The formats this codec layer runs: GSM 6.10, 8000 Hz mono, 65-byte blocks
// of 320 samples, at least one block per second's buffer.
bool gsmSupports(const CodecFormat& format);
