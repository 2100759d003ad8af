// How close the beeper's steps start to their ideal boundaries, what the
// worker costs in CPU while tones play (a wait on a clock, not a spin), and
// what queueing costs the caller.

#include "audio/beeper.h"
#include "audio/toneoutput.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Silence that notes when each step starts and the worker's CPU time.
class TimingTone : public ToneOutput {
public:
    QString name() const override { return QStringLiteral("timing"); }
    void sound(uint16_t, uint32_t ms, tone::TimePoint from) override { silence(ms, from); }
    void silence(uint32_t ms, tone::TimePoint from) override {
        {
            std::lock_guard lock(m_lock);
            starts.push_back(Clock::now());
        }
        tone::waitUntil(from, ms);
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        std::lock_guard lock(m_lock);
        cpuNs = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    std::mutex m_lock;
    std::vector<Clock::time_point> starts;
    int64_t cpuNs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    constexpr int kSteps = 200;
    constexpr uint32_t kMs = 20;
    auto out = std::make_shared<TimingTone>();
    std::vector<double> errors;
    double queueNs = 0;
    {
        TBeeper beeper;
        beeper.setToneOutput(out);
        const auto q0 = Clock::now();
        for (int i = 0; i < kSteps; ++i)
            beeper.QueueTone(uint16_t(i % 2 ? 440 : 1), kMs);
        queueNs = double(std::chrono::nanoseconds(Clock::now() - q0).count()) / kSteps;
        for (;;) {
            {
                std::lock_guard lock(out->m_lock);
                if (out->starts.size() == size_t(kSteps))
                    break;
            }
            tone::waitUntil(Clock::now(), 50);
        }
    }  // waits for the last step
    const auto first = out->starts.front();
    for (int i = 0; i < kSteps; ++i) {
        const auto ideal = first + std::chrono::milliseconds(i * kMs);
        errors.push_back(
            std::chrono::duration<double, std::milli>(out->starts[size_t(i)] - ideal).count());
    }
    std::sort(errors.begin(), errors.end());
    const double wallMs = kSteps * kMs;
    std::printf("steps: %d x %u ms\n", kSteps, kMs);
    std::printf("start drift from the ideal boundary: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                errors[errors.size() / 2], errors[errors.size() * 99 / 100], errors.back());
    std::printf("worker CPU: %.2f ms for %.0f ms of tones (%.3f%% of a core)\n",
                double(out->cpuNs) / 1e6, wallMs, 100.0 * double(out->cpuNs) / 1e6 / wallMs);
    std::printf("QueueTone on the caller: %.0f ns per tone\n", queueNs);
    return 0;
}
