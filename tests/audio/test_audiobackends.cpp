// The backend registry: every name gives a backend whose parts all exist, and
// the forms the usage texts show are the ones the registry takes.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>

#include "audio/audiodevice.h"
#include "audio/mixerdevice.h"
#include "audio/resample.h"
#include "audio/simplesound.h"
#include "audio/toneoutput.h"
#include "platform/wavfile.h"

class TestAudioBackends : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QFile in(m_dir.filePath("in.wav"));
        QVERIFY(in.open(QIODevice::WriteOnly));
        in.write(wav::voicePcmHeader(1600) + QByteArray(1600, '\0'));
    }

    void specs_data() {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<bool>("accepted");  // by the syntax check of the options
        QTest::addColumn<bool>("created");   // opens its files too
        QTest::newRow("system") << "system" << true << true;
        QTest::newRow("null") << "null" << true << true;
        QTest::newRow("file") << "file:$/in.wav,$/out.wav" << true << true;
        QTest::newRow("file, missing input") << "file:$/none.wav,$/out.wav" << true << false;
        QTest::newRow("file, one path") << "file:$/in.wav" << false << false;
        QTest::newRow("file, no argument") << "file" << false << false;
        QTest::newRow("null with an argument") << "null:x" << false << false;
        QTest::newRow("unknown") << "alsa" << false << false;
        QTest::newRow("empty") << "" << false << false;
    }
    void specs() {
        QFETCH(QString, spec);
        QFETCH(bool, accepted);
        QFETCH(bool, created);
        spec.replace("$", m_dir.path());
        QCOMPARE(AudioBackend::acceptsSpec(spec), accepted);
        QString error;
        const std::unique_ptr<AudioBackend> backend = AudioBackend::fromSpec(spec, &error);
        QCOMPARE(backend != nullptr, created);
        QCOMPARE(error.isEmpty(), created);
        if (!created)
            QVERIFY2(error.startsWith("--audio: "), qPrintable(error));
    }

    // Without a sound server a backend still gives every part: no mixer
    // device, a silent sound output, and tones on the PC speaker or silence.
    void deviceFreeBackendsGiveEveryPart_data() {
        QTest::addColumn<QString>("spec");
        QTest::newRow("null") << "null";
        QTest::newRow("file") << "file:$/in.wav,$/out.wav";
    }
    void deviceFreeBackendsGiveEveryPart() {
        QFETCH(QString, spec);
        spec.replace("$", m_dir.path());
        const std::unique_ptr<AudioBackend> backend = AudioBackend::fromSpec(spec, nullptr);
        QVERIFY(backend);
        QCOMPARE(backend->spec(), spec);
        QVERIFY(backend->createCapture());
        QVERIFY(backend->createPlayback());
        const std::shared_ptr<MixerBackend> mixer = backend->createMixer();
        QVERIFY(mixer);
        QCOMPARE(mixer->deviceCount(), 0);
        QVERIFY(dynamic_cast<SilentSoundOutput*>(backend->createSoundOutput().get()));
        const std::unique_ptr<ToneOutput> tone = backend->createToneOutput();
        QVERIFY(tone);
        QVERIFY2(tone->name() == "silence" || tone->name().startsWith("pcspkr:"),
                 qPrintable(tone->name()));
    }

    // A fed file speaker stands for a sound card, though it takes its sound
    // lazily: sound that reaches its feed (after catchUp(), as the voice path
    // does) plays from the next period on, never earlier and no later (the
    // voice bench reads delays off it).
    void fedFileSpeakerPlaysFromTheNextPeriod() {
        const QString out = m_dir.filePath("fed.wav");
        auto backend =
            AudioBackend::fromSpec("file:" + m_dir.filePath("in.wav") + "," + out, nullptr);
        QVERIFY(backend);
        auto playback = backend->createPlayback();
        bool loud = false;
        int pulls = 0;
        playback->setFeed([&] {
            ++pulls;
            // Loud: 0x4040 in every sample.
            return QByteArray(320, loud ? '\x40' : '\0');
        });
        // Two clocks around the speaker's own: one never behind it, one
        // never ahead of it.
        QElapsedTimer notBehind;
        notBehind.start();
        QString why;
        QVERIFY2(playback->start(&why), qPrintable(why));
        QElapsedTimer notAhead;
        notAhead.start();
        // Some periods pass untaken, as between two datagrams.
        QTRY_VERIFY(pulls >= 8);
        const qint64 earliestNs = notAhead.nsecsElapsed();
        playback->catchUp();
        constexpr qint64 kPeriodNs = 20000000;
        const qint64 latestNs = notBehind.nsecsElapsed() + kPeriodNs;
        loud = true;
        QTRY_VERIFY(pulls >= 16);
        playback->stop();

        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray pcm = f.readAll().mid(wav::voicePcmHeader(0).size());
        const qsizetype at = pcm.indexOf(QByteArray(2, '\x40'));
        QVERIFY(at >= 0);
        const qint64 playedAtNs = at / 2 * 1000000000LL / 8000;
        // From the start of the first period after the change; a sample of
        // rounding either way.
        constexpr qint64 kSampleNs = 1000000000LL / 8000;
        QVERIFY2(playedAtNs + kSampleNs >= earliestNs && playedAtNs <= latestNs + kSampleNs,
                 qPrintable(QString("played at %1 ms, changed between %2 and %3 ms")
                                .arg(playedAtNs / 1e6)
                                .arg(earliestNs / 1e6)
                                .arg((latestNs - kPeriodNs) / 1e6)));
    }

    // A paced microphone hands its sound over in the pieces its reader
    // takes, a wake-up per piece; what a late wake-up owes comes with it.
    void pacedMicrophoneWakesOncePerPiece() {
        auto backend = AudioBackend::fromSpec("null", nullptr);
        QVERIFY(backend);
        auto capture = backend->createCapture();
        constexpr int kPieceSamples = 320;
        capture->setChunkSamples(kPieceSamples);
        qint64 samples = 0;
        int pieces = 0;
        connect(capture.get(), &AudioCapture::pcmCaptured, this, [&](const QByteArray& pcm) {
            samples += pcm.size() / 2;
            ++pieces;
        });
        QString why;
        QVERIFY2(capture->start(&why), qPrintable(why));
        QTRY_VERIFY(samples >= 10 * kPieceSamples);
        capture->stop();
        QVERIFY2(qint64(pieces) * kPieceSamples <= samples,
                 qPrintable(QString("%1 pieces for %2 samples").arg(pieces).arg(samples)));
    }

    // A file microphone at a rate other than the call's hands over the
    // file converted as a whole would be, piece by piece and looping: no
    // seam at a piece's edge nor where the file starts again.
    void fileMicrophoneAtTheOtherRate_data() {
        QTest::addColumn<int>("fileRate");
        QTest::addColumn<int>("callRate");
        QTest::addColumn<int>("pieceSamples");
        QTest::newRow("narrowband file, wideband call") << 8000 << 16000 << 320;
        QTest::newRow("wideband file, narrowband call") << 16000 << 8000 << 160;
        QTest::newRow("pieces not dividing the file") << 8000 << 16000 << 333;
    }
    void fileMicrophoneAtTheOtherRate() {
        QFETCH(int, fileRate);
        QFETCH(int, callRate);
        QFETCH(int, pieceSamples);
        // A tenth of a second of a rising tone: each sample differs from its
        // neighbours, so a piece out of place shows.
        QByteArray pcm;
        for (int i = 0; i < fileRate / 10; ++i) {
            const double t = double(i) / fileRate;
            const auto v = qint16(12000 * std::sin(2 * M_PI * (300 + 4000 * t) * t));
            char bytes[2];
            qToLittleEndian<qint16>(v, bytes);
            pcm.append(bytes, 2);
        }
        const QString path = m_dir.filePath(QString("mic_%1.wav").arg(fileRate));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(wav::voicePcmHeader(uint32_t(pcm.size()), uint32_t(fileRate)) + pcm);
        file.close();
        const QByteArray whole = audio::resample(pcm, fileRate, callRate);
        QCOMPARE(whole.size(), pcm.size() * callRate / fileRate);

        auto backend =
            AudioBackend::fromSpec("file:" + path + "," + m_dir.filePath("out.wav"), nullptr);
        QVERIFY(backend);
        auto capture = backend->createCapture();
        capture->setSampleRate(callRate);
        capture->setChunkSamples(pieceSamples);
        QByteArray heard;
        connect(capture.get(), &AudioCapture::pcmCaptured, this,
                [&](const QByteArray& piece) { heard += piece; });
        QString why;
        QVERIFY2(capture->start(&why), qPrintable(why));
        // Two rounds of the file and a half.
        QTRY_VERIFY(heard.size() >= whole.size() * 5 / 2);
        capture->stop();
        const QByteArray expected = (whole + whole + whole).left(heard.size());
        QCOMPARE(heard.left(expected.size()), expected);
    }

    void formsListEveryBackend() {
        QCOMPARE(AudioBackend::specForms(), QStringLiteral("system, null or file:IN.wav,OUT.wav"));
    }
};

QTEST_GUILESS_MAIN(TestAudioBackends)
#include "test_audiobackends.moc"
