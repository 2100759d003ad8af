/*
 * Converts CodecFormat to and from the little-endian WAVEFORMATEX layout: 18 fixed bytes ending in
 * cbSize, then that many extra bytes.
 */
#include "voice/codecformat.h"

#include <QtEndian>

QByteArray CodecFormat::toBytes() const {
    QByteArray b(18, '\0');
    auto* p = reinterpret_cast<uchar*>(b.data());
    qToLittleEndian<uint16_t>(formatTag, p);
    qToLittleEndian<uint16_t>(channels, p + 2);
    qToLittleEndian<uint32_t>(samplesPerSec, p + 4);
    qToLittleEndian<uint32_t>(avgBytesPerSec, p + 8);
    qToLittleEndian<uint16_t>(blockAlign, p + 12);
    qToLittleEndian<uint16_t>(bitsPerSample, p + 14);
    // cbSize is the extra length cut to 16 bits; for the default GSM format it is 2, which gives
    // 20 bytes in all.
    qToLittleEndian<uint16_t>(static_cast<uint16_t>(extra.size()), p + 16);
    return b + extra;
}

bool CodecFormat::fromBytes(const QByteArray& bytes, CodecFormat* out) {
    if (bytes.size() < 18)
        return false;
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const uint16_t cb = qFromLittleEndian<uint16_t>(p + 16);
    // A record shorter than its declared extra bytes is refused and out is left untouched; bytes
    // past them are ignored.
    if (bytes.size() < 18 + cb)
        return false;
    CodecFormat f;
    f.formatTag = qFromLittleEndian<uint16_t>(p);
    f.channels = qFromLittleEndian<uint16_t>(p + 2);
    f.samplesPerSec = qFromLittleEndian<uint32_t>(p + 4);
    f.avgBytesPerSec = qFromLittleEndian<uint32_t>(p + 8);
    f.blockAlign = qFromLittleEndian<uint16_t>(p + 12);
    f.bitsPerSample = qFromLittleEndian<uint16_t>(p + 14);
    f.extra = bytes.mid(18, cb);
    *out = f;
    return true;
}
