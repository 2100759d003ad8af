#pragma once
// RIFF WAVE files: RIFF <size> WAVE, then chunks of <id:4><size:u32 LE><bytes,
// padded to even>. "fmt " holds a WAVEFORMATEX record, "data" the samples.

#include <QByteArray>
#include <QString>
#include <cstdint>

class QIODevice;

struct WavInfo {
    QByteArray fmt;  // the whole "fmt " chunk body
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    qint64 dataOffset = 0;  // from the start of the file
    qint64 dataSize = 0;    // clipped to what the file holds
};

namespace wav {
// Reads the chunk list; the device is left positioned anywhere.
bool readInfo(QIODevice& dev, WavInfo* info, QString* error);
// The "fmt " body of plain PCM.
QByteArray pcmFormat(uint32_t rate, uint16_t channels, uint16_t bits);
// A header for dataSize bytes of data; a "fact" chunk with factSamples
// follows the format when factSamples is not negative (compressed formats).
QByteArray header(const QByteArray& fmtBody, uint32_t dataSize, qint64 factSamples = -1);
// Mono 16-bit PCM, the sound devices' format, at 8000 Hz unless told.
inline QByteArray voicePcmHeader(uint32_t dataSize, uint32_t rate = 8000) {
    return header(pcmFormat(rate, 1, 16), dataSize);
}
}  // namespace wav
