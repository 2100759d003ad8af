// Ring, speaker tones and mixer against a private PulseAudio
// (scripts/pulse-harness): what is played is heard on the null sink's
// monitor, and volumes are checked with pactl.

#include "audio/audiodevice.h"
#include "audio/audiomixer.h"
#include "audio/beeper.h"
#include "audio/mixerdevice.h"
#include "audio/simplesound.h"
#include "audio/toneoutput.h"
#include "audio/volumesliders.h"
#include "audio/waveplayer.h"
#include "support/audiotools.h"
#include "support/privatepulse.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace audiotest;

namespace {

QString pactl(const QStringList& args) {
    return PrivatePulse::pactl(args);
}

// The first raw volume in `pactl get-sink-volume`'s answer ("mono: 32768 / 50% ...").
int rawVolume(const QString& text) {
    // The capture takes the digits between the first colon and the next slash, so "mono: 32768 /
    // 50% ..." gives 32768. With no match it gives -1, which fails every tolerance check below.
    // Stereo answers are split on ',' first, so each piece yields its own channel.
    static const QRegularExpression re(QStringLiteral(":\\s*(\\d+)\\s*/"));
    const auto m = re.match(text);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Records the sink's monitor while it lives.
class Monitor {
public:
    // parec records the monitor as signed 16-bit mono at 8000 Hz: 2 bytes per sample and 8000
    // samples a second. Each chunk that arrives is appended to m_heard while the test's event loop
    // runs.
    Monitor() {
        m_rec.start("parec", {"--device=brivox_speaker.monitor", "--format=s16le", "--rate=8000",
                              "--channels=1", "--raw", "--latency-msec=50"});
        QObject::connect(&m_rec, &QProcess::readyReadStandardOutput,
                         [this] { m_heard += m_rec.readAllStandardOutput(); });
    }
    // The recorder is killed and given up to 3 s to exit, so no parec process outlives the test.
    ~Monitor() {
        m_rec.kill();
        m_rec.waitForFinished(3000);
    }
    // Waits up to 5 s. Callers check it before relying on anything heard.
    bool started() { return m_rec.waitForStarted(5000); }
    // The count is in samples, not bytes: 16000 bytes are 8000 samples, one second.
    qsizetype size() const { return m_heard.size() / 2; }
    // Loud 100 ms windows after sample `from` whose strongest frequency is one of hz.
    int loudWindows(qsizetype from, std::initializer_list<int> hz) const {
        const auto s = samplesOf(m_heard);
        int n = 0;
        for (size_t i = size_t(from); i + 800 <= s.size(); i += 800) {
            if (rms(s, i, 800) < 1000)
                continue;
            const int f = dominantHz(s, i, 800);
            for (int want : hz)
                if (std::abs(f - want) <= 20)
                    ++n;
        }
        return n;
    }
    // The RMS of everything heard from sample `from` onward, used to prove near-silence.
    double level(qsizetype from) const {
        const auto s = samplesOf(m_heard);
        return rms(s, size_t(from), s.size());
    }

private:
    QProcess m_rec;
    // Raw s16le bytes as parec delivered them.
    QByteArray m_heard;
};

}  // namespace

// m_dir is declared before m_pulse, so the directory exists before the server is built and
// outlives it on destruction.
class TestRingPulse : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    PrivatePulse m_pulse;

    // Tests poll this with "sink-inputs" to see a playback stream appear on the server and go
    // away.
    static int streams(const QString& what) { return PrivatePulse::streams(what); }

private slots:
    // A server that cannot start fails the test. A server reported as unavailable skips the whole
    // case instead. The "system" backend then sends every player in the process to that server.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        if (!haveTool("pulseaudio") || !haveTool("pactl") || !haveTool("parec"))
            QSKIP("pulseaudio or pulseaudio-utils is not installed");
        QString unavailable;
        QVERIFY(m_pulse.start(m_dir.filePath("pulse"), &unavailable));
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        QString error;
        AudioBackend::setProcessDefault(AudioBackend::fromSpec("system", &error));
    }

    void cleanupTestCase() {
        // Any sound a failed test left running is stopped before its server goes away.
        SimpleSound::instance().stop();
        m_pulse.stop();
    }

    // The looping ring is heard while active and stops with Active false.
    void ringIsHeardUntilStopped() {
        // The monitor starts first so the ring's opening is captured; the checks below count from
        // sample 0.
        Monitor mon;
        QVERIFY(mon.started());
        QFile f(QStringLiteral(BRIVOX_SOURCE_DIR "/resources/defaut.wav"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        TWavePlayer p;
        p.Sound = f.readAll();
        p.Loop = true;
        p.StopOthers = true;
        p.setActive(true);
        QVERIFY(p.Active());
        // Exactly one playback stream must appear within 5 s.
        QTRY_COMPARE_WITH_TIMEOUT(streams("sink-inputs"), 1, 5000);
        // Straight on the server, named as the program, heard where the desktop's events are.
        const QString inputs = pactl({"list", "sink-inputs"});
        QVERIFY2(inputs.contains("media.role = \"event\"") &&
                     inputs.contains("application.name = \"Brivox\"") &&
                     inputs.contains("media.name = \"Brivox\""),
                 qPrintable(inputs));
        // Two loops at least: the ring's two tones come back.
        QTRY_VERIFY_WITH_TIMEOUT(mon.loudWindows(0, {988, 784}) >= 20, 10000);
        p.setActive(false);
        QTRY_COMPARE_WITH_TIMEOUT(streams("sink-inputs"), 0, 5000);
        // 2400 samples (0.3 s) are skipped past the moment the stream went, so audio still in the
        // pipeline is not counted.
        const qsizetype after = mon.size() + 2400;  // what was buffered has drained
        // Waits for one more second (8000 samples) of recording after that point.
        QTRY_VERIFY_WITH_TIMEOUT(mon.size() > after + 8000, 10000);
        QCOMPARE(mon.loudWindows(after, {988, 784}), 0);
        // No tone window and an RMS under 100 over that second mean the sink fell silent.
        QVERIFY2(mon.level(after) < 100, qPrintable(QString::number(mon.level(after))));
    }

    // With Loop left unset, setActive returns with Active false while the sound keeps playing;
    // stopped fires once when it ends by itself.
    void ringOnceEndsByItself() {
        QFile f(QStringLiteral(BRIVOX_SOURCE_DIR "/resources/defaut.wav"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        TWavePlayer p;
        p.Sound = f.readAll();
        QSignalSpy stopped(&p, &TWavePlayer::stopped);
        p.setActive(true);
        QVERIFY(!p.Active());
        QVERIFY(SimpleSound::instance().isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(!SimpleSound::instance().isPlaying(), 10000);
        QCOMPARE(stopped.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(streams("sink-inputs"), 0, 5000);
        // Played to the end, synchronously.
        p.WaitToStop = true;
        // The 44-byte header plus 1102 bytes of the 11025 Hz 8-bit mono ring is about 0.1 s. With
        // WaitToStop, setActive returns only after the sound ends, so the stream count is already
        // 0 without polling.
        p.Sound = p.Sound.left(44 + 1102);  // 0.1 s
        QSignalSpy refused(&p, &TWavePlayer::refused);
        p.setActive(true);
        QCOMPARE(refused.size(), 0);
        QCOMPARE(streams("sink-inputs"), 0);
    }

    // With no PC speaker device, the beeper's tones are sines on the server.
    void beeperSoundsOnTheServer() {
        // When a PC speaker device is found the beeper uses it, and nothing would reach the
        // server.
        if (!tone::findPcSpeaker().isEmpty())
            QSKIP("this machine has a PC speaker device, which comes first");
        Monitor mon;
        QVERIFY(mon.started());
        TBeeper b;
        // Tones at 1000 and 600 are queued around an entry of 1. Each of the two must give at
        // least 4 loud 100 ms windows below.
        b.QueueTone(1000, 700);
        b.QueueTone(1, 300);
        b.QueueTone(600, 700);
        // Named as the program, with a role, like the ring.
        QTRY_COMPARE_WITH_TIMEOUT(streams("sink-inputs"), 1, 5000);
        const QString inputs = pactl({"list", "sink-inputs"});
        QVERIFY2(inputs.contains("media.role = \"event\"") &&
                     inputs.contains("application.name = \"Brivox\"") &&
                     inputs.contains("media.name = \"Brivox\""),
                 qPrintable(inputs));
        QTRY_VERIFY_WITH_TIMEOUT(mon.loudWindows(0, {1000}) >= 4, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(mon.loudWindows(0, {600}) >= 4, 10000);
        // The queue must drain before the stream is checked to be released.
        QTRY_VERIFY_WITH_TIMEOUT(b.queue().Count() == 0, 5000);
        // The stream is let go once the queue is empty.
        QTRY_COMPARE_WITH_TIMEOUT(streams("sink-inputs"), 0, 5000);
    }

    // The start-up leaves a muted, unbalanced speaker and a quiet microphone
    // exactly as they were; the user's move keeps the balance and un-mutes;
    // pactl's changes move the sliders and are not written back.
    void mixerOnTheServer() {
        // A two-channel null sink lets left and right volumes differ. Its trimmed answer is the
        // module index, unloaded at the end.
        const QString module = pactl({"load-module", "module-null-sink", "sink_name=brivox_stereo",
                                      "format=s16le", "rate=8000", "channels=2"})
                                   .trimmed();
        QVERIFY(!module.isEmpty());
        const QString defaultSink = pactl({"get-default-sink"}).trimmed();
        pactl({"set-default-sink", "brivox_stereo"});
        // The guard restores the former default sink and unloads the module on every return,
        // including the early return of a failed QCOMPARE.
        const auto restore = qScopeGuard([&] {
            pactl({"set-default-sink", defaultSink});
            pactl({"unload-module", module});
        });
        // pactl prints nothing when the set succeeds.
        QCOMPARE(pactl({"set-sink-volume", "brivox_stereo", "30%", "45%"}), QString());
        // A muted, unbalanced speaker and a quiet, muted microphone: state that start-up must
        // leave exactly as found.
        pactl({"set-sink-mute", "brivox_stereo", "1"});
        pactl({"set-source-volume", "brivox_mic", "15%"});
        pactl({"set-source-mute", "brivox_mic", "1"});
        // Four readings, taken before and after StartUp to prove it wrote nothing.
        const auto levels = [] {
            return QStringList{pactl({"get-sink-volume", "brivox_stereo"}),
                               pactl({"get-sink-mute", "brivox_stereo"}),
                               pactl({"get-source-volume", "brivox_mic"}),
                               pactl({"get-source-mute", "brivox_mic"})};
        };
        const QStringList before = levels();

        TAudioMixer m(MixerBackend::createPulse());
        QCOMPARE(m.DeviceCount(), 1);
        QCOMPARE(m.MixerId(), 0);
        QVERIFY(m.Destinations());
        QCOMPARE(m.Destinations()->Count(), 2);
        // Destination 1's connections are the recording sources.
        const TMixerConnections& sources = m.Destinations()->Items(1).Connections;
        int mics = 0;
        for (int i = 0; i < sources.Count(); ++i)
            if (sources.Items(i).Line.componentType == mixer::kSrcMicrophone)
                ++mics;
        QCOMPARE(mics, 1);  // brivox_mic; the monitors are not microphones

        TVolumeSliders s(m);
        // StartUp only reads: the speaker slider takes the louder channel, 45% of 65536, which is
        // 29491.2, so 29491. The microphone's 15% gives 9830.
        s.StartUp();
        QVERIFY(s.micAvailable());
        QCOMPARE(sources.Items(s.MicrophoneConnection).Line.componentType, mixer::kSrcMicrophone);
        QVERIFY2(std::abs(s.outPosition() - 29491) <= 1, qPrintable(before[0]));  // 45 %
        QVERIFY(std::abs(s.micPosition() - 9830) <= 1);                           // 15 %
        QCOMPARE(levels(), before);

        // The move: the louder channel at the slider, the other at 30:45 of it.
        s.setOutPosition(45000);
        const QStringList vol = pactl({"get-sink-volume", "brivox_stereo"}).split(',');
        QCOMPARE(vol.size(), 2);
        QVERIFY2(std::abs(rawVolume(vol[0]) - 30000) <= 2, qPrintable(vol.join(',')));
        QVERIFY2(std::abs(rawVolume(vol[1]) - 45000) <= 2, qPrintable(vol.join(',')));
        QVERIFY(pactl({"get-sink-mute", "brivox_stereo"}).contains("no"));
        // 16384 is 25%; the microphone's mute is cleared as well.
        s.setMicPosition(16384);
        QVERIFY(std::abs(rawVolume(pactl({"get-source-volume", "brivox_mic"})) - 16384) <= 1);
        QVERIFY(pactl({"get-source-mute", "brivox_mic"}).contains("no"));

        QSignalSpy changes(&m, &TAudioMixer::OnControlChange);
        // A change from outside, 20000/10000 raw: the slider must follow the louder channel to
        // 20000.
        pactl({"set-sink-volume", "brivox_stereo", "20000", "10000"});
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(s.outPosition() - 20000) <= 1, 5000);
        QVERIFY(changes.size() >= 1);
        pactl({"set-source-volume", "brivox_mic", "50000"});
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(s.micPosition() - 50000) <= 1, 5000);
        // Had the slider written back with the earlier 30:45 balance, the channels would read
        // about 13333/20000. They must stay 20000/10000.
        const QStringList left = pactl({"get-sink-volume", "brivox_stereo"}).split(',');
        QVERIFY2(
            std::abs(rawVolume(left[0]) - 20000) <= 1 && std::abs(rawVolume(left[1]) - 10000) <= 1,
            qPrintable(left.join(',')));
    }

    void noServerNoMixer() {
        // PULSE_SERVER points at a missing socket only while the backend is created, then is
        // restored. The mixer built on that backend must find no device, return an id of -1 and
        // report no microphone.
        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/brivox-no-server");
        auto backend = MixerBackend::createPulse();
        qputenv("PULSE_SERVER", saved);
        TAudioMixer m(backend);
        QCOMPARE(m.DeviceCount(), 0);
        QCOMPARE(m.MixerId(), -1);
        TVolumeSliders s(m);
        s.StartUp();
        QVERIFY(!s.micAvailable());
    }
};

QTEST_GUILESS_MAIN(TestRingPulse)
#include "test_ring_pulse.moc"
