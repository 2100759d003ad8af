/*
 * Turns a WAV recording into WAV49 blocks for the greeting and goodbye. The file is checked, read
 * up to a bound and handed to encodeWav, which checks the format and encodes whole PCM blocks.
 */
#include "echo/echosound.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include "platform/wavfile.h"
#include "voice/gsmcodec.h"

namespace echosound {

std::optional<QByteArray> encodeWav(const QByteArray& file, QString* error) {
    auto fail = [error](const QString& why) -> std::optional<QByteArray> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // QBuffer needs a modifiable array, so the const input is copied.
    QByteArray copy = file;
    QBuffer dev(&copy);
    dev.open(QIODevice::ReadOnly);
    WavInfo info;
    QString reason;
    if (!wav::readInfo(dev, &info, &reason))
        return fail(reason);
    if (info.formatTag != 1 || info.channels != 1 || info.sampleRate != 8000 ||
        info.bitsPerSample != 16)
        return fail(QStringLiteral("needs 8000 Hz mono 16-bit PCM"));
    // Less than half a PCM block counts as no sound.
    if (info.dataSize < gsmcodec::kBlockPcmBytes / 2)
        return fail(QStringLiteral("holds no sound"));
    // 8000 samples of 2 bytes make 16000 bytes a second, so the 30 s limit is 480000 bytes.
    if (info.dataSize > qint64(kMaxSeconds) * 16000)
        return fail(QStringLiteral("is longer than %1 s").arg(kMaxSeconds));
    QByteArray pcm = file.mid(info.dataOffset, info.dataSize);
    // Zeros pad the last part block, so the encoder only ever sees whole blocks.
    const qsizetype part = pcm.size() % gsmcodec::kBlockPcmBytes;
    if (part != 0)
        pcm.append(QByteArray(gsmcodec::kBlockPcmBytes - part, '\0'));
    GsmEncoder encoder;
    if (!encoder.isValid())
        return fail(encoder.errorString());
    return encoder.encode(pcm);
}

std::optional<QByteArray> loadWav49(const QString& path, QString* error) {
    QFile f(path);
    const QFileInfo fi(path);
    // A regular file of sensible size only: never a FIFO or a device.
    const bool resource = path.startsWith(u':');
    if (!resource && (!fi.isFile() || fi.size() > 4 * 1024 * 1024)) {
        if (error)
            *error = path + QStringLiteral(": not a WAV file of at most 4 MiB");
        return std::nullopt;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = path + QStringLiteral(": ") + f.errorString();
        return std::nullopt;
    }
    QString why;
    // Resource paths skip the size check above, but the read is still capped at 4 MiB.
    auto blocks = encodeWav(f.read(4 * 1024 * 1024), &why);
    if (!blocks && error)
        *error = path + QStringLiteral(": ") + why;
    return blocks;
}

}  // namespace echosound
