#pragma once
// Short tone sequences on the PC speaker, queued and played off the UI thread:
// the caller appends commands under a short lock; one worker thread per
// beeper pops them and plays each to its end.

#include <QObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class AudioBackend;
class ToneOutput;
class TBeeper;

// One queued tone; a Frequency of 1 is a rest.
struct TCmd {
    uint16_t Frequency = 0;
    uint32_t Duration = 0;  // ms
};

// The beeper's command queue. It owns what it holds (leftovers go with it)
// and wakes its worker on every push. Every operation holds the lock for its
// whole duration and never while a tone plays.
class TQueueList {
public:
    TQueueList() = default;
    TQueueList(const TQueueList&) = delete;
    TQueueList& operator=(const TQueueList&) = delete;

    void PushBack(std::unique_ptr<TCmd> cmd);
    void PushFront(std::unique_ptr<TCmd> cmd);
    // The head, or null when empty.
    std::unique_ptr<TCmd> PopFront();
    int Count() const;

    // Worker side: blocks until a command is queued or termination is asked
    // (false). The emptiness test and the wait are under one lock, so a push
    // made after an empty PopFront is never missed.
    bool WaitForCommand();
    void RequestTerminate();
    bool Terminated() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::unique_ptr<TCmd>> m_items;
    bool m_terminate = false;
};

class TSoundThread : public QThread {
public:
    TSoundThread(TBeeper& beeper, TQueueList& queue) : m_beeper(beeper), m_queue(queue) {}

    // Tests: runs on the worker after a PopFront found nothing, before it
    // waits; a push made here must still be played.
    std::function<void()> AfterEmptyPop;

protected:
    void run() override;

private:
    TBeeper& m_beeper;
    TQueueList& m_queue;
};

class TBeeper : public QObject {
    Q_OBJECT
public:
    enum TPresetSound {
        psOK,
        psError,
        psWelcome,
        psEmergency,
        psWrong,
        psCall,
        psOfficial,
        psDaze,
        psFall,
        psChord,
        psWhisle,
        psHanging,
        psClimb
    };
    enum TBeatDuration { bd_500, bd_1000, bd_1500, bd_2000 };

    explicit TBeeper(QObject* parent = nullptr);
    // Waits for the tone being played; queued ones are dropped.
    ~TBeeper() override;

    TPresetSound DefaultSound = psOK;

    TBeatDuration BeatDuration() const { return m_beat; }
    void setBeatDuration(TBeatDuration beat);
    int BeatMilliseconds() const { return m_beatMs; }

    // The steps of a preset, (Hz, ms); empty outside the table.
    static QList<TCmd> PresetSteps(int sound);

    void PlayDefault() { PlayPreset(DefaultSound); }
    void PlayPreset(int sound);
    void QueueTone(uint16_t frequency, uint32_t duration);

    // Where the tones go; by default the first output that works, chosen
    // on the worker when a tune starts and let go when the queue empties.
    void setToneOutput(std::shared_ptr<ToneOutput> out);
    std::shared_ptr<ToneOutput> toneOutput() const;

    TQueueList& queue() { return m_queue; }
    TSoundThread& soundThread() { return m_thread; }

Q_SIGNALS:
    void toneQueued(uint16_t frequency, uint32_t duration);

private:
    friend class TSoundThread;
    void playCommand(const TCmd& cmd);
    void idle();

    TBeatDuration m_beat = bd_1000;
    int m_beatMs = 1000;
    TQueueList m_queue;
    TSoundThread m_thread{*this, m_queue};
    mutable std::mutex m_outputLock;
    std::shared_ptr<ToneOutput> m_output;
    bool m_ownOutput = false;
    std::shared_ptr<AudioBackend> m_backend;          // set before the worker starts
    std::chrono::steady_clock::time_point m_lastEnd;  // worker only
};
