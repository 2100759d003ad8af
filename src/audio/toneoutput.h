#pragma once
// Tones for the PC-speaker beeper: one primitive, "sound f Hz for d ms,
// blocking". Outputs, tried in this order by ToneOutput::createDefault():
// the Linux PC speaker input device (EV_SND/SND_TONE), a sine on the sound
// server, silence. Every wait is on a steady clock, never a spin.

#include <QList>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class PulseStream;

namespace tone {
// A rest: silence for the step's length, whatever the output.
inline constexpr uint16_t kRest = 1;
// The speaker hardware's timer sounds only this range; other steps are
// silent for their length, on every output so that all sound alike.
inline constexpr uint16_t kMinHz = 40;
inline constexpr uint16_t kMaxHz = 5000;
inline bool audible(uint16_t hz) {
    return hz >= kMinHz && hz <= kMaxHz;
}

using TimePoint = std::chrono::steady_clock::time_point;
// Blocks until `ms` milliseconds after `from`.
void waitUntil(TimePoint from, uint32_t ms);

// The PC speaker's event device: a by-path link whose name holds "pcspkr"
// and "event", else the "PC Speaker" entry of the input devices list (its
// eventN handler). Empty when there is none.
QString findPcSpeaker(const QString& byPathDir = QStringLiteral("/dev/input/by-path"),
                      const QString& devicesList = QStringLiteral("/proc/bus/input/devices"));
// The eventN handler of the PC speaker in the text of /proc/bus/input/devices.
QString pcSpeakerHandler(const QString& devicesText);
}  // namespace tone

class ToneOutput {
public:
    virtual ~ToneOutput() = default;
    virtual QString name() const = 0;
    // Sounds an audible frequency from `from` (now or just past) for ms
    // milliseconds; returns at the step's end.
    virtual void sound(uint16_t hz, uint32_t ms, tone::TimePoint from) = 0;
    // Silence until ms milliseconds after `from`.
    virtual void silence(uint32_t ms, tone::TimePoint from);

    // The first output that works: PC speaker, then the sound server when
    // useServer, then silence.
    static std::unique_ptr<ToneOutput> createDefault(bool useServer);
};

// One step: rests and frequencies outside 40..5000 Hz are silence. A step
// that follows another at once starts at that one's end (`from`), so that
// boundaries do not drift over a tune.
void PlayTone(ToneOutput& out, uint16_t frequency, uint32_t duration,
              tone::TimePoint from = std::chrono::steady_clock::now());

// The Linux PC speaker through its input event device.
class PcSpeakerTone : public ToneOutput {
public:
    // Opens the device for writing; null when it cannot.
    static std::unique_ptr<PcSpeakerTone> open(const QString& path);
    ~PcSpeakerTone() override;
    QString name() const override { return QStringLiteral("pcspkr:") + m_path; }
    void sound(uint16_t hz, uint32_t ms, tone::TimePoint from) override;

private:
    PcSpeakerTone(QString path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    bool setTone(int hz);
    QString m_path;
    int m_fd = -1;
};

// A sine on the sound server's default sink, a stream of ours by name and
// role like the ring's.
class ServerSineTone : public ToneOutput {
public:
    // Connects; null when there is no sound server.
    static std::unique_ptr<ServerSineTone> open();
    ~ServerSineTone() override;
    QString name() const override { return QStringLiteral("server"); }
    void sound(uint16_t hz, uint32_t ms, tone::TimePoint from) override;
    void silence(uint32_t ms, tone::TimePoint from) override;

private:
    ServerSineTone() = default;
    void write(uint16_t hz, uint32_t ms);
    std::unique_ptr<PulseStream> m_stream;
    double m_phase = 0;
};

class SilentTone : public ToneOutput {
public:
    QString name() const override { return QStringLiteral("silence"); }
    void sound(uint16_t, uint32_t ms, tone::TimePoint from) override { silence(ms, from); }
};

// Records every step for tests: the frequency (0 for silence) and length.
// Waits the real length when `realTime`; started() lets a test know that a
// step is under way.
class RecordingTone : public ToneOutput {
public:
    struct Step {
        uint16_t hz;  // 0: silence
        uint32_t ms;
        bool finished;
    };
    explicit RecordingTone(bool realTime = false) : m_realTime(realTime) {}
    QString name() const override { return QStringLiteral("recording"); }
    void sound(uint16_t hz, uint32_t ms, tone::TimePoint from) override { record(hz, ms, from); }
    void silence(uint32_t ms, tone::TimePoint from) override { record(0, ms, from); }

    QList<Step> steps() const;
    // Waits up to timeoutMs for at least n steps to have started.
    bool waitForStarted(int n, int timeoutMs) const;

private:
    void record(uint16_t hz, uint32_t ms, tone::TimePoint from);
    bool m_realTime;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    QList<Step> m_steps;
};
