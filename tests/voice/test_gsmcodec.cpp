// GSM 6.10 (WAV packing) through libgsm: round trips keep the sound's level
// and pitch, odd sizes and garbage are safe, and sox agrees on the packing.

#include "support/audiotools.h"
#include "voice/codecformat.h"
#include "voice/gsmcodec.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace audiotest;

// Every test writes its wave files into one temporary folder that lasts for the whole run.
// Skipping in initTestCase when sox is missing skips every test in the class.
class TestGsmCodec : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        if (!haveTool("sox"))
            QSKIP("sox is not installed");
    }

    void toneRoundTrip_data() {
        QTest::addColumn<int>("hz");
        QTest::addColumn<double>("gainDb");
        QTest::newRow("300 Hz loud") << 300 << -3.0;
        QTest::newRow("1000 Hz") << 1000 << -6.0;
        QTest::newRow("2500 Hz quiet") << 2500 << -20.0;
    }
    void toneRoundTrip() {
        QFETCH(int, hz);
        QFETCH(double, gainDb);
        const QString in = path(QString("tone%1.wav").arg(hz));
        QCOMPARE(makeTone(in, 2, hz, gainDb), QString());
        const QByteArray pcm = readWavData(in);
        // 32000 bytes of 16-bit PCM is 16000 samples.
        QCOMPARE(pcm.size(), 32000);

        GsmEncoder enc;
        GsmDecoder dec;
        QVERIFY2(enc.isValid(), qPrintable(enc.errorString()));
        QVERIFY2(dec.isValid(), qPrintable(dec.errorString()));
        const QByteArray gsm = enc.encode(pcm);
        // Each 65-byte block holds 320 samples (640 PCM bytes), so 16000 samples encode to 50 × 65
        // = 3250 bytes.
        QCOMPARE(gsm.size(), 16000 / 320 * 65);  // 50 blocks
        const QByteArray out = dec.decode(gsm);
        QCOMPARE(out.size(), pcm.size());

        const auto a = samplesOf(pcm), b = samplesOf(out);
        // Skip the first block while the predictor settles.
        const double ratio = rms(b, 320) / rms(a, 320);
        // The level must stay within 30% either way: an input RMS of 1000 allows 700 to 1300 after
        // decoding.
        QVERIFY2(ratio > 0.7 && ratio < 1.3, qPrintable(QString::number(ratio)));
        QVERIFY(std::abs(dominantHz(b, 320, 8000) - hz) <= 20);
    }

    void speechRoundTrip() {
        if (!haveTool("espeak-ng"))
            QSKIP("espeak-ng is not installed");
        const QString in = path("speech.wav");
        QCOMPARE(makeSpeech(in, "Bonjour, ceci est un essai de la voix sur le réseau."), QString());
        const QByteArray pcm = readWavData(in);
        QVERIFY(pcm.size() > 16000);

        GsmEncoder enc;
        GsmDecoder dec;
        const QByteArray out = dec.decode(enc.encode(pcm));
        // The encoder drops any partial last block, so the input is cut to the decoded length to
        // compare the two sample for sample.
        const auto a = samplesOf(pcm.left(out.size())), b = samplesOf(out);
        const double ratio = rms(b) / rms(a);
        QVERIFY2(ratio > 0.7 && ratio < 1.3, qPrintable(QString::number(ratio)));

        // The envelope (20 ms frames) follows the original closely.
        std::vector<int16_t> envA, envB;
        // Both envelopes use the same frame starts, so a correlation at lag 0 compares matching
        // frames.
        for (size_t i = 0; i + 160 <= b.size(); i += 160) {
            envA.push_back(int16_t(rms(a, i, 160)));
            envB.push_back(int16_t(rms(b, i, 160)));
        }
        const double env = correlationAt(envA, envB, 0);
        QVERIFY2(env > 0.9, qPrintable(QString::number(env)));
        // And the wave itself, not only its loudness.
        const double wave = bestCorrelation(a, b, -8, 8);
        QVERIFY2(wave > 0.6, qPrintable(QString::number(wave)));
        // Pitch: the strongest component of the loudest second stays put.
        size_t loudest = 0;
        double top = -1;
        // Windows of 8000 samples are stepped by 800. The start of the loudest input window is
        // then used for both signals.
        for (size_t i = 0; i + 8000 <= a.size(); i += 800)
            if (double r = rms(a, i, 8000); r > top) {
                top = r;
                loudest = i;
            }
        const int fa = dominantHz(a, loudest, 8000), fb = dominantHz(b, loudest, 8000);
        QVERIFY2(std::abs(fa - fb) <= 30, qPrintable(QString("%1 vs %2 Hz").arg(fa).arg(fb)));
    }

    void oddSizes_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("pcmBytes");
        // Only whole 65-byte blocks decode, each to 640 PCM bytes. So 64 bytes give nothing, 66
        // give one block, and 1625 give 25 blocks, or 16000 bytes.
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("one short") << 64 << 0;
        QTest::newRow("one over") << 66 << 640;
        QTest::newRow("two") << 130 << 1280;
        QTest::newRow("datagram") << 1625 << 16000;
    }
    void oddSizes() {
        QFETCH(int, bytes);
        QFETCH(int, pcmBytes);
        GsmDecoder dec;
        const QByteArray out = dec.decode(QByteArray(bytes, '\x5a'));
        QCOMPARE(out.size(), pcmBytes);
        GsmEncoder enc;
        // pcmBytes + 639 falls one byte short of another block, so the remainder must be dropped:
        // 640 + 639 bytes encode to exactly 65.
        QCOMPARE(enc.encode(QByteArray(pcmBytes + 639, '\0')).size(), pcmBytes / 640 * 65);
    }

    void garbage() {
        // Any bit pattern is a valid frame in this packing: decoding must
        // neither crash nor produce the wrong amount of sound.
        auto* rng = QRandomGenerator::global();
        GsmDecoder dec;
        for (int i = 0; i < 200; ++i) {
            // Random lengths from 0 to 2999 bytes; whatever follows the last whole block yields no
            // sound.
            QByteArray junk(int(rng->bounded(3000)), Qt::Uninitialized);
            for (auto& c : junk)
                c = char(rng->bounded(256));
            QCOMPARE(dec.decode(junk).size(), junk.size() / 65 * 640);
        }
        // 650 bytes of all-ones bits are exactly 10 blocks, which decode to 6400 bytes.
        QCOMPARE(dec.decode(QByteArray(650, '\xff')).size(), 6400);
    }

    // sox's own GSM codec makes a format-49 WAV; we decode its blocks and
    // compare with sox's decoding of the same file.
    void decodesSoxGsm_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("tone") << "tone";
        QTest::newRow("speech") << "speech";
    }
    void decodesSoxGsm() {
        QFETCH(QString, what);
        const QString src = path("src-" + what + ".wav"), gsmWav = path("sox-gsm-" + what + ".wav"),
                      soxPcm = path("sox-pcm-" + what + ".wav");
        if (what == "tone") {
            QCOMPARE(makeTone(src, 3, 700, -6), QString());
        } else {
            if (!haveTool("espeak-ng"))
                QSKIP("espeak-ng is not installed");
            QCOMPARE(makeSpeech(src, "Le codec de l'autre côté doit comprendre nos blocs."),
                     QString());
        }
        // sox encodes the source into a GSM WAV and then decodes that file to 16-bit PCM as the
        // reference; run returns an empty string on success.
        QCOMPARE(run("sox", {src, "-e", "gsm-full-rate", gsmWav}), QString());
        QCOMPARE(run("sox", {gsmWav, "-e", "signed-integer", "-b", "16", soxPcm}), QString());

        WavInfo info;
        const QByteArray blocks = readWavData(gsmWav, &info);
        // The fmt chunk that sox wrote must parse as this codec's format, with 65-byte blocks of
        // 320 samples.
        QCOMPARE(info.formatTag, CodecFormat::kGsm610Tag);
        CodecFormat f;
        QVERIFY(CodecFormat::fromBytes(info.fmt, &f));
        QCOMPARE(f.blockAlign, 65);
        QCOMPARE(f.samplesPerBlock(), 320);
        // At least 50 blocks, which is 16000 samples of sound.
        QVERIFY(blocks.size() >= 65 * 50);

        GsmDecoder dec;
        const auto ours = samplesOf(dec.decode(blocks));
        const auto theirs = samplesOf(readWavData(soxPcm));
        QVERIFY(theirs.size() >= 16000);
        // Correlation at lag 0 above 0.99 requires both decoders to produce the same samples at
        // the same positions, not just similar sound.
        const double c = correlationAt(theirs, ours, 0);
        QVERIFY2(c > 0.99, qPrintable(QString::number(c)));
        const double ratio = rms(ours) / rms(theirs);
        QVERIFY(ratio > 0.95 && ratio < 1.05);
        if (what == "tone")
            QVERIFY(std::abs(dominantHz(ours, 800, 8000) - 700) <= 20);
    }

    // Our blocks, wrapped as a format-49 WAV, decode with sox to our sound.
    void soxDecodesOurs() {
        const QString tone = path("src2.wav"), ourWav = path("ours-gsm.wav"),
                      soxPcm = path("ours-sox.wav");
        QCOMPARE(makeTone(tone, 3, 1200, -6), QString());
        const QByteArray pcm = readWavData(tone);
        GsmEncoder enc;
        const QByteArray blocks = enc.encode(pcm);
        {
            // Scoped so that the file is closed, and its contents flushed, before sox reads it.
            QFile f(ourWav);
            QVERIFY(f.open(QIODevice::WriteOnly));
            const CodecFormat fmt;
            // The data size is the byte count of the blocks, and the third value is the sample
            // count, 320 per whole block: 3250 bytes give 16000 samples.
            f.write(wav::header(fmt.toBytes(), uint32_t(blocks.size()), blocks.size() / 65 * 320));
            f.write(blocks);
        }
        QCOMPARE(run("sox", {ourWav, "-e", "signed-integer", "-b", "16", soxPcm}), QString());
        const auto theirs = samplesOf(readWavData(soxPcm));
        GsmDecoder dec;
        const auto ours = samplesOf(dec.decode(blocks));
        // Equal counts show that sox read every block and nothing beyond them.
        QCOMPARE(theirs.size(), ours.size());
        const double c = correlationAt(ours, theirs, 0);
        QVERIFY2(c > 0.99, qPrintable(QString::number(c)));
        QVERIFY(std::abs(dominantHz(theirs, 800, 8000) - 1200) <= 20);
        // The level is compared with the original tone rather than with our own decoding, skipping
        // the first block.
        const double ratio = rms(theirs, 320) / rms(samplesOf(pcm), 320);
        QVERIFY(ratio > 0.7 && ratio < 1.3);
    }
};

QTEST_GUILESS_MAIN(TestGsmCodec)
#include "test_gsmcodec.moc"
