// The beeper's queue and worker, with a recording tone output; the PC speaker
// event device and its discovery, on files.

#include "audio/beeper.h"
#include "audio/toneoutput.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <linux/input.h>

namespace {
// "932/100 988/100": rests and silent steps read as 0.
QString describe(const QList<RecordingTone::Step>& steps) {
    QStringList parts;
    for (const auto& s : steps)
        parts << QStringLiteral("%1/%2").arg(s.hz).arg(s.ms);
    return parts.join(' ');
}
// A command of frequency 1 prints as 0, so preset tables read in the same form as the recorded
// steps, where rests and silent steps are 0.
QString describe(const QList<TCmd>& steps) {
    QStringList parts;
    for (const auto& s : steps)
        parts << QStringLiteral("%1/%2").arg(s.Frequency == 1 ? 0 : s.Frequency).arg(s.Duration);
    return parts.join(' ');
}

struct Beeper {
    // Declared before beeper, so it is destroyed after it: the recorded steps can still be read
    // once b.beeper.reset() has ended the worker.
    std::shared_ptr<RecordingTone> rec;
    std::unique_ptr<TBeeper> beeper = std::make_unique<TBeeper>();
    // Tests that check when a tone ends, or what a destruction cuts short, pass true; the rest
    // pass false.
    explicit Beeper(bool realTime = false) : rec(std::make_shared<RecordingTone>(realTime)) {
        beeper->setToneOutput(rec);
    }
};
}  // namespace

class TestBeeper : public QObject {
    Q_OBJECT
private slots:
    // The three toneQueued signals arrive within PlayDefault itself, but the worker plays them
    // later, hence the wait and the retried comparison.
    void okIsThreeRisingTones() {
        Beeper b;
        QSignalSpy queued(b.beeper.get(), &TBeeper::toneQueued);
        QCOMPARE(b.beeper->DefaultSound, TBeeper::psOK);
        b.beeper->PlayDefault();
        QCOMPARE(queued.size(), 3);
        QVERIFY(b.rec->waitForStarted(3, 5000));
        QTRY_COMPARE(describe(b.rec->steps()), QStringLiteral("932/100 988/100 1046/100"));
    }

    // Comparing only after the last step has finished makes sure no tone of the second default is
    // still missing from the list.
    void twoDefaultsPlaySixTonesInOrder() {
        Beeper b(true);
        b.beeper->PlayDefault();
        b.beeper->PlayDefault();
        QVERIFY(b.rec->waitForStarted(6, 5000));
        QTRY_VERIFY(b.rec->steps().last().finished);
        QCOMPARE(describe(b.rec->steps()),
                 QStringLiteral("932/100 988/100 1046/100 932/100 988/100 1046/100"));
    }

    void presets_data() {
        QTest::addColumn<int>("preset");
        QTest::addColumn<QString>("steps");
        QTest::newRow("psOK") << 0 << "932/100 988/100 1046/100";
        QTest::newRow("psError") << 1 << "92/150 0/200 65/500";
        QTest::newRow("psWelcome")
            << 2 << "932/100 988/100 1046/100 0/100 1046/100 988/100 932/100";
        QTest::newRow("psEmergency")
            << 3 << "698/200 494/200 698/200 494/200 698/200 494/200 698/200 494/200";
        QTest::newRow("psWrong") << 4
                                 << "261/150 247/50 233/50 220/50 207/50 196/50 189/50 174/50 "
                                    "165/50 155/50 149/50 138/50 131/100 65/200";
        QTest::newRow("psCall") << 5 << "196/650 0/100 165/500";
        QTest::newRow("psOfficial") << 6
                                    << "196/200 0/50 196/200 0/50 196/200 0/50 165/700 0/100 "
                                       "261/200 0/50 261/200 0/50 261/200 0/50 131/700";
        QTest::newRow("psDaze") << 7
                                << "329/100 311/100 293/100 311/100 329/100 311/100 293/100 "
                                   "311/100 329/100 311/100 293/100 311/100";
        QTest::newRow("psFall") << 8
                                << "329/100 311/100 293/100 311/100 349/100 329/100 311/100 "
                                   "329/100 370/100 349/100 329/100 349/100";
        QTest::newRow("psChord") << 9
                                 << "494/80 466/80 440/80 415/80 392/80 370/80 349/80 329/80 "
                                    "311/80 293/80 277/80 261/80";
        QTest::newRow("psWhisle") << 10 << "523/80 698/80 784/80 1046/80";
        QTest::newRow("psHanging") << 11
                                   << "784/80 1046/80 830/80 1109/80 880/80 1174/80 932/80 "
                                      "1244/80 988/80 1318/80 1046/80 1397/80";
        QTest::newRow("psClimb") << 12
                                 << "261/80 277/80 293/80 311/80 329/80 349/80 370/80 392/80 "
                                    "415/80 440/80 466/80 494/80";
    }
    void presets() {
        QFETCH(int, preset);
        QFETCH(QString, steps);
        // The table is checked on its own first, so a wrong preset and a wrong playback fail
        // apart.
        QCOMPARE(describe(TBeeper::PresetSteps(preset)), steps);
        // Played through the worker, in order, rests silent.
        Beeper b;
        QSignalSpy queued(b.beeper.get(), &TBeeper::toneQueued);
        b.beeper->PlayPreset(preset);
        // One tone per space-separated step, rests included: psOK has two spaces, so three tones;
        // psError queues three, its 0/200 rest among them.
        QCOMPARE(queued.size(), int(steps.count(' ') + 1));
        QVERIFY(b.rec->waitForStarted(int(queued.size()), 5000));
        QTRY_COMPARE(describe(b.rec->steps()), steps);
    }

    void outsideTheTableQueuesNothing_data() {
        QTest::addColumn<int>("preset");
        QTest::newRow("-1") << -1;
        QTest::newRow("13") << 13;
        QTest::newRow("1000") << 1000;
    }
    // Beyond the range 0..12, PlayPreset leaves the queue empty and the worker thread not running.
    void outsideTheTableQueuesNothing() {
        QFETCH(int, preset);
        Beeper b;
        QSignalSpy queued(b.beeper.get(), &TBeeper::toneQueued);
        b.beeper->PlayPreset(preset);
        QCOMPARE(queued.size(), 0);
        QCOMPARE(b.beeper->queue().Count(), 0);
        QVERIFY(!b.beeper->soundThread().isRunning());
    }

    // Outside 40..5000 Hz and for a rest, the step is silence of its length.
    void audibleRange() {
        Beeper b;
        // Traced against the expected line: 39 is below the range and 5001 above it, so both give
        // silence. 40 and 5000 are the inclusive edges and play as given. 1 is a rest, and 0 and
        // 65535 fall outside, so each becomes 0/7.
        for (uint16_t hz : {39, 40, 5000, 5001, 1, 0, 65535})
            b.beeper->QueueTone(hz, 7);
        QVERIFY(b.rec->waitForStarted(7, 5000));
        QTRY_COMPARE(describe(b.rec->steps()), QStringLiteral("0/7 40/7 5000/7 0/7 0/7 0/7 0/7"));
    }

    // The tone under way ends; those still waiting are dropped.
    void destructionWaitsForTheCurrentToneOnly() {
        // Real-time 150 ms tones keep the first one under way while the other four still wait in
        // the queue when the beeper is reset.
        Beeper b(true);
        for (int i = 0; i < 5; ++i)
            b.beeper->QueueTone(uint16_t(400 + i), 150);
        QVERIFY(b.rec->waitForStarted(1, 5000));
        b.beeper.reset();
        const auto steps = b.rec->steps();
        // Only tone 400 was recorded, and it ran to its end: the destructor waited for it and
        // dropped the four behind it.
        QCOMPARE(steps.size(), 1);
        QVERIFY(steps[0].finished);
        QCOMPARE(steps[0].hz, uint16_t(400));
    }

    void destructionOfAnIdleBeeper() {
        Beeper b;
        b.beeper->PlayDefault();
        QVERIFY(b.rec->waitForStarted(3, 5000));
        // Waiting for an empty queue puts the worker into its wait for a command before the reset.
        QTRY_COMPARE(b.beeper->queue().Count(), 0);
        b.beeper.reset();  // the worker waits for a command: it must wake and end
        QCOMPARE(b.rec->steps().size(), 3);
    }

    // A push between the worker's empty pop and its wait still wakes it.
    void pushBeforeTheWaitIsNotMissed() {
        Beeper b;
        bool pushed = false;
        TBeeper& beeper = *b.beeper;
        // The hook runs after the worker has found the queue empty and before it waits. The pushed
        // flag limits the push to the first empty pop; without it every idle pass would add
        // another 777 tone.
        beeper.soundThread().AfterEmptyPop = [&] {
            if (pushed)
                return;
            pushed = true;
            // The tone goes onto the queue directly, not through QueueTone, in the gap the test
            // exercises.
            beeper.queue().PushBack(std::make_unique<TCmd>(TCmd{777, 3}));
        };
        beeper.QueueTone(500, 3);
        // Two started steps, 500 then 777, prove the wait did not sleep through the push.
        QVERIFY(b.rec->waitForStarted(2, 5000));
        QTRY_COMPARE(describe(b.rec->steps()), QStringLiteral("500/3 777/3"));
    }

    void queueOrder() {
        TQueueList q;
        QVERIFY(!q.PopFront());
        q.PushBack(std::make_unique<TCmd>(TCmd{1, 1}));
        q.PushBack(std::make_unique<TCmd>(TCmd{2, 2}));
        // PushFront puts 3 ahead of 1 and 2, so the order is 3, 1, 2, 4.
        q.PushFront(std::make_unique<TCmd>(TCmd{3, 3}));
        q.PushBack(std::make_unique<TCmd>(TCmd{4, 4}));
        QCOMPARE(q.Count(), 4);
        QCOMPARE(q.PopFront()->Frequency, uint16_t(3));
        QCOMPARE(q.PopFront()->Frequency, uint16_t(1));
        QCOMPARE(q.PopFront()->Frequency, uint16_t(2));
        QCOMPARE(q.Count(), 1);  // the last one is freed with the queue
    }

    void beatDuration() {
        TBeeper b;
        // A fresh beeper starts at bd_1000, which is 1000 ms per beat.
        QCOMPARE(b.BeatDuration(), TBeeper::bd_1000);
        QCOMPARE(b.BeatMilliseconds(), 1000);
        b.setBeatDuration(TBeeper::bd_500);
        QCOMPARE(b.BeatMilliseconds(), 500);
        b.setBeatDuration(TBeeper::bd_2000);
        QCOMPARE(b.BeatMilliseconds(), 2000);
    }

    // The PC speaker output writes EV_SND/SND_TONE events: the tone, then 0.
    void pcSpeakerEvents() {
        QTemporaryDir dir;
        const QString path = dir.filePath("event-spkr");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // An empty regular file at the path takes the written events, so they can be read back
        // below.
        f.close();
        {
            auto spk = PcSpeakerTone::open(path);
            QVERIFY(spk);
            PlayTone(*spk, 440, 2);
            PlayTone(*spk, 39, 2);  // silent: nothing written
            PlayTone(*spk, 1, 2);
            PlayTone(*spk, 5000, 2);
        }
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray raw = f.readAll();
        // Only 440 and 5000 are in range. Each writes its tone and then a 0, giving four events;
        // the 39 and 1 calls add none.
        QCOMPARE(raw.size(), qsizetype(4 * sizeof(input_event)));
        const auto* ev = reinterpret_cast<const input_event*>(raw.constData());
        const int want[] = {440, 0, 5000, 0};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(ev[i].type, uint16_t(EV_SND));
            QCOMPARE(ev[i].code, uint16_t(SND_TONE));
            QCOMPARE(ev[i].value, want[i]);
        }
        // A path that does not exist gives no output object.
        QVERIFY(!PcSpeakerTone::open(dir.filePath("missing")));
    }

    void findsThePcSpeaker() {
        const QString devices = QStringLiteral(
            "I: Bus=0011 Vendor=0001 Product=0001 Version=ab41\n"
            "N: Name=\"AT Translated Set 2 keyboard\"\n"
            "P: Phys=isa0060/serio0/input0\n"
            "H: Handlers=sysrq kbd event0 leds\n"
            "\n"
            "I: Bus=0010 Vendor=001f Product=0001 Version=0100\n"
            "N: Name=\"PC Speaker\"\n"
            "P: Phys=isa0061/input0\n"
            "S: Sysfs=/devices/platform/pcspkr/input/input5\n"
            "H: Handlers=kbd event12 \n"
            "B: EV=40001\n");
        // The handler comes from the block named PC Speaker: event12 from its Handlers line, with
        // the keyboard's event0 ignored.
        QCOMPARE(tone::pcSpeakerHandler(devices), QStringLiteral("event12"));
        // Cutting at the first blank line leaves only the keyboard block, so no handler is found
        // and a null QString comes back.
        QCOMPARE(tone::pcSpeakerHandler(devices.left(devices.indexOf("\n\n"))), QString());

        QTemporaryDir dir;
        QFile list(dir.filePath("devices"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write(devices.toLatin1());
        list.close();
        // With no by-path directory, the result is /dev/input/ joined with the handler from the
        // device list.
        QCOMPARE(tone::findPcSpeaker(dir.filePath("no-by-path"), list.fileName()),
                 QStringLiteral("/dev/input/event12"));
        QVERIFY(QDir(dir.path()).mkpath("by-path"));
        QFile link(dir.filePath("by-path/platform-pcspkr-event-spkr"));
        QVERIFY(link.open(QIODevice::WriteOnly));
        link.close();
        // An entry in the by-path directory named for the PC speaker is returned in preference to
        // the list's handler.
        QCOMPARE(tone::findPcSpeaker(dir.filePath("by-path"), list.fileName()), link.fileName());
        // Neither source exists, so the search gives an empty result.
        QCOMPARE(tone::findPcSpeaker(dir.filePath("none"), dir.filePath("none")), QString());
    }

    // Without a speaker device or a server, a step is silence of its length.
    void silenceFallback() {
        // Without a speaker device, this test expects the default output to fall back to silence.
        auto out = ToneOutput::createDefault(false);
        if (!tone::findPcSpeaker().isEmpty())
            QSKIP("this machine has a PC speaker device");
        QCOMPARE(out->name(), QStringLiteral("silence"));
        QElapsedTimer t;
        t.start();
        PlayTone(*out, 440, 30);
        // Silence still takes the step's length, so a 30 ms tone holds the caller for at least 30
        // ms.
        QVERIFY(t.elapsed() >= 30);
    }
};

QTEST_GUILESS_MAIN(TestBeeper)
#include "test_beeper.moc"
