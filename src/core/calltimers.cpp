/*
 * Backs the call's timers with Qt. systemTimers hands out one shared QtTimerSource, and its create
 * wraps each call timer in a precise QTimer that is single-shot unless repeating and runs the
 * given function on every timeout.
 */
#include "core/calltimers.h"

#include <QTimer>

namespace {

class QtCallTimer : public CallTimer {
public:
    QtCallTimer(bool repeating, std::function<void()> timeout) {
        m_timer.setSingleShot(!repeating);
        m_timer.setTimerType(Qt::PreciseTimer);
        // The callback is moved into the lambda that the timer's connection holds.
        QObject::connect(&m_timer, &QTimer::timeout, [timeout = std::move(timeout)] { timeout(); });
    }
    void start(int ms) override { m_timer.start(ms); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    int interval() const override { return m_timer.interval(); }

private:
    QTimer m_timer;
};

class QtTimerSource : public TimerSource {
public:
    // Qt's timers have no use for the name.
    std::unique_ptr<CallTimer> create(const char*, bool repeating,
                                      std::function<void()> timeout) override {
        return std::make_unique<QtCallTimer>(repeating, std::move(timeout));
    }
};

}  // namespace

TimerSource& systemTimers() {
    static QtTimerSource source;
    return source;
}
