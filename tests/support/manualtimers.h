/*
 * Stands in for the timer source that the code under test creates its timers from. Each created
 * timer keeps its name, repeat flag and callback, and stays listed in timers until it is
 * destroyed. start and stop only set fields, so no callback runs until a test calls fire.
 */
#pragma once
// Timers a test fires by hand, known by the names their owner gave them.

#include <QList>
#include <QString>
#include <QtTest>
#include <functional>
#include <memory>

#include "core/calltimers.h"

struct ManualTimers : TimerSource {
    struct Timer : CallTimer {
        QString name;
        bool repeating = false;
        std::function<void()> timeout;
        bool active = false;
        int ms = 0;
        ManualTimers* source = nullptr;

        // Unlists itself so that lookups and running() never reach a destroyed timer; source is
        // null when the ManualTimers was destroyed first.
        ~Timer() override {
            if (source)
                source->timers.removeOne(this);
        }
        void start(int interval) override {
            ms = interval;
            active = true;
        }
        void stop() override { active = false; }
        bool isActive() const override { return active; }
        int interval() const override { return ms; }
    };
    QList<Timer*> timers;

    ~ManualTimers() override {
        for (Timer* t : timers)
            t->source = nullptr;
    }
    std::unique_ptr<CallTimer> create(const char* name, bool repeating,
                                      std::function<void()> timeout) override {
        auto t = std::make_unique<Timer>();
        t->name = QString::fromLatin1(name);
        t->repeating = repeating;
        t->timeout = std::move(timeout);
        t->source = this;
        timers.append(t.get());
        return t;
    }
    // When several timers share a name, the first one made is returned; an unknown name aborts the
    // test.
    Timer& operator[](const char* name) const {
        for (Timer* t : timers) {
            if (t->name == QLatin1String(name))
                return *t;
        }
        qFatal("no timer named %s", name);
    }
    // The timer runs out now; it must be running.
    void fire(const char* name, int times = 1) {
        Timer& t = (*this)[name];
        for (int i = 0; i < times; ++i) {
            if (!t.active)
                qFatal("timer %s fired while stopped", name);
            // A one-shot timer is marked stopped before its callback runs, so a callback that
            // restarts it leaves it active.
            if (!t.repeating)
                t.active = false;
            t.timeout();
        }
    }
    // Names of the running timers, in the order they were made.
    QStringList running() const {
        QStringList out;
        for (const Timer* t : timers) {
            if (t->active)
                out << t->name;
        }
        return out;
    }
};
