// The microphone's clean-up on made-up rooms: the speaker's sound comes
// back into the microphone later and weaker, as from a loudspeaker on a
// desk, sometimes over the near speaker's own voice.

#include "audio/echocanceller.h"
#include "support/audiotools.h"

#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>

using namespace audiotest;

namespace {

constexpr int kRate = 8000;

// The speech of a file, repeated to the length asked for.
std::vector<int16_t> looped(const std::vector<int16_t>& speech, size_t samples) {
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i)
        out[i] = speech[i % speech.size()];
    return out;
}

double db(double ratio) {
    return 10 * std::log10(ratio);
}

double energy(const std::vector<int16_t>& s, size_t from) {
    const double r = rms(s, from);
    return r * r;
}

// Runs the room through the canceller as the devices would, on the room's
// own clock: 20 ms handed to the speaker at a time, the recording handed
// over in pieces of `pieceMs`, each as late after its recording as the
// pattern `lateMs` says (a busy thread), in the order recorded. The
// microphone hears `near` plus the played sound `delayMs` later and `gain`
// times as loud.
struct Room {
    int delayMs = 80;
    double gain = 0.5;
    int pieceMs = 20;
    std::vector<int> lateMs = {0};
};
std::vector<int16_t> throughRoom(EchoCanceller& ec, const std::vector<int16_t>& far,
                                 const std::vector<int16_t>& near, const Room& room,
                                 std::vector<int16_t>* heard = nullptr) {
    const size_t delay = size_t(room.delayMs * kRate / 1000);
    std::vector<int16_t> mic(near.size());
    for (size_t i = 0; i < mic.size(); ++i) {
        const double echo = i >= delay ? room.gain * far[i - delay] : 0;
        mic[i] = int16_t(std::clamp(near[i] + echo, -32768.0, 32767.0));
    }
    if (heard)
        *heard = mic;
    const auto start = EchoCanceller::Clock::now();
    const auto when = [start](size_t sample) {
        return start + std::chrono::microseconds(sample * 1000000 / kRate);
    };
    std::vector<int16_t> out;
    const size_t chunk = kRate / 50;
    const size_t piece = size_t(room.pieceMs * kRate / 1000);
    std::deque<std::pair<size_t, size_t>> waiting;  // recorded pieces: [from, to)
    size_t recorded = 0;
    size_t pieces = 0;
    const auto deliver = [&](size_t now) {
        while (!waiting.empty()) {
            const auto [from, to] = waiting.front();
            const size_t late = size_t(room.lateMs[pieces % room.lateMs.size()] * kRate / 1000);
            if (to + late > now)
                return;
            const auto cleaned = samplesOf(ec.capture(
                pcmOf(std::vector<int16_t>(mic.begin() + long(from), mic.begin() + long(to))),
                when(to)));
            out.insert(out.end(), cleaned.begin(), cleaned.end());
            waiting.pop_front();
            ++pieces;
        }
    };
    for (size_t at = 0; at + chunk <= mic.size(); at += chunk) {
        ec.playback(
            pcmOf(std::vector<int16_t>(far.begin() + long(at), far.begin() + long(at + chunk))),
            when(at));
        if (at + chunk - recorded >= piece) {
            waiting.emplace_back(recorded, at + chunk);
            recorded = at + chunk;
        }
        deliver(at + chunk);
    }
    deliver(std::numeric_limits<size_t>::max() / 2);
    return out;
}

}  // namespace

Q_DECLARE_METATYPE(Room)

class TestEchoCanceller : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::vector<int16_t> m_far;   // the other side's voice, played
    std::vector<int16_t> m_near;  // the user's own voice

private slots:
    void initTestCase() {
        if (!haveTool(QStringLiteral("espeak-ng")) || !haveTool(QStringLiteral("sox")))
            QSKIP("espeak-ng and sox make the speech");
        const size_t length = 15 * kRate;
        const QString far = m_dir.filePath(QStringLiteral("far.wav"));
        const QString near = m_dir.filePath(QStringLiteral("near.wav"));
        QCOMPARE(makeSpeech(far, QStringLiteral("Bonjour, ici Zoé. Je vous appelle pour le "
                                                "rendez-vous de demain à neuf heures.")),
                 QString());
        QCOMPARE(makeSpeech(near, QStringLiteral("Allô, oui, c'est Luc. Très bien, à demain "
                                                 "alors, je note tout cela.")),
                 QString());
        m_far = looped(samplesOf(readWavData(far)), length);
        m_near = looped(samplesOf(readWavData(near)), length);
    }

    // The echo alone: after ten seconds it is far below what came in,
    // wherever the room's delay lies against the devices' figure, and with
    // the microphone's sound handed over a datagram's worth at a time.
    void echoIsRemoved_data() {
        QTest::addColumn<Room>("room");
        QTest::addColumn<int>("reportedMs");
        // What the speaker's and the microphone's devices say they hold.
        QTest::addColumn<int>("playbackMs");
        QTest::addColumn<int>("captureMs");
        for (int delay : {40, 80, 120})
            QTest::addRow("%d ms", delay) << Room{delay, 0.5, 20, {0}} << 60 << -1 << -1;
        QTest::addRow("figure far off") << Room{120, 0.5, 20, {0}} << 0 << -1 << -1;
        QTest::addRow("microphone in 40 ms pieces") << Room{40, 0.5, 40, {0}} << 50 << -1 << -1;
        // A loaded machine: the microphone's sound reaches the canceller
        // 0 to 90 ms after it was recorded, changing from piece to piece.
        QTest::addRow("microphone's reader late")
            << Room{80, 0.5, 40, {0, 50, 90, 10, 30, 0, 70}} << 50 << -1 << -1;
        // A wireless headset's speaker: far beyond our own buffers' figure,
        // as the devices tell.
        QTest::addRow("slow speaker") << Room{200, 0.5, 20, {0}} << 40 << 190 << 10;
        // A fast server whose devices under-tell: our figure stands.
        QTest::addRow("devices under-tell") << Room{80, 0.5, 20, {0}} << 60 << 15 << 5;
    }
    void echoIsRemoved() {
        QFETCH(Room, room);
        QFETCH(int, reportedMs);
        QFETCH(int, playbackMs);
        QFETCH(int, captureMs);
        EchoCanceller ec(kRate);
        QVERIFY2(ec.isValid(), qPrintable(ec.errorString()));
        ec.setDelayMs(reportedMs);
        ec.setPlaybackLatencyMs(playbackMs);
        ec.setCaptureLatencyMs(captureMs);
        std::vector<int16_t> heard;
        const auto out = throughRoom(ec, m_far, std::vector<int16_t>(m_far.size()), room, &heard);
        QCOMPARE(out.size(), heard.size() / (kRate / 100) * (kRate / 100));
        const size_t last5s = out.size() - 5 * kRate;
        const double erle = db(energy(heard, last5s) / std::max(energy(out, last5s), 1e-9));
        qInfo("%d ms: echo %.1f dB below", room.delayMs, erle);
        QVERIFY2(erle >= 30, qPrintable(QStringLiteral("only %1 dB").arg(erle)));
        QVERIFY(ec.echoFrames() > 0);
    }

    // The user's voice passes, alone or over the echo, and without the
    // constant offset some microphones add.
    void nearVoicePasses_data() {
        QTest::addColumn<double>("echoGain");
        QTest::addColumn<int>("offset");
        QTest::addRow("alone") << 0.0 << 0;
        QTest::addRow("over the echo") << 0.5 << 0;
        QTest::addRow("microphone with an offset") << 0.5 << 3000;
    }
    void nearVoicePasses() {
        QFETCH(double, echoGain);
        QFETCH(int, offset);
        EchoCanceller ec(kRate);
        ec.setDelayMs(60);
        std::vector<int16_t> near(m_near);
        for (auto& s : near)
            s = int16_t(std::clamp(s + offset, -32768, 32767));
        const auto out = throughRoom(ec, m_far, near, Room{80, echoGain, 20, {0}});
        const size_t last5s = out.size() - 5 * kRate;
        const std::vector<int16_t> tailOut(out.begin() + long(last5s), out.end());
        const std::vector<int16_t> tailNear(m_near.begin() + long(last5s),
                                            m_near.begin() + long(out.size()));
        const double c = bestCorrelation(tailNear, tailOut, 0, 160);
        qInfo("correlation %.3f", c);
        QVERIFY2(c >= 0.8, qPrintable(QString::number(c)));
        // Not silenced: the level control keeps the voice at a speaking level.
        QVERIFY(rms(tailOut) > 0.3 * rms(tailNear));
        double sum = 0;
        for (int16_t s : tailOut)
            sum += s;
        const double mean = sum / double(tailOut.size());
        QVERIFY2(std::abs(mean) < 100, qPrintable(QStringLiteral("offset %1").arg(mean)));
    }

    // Sound comes in pieces of any size: whole frames go out, the rest
    // waits for the next piece; nothing is lost or repeated.
    void partFramesWait() {
        EchoCanceller ec(kRate);
        const int frame = 2 * kRate / 100;
        QCOMPARE(ec.capture(QByteArray(frame - 2, '\0')).size(), 0);
        QCOMPARE(ec.capture(QByteArray(frame + 4, '\0')).size(), 2 * frame);
        QCOMPARE(ec.capture(QByteArray(frame - 2, '\0')).size(), frame);
        ec.playback(QByteArray(3, '\0'));  // a part sample on the speaker's side is harmless
    }

    // A rate the engine does not run: the sound passes as it is.
    void unsupportedRatePassesSound() {
        EchoCanceller ec(11025);
        QVERIFY(!ec.isValid());
        QVERIFY(!ec.errorString().isEmpty());
        const QByteArray pcm = pcmOf(std::vector<int16_t>(m_near.begin(), m_near.begin() + 333));
        ec.playback(pcm);
        QCOMPARE(ec.capture(pcm), pcm);
    }
};

QTEST_GUILESS_MAIN(TestEchoCanceller)
#include "test_echocanceller.moc"
