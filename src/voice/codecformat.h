#pragma once
// The one compressed audio format of a run, laid out as the WAVEFORMATEX
// record peers and stored files know: tag, channels, rate, bytes per second,
// block size, bits per sample, then the extra bytes.

#include <QByteArray>
#include <cstdint>

struct CodecFormat {
    static constexpr uint16_t kGsm610Tag = 49;

    uint16_t formatTag = kGsm610Tag;
    uint16_t channels = 1;
    uint32_t samplesPerSec = 8000;
    uint32_t avgBytesPerSec = 1625;
    uint16_t blockAlign = 65;
    uint16_t bitsPerSample = 0;
    // Extra bytes: for GSM 6.10, the samples per block (320), little-endian.
    QByteArray extra = QByteArray("\x40\x01", 2);

    uint16_t samplesPerBlock() const {
        if (extra.size() < 2)
            return 0;
        return static_cast<uint16_t>(static_cast<uint8_t>(extra[0]) |
                                     (static_cast<uint8_t>(extra[1]) << 8));
    }
    // The record's bytes: 18 fixed bytes (cbSize included) then the extra bytes.
    QByteArray toBytes() const;
    static bool fromBytes(const QByteArray& bytes, CodecFormat* out);
    bool operator==(const CodecFormat&) const = default;
};
