/*
 * Plays queued tones on a worker thread. QueueTone starts the worker on its first call and appends
 * a TCmd to TQueueList, whose mutex and condition variable pass it to TSoundThread. The worker
 * pops each command and plays it through playCommand. When the queue runs dry it releases any
 * output it created, then sleeps until a push or termination. The tone output is shared under
 * m_outputLock: the caller sets it, or the worker creates it from the backend.
 */
#include "audio/beeper.h"

#include "audio/audiodevice.h"
#include "audio/toneoutput.h"

#include <QList>

// ---- TQueueList ----

void TQueueList::PushBack(std::unique_ptr<TCmd> cmd) {
    {
        std::lock_guard lock(m_lock);
        m_items.push_back(std::move(cmd));
    }
    // The notify comes after the lock is released, so the woken worker does not block on it at
    // once.
    m_wake.notify_one();
}

void TQueueList::PushFront(std::unique_ptr<TCmd> cmd) {
    {
        std::lock_guard lock(m_lock);
        m_items.push_front(std::move(cmd));
    }
    m_wake.notify_one();
}

std::unique_ptr<TCmd> TQueueList::PopFront() {
    std::lock_guard lock(m_lock);
    if (m_items.empty())
        return nullptr;
    std::unique_ptr<TCmd> head = std::move(m_items.front());
    m_items.pop_front();
    return head;
}

int TQueueList::Count() const {
    std::lock_guard lock(m_lock);
    return int(m_items.size());
}

bool TQueueList::WaitForCommand() {
    std::unique_lock lock(m_lock);
    // The predicate is checked under the lock before sleeping and after each wake, so spurious
    // wake-ups and pushes made before the wait are both caught.
    m_wake.wait(lock, [this] { return m_terminate || !m_items.empty(); });
    // Termination wins over queued commands, which stay unplayed.
    return !m_terminate;
}

void TQueueList::RequestTerminate() {
    {
        std::lock_guard lock(m_lock);
        m_terminate = true;
    }
    m_wake.notify_all();
}

bool TQueueList::Terminated() const {
    std::lock_guard lock(m_lock);
    return m_terminate;
}

// ---- TSoundThread ----

void TSoundThread::run() {
    // Checked before each pop, so after RequestTerminate only the tone already playing finishes.
    while (!m_queue.Terminated()) {
        if (std::unique_ptr<TCmd> cmd = m_queue.PopFront()) {
            m_beeper.playCommand(*cmd);
            continue;  // the command is freed here, on the worker
        }
        m_beeper.idle();
        if (AfterEmptyPop)
            AfterEmptyPop();
        if (!m_queue.WaitForCommand())
            break;
    }
}

// ---- TBeeper ----

TBeeper::TBeeper(QObject* parent) : QObject(parent) {
    m_thread.setObjectName(QStringLiteral("TSoundThread"));
}

TBeeper::~TBeeper() {
    m_queue.RequestTerminate();
    // Joins the worker, which stops after its current tone; a worker that never started returns at
    // once.
    m_thread.wait();
    // m_queue frees what is still waiting: those tones are not played.
}

void TBeeper::setBeatDuration(TBeatDuration beat) {
    if (beat == m_beat)
        return;
    m_beat = beat;
    static constexpr int kMs[] = {500, 1000, 1500, 2000};
    // Indexed by the enum's order: bd_500 gives 500 ms and bd_2000 gives 2000.
    m_beatMs = kMs[beat];
}

QList<TCmd> TBeeper::PresetSteps(int sound) {
    auto each = [](std::initializer_list<uint16_t> hz, uint32_t ms) {
        QList<TCmd> steps;
        for (uint16_t f : hz)
            steps.append({f, ms});
        return steps;
    };
    // Repeats a whole group: psEmergency's two 200 ms steps, four times, make 8 steps and 1600 ms.
    auto times = [](const QList<TCmd>& group, int n) {
        QList<TCmd> steps;
        for (int i = 0; i < n; ++i)
            steps += group;
        return steps;
    };
    switch (sound) {
        case psOK:
            return {{932, 100}, {988, 100}, {1046, 100}};
        case psError:
            return {{92, 150}, {1, 200}, {65, 500}};
        case psWelcome:
            return {{932, 100},  {988, 100}, {1046, 100}, {1, 100},
                    {1046, 100}, {988, 100}, {932, 100}};
        case psEmergency:
            return times({{698, 200}, {494, 200}}, 4);
        case psWrong:
            return {{261, 150}, {247, 50}, {233, 50}, {220, 50}, {207, 50}, {196, 50},  {189, 50},
                    {174, 50},  {165, 50}, {155, 50}, {149, 50}, {138, 50}, {131, 100}, {65, 200}};
        case psCall:
            return {{196, 650}, {1, 100}, {165, 500}};
        case psOfficial:
            return {{196, 200}, {1, 50},    {196, 200}, {1, 50},    {196, 200},
                    {1, 50},    {165, 700}, {1, 100},   {261, 200}, {1, 50},
                    {261, 200}, {1, 50},    {261, 200}, {1, 50},    {131, 700}};
        case psDaze:
            return times({{329, 100}, {311, 100}, {293, 100}, {311, 100}}, 3);
        case psFall:
            return {{329, 100}, {311, 100}, {293, 100}, {311, 100}, {349, 100}, {329, 100},
                    {311, 100}, {329, 100}, {370, 100}, {349, 100}, {329, 100}, {349, 100}};
        case psChord:
            return each({494, 466, 440, 415, 392, 370, 349, 329, 311, 293, 277, 261}, 80);
        case psWhisle:
            return {{523, 80}, {698, 80}, {784, 80}, {1046, 80}};
        case psHanging:
            return each({784, 1046, 830, 1109, 880, 1174, 932, 1244, 988, 1318, 1046, 1397}, 80);
        case psClimb:
            return each({261, 277, 293, 311, 329, 349, 370, 392, 415, 440, 466, 494}, 80);
        // An unknown number gives no steps, so PlayPreset queues nothing.
        default:
            return {};
    }
}

void TBeeper::PlayPreset(int sound) {
    for (const TCmd& step : PresetSteps(sound))
        QueueTone(step.Frequency, step.Duration);
}

void TBeeper::QueueTone(uint16_t frequency, uint32_t duration) {
    // The worker's loop ends only on termination, so the thread starts once, on the first tone,
    // and never again after the destructor asks it to stop.
    if (!m_thread.isRunning() && !m_queue.Terminated()) {
        // The backend decides the speaker's fallback: without a sound
        // server it is silence, not a connection attempt.
        m_backend = AudioBackend::processDefault();
        m_thread.start();
    }
    m_queue.PushBack(std::make_unique<TCmd>(TCmd{frequency, duration}));
    // Emitted for each step, so a preset signals once per step.
    Q_EMIT toneQueued(frequency, duration);
}

void TBeeper::setToneOutput(std::shared_ptr<ToneOutput> out) {
    std::lock_guard lock(m_outputLock);
    m_output = std::move(out);
    // idle keeps an output set here; it releases only one that playCommand created.
    m_ownOutput = false;
}

std::shared_ptr<ToneOutput> TBeeper::toneOutput() const {
    std::lock_guard lock(m_outputLock);
    return m_output;
}

void TBeeper::playCommand(const TCmd& cmd) {
    std::shared_ptr<ToneOutput> out;
    {
        std::lock_guard lock(m_outputLock);
        if (!m_output) {
            m_output = m_backend->createToneOutput();
            m_ownOutput = true;
        }
        // The copy keeps the output alive while it plays, even if setToneOutput replaces it, and
        // the lock is not held during the tone.
        out = m_output;
    }
    // A step that follows the previous one at once starts on its boundary,
    // so that a tune's boundaries do not drift by the wake-up latency.
    const auto now = std::chrono::steady_clock::now();
    // A zero m_lastEnd means nothing has played yet. If the previous step ended at T, a step
    // arriving at T + 3 ms starts at T, and one at T + 8 ms starts now.
    const bool backToBack = m_lastEnd.time_since_epoch().count() != 0 && now >= m_lastEnd &&
                            now - m_lastEnd < std::chrono::milliseconds(5);
    const tone::TimePoint from = backToBack ? m_lastEnd : now;
    PlayTone(*out, cmd.Frequency, cmd.Duration, from);
    m_lastEnd = from + std::chrono::milliseconds(cmd.Duration);
}

void TBeeper::idle() {
    // A chosen output stays; our own is let go so that no sound-server
    // stream stays open between tunes.
    std::lock_guard lock(m_outputLock);
    if (m_ownOutput) {
        m_output.reset();
        m_ownOutput = false;
    }
}
