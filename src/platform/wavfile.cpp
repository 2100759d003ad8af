/*
 * Reads the format and data position of a RIFF WAVE image by walking its chunks, and builds PCM
 * fmt bodies and headers for writing one. All multi-byte fields are little-endian, as RIFF
 * requires.
 */
#include "platform/wavfile.h"

#include <QIODevice>
#include <QtEndian>

namespace {
void putU32(QByteArray& b, uint32_t v) {
    char c[4];
    qToLittleEndian<uint32_t>(v, c);
    b.append(c, 4);
}
void putU16(QByteArray& b, uint16_t v) {
    char c[2];
    qToLittleEndian<uint16_t>(v, c);
    b.append(c, 2);
}
}  // namespace

namespace wav {

bool readInfo(QIODevice& dev, WavInfo* info, QString* error) {
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!dev.seek(0))
        return fail(QStringLiteral("not seekable"));
    const QByteArray riff = dev.read(12);
    if (riff.size() < 12 || !riff.startsWith("RIFF") || riff.mid(8, 4) != "WAVE")
        return fail(QStringLiteral("not a RIFF WAVE file"));
    WavInfo w;
    bool haveFmt = false;
    qint64 pos = 12;
    const qint64 fileSize = dev.size();
    // A handful of chunks is normal; a long list is a broken file.
    for (int count = 0; count < 64 && pos + 8 <= fileSize; ++count) {
        if (!dev.seek(pos))
            break;
        const QByteArray head = dev.read(8);
        if (head.size() < 8)
            break;
        const uint32_t size = qFromLittleEndian<uint32_t>(head.constData() + 4);
        const QByteArray id = head.left(4);
        if (id == "fmt ") {
            if (size < 16 || size > 4096)
                return fail(QStringLiteral("bad fmt chunk"));
            w.fmt = dev.read(size);
            if (w.fmt.size() < 16)
                return fail(QStringLiteral("truncated fmt chunk"));
            const char* p = w.fmt.constData();
            // Offsets follow the fmt layout: tag at 0, channels at 2, rate at 4, bits per sample
            // at 14.
            w.formatTag = qFromLittleEndian<uint16_t>(p);
            w.channels = qFromLittleEndian<uint16_t>(p + 2);
            w.sampleRate = qFromLittleEndian<uint32_t>(p + 4);
            w.bitsPerSample = qFromLittleEndian<uint16_t>(p + 14);
            haveFmt = true;
        } else if (id == "data") {
            if (!haveFmt)
                return fail(QStringLiteral("data before fmt"));
            w.dataOffset = pos + 8;
            // Recorders that stop early leave the size at 0 or too big.
            const qint64 avail = fileSize - w.dataOffset;
            // E.g. a 1000-byte file whose data header sits at 36 has offset 44 and 956 bytes
            // available; a size of 0 reads as 956.
            w.dataSize = (size == 0 || size > avail) ? avail : size;
            *info = w;
            return true;
        }
        // Each chunk is a 4-byte id and a 4-byte size, and an odd size is followed by one pad
        // byte, so a 5-byte chunk at 12 puts the next at 12+8+5+1 = 26.
        pos += 8 + qint64(size) + (size & 1);
    }
    return fail(haveFmt ? QStringLiteral("no data chunk") : QStringLiteral("no fmt chunk"));
}

QByteArray pcmFormat(uint32_t rate, uint16_t channels, uint16_t bits) {
    QByteArray b;
    putU16(b, 1);
    putU16(b, channels);
    putU32(b, rate);
    // Byte rate and block align follow from the rest: 8000 Hz mono 16-bit gives 16000 and 2.
    putU32(b, rate * channels * (bits / 8));
    putU16(b, channels * (bits / 8));
    putU16(b, bits);
    return b;
}

// Returns everything up to the data chunk's size field, for the samples to follow; a negative
// factSamples omits the fact chunk.
QByteArray header(const QByteArray& fmtBody, uint32_t dataSize, qint64 factSamples) {
    QByteArray chunks;
    chunks.append("fmt ");
    putU32(chunks, uint32_t(fmtBody.size()));
    chunks.append(fmtBody);
    if (fmtBody.size() & 1)
        chunks.append('\0');
    if (factSamples >= 0) {
        chunks.append("fact");
        putU32(chunks, 4);
        putU32(chunks, uint32_t(factSamples));
    }
    chunks.append("data");
    putU32(chunks, dataSize);
    QByteArray b("RIFF");
    // The RIFF size counts WAVE, the chunks and the padded data: a 16-byte fmt without fact gives
    // 32 bytes of chunks, so 1000 data bytes make 1036.
    putU32(b, uint32_t(4 + chunks.size() + dataSize + (dataSize & 1)));
    b.append("WAVE");
    return b + chunks;
}

}  // namespace wav
