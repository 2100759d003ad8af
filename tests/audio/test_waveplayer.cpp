// The ring player over the process's simple sound player, with the null
// audio backend (silent output that keeps the sound's timing).

#include "audio/audiodevice.h"
#include "audio/simplesound.h"
#include "audio/waveplayer.h"
#include "platform/wavfile.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

namespace {

// A RIFF chunk is a 4-character id, the body size as little-endian 32-bit, then the body. An odd
// body gets one pad byte that the size field leaves out. An 18-byte body gives 26 bytes.
QByteArray chunk(const char* id, const QByteArray& body) {
    QByteArray c(id, 4);
    char n[4];
    qToLittleEndian<uint32_t>(uint32_t(body.size()), n);
    c.append(n, 4);
    c.append(body);
    if (body.size() & 1)
        c.append('\0');
    return c;
}

// The RIFF size counts "WAVE" (4 bytes) plus every chunk after it.
QByteArray riff(const QByteArray& chunks) {
    QByteArray b("RIFF");
    char n[4];
    qToLittleEndian<uint32_t>(uint32_t(4 + chunks.size()), n);
    b.append(n, 4);
    return b + "WAVE" + chunks;
}

// A PCM image with `frames` frames of a ramp, and a LIST chunk before the data.
QByteArray pcmWav(uint32_t rate, uint16_t channels, uint16_t bits, int frames) {
    // The data holds frames × channels × bits / 8 bytes: 441 stereo 16-bit frames are 1764 bytes.
    // The byte ramp i*7 wraps through char, so the samples are not silent.
    QByteArray data(frames * channels * bits / 8, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    // The LIST body is 18 bytes: "INFO", "ISFT", the size 6 and the 6 letters. Being even, it
    // needs no pad, so the chunk is 26 bytes.
    return riff(chunk("fmt ", wav::pcmFormat(rate, channels, bits)) +
                chunk("LIST", QByteArray("INFOISFT\x06\0\0\0Brivox", 18)) + chunk("data", data));
}

QByteArray builtInRing() {
    QFile f(QStringLiteral(BRIVOX_SOURCE_DIR "/resources/defaut.wav"));
    // An unreadable file gives an empty image; initTestCase fails on that.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestWavePlayer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        AudioBackend::setProcessDefault(AudioBackend::fromSpec(QStringLiteral("null"), &error));
        QVERIFY(!builtInRing().isEmpty());
    }
    void cleanup() { SimpleSound::instance().stop(); }

    void parse_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("dataBytes");
        const QByteArray ring = builtInRing();
        // The built-in ring is 11025 Hz mono 8-bit with 18191 data bytes.
        QTest::newRow("built-in ring") << ring << true << 11025 << 1 << 8 << 18191;
        QTest::newRow("16-bit stereo 44100, LIST")
            << pcmWav(44100, 2, 16, 441) << true << 44100 << 2 << 16 << 441 * 4;
        QTest::newRow("8-bit stereo 8000")
            << pcmWav(8000, 2, 8, 80) << true << 8000 << 2 << 8 << 160;
        QTest::newRow("16-bit mono 22050")
            << pcmWav(22050, 1, 16, 10) << true << 22050 << 1 << 16 << 20;
        // Only whole frames play.
        QTest::newRow("data cut inside a frame")
            << pcmWav(8000, 2, 16, 100).left(44 + 26 + 4 * 50 + 3) << true << 8000 << 2 << 16
            << 200;
        QTest::newRow("data cut short plays what it holds")
            << ring.left(ring.size() / 2) << true << 11025 << 1 << 8 << ring.size() / 2 - 44;
        QTest::newRow("cut in the header") << ring.left(30) << false << 0 << 0 << 0 << 0;
        QTest::newRow("cut before the samples") << ring.left(44) << false << 0 << 0 << 0 << 0;
        QTest::newRow("not a WAV") << QByteArray("RIFF-default") << false << 0 << 0 << 0 << 0;
        QTest::newRow("empty") << QByteArray() << false << 0 << 0 << 0 << 0;
        // A fmt chunk whose format this row expects to be refused as not PCM.
        QByteArray gsm = chunk("fmt ", QByteArray::fromHex("3100010040"
                                                           "1f0000590600004100"
                                                           "0000020040010000"));
        QTest::newRow("GSM, not PCM")
            << riff(gsm + chunk("data", QByteArray(65, 'x'))) << false << 0 << 0 << 0 << 0;
        // Each of these rows breaks a single limit (channels, bit depth, rate or frame count) and
        // must be refused.
        QTest::newRow("three channels") << pcmWav(8000, 3, 16, 10) << false << 0 << 0 << 0 << 0;
        QTest::newRow("24-bit") << pcmWav(8000, 1, 24, 10) << false << 0 << 0 << 0 << 0;
        QTest::newRow("rate 0") << pcmWav(0, 1, 16, 10) << false << 0 << 0 << 0 << 0;
        QTest::newRow("no samples") << pcmWav(8000, 1, 16, 0) << false << 0 << 0 << 0 << 0;
    }
    void parse() {
        QFETCH(QByteArray, image);
        QFETCH(bool, ok);
        PcmSound s;
        QString why;
        QCOMPARE(simplesound::parse(image, &s, &why), ok);
        // A refused image must carry a reason. The player then stays inactive and plays nothing.
        // It emits refused once, except for an empty image, which gets no signal at all.
        if (!ok) {
            QVERIFY(!why.isEmpty());
            // The player refuses it silently.
            TWavePlayer p;
            p.Sound = image;
            p.Loop = true;
            QSignalSpy refused(&p, &TWavePlayer::refused);
            p.setActive(true);
            QVERIFY(!p.Active());
            QCOMPARE(refused.size(), image.isEmpty() ? 0 : 1);
            QVERIFY(!SimpleSound::instance().isPlaying());
            return;
        }
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, bits);
        QFETCH(int, dataBytes);
        QCOMPARE(int(s.rate), rate);
        QCOMPARE(int(s.channels), channels);
        QCOMPARE(int(s.bits), bits);
        QCOMPARE(int(s.data.size()), dataBytes);
    }

    void builtInRingPlaysOnceAndEnds() {
        TWavePlayer p;
        p.Sound = builtInRing();
        QSignalSpy started(&p, &TWavePlayer::started);
        QSignalSpy stopped(&p, &TWavePlayer::stopped);
        p.setActive(true);
        QCOMPARE(started.size(), 1);
        // With Loop left unset, started's argument is false.
        QCOMPARE(started[0][0].toBool(), false);
        QVERIFY(!p.Active());  // once: never active
        QVERIFY(SimpleSound::instance().isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(!SimpleSound::instance().isPlaying(), 5000);
        QCOMPARE(stopped.size(), 1);
    }

    void loopStaysActiveAndActiveTwiceDoesNotRestart() {
        TWavePlayer p;
        p.Sound = builtInRing();
        p.Loop = true;
        p.StopOthers = true;
        QSignalSpy started(&p, &TWavePlayer::started);
        QSignalSpy stopped(&p, &TWavePlayer::stopped);
        p.setActive(true);
        QVERIFY(p.Active());
        QVERIFY(SimpleSound::instance().isLooping());
        // A second activation while looping neither restarts nor stops the sound.
        p.setActive(true);
        QCOMPARE(started.size(), 1);
        QCOMPARE(stopped.size(), 0);
        // Deactivating stops the sound at once and emits stopped once.
        p.setActive(false);
        QVERIFY(!p.Active());
        QVERIFY(!SimpleSound::instance().isPlaying());
        QCOMPARE(stopped.size(), 1);
    }

    // The settings' test: stop, play once, then the loop again.
    void onceThenLoopAgain() {
        TWavePlayer p;
        p.Sound = builtInRing();
        p.Loop = true;
        p.setActive(true);
        QVERIFY(p.Active());
        p.setActive(false);
        // Loop is changed only between a deactivate and the next activate, the order the settings
        // test uses.
        p.Loop = false;
        p.setActive(true);
        QVERIFY(!p.Active());
        QVERIFY(SimpleSound::instance().isPlaying());
        QVERIFY(!SimpleSound::instance().isLooping());
        p.setActive(false);
        p.Loop = true;
        p.setActive(true);
        QVERIFY(p.Active());
        QVERIFY(SimpleSound::instance().isLooping());
    }

    void emptySoundDoesNothing() {
        TWavePlayer p;
        QSignalSpy started(&p, &TWavePlayer::started);
        p.Loop = true;
        // An empty Sound starts nothing, even with Loop set.
        p.setActive(true);
        QVERIFY(!p.Active());
        QCOMPARE(started.size(), 0);
    }

    // One sound for the whole process: "no stop" refuses to cut a sound.
    void noStopRefusesToCutAPlayingSound() {
        SimpleSound& snd = SimpleSound::instance();
        QObject first, second;
        QSignalSpy ended(&snd, &SimpleSound::ended);
        // A looping sound owned by `first` starts.
        QVERIFY(snd.play(builtInRing(), true, false, false, &first));
        // With the third argument set, play refuses while another sound plays, and the loop goes
        // on.
        QVERIFY(!snd.play(pcmWav(8000, 1, 16, 800), false, true, false, &second));
        QVERIFY(snd.isLooping());
        QCOMPARE(ended.size(), 0);
        // With it cleared, the new sound cuts the loop, and ended names `first` as the owner that
        // lost its sound.
        QVERIFY(snd.play(pcmWav(8000, 1, 16, 800), false, false, false, &second));
        QCOMPARE(ended.size(), 1);
        QCOMPARE(ended[0][0].value<QObject*>(), &first);
        QVERIFY(!snd.isLooping());
    }

    // Another player's sound cuts this one's loop, which is then not active.
    void anotherPlayerCutsTheLoop() {
        TWavePlayer ring, other;
        ring.Sound = other.Sound = builtInRing();
        ring.Loop = true;
        QSignalSpy stopped(&ring, &TWavePlayer::stopped);
        ring.setActive(true);
        QVERIFY(ring.Active());
        // One player's sound replaces the other's loop, so the ring becomes inactive and gets
        // stopped once. What still plays is the other player's sound.
        other.setActive(true);
        QVERIFY(!ring.Active());
        QCOMPARE(stopped.size(), 1);
        QVERIFY(SimpleSound::instance().isPlaying());
        // Destroying a player that no longer plays leaves the other's sound.
        {
            // This player never played, so destroying it must not stop the sound that is playing.
            TWavePlayer idle;
            idle.Sound = builtInRing();
        }
        QVERIFY(SimpleSound::instance().isPlaying());
    }

    void destroyingThePlayerStopsItsSound() {
        {
            TWavePlayer p;
            p.Sound = builtInRing();
            p.Loop = true;
            p.setActive(true);
            QVERIFY(SimpleSound::instance().isPlaying());
        }
        // Leaving the scope destroys the player, and with it its looping sound.
        QVERIFY(!SimpleSound::instance().isPlaying());
    }

    void waitToStopReturnsAtTheEnd() {
        TWavePlayer p;
        // 400 frames at 8000 Hz is 50 ms.
        p.Sound = pcmWav(8000, 1, 16, 400);  // 50 ms
        p.WaitToStop = true;
        QSignalSpy refused(&p, &TWavePlayer::refused);
        p.setActive(true);
        QCOMPARE(refused.size(), 0);
        QVERIFY(!p.Active());
        QVERIFY(!SimpleSound::instance().isPlaying());
        // A loop would never return: refused.
        p.Loop = true;
        // Waiting on a loop would never return, so that combination is refused and the player
        // stays inactive.
        p.setActive(true);
        QCOMPARE(refused.size(), 1);
        QVERIFY(!p.Active());
    }
};

QTEST_GUILESS_MAIN(TestWavePlayer)
#include "test_waveplayer.moc"
