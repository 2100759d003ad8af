// Capture and playback through the sound server, on a private PulseAudio
// (scripts/pulse-harness): a virtual microphone fed by paplay, and the
// speaker's monitor recorded with parec.

#include "audio/audiodevice.h"
#include "audio/audiodevices.h"
#include "audio/tacmwave.h"
#include "support/audiotools.h"
#include "support/privatepulse.h"
#include "voice/gsmcodec.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace audiotest;

namespace {
// Records the speaker's monitor while it lives.
class SpeakerRecorder {
public:
    // parec records the speaker's monitor as raw 8 kHz mono 16-bit samples. Output is appended
    // only while the test runs the event loop, which the QTRY and wait macros do.
    explicit SpeakerRecorder(int latencyMs) {
        QObject::connect(&m_parec, &QProcess::readyReadStandardOutput,
                         [this] { heard += m_parec.readAllStandardOutput(); });
        m_parec.start("parec",
                      {"--device=brivox_speaker.monitor", "--format=s16le", "--rate=8000",
                       "--channels=1", "--raw", QString("--latency-msec=%1").arg(latencyMs)});
    }
    // parec is killed and awaited so that it does not outlive the test, and the next recorder
    // starts fresh.
    ~SpeakerRecorder() {
        m_parec.kill();
        m_parec.waitForFinished(3000);
    }
    bool started() { return m_parec.waitForStarted(5000); }

    // Raw s16le samples, 8000 per second, in the order they were heard.
    QByteArray heard;

private:
    QProcess m_parec;
};
}  // namespace

class TestPulseAudio : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Started in initTestCase under the temporary directory and stopped in cleanupTestCase.
    PrivatePulse m_pulse;
    // The "system" backend is created once, after the private server is up, and every test shares
    // it.
    std::shared_ptr<AudioBackend> m_system;

    QString path(const QString& name) const { return m_dir.filePath(name); }
    // Counts the streams of one kind on the private server, for example "source-outputs" for
    // recording streams.
    static int streams(const QString& what) { return PrivatePulse::streams(what); }

private slots:
    // The whole case is skipped when a tool is missing, or when start succeeds but sets a reason
    // why the server cannot run. The 20-second 440 Hz tone feeds the virtual microphone.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        if (!haveTool("pulseaudio") || !haveTool("paplay") || !haveTool("parec") ||
            !haveTool("sox"))
            QSKIP("pulseaudio, pulseaudio-utils or sox is not installed");
        QString unavailable;
        QVERIFY(m_pulse.start(path("pulse"), &unavailable));
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        // fromSpec("system") below reaches whichever server PULSE_SERVER names, so the variable
        // has to be set by this point.
        QVERIFY(qEnvironmentVariableIsSet("PULSE_SERVER"));
        QString error;
        m_system = AudioBackend::fromSpec("system", &error);
        QVERIFY(m_system);
        QCOMPARE(makeTone(path("mic.wav"), 20, 440), QString());
    }

    void cleanupTestCase() { m_pulse.stop(); }

    // The virtual microphone plays a tone; capture hands over one 1625-byte
    // buffer per second, each holding the tone.
    void captureFromMicrophone() {
        QProcess feed;
        feed.start(PrivatePulse::harness(), {"feed", m_pulse.dir(), path("mic.wav")});
        QVERIFY(feed.waitForStarted(5000));

        TACMWaveIn in;
        in.setAudioBackend(m_system);
        QSignalSpy errors(&in, &TACMWaveIn::deviceError);
        QList<QByteArray> got;
        QList<qint64> at;
        QElapsedTimer clock;
        clock.start();
        // Each buffer and its arrival time are kept so that both content and pacing can be
        // checked.
        in.OnData = [&](const char* d, int n) {
            got.append(QByteArray(d, n));
            at.append(clock.elapsed());
        };
        const CodecFormat format;
        in.Open(&format);
        QCOMPARE(errors.count(), 0);
        QVERIFY(in.isOpen());
        // A second Open must not add a stream, so the count stays at 1.
        in.Open(&format);  // ignored: still one recording stream
        QCOMPARE(streams("source-outputs"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(got.size() >= 4, 10000);
        in.Close();
        // Closing twice must be harmless, and the stream must disappear from the server.
        in.Close();
        QTRY_COMPARE_WITH_TIMEOUT(streams("source-outputs"), 0, 3000);
        feed.kill();
        feed.waitForFinished(3000);

        // Each buffer is 1625 bytes of GSM, decoded back to PCM. It must be loud (RMS above 2000)
        // and peak at the 440 Hz of the feed.
        GsmDecoder dec;
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].size(), 1625);
            if (i == 0)
                continue;  // may start before the tone does
            const auto pcm = samplesOf(dec.decode(got[i]));
            QVERIFY2(rms(pcm) > 2000, qPrintable(QString::number(rms(pcm))));
            QCOMPARE(dominantHz(pcm), 440);
        }
        // Gaps are checked from the third buffer on, since the first one comes from whenever Open
        // happened. The 500–1600 ms window is around one buffer per second.
        for (int i = 2; i < at.size(); ++i) {
            const qint64 gap = at[i] - at[i - 1];
            QVERIFY2(gap > 500 && gap < 1600, qPrintable(QString::number(gap)));
        }
    }

    // Blocks queued back to back come out of the speaker.
    void playbackReachesSink() {
        SpeakerRecorder rec(50);
        QVERIFY(rec.started());
        const QByteArray& heard = rec.heard;

        QCOMPARE(makeTone(path("spk.wav"), 2, 1000), QString());
        GsmEncoder enc;
        // The 2-second tone encodes to two 1625-byte buffers, which are played back to back.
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
        // A call's stream: the desktop may pause music and pick a headset.
        QVERIFY(PrivatePulse::pactl({"list", "sink-inputs"}).contains("media.role = \"phone\""));
        out.Play(blocks.constData(), 1625);
        out.Play(blocks.constData() + 1625, 1625);

        // Slides a one-second window (8000 samples) in 100 ms steps (800 samples), looking for a
        // loud 1 kHz stretch anywhere in what was heard.
        auto toneHeard = [&] {
            const auto s = samplesOf(heard);
            for (size_t i = 0; i + 8000 <= s.size(); i += 800)
                if (rms(s, i, 8000) > 2000 && dominantHz(s, i, 8000) == 1000)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(toneHeard(), 10000);
        out.Close();
        QTRY_COMPARE_WITH_TIMEOUT(streams("sink-inputs"), 0, 3000);
        // Play after Close queues nothing and raises no error.
        out.Play(blocks.constData(), 1625);  // after Close: dropped quietly
        QCOMPARE(out.queuedBytes(), 0);
        QCOMPARE(errors.count(), 0);
    }

    // Sound written to the speaker without a feed plays as written: a short
    // sound on an idle stream does not wait for a full buffer, and pieces
    // written after the stream ran dry play too.
    void writtenSoundPlays_data() {
        QTest::addColumn<int>("pieceMs");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<bool>("dryBetween");
        QTest::newRow("one short sound") << 120 << 1 << false;
        QTest::newRow("pieces back to back") << 40 << 10 << false;
        QTest::newRow("pieces after running dry") << 120 << 3 << true;
    }
    void writtenSoundPlays() {
        QFETCH(int, pieceMs);
        QFETCH(int, pieces);
        QFETCH(bool, dryBetween);
        // A 20 ms latency hands the recording over in smaller pieces, so the counts below track
        // the sound closely.
        SpeakerRecorder rec(20);
        QVERIFY(rec.started());
        const QByteArray& heard = rec.heard;
        // The recorder runs before anything is written.
        QTRY_VERIFY_WITH_TIMEOUT(heard.size() >= 800, 5000);

        QCOMPARE(makeTone(path("piece.wav"), pieceMs / 1000.0, 1000), QString());
        const QByteArray piece = readWavData(path("piece.wav"));
        // The backend's playback is driven directly, without TACMWaveOut's buffers; start gives
        // the reason when it fails.
        auto playback = m_system->createPlayback();
        QString why;
        QVERIFY2(playback->start(&why), qPrintable(why));
        // Counts, in samples, the 10 ms windows (80 samples) with an RMS above 2000.
        auto loudSamples = [&] {
            qsizetype n = 0;
            const auto s = samplesOf(heard);
            for (size_t i = 0; i + 80 <= s.size(); i += 80)
                if (rms(s, i, 80) > 2000)
                    n += 80;
            return n;
        };
        // The last 100 ms has an RMS under 100: the stream has gone quiet.
        auto quietTail = [&] {
            const auto s = samplesOf(heard);
            return s.size() >= 800 && rms(s, s.size() - 800, 800) < 100;
        };
        // Samples per piece at 8 samples per ms. For 3 × 120 ms, 2880 are expected: at least 2304
        // heard, at most 3040, which allows two windows of slack.
        const qsizetype perPiece = qsizetype(pieceMs) * 8;
        for (int i = 0; i < pieces; ++i) {
            QVERIFY(playback->write(piece));
            if (dryBetween) {
                // Heard, then silence: the stream has run dry.
                QTRY_VERIFY_WITH_TIMEOUT(
                    loudSamples() >= (i + 1) * perPiece * 8 / 10 && quietTail(), 5000);
            }
        }
        // Loud 1 kHz sound, as much as was written (less what the edges of
        // the recorder's pieces cut), without waiting for more.
        const qsizetype expected = pieces * perPiece;
        QTRY_VERIFY_WITH_TIMEOUT(loudSamples() >= expected * 8 / 10, 5000);
        QVERIFY2(loudSamples() <= expected + 160, qPrintable(QString::number(loudSamples())));
        playback->stop();
        // Once stopped, the playback refuses writes.
        QVERIFY(!playback->write(piece));
    }

    // The devices listed are the server's speakers and microphones (no
    // monitors), as they come and go; the call's open streams move to the
    // devices chosen and back to the defaults.
    void chosenDevicesTakeTheOpenStreams() {
        using audio::DeviceChoice;
        using PA = PrivatePulse;
        const auto devices = m_system->deviceList();
        QVERIFY(devices->serverAvailable());
        QSignalSpy listed(devices.get(), &audio::AudioDeviceList::changed);
        const auto names = [](const QList<audio::DeviceInfo>& list) {
            QStringList out;
            for (const auto& d : list)
                out << d.name;
            return out;
        };
        QCOMPARE(names(devices->microphones()), QStringList{"brivox_mic"});
        // pactl prints the index of each module it loads. Cleanup unloads by that index, and
        // micro_usb listens to casque's monitor.
        const QString headset = PA::pactl({"load-module", "module-null-sink", "sink_name=casque",
                                           "sink_properties=device.description=Casque",
                                           "format=s16le", "rate=8000", "channels=1"})
                                    .trimmed();
        const QString usbMic =
            PA::pactl({"load-module", "module-remap-source", "master=casque.monitor",
                       "source_name=micro_usb", "source_properties=device.description=Micro_USB",
                       "format=s16le", "rate=8000", "channels=1"})
                .trimmed();
        // The guard resets the choices and unloads both modules even when a check fails partway,
        // so later tests see the server as it was.
        auto cleanup = qScopeGuard([&] {
            DeviceChoice::instance().setChosen(DeviceChoice::Role::Speaker, {});
            DeviceChoice::instance().setChosen(DeviceChoice::Role::Microphone, {});
            PA::pactl({"unload-module", usbMic});
            PA::pactl({"unload-module", headset});
        });
        QTRY_VERIFY_WITH_TIMEOUT(names(devices->speakers()).contains("casque"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(names(devices->microphones()).contains("micro_usb"), 5000);
        QVERIFY(listed.count() >= 1);
        QVERIFY(devices->speakers().contains(audio::DeviceInfo{"casque", "Casque"}));
        // casque.monitor is not listed: monitors are left out of the microphones.
        QCOMPARE(names(devices->microphones()), (QStringList{"brivox_mic", "micro_usb"}));

        // Where the call's streams are: the device of our "Voix" stream.
        const auto deviceOf = [](const char* streams, const char* devicesKind, const char* key) {
            QHash<int, QString> byIndex;
            for (const QJsonValue d :
                 QJsonDocument::fromJson(PA::pactl({"-f", "json", "list", devicesKind}).toUtf8())
                     .array())
                byIndex[d["index"].toInt()] = d["name"].toString();
            for (const QJsonValue s :
                 QJsonDocument::fromJson(PA::pactl({"-f", "json", "list", streams}).toUtf8())
                     .array())
                if (s["properties"]["media.name"].toString() == "Voix")
                    return byIndex.value(s[key].toInt());
            return QString();
        };
        const auto speakerOfCall = [&] { return deviceOf("sink-inputs", "sinks", "sink"); };
        const auto micOfCall = [&] { return deviceOf("source-outputs", "sources", "source"); };

        TACMWaveOut out;
        TACMWaveIn in;
        out.setAudioBackend(m_system);
        in.setAudioBackend(m_system);
        const CodecFormat format;
        out.Open(&format);
        in.Open(&format);
        QVERIFY(out.isOpen() && in.isOpen());
        QCOMPARE(speakerOfCall(), QString("brivox_speaker"));
        QCOMPARE(micOfCall(), QString("brivox_mic"));

        // Choosing devices moves streams that are already open; it does not wait for the next
        // Open.
        DeviceChoice::instance().setChosen(DeviceChoice::Role::Speaker, "casque");
        DeviceChoice::instance().setChosen(DeviceChoice::Role::Microphone, "micro_usb");
        QTRY_COMPARE_WITH_TIMEOUT(speakerOfCall(), QString("casque"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(micOfCall(), QString("micro_usb"), 5000);
        // The next call opens on them.
        out.Close();
        in.Close();
        out.Open(&format);
        in.Open(&format);
        QCOMPARE(speakerOfCall(), QString("casque"));
        QCOMPARE(micOfCall(), QString("micro_usb"));

        DeviceChoice::instance().setChosen(DeviceChoice::Role::Speaker, {});
        DeviceChoice::instance().setChosen(DeviceChoice::Role::Microphone, {});
        QTRY_COMPARE_WITH_TIMEOUT(speakerOfCall(), QString("brivox_speaker"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(micOfCall(), QString("brivox_mic"), 5000);

        // A chosen microphone unplugged: a call opens on the default.
        DeviceChoice::instance().setChosen(DeviceChoice::Role::Microphone, "micro_usb");
        in.Close();
        PA::pactl({"unload-module", usbMic});
        QTRY_VERIFY_WITH_TIMEOUT(!names(devices->microphones()).contains("micro_usb"), 5000);
        QVERIFY(!DeviceChoice::instance().present(DeviceChoice::Role::Microphone));
        in.Open(&format);
        QVERIFY(in.isOpen());
        QCOMPARE(micOfCall(), QString("brivox_mic"));
        in.Close();
        out.Close();
    }
};

QTEST_GUILESS_MAIN(TestPulseAudio)
#include "test_pulseaudio.moc"
