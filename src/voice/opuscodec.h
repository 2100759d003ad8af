#pragma once
// Opus for wideband calls between Brivox clients: 16000 Hz mono, the VoIP
// mode, 20 ms frames, in-band FEC. Each frame travels in a datagram of its
// own, behind a 16-bit big-endian sequence number: datagrams carry nothing
// else that tells a lost one from a late one, and the FEC copy of a frame
// rides in the next frame's packet.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>

struct OpusEncoder;
struct OpusDecoder;

namespace opuscodec {
inline constexpr int kSampleRate = 16000;
inline constexpr int kFrameSamples = kSampleRate / 50;  // 20 ms
inline constexpr int kFramePcmBytes = kFrameSamples * 2;
// The encoder carries FEC only while the rate it counts as left for it,
// after the loss and complexity discounts, stays above its threshold for
// the top band: 26 kbit/s keeps it on at our complexity, 24 would not.
inline constexpr int kBitrate = 26000;
// What the encoder expects to lose: enough for it to carry FEC always.
inline constexpr int kExpectedLossPercent = 5;
// Half the encoder's time of its default (9): above 7 it takes a costlier
// noise shaping that keeps little more of the top band or of the speech.
inline constexpr int kComplexity = 5;
// Far more than a 20 ms packet at our rate ever takes.
inline constexpr int kMaxPacketBytes = 400;
// What every packet is padded to, and what the encoder may use: the lengths
// of variable-rate speech packets would tell what is said through the
// encryption. Room for the average rate and its peaks.
inline constexpr int kPaddedPacketBytes = 80;
inline constexpr int kSeqBytes = 2;
// A longer gap is not concealed: the sender restarted, or the path was out
// for so long that making it up would only add delay.
inline constexpr int kMaxConcealedFrames = 10;
}  // namespace opuscodec

class OpusVoiceEncoder {
public:
    OpusVoiceEncoder();
    ~OpusVoiceEncoder();
    OpusVoiceEncoder(const OpusVoiceEncoder&) = delete;
    OpusVoiceEncoder& operator=(const OpusVoiceEncoder&) = delete;

    bool isValid() const { return m_encoder != nullptr; }
    QString errorString() const { return m_error; }
    // One 20 ms frame of little-endian 16-bit samples (kFramePcmBytes) into
    // one datagram's payload: sequence number then packet. Empty on failure.
    QByteArray encode(QByteArrayView frame);
    // Forgets the sound so far (a mute starts); the numbering goes on.
    void restart();

private:
    OpusEncoder* m_encoder = nullptr;
    QString m_error;
    quint16 m_seq = 0;
};

class OpusVoiceDecoder {
public:
    OpusVoiceDecoder();
    ~OpusVoiceDecoder();
    OpusVoiceDecoder(const OpusVoiceDecoder&) = delete;
    OpusVoiceDecoder& operator=(const OpusVoiceDecoder&) = delete;

    bool isValid() const { return m_decoder != nullptr; }
    QString errorString() const { return m_error; }
    // The sound a datagram's payload brings, in order: the frames lost since
    // the last one (the decoder's concealment, the last of them rebuilt from
    // this packet's FEC), then its own frame. Empty for a late or repeated
    // datagram (its place was already played) and for one that does not
    // decode.
    QByteArray decode(QByteArrayView payload);

    struct Stats {
        qint64 decoded = 0;
        qint64 recovered = 0;  // rebuilt from the next packet's FEC
        qint64 concealed = 0;  // made up by the decoder
        qint64 late = 0;       // dropped: their place was already played
    };
    const Stats& stats() const { return m_stats; }

private:
    QByteArray frame(const uchar* data, int size, bool fec);

    OpusDecoder* m_decoder = nullptr;
    QString m_error;
    std::optional<quint16> m_next;  // the sequence number expected
    Stats m_stats;
};
