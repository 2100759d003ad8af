#pragma once
// The call's timers come from a source: Qt's timers in the program, timers
// that a test fires by hand in the call's tables.

#include <functional>
#include <memory>

class CallTimer {
public:
    virtual ~CallTimer() = default;
    // (Re)starts the timer: it runs out ms from now.
    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual int interval() const = 0;
};

class TimerSource {
public:
    virtual ~TimerSource() = default;
    // A timer that calls timeout when it runs out: once per start, or every
    // interval while repeating. name tells the call's timers apart in tests.
    virtual std::unique_ptr<CallTimer> create(const char* name, bool repeating,
                                              std::function<void()> timeout) = 0;
};

// Qt's precise timers: the answer step is one second, not "about" one.
TimerSource& systemTimers();
