/*
 * Beeper tones are played step by step, each a frequency and a length, through one of several
 * outputs: the PC speaker's input device, a sine stream on the sound server, a silent output, or a
 * recorder. createDefault picks the first output that opens. Each step's end is measured from a
 * start point the caller gives, and the output sleeps until start plus length, so time spent
 * producing the sound is part of the step and a tune does not drift. RecordingTone keeps its steps
 * under a lock and wakes waiters on every change.
 */
#include "audio/toneoutput.h"

#include "audio/pulsestream.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace tone {

// Sleeping to an absolute deadline rather than for a span absorbs whatever time the step has
// already used.
void waitUntil(TimePoint from, uint32_t ms) {
    std::this_thread::sleep_until(from + std::chrono::milliseconds(ms));
}

// Blocks are separated by blank lines. A block counts as the speaker on any of three markers, and
// its Handlers line gives the name, e.g. "H: Handlers=kbd event5" yields "event5". The result is
// empty when no block matches.
QString pcSpeakerHandler(const QString& devicesText) {
    static const QRegularExpression event(QStringLiteral("\\bevent(\\d+)\\b"));
    for (const QString& block : devicesText.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        const bool speaker = block.contains(QStringLiteral("Name=\"PC Speaker\"")) ||
                             block.contains(QStringLiteral("Phys=isa0061")) ||
                             block.contains(QStringLiteral("pcspkr"));
        if (!speaker)
            continue;
        for (const QString& line : block.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QStringLiteral("H: Handlers=")))
                continue;
            const auto m = event.match(line);
            if (m.hasMatch())
                return QStringLiteral("event") + m.captured(1);
        }
    }
    return {};
}

QString findPcSpeaker(const QString& byPathDir, const QString& devicesList) {
    const QDir dir(byPathDir);
    // QDir::System is what lets device files into the listing. Entries are sorted by name, so the
    // first match alphabetically wins.
    for (const QString& entry : dir.entryList(QDir::System | QDir::Files, QDir::Name))
        if (entry.contains(QStringLiteral("pcspkr")) && entry.contains(QStringLiteral("event")))
            return dir.filePath(entry);
    QFile list(devicesList);
    // /proc files report size 0: read until the end instead.
    if (!list.open(QIODevice::ReadOnly))
        return {};
    const QString handler = pcSpeakerHandler(QString::fromLatin1(list.readAll()));
    // The handler name becomes a node path, e.g. "event5" gives "/dev/input/event5".
    return handler.isEmpty() ? QString() : QStringLiteral("/dev/input/") + handler;
}

}  // namespace tone

void ToneOutput::silence(uint32_t ms, tone::TimePoint from) {
    tone::waitUntil(from, ms);
}

// The order is PC speaker, then the server sine when allowed, then SilentTone, so the result is
// never null.
std::unique_ptr<ToneOutput> ToneOutput::createDefault(bool useServer) {
    if (const QString path = tone::findPcSpeaker(); !path.isEmpty())
        if (auto spk = PcSpeakerTone::open(path))
            return spk;
    if (useServer)
        if (auto sine = ServerSineTone::open())
            return sine;
    return std::make_unique<SilentTone>();
}

void PlayTone(ToneOutput& out, uint16_t frequency, uint32_t duration, tone::TimePoint from) {
    // A rest or an inaudible frequency still waits its full length, keeping the tune's timing.
    if (frequency == tone::kRest || !tone::audible(frequency))
        out.silence(duration, from);
    else
        out.sound(frequency, duration, from);
}

// ---- PC speaker ----

std::unique_ptr<PcSpeakerTone> PcSpeakerTone::open(const QString& path) {
    // The descriptor is write-only, since only events are sent, and close-on-exec keeps it out of
    // child processes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<PcSpeakerTone>(new PcSpeakerTone(path, fd));
}

PcSpeakerTone::~PcSpeakerTone() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// The value is the pitch in hertz, and 0 stops the tone. The result says whether the whole event
// was written.
bool PcSpeakerTone::setTone(int hz) {
    input_event ev{};
    ev.type = EV_SND;
    ev.code = SND_TONE;
    ev.value = hz;
    return ::write(m_fd, &ev, sizeof ev) == ssize_t(sizeof ev);
}

void PcSpeakerTone::sound(uint16_t hz, uint32_t ms, tone::TimePoint from) {
    // A refused tone is a silent step of the same length.
    setTone(hz);
    tone::waitUntil(from, ms);
    // The stop is sent even if the start was refused.
    setTone(0);
}

// ---- sine on the sound server ----

namespace {
constexpr int kSineRate = 22050;
// 40% of full 16-bit scale.
constexpr double kAmplitude = 0.4 * 32767;
}  // namespace

std::unique_ptr<ServerSineTone> ServerSineTone::open() {
    PulseStream::Setup setup;
    setup.spec.format = PA_SAMPLE_S16LE;
    setup.spec.rate = kSineRate;
    setup.spec.channels = 1;
    setup.name = "Brivox";
    // Sounds for whoever is near the speakers, like the ring.
    setup.role = "event";
    // A short buffer keeps the sound close to the step's clock; prebuf 0
    // starts at once and lets the stream run dry between tones.
    setup.attr.maxlength = uint32_t(-1);
    // The target length is in bytes: 22050 × 2 bytes × 40 / 1000 = 1764, i.e. 40 ms of mono 16-bit
    // sound. The -1 fields leave the choice to the server.
    setup.attr.tlength = kSineRate * 2 * 40 / 1000;
    setup.attr.prebuf = 0;
    setup.attr.minreq = uint32_t(-1);
    setup.attr.fragsize = uint32_t(-1);
    // The sine goes to the device chosen for the ring.
    setup.device = audio::DeviceChoice::instance().device(audio::DeviceChoice::Role::Ring).toUtf8();
    auto stream = std::make_unique<PulseStream>();
    if (!stream->open(setup, nullptr))
        return nullptr;
    std::unique_ptr<ServerSineTone> out(new ServerSineTone);
    out->m_stream = std::move(stream);
    return out;
}

ServerSineTone::~ServerSineTone() = default;

void ServerSineTone::write(uint16_t hz, uint32_t ms) {
    // For example, 100 ms gives 2205 samples. A silent step stays all zeros.
    const size_t n = size_t(uint64_t(ms) * kSineRate / 1000);
    std::vector<int16_t> pcm(n, 0);
    if (hz > 0) {
        // 2 ms ramps at both ends: no click at the step boundaries.
        const size_t ramp = std::min<size_t>(kSineRate / 500, n / 2);
        const double step = 2 * std::numbers::pi * hz / kSineRate;
        for (size_t i = 0; i < n; ++i) {
            double env = 1;
            if (ramp > 0)
                env = std::min({1.0, double(i) / double(ramp), double(n - 1 - i) / double(ramp)});
            pcm[i] = int16_t(std::lround(kAmplitude * env * std::sin(m_phase)));
            // The phase carries across calls and is wrapped so that sin keeps its precision on
            // long tones.
            m_phase = std::fmod(m_phase + step, 2 * std::numbers::pi);
        }
    }
    if (n > 0)
        m_stream->writeAll(pcm.data(), n * sizeof(int16_t));
}

void ServerSineTone::sound(uint16_t hz, uint32_t ms, tone::TimePoint from) {
    write(hz, ms);
    // The write returns once the server has taken the samples; the step
    // itself ends on the clock.
    tone::waitUntil(from, ms);
}

void ServerSineTone::silence(uint32_t ms, tone::TimePoint from) {
    // Zeros are written so the server plays silence for the step rather than running dry.
    write(0, ms);
    tone::waitUntil(from, ms);
}

// ---- recording ----

void RecordingTone::record(uint16_t hz, uint32_t ms, tone::TimePoint from) {
    qsizetype index;
    {
        std::lock_guard lock(m_lock);
        m_steps.append({hz, ms, false});
        // The index stays valid while other threads append; only this call marks its own step
        // finished.
        index = m_steps.size() - 1;
    }
    m_changed.notify_all();
    if (m_realTime)
        tone::waitUntil(from, ms);
    {
        std::lock_guard lock(m_lock);
        m_steps[index].finished = true;
    }
    m_changed.notify_all();
}

QList<RecordingTone::Step> RecordingTone::steps() const {
    std::lock_guard lock(m_lock);
    return m_steps;
}

// The result is true once at least n steps have been recorded, and false on timeout.
bool RecordingTone::waitForStarted(int n, int timeoutMs) const {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_steps.size() >= n; });
}
