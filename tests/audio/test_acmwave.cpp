// Capture and playback of compressed voice over the file and null sound
// backends: one-second buffers of exactly the bytes recorded, three buffers
// in circulation, back-to-back playback, and the open/close edge cases.

#include "audio/audiodevice.h"
#include "audio/tacmwave.h"
#include "support/audiotools.h"
#include "voice/gsmcodec.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

using namespace audiotest;

namespace {
struct Received {
    QList<QByteArray> buffers;
    QList<qint64> atMs;
};

std::shared_ptr<AudioBackend> backend(const QString& spec) {
    QString error;
    std::shared_ptr<AudioBackend> b = AudioBackend::fromSpec(spec, &error);
    if (!b)
        qWarning() << error;
    return b;
}
}  // namespace

class TestAcmWave : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString fileSpec(const QString& in, const QString& out) const {
        return QStringLiteral("file:%1,%2").arg(path(in), path(out));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        if (!haveTool("sox"))
            QSKIP("sox is not installed");
        QCOMPARE(makeTone(path("a440.wav"), 3, 440), QString());
        QCOMPARE(makeTone(path("short.wav"), 0.3, 1000), QString());
        QCOMPARE(run("sox", {"-n", "-r", "8000", "-c", "2", "-b", "16", path("stereo.wav"), "synth",
                             "1", "sine", "300"}),
                 QString());
        QCOMPARE(run("sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", path("cd.wav"), "synth",
                             "1", "sine", "300"}),
                 QString());
        QFile junk(path("junk.wav"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("RIFF\x10\0\0\0WAVEjunkjunk", 20);
    }

    void backendSpec_data() {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<bool>("ok");
        QTest::newRow("system") << "system" << true;
        QTest::newRow("null") << "null" << true;
        QTest::newRow("file") << "file:$/a440.wav,$/out.wav" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("unknown") << "alsa" << false;
        QTest::newRow("case") << "System" << false;
        QTest::newRow("one path") << "file:$/a440.wav" << false;
        QTest::newRow("three paths") << "file:$/a440.wav,$/o.wav,$/p.wav" << false;
        QTest::newRow("no input") << "file:,$/out.wav" << false;
        QTest::newRow("no output") << "file:$/a440.wav," << false;
        QTest::newRow("missing input") << "file:$/missing.wav,$/out.wav" << false;
        QTest::newRow("not a wav") << "file:$/junk.wav,$/out.wav" << false;
        QTest::newRow("stereo") << "file:$/stereo.wav,$/out.wav" << false;
        QTest::newRow("44100 Hz") << "file:$/cd.wav,$/out.wav" << false;
    }
    void backendSpec() {
        QFETCH(QString, spec);
        QFETCH(bool, ok);
        spec.replace("$", m_dir.path());
        QString error;
        auto b = AudioBackend::fromSpec(spec, &error);
        QCOMPARE(b != nullptr, ok);
        QCOMPARE(error.isEmpty(), ok);
        if (b)
            QCOMPARE(b->spec(), spec);
    }

    // A tone file captured in real time: one 1625-byte buffer per second,
    // each decoding to the tone, the three buffers handed back each time.
    void captureDeliversSeconds() {
        TACMWaveIn in;
        in.setAudioBackend(backend(fileSpec("a440.wav", "unused.wav")));
        Received got;
        QElapsedTimer clock;
        in.OnData = [&](const char* data, int size) {
            got.buffers.append(QByteArray(data, size));
            got.atMs.append(clock.elapsed());
        };
        QSignalSpy errors(&in, &TACMWaveIn::deviceError);
        const CodecFormat format;
        clock.start();
        in.Open(&format);
        QVERIFY(in.isOpen());
        QCOMPARE(in.bufferSize(), 1625);
        in.Open(&format);  // already open: ignored
        QTRY_VERIFY_WITH_TIMEOUT(got.buffers.size() >= 4, 8000);
        in.Close();
        QCOMPARE(errors.count(), 0);
        GsmDecoder dec;
        for (int i = 0; i < got.buffers.size(); ++i) {
            QCOMPARE(got.buffers[i].size(), 1625);
            const auto pcm = samplesOf(dec.decode(got.buffers[i]));
            QCOMPARE(pcm.size(), size_t(8000));
            QVERIFY(rms(pcm) > 3000);
            QCOMPARE(dominantHz(pcm), 440);
        }
        // Once per second, not twice (a second Open would double the rate).
        for (int i = 1; i < got.atMs.size(); ++i) {
            const qint64 gap = got.atMs[i] - got.atMs[i - 1];
            QVERIFY2(gap > 500 && gap < 1600, qPrintable(QString::number(gap)));
        }
        QCOMPARE(in.overruns(), 0);
    }

    // Shorter datagrams hold whole blocks: one block at 40 ms.
    void captureDatagramDurations_data() {
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("bytes");
        QTest::newRow("40 ms") << 40 << 65;
        QTest::newRow("80 ms") << 80 << 130;
        QTest::newRow("120 ms") << 120 << 195;
        QTest::newRow("200 ms") << 200 << 325;
        QTest::newRow("400 ms") << 400 << 650;
        QTest::newRow("1 s") << 1000 << 1625;
    }
    void captureDatagramDurations() {
        QFETCH(int, ms);
        QFETCH(int, bytes);
        TACMWaveIn in;
        in.setAudioBackend(backend(fileSpec("a440.wav", "unused.wav")));
        in.setDatagramMs(ms);
        QByteArray all;
        int count = 0;
        in.OnData = [&](const char* data, int size) {
            QCOMPARE(size, bytes);
            all.append(data, size);
            ++count;
        };
        const CodecFormat format;
        in.Open(&format);
        QCOMPARE(in.bufferSize(), bytes);
        QTRY_VERIFY_WITH_TIMEOUT(all.size() >= 1625, 5000);
        in.Close();
        QCOMPARE(all.size(), count * bytes);
        const auto pcm = samplesOf(GsmDecoder().decode(all));
        QCOMPARE(dominantHz(pcm, 0, std::min<size_t>(pcm.size(), 8000)), 440);
    }

    void captureLoopsShortInputAndNullIsSilent_data() {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<bool>("silent");
        QTest::newRow("file shorter than a buffer") << "file:$/short.wav,$/o.wav" << false;
        QTest::newRow("null") << "null" << true;
    }
    void captureLoopsShortInputAndNullIsSilent() {
        QFETCH(QString, spec);
        QFETCH(bool, silent);
        TACMWaveIn in;
        in.setAudioBackend(backend(spec.replace("$", m_dir.path())));
        QList<QByteArray> got;
        in.OnData = [&](const char* data, int size) { got.append(QByteArray(data, size)); };
        const CodecFormat format;
        in.Open(&format);
        QTRY_VERIFY_WITH_TIMEOUT(got.size() >= 2, 6000);
        in.Close();
        GsmDecoder dec;
        for (const QByteArray& b : got) {
            QCOMPARE(b.size(), 1625);
            const auto pcm = samplesOf(dec.decode(b));
            if (silent) {
                QVERIFY2(rms(pcm) < 100, qPrintable(QString::number(rms(pcm))));
            } else {
                QVERIFY(rms(pcm) > 3000);
                QCOMPARE(dominantHz(pcm), 1000);
            }
        }
    }

    // Muted, the datagrams keep their size and pace and carry silence; on
    // again, the microphone's sound comes back. Close ends the mute.
    void muteSendsSilenceAtThePace() {
        TACMWaveIn in;
        in.setAudioBackend(backend(fileSpec("a440.wav", "unused.wav")));
        in.setDatagramMs(200);
        QList<QByteArray> got;
        in.OnData = [&](const char* data, int size) { got.append(QByteArray(data, size)); };
        const CodecFormat format;
        in.Open(&format);
        QTRY_VERIFY_WITH_TIMEOUT(got.size() >= 2, 5000);
        in.setMuted(true);
        const qsizetype mutedFrom = got.size();
        QTRY_VERIFY_WITH_TIMEOUT(got.size() >= mutedFrom + 3, 5000);
        in.setMuted(false);
        const qsizetype onFrom = got.size();
        QTRY_VERIFY_WITH_TIMEOUT(got.size() >= onFrom + 2, 5000);
        in.setMuted(true);
        in.Close();
        QVERIFY(!in.muted());
        GsmDecoder dec;
        for (qsizetype i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].size(), 325);
            const auto pcm = samplesOf(dec.decode(got[i]));
            // The decoder carries some of the sound before across a switch.
            if (i == mutedFrom || i == onFrom)
                continue;
            if (i >= mutedFrom && i < onFrom) {
                QVERIFY2(rms(pcm) < 100, qPrintable(QStringLiteral("%1 of %2..%3: %4")
                                                        .arg(i)
                                                        .arg(mutedFrom)
                                                        .arg(onFrom)
                                                        .arg(rms(pcm))));
            } else {
                QVERIFY2(rms(pcm) > 3000, qPrintable(QString::number(i)));
                QCOMPARE(dominantHz(pcm, 0, pcm.size()), 440);
            }
        }
    }

    // The handler that throws (a failed send) keeps its buffer in
    // circulation and is reported once per Open.
    void throwingHandlerKeepsBuffers() {
        TACMWaveIn in;
        in.setAudioBackend(backend(QStringLiteral("null")));
        int calls = 0;
        in.OnData = [&](const char*, int) {
            ++calls;
            throw std::runtime_error("Adresse distante nulle");
        };
        QSignalSpy handlerErrors(&in, &TACMWaveIn::handlerError);
        const CodecFormat format;
        in.Open(&format);
        QTRY_VERIFY_WITH_TIMEOUT(calls >= TACMWaveIn::kBufferCount + 1, 8000);
        QCOMPARE(in.queuedBuffers(), TACMWaveIn::kBufferCount);
        QCOMPARE(handlerErrors.count(), 1);
        QCOMPARE(handlerErrors.at(0).at(0).toString(), QString("Adresse distante nulle"));
        // A new call shows it again.
        in.Close();
        in.Open(&format);
        QTRY_COMPARE_WITH_TIMEOUT(handlerErrors.count(), 2, 4000);
        in.Close();
    }

    // A buffer filled as the device is closed is dropped, not handed over.
    void closeDropsLateBuffers() {
        TACMWaveIn in;
        in.setAudioBackend(backend(QStringLiteral("null")));
        int calls = 0;
        in.OnData = [&](const char*, int) { ++calls; };
        const CodecFormat format;
        in.Open(&format);
        // Close the moment a buffer is filled, before it is handed over.
        connect(&in, &TACMWaveIn::bufferFilled, &in, [&] { in.Close(); });
        QTRY_VERIFY_WITH_TIMEOUT(!in.isOpen(), 4000);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(calls, 0);
        // Reopened at once: the old buffer must not join the new set.
        in.disconnect(&in);
        in.Open(&format);
        QCoreApplication::processEvents();
        QCOMPARE(in.queuedBuffers(), TACMWaveIn::kBufferCount);
        QTRY_VERIFY_WITH_TIMEOUT(calls >= 1, 4000);
        in.Close();
    }

    // A handler that hangs up from inside OnData: nothing more arrives.
    void closeFromHandler() {
        TACMWaveIn in;
        in.setAudioBackend(backend(QStringLiteral("null")));
        int calls = 0;
        in.OnData = [&](const char*, int) {
            ++calls;
            in.Close();
        };
        const CodecFormat format;
        in.Open(&format);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 4000);
        QVERIFY(!in.isOpen());
        QCoreApplication::processEvents();
        QCOMPARE(calls, 1);
    }

    void openFailures_data() {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<int>("formatTag");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("recordText");
        QTest::addColumn<QString>("playText");
        QTest::newRow("format we do not run")
            << "null" << 1 << 1 << "Problem creating record handle32"
            << "Problem creating playing handle32";
        QTest::newRow("stereo") << "null" << 49 << 2 << "Problem creating record handle32"
                                << "Problem creating playing handle32";
        QTest::newRow("device cannot open") << "file:$/vanishing.wav,$/nodir/out.wav" << 49 << 1
                                            << "Problem creating record handle2"
                                            << "Problem creating playing handle2";
    }
    void openFailures() {
        QFETCH(QString, spec);
        QFETCH(int, formatTag);
        QFETCH(int, channels);
        QFETCH(QString, recordText);
        QFETCH(QString, playText);
        QVERIFY(QFile::copy(path("a440.wav"), path("vanishing.wav")));
        auto b = backend(spec.replace("$", m_dir.path()));
        QVERIFY(b);
        QVERIFY(QFile::remove(path("vanishing.wav")));  // gone between start-up and the call
        CodecFormat format;
        format.formatTag = uint16_t(formatTag);
        format.channels = uint16_t(channels);

        TACMWaveIn in;
        TACMWaveOut out;
        in.setAudioBackend(b);
        out.setAudioBackend(b);
        QSignalSpy inErrors(&in, &TACMWaveIn::deviceError);
        QSignalSpy outErrors(&out, &TACMWaveOut::deviceError);
        out.Open(&format);
        in.Open(&format);
        QCOMPARE(inErrors.count(), 1);
        QCOMPARE(inErrors.at(0).at(0).toString(), recordText);
        QCOMPARE(outErrors.count(), 1);
        QCOMPARE(outErrors.at(0).at(0).toString(), playText);
        QVERIFY(!in.isOpen());
        QVERIFY(!out.isOpen());
        QVERIFY(!in.lastErrorDetail().isEmpty());
        // Closed after a failure: Close is harmless, Play drops silently.
        out.Play("x", 1);
        in.Close();
        out.Close();
        QCOMPARE(inErrors.count() + outErrors.count(), 2);
        // A later Open tries again.
        const CodecFormat good;
        in.setAudioBackend(backend(QStringLiteral("null")));
        in.Open(&good);
        QVERIFY(in.isOpen());
    }

    void noFormatAndNoDevice() {
        TACMWaveIn in;
        TACMWaveOut out;
        in.setAudioBackend(backend(QStringLiteral("null")));
        out.setAudioBackend(backend(QStringLiteral("null")));
        QSignalSpy inErrors(&in, &TACMWaveIn::deviceError);
        QSignalSpy outErrors(&out, &TACMWaveOut::deviceError);
        in.Close();  // without Open
        out.Close();
        in.Open(nullptr);  // the chooser was cancelled
        out.Open(nullptr);
        QVERIFY(!in.isOpen());
        QVERIFY(!out.isOpen());
        out.Play(QByteArray(1625, 'a').constData(), 1625);
        QCOMPARE(out.queuedBytes(), 0);
        QCOMPARE(inErrors.count() + outErrors.count(), 0);
    }

    // Three seconds played back to back reach the output file as one
    // unbroken tone, from a copy of the caller's buffer.
    void playbackBackToBack() {
        const QByteArray pcm = readWavData(path("a440.wav"));
        GsmEncoder enc;
        const QByteArray blocks = enc.encode(pcm);
        QCOMPARE(blocks.size(), 3 * 1625);

        TACMWaveOut out;
        out.setAudioBackend(backend(fileSpec("a440.wav", "played.wav")));
        const CodecFormat format;
        out.Open(&format);
        out.Open(&format);
        QVERIFY(out.isOpen());
        QByteArray datagram;
        for (int i = 0; i < 3; ++i) {
            datagram = blocks.mid(i * 1625, 1625);
            out.Play(datagram.constData(), int(datagram.size()));
            datagram.fill('\0');  // the caller reuses its buffer at once
        }
        QCOMPARE(out.queuedBytes(), 48000);
        QTRY_COMPARE_WITH_TIMEOUT(out.queuedBytes(), 0, 6000);
        // The device may still hold the last part of a unit: a late tick
        // takes more than it plays. The file grows on, so wait for it.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path("played.wav")).size() >= 44 + 2 * (24000 + 2000),
                                 3000);
        out.Close();
        out.Play(blocks.constData(), 1625);  // after Close: dropped
        QCOMPARE(out.queuedBytes(), 0);

        const auto played = samplesOf(readWavData(path("played.wav")));
        QVERIFY(played.size() >= 24000);
        // Find the start, then every 100 ms of the three seconds holds the tone.
        size_t start = 0;
        while (start < played.size() && std::abs(played[start]) < 1000)
            ++start;
        QVERIFY(start < 2000);  // queued at once: plays from the first tick
        QVERIFY(start + 24000 <= played.size());
        for (size_t at = start + 400; at + 800 <= start + 24000; at += 800) {
            QVERIFY2(rms(played, at, 800) > 3000, qPrintable(QString("gap at %1").arg(at)));
            QCOMPARE(dominantHz(played, at, 800), 440);
        }
    }

    // Datagrams cut inside a block, or holding junk, neither stop nor shift
    // the sound that follows: each datagram starts on a block.
    void playbackSurvivesCutAndCorruptDatagrams() {
        const QByteArray blocks = GsmEncoder().encode(readWavData(path("a440.wav")));
        QByteArray junk(3 * 65, Qt::Uninitialized);
        for (int i = 0; i < junk.size(); ++i)
            junk[i] = char((i * 151 + 7) ^ (i >> 3));
        TACMWaveOut out;
        out.setAudioBackend(backend(fileSpec("a440.wav", "mixed.wav")));
        const CodecFormat format;
        out.Open(&format);
        const QList<QByteArray> datagrams{blocks.left(65 + 30), junk, blocks.mid(65, 7),
                                          QByteArray(1, '\xff')};
        for (const QByteArray& d : datagrams)
            out.Play(d.constData(), int(d.size()));
        // Then a second of tone, one block per datagram.
        for (int b = 0; b < 25; ++b)
            out.Play(blocks.constData() + 65 * (b + 10), 65);
        QTRY_COMPARE_WITH_TIMEOUT(out.queuedBytes(), 0, 5000);
        out.Close();
        const auto played = samplesOf(readWavData(path("mixed.wav")));
        // The first whole block, three junk blocks, then the tone, then what
        // the speaker made up once it had nothing left, up to the Close.
        // The speaker may have pulled part of a made-up unit it never played,
        // so the tone may start up to a unit later than this.
        const size_t madeUp = size_t(out.jitterStats().concealed) * JitterBuffer::kUnitSamples;
        QVERIFY(played.size() >= 8000 + 4 * 320 + madeUp);
        const size_t toneFrom = played.size() - madeUp - 8000;
        // After junk the decoder rings for about 150 ms before it settles.
        const size_t settled = toneFrom + JitterBuffer::kUnitSamples + 1600;
        for (size_t at = settled; at + 800 <= toneFrom + 7200; at += 800) {
            QVERIFY2(rms(played, at, 800) > 3000, qPrintable(QString("gap at %1").arg(at)));
            QCOMPARE(dominantHz(played, at, 800), 440);
        }
    }

    // More than the queue holds (a flood of datagrams) is dropped, not kept.
    void playbackQueueIsBounded() {
        TACMWaveOut out;
        out.setAudioBackend(backend(fileSpec("a440.wav", "flood.wav")));
        const CodecFormat format;
        out.Open(&format);
        const QByteArray datagram(1625, '\x11');
        for (int i = 0; i < 20; ++i)
            out.Play(datagram.constData(), int(datagram.size()));
        QVERIFY(out.queuedBytes() <= audio::kMaxQueuedBytes);
        QVERIFY(out.droppedBlocks() >= 14);
        out.Close();
    }

    // The file devices run at the call's rate: a wideband call hears a tone
    // GSM cannot carry, and a file at the other rate is resampled on the way
    // in. Opus buffers are one numbered packet each.
    void callRateThroughFiles_data() {
        QTest::addColumn<int>("fileRate");
        QTest::addColumn<int>("hz");
        QTest::addColumn<CallCodec>("codec");
        QTest::newRow("Opus, 16 kHz file, 5 kHz tone") << 16000 << 5000 << CallCodec::Opus;
        QTest::newRow("Opus, 8 kHz file") << 8000 << 1000 << CallCodec::Opus;
        QTest::newRow("GSM, 16 kHz file") << 16000 << 1000 << CallCodec::Gsm;
    }
    void callRateThroughFiles() {
        QFETCH(int, fileRate);
        QFETCH(int, hz);
        QFETCH(CallCodec, codec);
        const QString tone = QString("tone_%1_%2.wav").arg(fileRate).arg(hz);
        QCOMPARE(makeTone(path(tone), 2, hz, -6, fileRate), QString());
        const QString played = QString("played_%1_%2.wav").arg(fileRate).arg(hz);
        auto b = backend(fileSpec(tone, played));
        QVERIFY(b);
        TACMWaveIn in;
        TACMWaveOut out;
        in.setAudioBackend(b);
        out.setAudioBackend(b);
        in.setCallCodec(codec);
        out.setCallCodec(codec);
        in.setDatagramMs(40);
        int buffers = 0;
        QList<quint16> seqs;
        in.OnData = [&](const char* data, int size) {
            ++buffers;
            if (codec == CallCodec::Opus && size >= 2)
                seqs << qFromBigEndian<quint16>(data);
            out.Play(data, size);
        };
        const CodecFormat format;
        out.Open(&format);
        in.Open(&format);
        QVERIFY(in.isOpen() && out.isOpen());
        // A second and a half of sound: 20 ms per Opus buffer, 40 ms per GSM one.
        const int wanted = codec == CallCodec::Opus ? 75 : 38;
        QTRY_VERIFY_WITH_TIMEOUT(buffers >= wanted, 10000);
        in.Close();
        QTRY_COMPARE_WITH_TIMEOUT(out.queuedBytes(), 0, 3000);
        out.Close();
        if (codec == CallCodec::Opus) {
            for (int i = 0; i < seqs.size(); ++i)
                QCOMPARE(seqs[i], quint16(i));
        }
        WavInfo info;
        const auto heard = samplesOf(readWavData(path(played), &info));
        const int rate = callcodec::sampleRate(codec);
        QCOMPARE(info.sampleRate, uint32_t(rate));
        QVERIFY(rms(heard) > 1000);
        int strongest = 0;
        double most = -1;
        for (int f = 100; f < rate / 2 - 100; f += 50) {
            const double p = powerAt(heard, f, 0, heard.size(), rate);
            if (p > most) {
                most = p;
                strongest = f;
            }
        }
        QCOMPARE(strongest, hz);
    }

    // Capture feeding playback: the speech comes out as it went in.
    void captureToPlayback() {
        if (!haveTool("espeak-ng"))
            QSKIP("espeak-ng is not installed");
        QCOMPARE(makeSpeech(path("speech.wav"), "Allô, vous m'entendez bien ? Un, deux, trois."),
                 QString());
        auto b = backend(fileSpec("speech.wav", "heard.wav"));
        TACMWaveIn in;
        TACMWaveOut out;
        in.setAudioBackend(b);
        out.setAudioBackend(b);
        int seconds = 0;
        in.OnData = [&](const char* data, int size) {
            ++seconds;
            out.Play(data, size);
        };
        const CodecFormat format;
        out.Open(&format);
        in.Open(&format);
        const auto source = samplesOf(readWavData(path("speech.wav")));
        const int needed = int(source.size() / 8000) + 2;
        QTRY_VERIFY_WITH_TIMEOUT(seconds >= needed, (needed + 3) * 1000);
        in.Close();
        QTRY_COMPARE_WITH_TIMEOUT(out.queuedBytes(), 0, 3000);
        out.Close();
        const auto heard = samplesOf(readWavData(path("heard.wav")));
        // Each captured second plays as one piece, about a second later; a
        // second that arrives late under load leaves a gap before it (there
        // is no jitter buffer), so each is aligned on its own.
        double sum = 0, worst = 1;
        int counted = 0;
        for (size_t k = 0; (k + 1) * 8000 <= source.size(); ++k) {
            const std::vector<int16_t> second(source.begin() + long(k * 8000),
                                              source.begin() + long((k + 1) * 8000));
            if (rms(second) < 300)
                continue;  // a pause between words says little
            long lag = 0;
            const double c =
                bestCorrelation(second, heard, long(k * 8000) + 7600, long(k * 8000) + 14000, &lag);
            sum += c;
            worst = std::min(worst, c);
            ++counted;
        }
        QVERIFY(counted >= 2);
        QVERIFY2(sum / counted >= 0.8 && worst >= 0.6,
                 qPrintable(QString("mean %1, worst %2").arg(sum / counted).arg(worst)));
    }
};

QTEST_GUILESS_MAIN(TestAcmWave)
#include "test_acmwave.moc"
