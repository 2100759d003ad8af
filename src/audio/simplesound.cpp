/*
 * Checks a WAV image held in memory and unpacks it into PCM, then plays it through the single
 * output that a process-wide player holds at a time. play() parses the image, releases any current
 * output (emitting ended with its owner), then either blocks in playToEnd or starts the output and
 * keeps it until its finished signal or stop() releases it. The silent output only keeps time,
 * with a single-shot timer or a sleep.
 */
#include "audio/simplesound.h"

#include "audio/audiodevice.h"
#include "platform/wavfile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QTimer>

#include <thread>

namespace simplesound {

// Returns false, with the reason in why when given, for an unreadable header, a format tag other
// than 1, channel counts other than 1 or 2, sample sizes other than 8 or 16 bits, or a rate of 0
// or above 384000; out may be null to only check.
bool parse(const QByteArray& image, PcmSound* out, QString* why) {
    auto fail = [why](const QString& text) {
        if (why)
            *why = text;
        return false;
    };
    QBuffer buf;
    buf.setData(image);
    buf.open(QIODevice::ReadOnly);
    WavInfo info;
    QString reason;
    if (!wav::readInfo(buf, &info, &reason))
        return fail(reason);
    if (info.formatTag != 1)
        return fail(QStringLiteral("not PCM (format %1)").arg(info.formatTag));
    if (info.channels != 1 && info.channels != 2)
        return fail(QStringLiteral("%1 channels").arg(info.channels));
    if (info.bitsPerSample != 8 && info.bitsPerSample != 16)
        return fail(QStringLiteral("%1 bits per sample").arg(info.bitsPerSample));
    // The sound server's own limit.
    if (info.sampleRate == 0 || info.sampleRate > 384000)
        return fail(QStringLiteral("rate %1").arg(info.sampleRate));
    PcmSound s;
    s.rate = info.sampleRate;
    s.channels = info.channels;
    s.bits = info.bitsPerSample;
    // A data chunk cut short plays what it holds, in whole frames.
    const qint64 frames = info.dataSize / s.frameBytes();
    // Fewer data bytes than one frame round down to zero frames.
    if (frames == 0)
        return fail(QStringLiteral("no samples"));
    // mid stops at the image's end, so a dataSize larger than the bytes present yields only what
    // is there.
    s.data = image.mid(info.dataOffset, frames * s.frameBytes());
    if (out)
        *out = std::move(s);
    return true;
}

}  // namespace simplesound

bool SilentSoundOutput::start(const PcmSound& sound, bool loop) {
    // Nothing is scheduled for a loop, so finished never comes.
    if (loop)
        return true;
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SoundOutput::finished);
    m_timer->start(int(sound.durationMs()));
    return true;
}

bool SilentSoundOutput::playToEnd(const PcmSound& sound) {
    // Blocks the calling thread for the whole duration.
    std::this_thread::sleep_for(std::chrono::milliseconds(sound.durationMs()));
    return true;
}

void SilentSoundOutput::stop() {
    // Deleting a null timer does nothing, so stop works after a loop or without start.
    delete m_timer;
    m_timer = nullptr;
}

SimpleSound& SimpleSound::instance() {
    // Made on first use and never deleted; the post routine stops any sound when the application
    // object goes.
    static SimpleSound* sound = [] {
        auto* s = new SimpleSound;
        // Nothing may play past the application object.
        qAddPostRoutine([] { SimpleSound::instance().stop(); });
        return s;
    }();
    return *sound;
}

std::unique_ptr<SoundOutput> SimpleSound::makeOutput() {
    return AudioBackend::processDefault()->createSoundOutput();
}

void SimpleSound::release(bool fromOutput) {
    if (!m_output)
        return;
    // Moving out first leaves m_output null, so a release reached again from stop() or ended
    // returns at once.
    std::unique_ptr<SoundOutput> out = std::move(m_output);
    // Cuts the finished connection before stop(), so stopping cannot call release again.
    out->disconnect(this);
    out->stop();
    // Inside the output's own signal it cannot be deleted yet.
    if (fromOutput)
        out.release()->deleteLater();
    // After deleteLater the pointer is already given up and this does nothing; otherwise the
    // output is deleted here.
    out.reset();
    QObject* owner = m_owner;
    m_owner = nullptr;
    Q_EMIT ended(owner);
}

void SimpleSound::stop() {
    release();
}

bool SimpleSound::play(const QByteArray& image, bool loop, bool noStop, bool wait, QObject* owner) {
    if (noStop && isPlaying())
        return false;
    PcmSound sound;
    if (!simplesound::parse(image, &sound))
        return false;
    // A loop that the call waits for would never return.
    if (loop && wait)
        return false;
    release();
    std::unique_ptr<SoundOutput> out = makeOutput();
    if (wait)
        return out->playToEnd(sound);
    if (!out->start(sound, loop))
        return false;
    // finished comes from inside the output, hence release(true) and a deferred delete.
    connect(out.get(), &SoundOutput::finished, this, [this] { release(true); });
    m_output = std::move(out);
    m_owner = owner;
    m_loop = loop;
    return true;
}
