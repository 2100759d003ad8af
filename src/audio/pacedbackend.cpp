// The "null" and "file:IN.wav,OUT.wav" backends: a microphone and a speaker
// paced by the clock, silent or on WAV files. The microphone wakes once per
// piece its reader takes; the speaker has no clock of its own while sound
// arrives (see PacedPlayback::catchUp).

#include "audio/backends.h"
#include "audio/log.h"
#include "audio/resample.h"
#include "platform/wavfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <optional>

namespace {

// The paced speaker's period, a sound card's: what it takes from its feed
// for a period plays during the next one.
constexpr int kTickMs = 20;
// How long an idle file speaker takes to start playing.
constexpr int kStartLatencyMs = 60;
// A paced speaker catches up when its sound changes; without a change it
// still keeps its file and its feed this close to real time.
constexpr int kIdleCatchUpMs = 100;

// Counts the samples that real time has made due since start().
class Pace {
public:
    void start(int rate) {
        m_rate = rate;
        m_clock.start();
        m_done = 0;
    }
    qint64 now() const { return m_clock.nsecsElapsed() * m_rate / 1000000000; }
    qint64 samplesOf(int ms) const { return qint64(ms) * m_rate / 1000; }
    qint64 due() const { return now() - m_done; }
    qint64 done() const { return m_done; }
    void advance(qint64 samples) { m_done += samples; }

private:
    QElapsedTimer m_clock;
    qint64 m_done = 0;
    int m_rate = audio::kSampleRate;
};

// Reads a voice input file: mono 16-bit PCM at one of the calls' rates
// (8000 Hz, or 16000 Hz for wideband), short enough to hold in memory; rate
// tells which. On failure the reason names the file.
bool readVoiceWav(const QString& path, QByteArray* samples, int* rate, QString* error) {
    QFile f(path);
    const QString why = [&]() -> QString {
        WavInfo info;
        QString reason;
        if (!f.open(QIODevice::ReadOnly))
            return f.errorString();
        if (!wav::readInfo(f, &info, &reason))
            return reason;
        if (info.formatTag != 1 || info.channels != 1 ||
            (info.sampleRate != 8000 && info.sampleRate != 16000) || info.bitsPerSample != 16)
            return QStringLiteral("needs 8000 or 16000 Hz mono 16-bit PCM");
        if (rate)
            *rate = int(info.sampleRate);
        if (info.dataSize < 2 || !f.seek(info.dataOffset))
            return QStringLiteral("holds no sound");
        if (info.dataSize > 64 * 1024 * 1024)
            return QStringLiteral("is too long for a voice input (over 64 MiB)");
        if (samples) {
            *samples = f.read(info.dataSize & ~qint64(1));
            if (samples->isEmpty())
                return f.errorString();
        }
        return {};
    }();
    if (!why.isEmpty() && error)
        *error = path + QStringLiteral(": ") + why;
    return why.isEmpty();
}

// ---- paced capture: file (looping) or silence ----

class PacedCapture : public AudioCapture {
public:
    // An empty path records silence.
    explicit PacedCapture(QString path) : m_path(std::move(path)) {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    }
    ~PacedCapture() override { stop(); }

    bool start(QString* error) override {
        stop();
        m_resampler.reset();
        if (!m_path.isEmpty()) {
            int rate = 0;
            if (!readVoiceWav(m_path, &m_samples, &rate, error))
                return false;
            // The call's rate rules: the file is heard as it would sound
            // through a microphone at that rate (a narrowband file on a
            // wideband call, or the other way round). Converted piece by
            // piece as it is taken: the whole file at once held the call's
            // first sound back for seconds.
            if (rate != m_rate) {
                qCInfo(lcAudio).noquote() << "capture:" << m_path << "resampled from" << rate
                                          << "Hz to" << m_rate << "Hz";
                m_resampler.emplace(m_samples, rate, m_rate);
                m_samples.clear();
            }
            if (samplesHeld() == 0) {
                if (error)
                    *error = m_path + QStringLiteral(": holds no sound");
                return false;
            }
            m_pos = 0;
        }
        m_pace.start(m_rate);  // before the timer, so that a tick finds its piece due
        // One wake-up per piece the reader takes: a wake-up in between
        // would hand over half a piece that waits for the next one anyway.
        const qint64 piece = m_chunkSamples > 0 ? m_chunkSamples : m_pace.samplesOf(kTickMs);
        m_timer.start(int(std::max<qint64>(1, piece * 1000 / m_rate)));
        return true;
    }

    void stop() override { m_timer.stop(); }

private:
    void tick() {
        const qint64 due = m_pace.due();
        if (due <= 0)
            return;
        m_pace.advance(due);
        QByteArray chunk;
        const qint64 held = samplesHeld();
        if (held == 0) {
            chunk = QByteArray(due * 2, '\0');
        } else {
            chunk.reserve(due * 2);
            qint64 left = due;
            while (left > 0) {
                const qint64 n = std::min(left, held - m_pos);
                chunk.append(m_resampler ? m_resampler->piece(m_pos, n)
                                         : m_samples.mid(m_pos * 2, n * 2));
                m_pos = (m_pos + n) % held;
                left -= n;
            }
        }
        emit pcmCaptured(chunk, std::chrono::steady_clock::now());
    }

    // Samples of the file at the call's rate.
    qint64 samplesHeld() const { return m_resampler ? m_resampler->size() : m_samples.size() / 2; }

    QString m_path;
    QByteArray m_samples;                         // the file, when at the call's rate
    std::optional<audio::Resampler> m_resampler;  // else its conversion
    qint64 m_pos = 0;                             // in samples
    QTimer m_timer;
    Pace m_pace;
};

// ---- paced playback: into a WAV file, or nowhere ----

class PacedPlayback : public AudioPlayback {
public:
    // An empty path discards the sound.
    explicit PacedPlayback(QString path) : m_path(std::move(path)) {
        m_idle.setSingleShot(true);
        m_idle.setInterval(kIdleCatchUpMs);
        connect(&m_idle, &QTimer::timeout, this, &PacedPlayback::catchUp);
    }
    ~PacedPlayback() override { stop(); }

    bool start(QString* error) override {
        stop();
        if (!m_path.isEmpty()) {
            // A recording of what was played, from the start of playback.
            m_file.setFileName(m_path);
            if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                m_file.write(wav::voicePcmHeader(0, uint32_t(m_rate))) < 0) {
                if (error)
                    *error = m_path + QStringLiteral(": ") + m_file.errorString();
                m_file.close();
                return false;
            }
            m_written = 0;
            m_headerAt = 0;
            if (m_feed) {
                // What a period takes from the feed plays during the next
                // one, as a sound card plays what it asked for: the file runs
                // a period ahead.
                const QByteArray lead(kTickMs * m_rate / 1000 * 2, '\0');
                m_file.write(lead);
                m_written += lead.size();
            }
        }
        m_queue.clear();
        m_pace.start(m_rate);
        m_idle.start();
        m_running = true;
        return true;
    }

    bool write(const QByteArray& pcm) override {
        if (!m_running)
            return false;
        catchUp();
        if (m_queue.size() + pcm.size() > audio::maxQueuedBytes(m_rate))
            return false;
        if (m_path.isEmpty())
            return true;
        // Like a sound card, an idle speaker starts a little after the
        // write, so that the next block, arriving with some jitter, still
        // follows this one without a gap.
        if (m_queue.isEmpty())
            m_startAt = m_pace.now() + m_pace.samplesOf(kStartLatencyMs);
        m_queue.append(pcm);
        return true;
    }

    // As of the last catch-up, at most kIdleCatchUpMs ago.
    qint64 queuedBytes() const override { return m_queue.size(); }

    // Plays the whole periods due since the last catch-up, as a sound card
    // would have played them at their time: nothing the feed gives has
    // changed since then, since whoever changes it calls this first. So the
    // speaker needs no wake-up of its own while sound keeps arriving.
    void catchUp() override {
        if (!m_running)
            return;
        const qint64 tick = m_pace.samplesOf(kTickMs);
        const qint64 due = m_pace.due() / tick * tick;
        if (due > 0)
            play(due);
        m_idle.start();
    }

    void stop() override {
        if (!m_running)
            return;
        m_running = false;
        m_idle.stop();
        play(m_pace.due());  // what was due up to now has been played
        m_queue.clear();
        if (m_file.isOpen())
            writeHeader();
        m_file.close();
    }

private:
    void play(qint64 due) {
        if (due <= 0)
            return;
        if (m_feed) {
            // Taken just in time, a period at a time: what is taken now is
            // played during the next period (the file runs a period ahead).
            while (m_queue.size() < due * 2) {
                const QByteArray more = m_feed();
                if (more.isEmpty())
                    break;
                m_queue.append(more);
            }
            if (m_path.isEmpty())
                m_queue.remove(0, std::min<qsizetype>(m_queue.size(), due * 2));
            m_startAt = 0;
        }
        if (m_path.isEmpty()) {
            m_pace.advance(due);
            return;
        }
        // A starved speaker is silent: the file keeps real time.
        const qint64 from = m_pace.done();
        m_pace.advance(due);
        const qint64 wait = m_queue.isEmpty() ? due : std::clamp<qint64>(m_startAt - from, 0, due);
        QByteArray out(wait * 2, '\0');
        out.append(m_queue.left((due - wait) * 2));
        m_queue.remove(0, out.size() - wait * 2);
        out.append(QByteArray(due * 2 - out.size(), '\0'));
        if (!m_file.isOpen())
            return;
        m_file.write(out);
        m_written += out.size();
        // The header follows about twice a second, and at the stop: cheap,
        // and the file is whole but for the last half second at any time.
        if (m_written - m_headerAt >= m_rate)
            writeHeader();
    }

    void writeHeader() {
        m_headerAt = m_written;
        const qint64 end = m_file.pos();
        m_file.seek(0);
        m_file.write(wav::voicePcmHeader(uint32_t(m_written), uint32_t(m_rate)));
        m_file.seek(end);
        m_file.flush();
    }

    QString m_path;
    QFile m_file;
    qint64 m_written = 0;
    qint64 m_headerAt = 0;  // m_written when the header was last written
    QByteArray m_queue;
    qint64 m_startAt = 0;
    QTimer m_idle;
    Pace m_pace;
    bool m_running = false;
};

class PacedBackend : public AudioBackend {
public:
    PacedBackend(QString spec, QString in, QString out)
        : m_spec(std::move(spec)), m_in(std::move(in)), m_out(std::move(out)) {}
    QString spec() const override { return m_spec; }
    std::unique_ptr<AudioCapture> createCapture() override {
        return std::make_unique<PacedCapture>(m_in);
    }
    std::unique_ptr<AudioPlayback> createPlayback() override {
        return std::make_unique<PacedPlayback>(m_out);
    }

private:
    QString m_spec, m_in, m_out;
};

}  // namespace

std::unique_ptr<AudioBackend> audio::createNullBackend(const QString& spec, const QString&,
                                                       QString*) {
    return std::make_unique<PacedBackend>(spec, QString(), QString());
}

std::unique_ptr<AudioBackend> audio::createFileBackend(const QString& spec, const QString& argument,
                                                       QString* error) {
    const QStringList paths = argument.split(QLatin1Char(','));
    // Check the input now so that a wrong file is told at start-up.
    QString why;
    if (!readVoiceWav(paths[0], nullptr, nullptr, &why)) {
        if (error)
            *error = QStringLiteral("--audio: ") + why;
        return nullptr;
    }
    return std::make_unique<PacedBackend>(spec, paths[0], paths[1]);
}
