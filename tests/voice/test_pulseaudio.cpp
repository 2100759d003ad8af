// Capture and playback through the sound server, on a private PulseAudio
// (scripts/pulse-harness): a virtual microphone fed by paplay, and the
// speaker's monitor recorded with parec.

#include "audiotools.h"
#include "platform/audiodevice.h"
#include "voice/gsmcodec.h"
#include "voice/tacmwave.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace audiotest;

// Starts a private PulseAudio through the harness script, copies the KEY=VALUE lines it prints
// into the environment, and only then creates the "system" backend, so that backend connects to
// the private server. Capture is tested by feeding a tone into the virtual microphone and decoding
// what TACMWaveIn hands over with GsmDecoder. Playback is tested by recording the speaker's
// monitor with parec while TACMWaveOut plays GSM blocks. Both tests count client streams with
// pactl to check that a second Open adds no stream and that Close removes it. cleanupTestCase
// stops the server only if its pid file exists.
class TestPulseAudio : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_pulseDir;
    QString m_harness = QStringLiteral(BRIVOX_SOURCE_DIR "/scripts/pulse-harness");
    // Created once in initTestCase, after the environment is set, and shared by every device under
    // test.
    std::shared_ptr<AudioBackend> m_system;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Streams of clients (not of the harness's own modules) in
    // `pactl list short WHAT`: the third column names the client.
    int streams(const QString& what) {
        QProcess p;
        p.start("pactl", {"list", "short", what});
        // Gives -1 if pactl hangs past 5 s, so any comparison with 0 or 1 fails.
        if (!p.waitForFinished(5000))
            return -1;
        int n = 0;
        for (const QString& line :
             QString::fromLocal8Bit(p.readAll()).split('\n', Qt::SkipEmptyParts))
            if (const QStringList cols = line.split('\t'); cols.size() > 2 && cols[2] != "-")
                ++n;
        return n;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        if (!haveTool("pulseaudio") || !haveTool("paplay") || !haveTool("parec") ||
            !haveTool("sox"))
            QSKIP("pulseaudio, pulseaudio-utils or sox is not installed");
        m_pulseDir = path("pulse");
        QProcess h;
        h.start(m_harness, {"start", m_pulseDir, "--watch",
                            QString::number(QCoreApplication::applicationPid())});
        QVERIFY(h.waitForFinished(20000));
        const QString out = QString::fromLocal8Bit(h.readAllStandardOutput());
        // A failed start skips the case instead of failing it, quoting the harness's stderr.
        if (h.exitCode() != 0)
            QSKIP(qPrintable("the private PulseAudio did not start: " +
                             QString::fromLocal8Bit(h.readAllStandardError())));
        // Before anything touches Qt Multimedia, which connects once.
        for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
            // eq > 0 skips lines with no key before the '='.
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                qputenv(line.left(eq).toLocal8Bit().constData(), line.mid(eq + 1).toLocal8Bit());
        }
        QVERIFY(qEnvironmentVariableIsSet("PULSE_SERVER"));
        QString error;
        m_system = AudioBackend::fromSpec("system", &error);
        QVERIFY(m_system);
        QCOMPARE(makeTone(path("mic.wav"), 20, 440), QString());
    }

    void cleanupTestCase() {
        // m_pulseDir stays empty when the case was skipped before the harness ran.
        if (!m_pulseDir.isEmpty() && QFile::exists(m_pulseDir + "/pulseaudio.pid"))
            QProcess::execute(m_harness, {"stop", m_pulseDir});
    }

    // The virtual microphone plays a tone; capture hands over one 1625-byte
    // buffer per second, each holding the tone.
    void captureFromMicrophone() {
        QProcess feed;
        feed.start(m_harness, {"feed", m_pulseDir, path("mic.wav")});
        QVERIFY(feed.waitForStarted(5000));

        TACMWaveIn in;
        in.setAudioBackend(m_system);
        QSignalSpy errors(&in, &TACMWaveIn::deviceError);
        QList<QByteArray> got;
        QList<qint64> at;
        QElapsedTimer clock;
        clock.start();
        // Each buffer is copied and stamped with the milliseconds since the clock started.
        in.OnData = [&](const char* d, int n) {
            got.append(QByteArray(d, n));
            at.append(clock.elapsed());
        };
        const CodecFormat format;
        in.Open(&format);
        QCOMPARE(errors.count(), 0);
        QVERIFY(in.isOpen());
        in.Open(&format);  // ignored: still one recording stream
        QCOMPARE(streams("source-outputs"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(got.size() >= 4, 10000);
        in.Close();
        in.Close();
        // Polled, because the server may take a moment to remove the stream.
        QTRY_COMPARE_WITH_TIMEOUT(streams("source-outputs"), 0, 3000);
        feed.kill();
        feed.waitForFinished(3000);

        GsmDecoder dec;
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].size(), 1625);
            if (i == 0)
                continue;  // may start before the tone does
            const auto pcm = samplesOf(dec.decode(got[i]));
            QVERIFY2(rms(pcm) > 2000, qPrintable(QString::number(rms(pcm))));
            QCOMPARE(dominantHz(pcm), 440);
        }
        // The first gap is skipped; after it, buffers must come between 0.5 and 1.6 s apart.
        for (int i = 2; i < at.size(); ++i) {
            const qint64 gap = at[i] - at[i - 1];
            QVERIFY2(gap > 500 && gap < 1600, qPrintable(QString::number(gap)));
        }
    }

    // Blocks queued back to back come out of the speaker.
    void playbackReachesSink() {
        QProcess rec;
        // Raw mono s16le at 8000 Hz matches samplesOf and the 8000-sample windows below.
        rec.start("parec", {"--device=brivox_speaker.monitor", "--format=s16le", "--rate=8000",
                            "--channels=1", "--raw", "--latency-msec=50"});
        QVERIFY(rec.waitForStarted(5000));
        QByteArray heard;
        // The QTRY macros spin the event loop, which lets this slot keep appending to heard.
        connect(&rec, &QProcess::readyReadStandardOutput, this,
                [&] { heard += rec.readAllStandardOutput(); });

        QCOMPARE(makeTone(path("spk.wav"), 2, 1000), QString());
        GsmEncoder enc;
        const QByteArray blocks = enc.encode(readWavData(path("spk.wav")));
        TACMWaveOut out;
        out.setAudioBackend(m_system);
        QSignalSpy errors(&out, &TACMWaveOut::deviceError);
        const CodecFormat format;
        out.Open(&format);
        out.Open(&format);
        QVERIFY(out.isOpen());
        QCOMPARE(errors.count(), 0);
        QCOMPARE(streams("sink-inputs"), 1);
        out.Play(blocks.constData(), 1625);
        out.Play(blocks.constData() + 1625, 1625);

        auto toneHeard = [&] {
            const auto s = samplesOf(heard);
            // A one-second window (8000 samples) slides in 800-sample steps; one loud window
            // dominated by 1000 Hz is enough.
            for (size_t i = 0; i + 8000 <= s.size(); i += 800)
                if (rms(s, i, 8000) > 2000 && dominantHz(s, i, 8000) == 1000)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(toneHeard(), 10000);
        out.Close();
        QTRY_COMPARE_WITH_TIMEOUT(streams("sink-inputs"), 0, 3000);
        rec.kill();
        rec.waitForFinished(3000);
        // After Close, Play must queue nothing and emit no deviceError.
        out.Play(blocks.constData(), 1625);  // after Close: dropped quietly
        QCOMPARE(out.queuedBytes(), 0);
        QCOMPARE(errors.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPulseAudio)
#include "test_pulseaudio.moc"
