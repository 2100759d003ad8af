// The microphone's clean-up on made-up rooms: the speaker's sound comes
// back into the microphone later and weaker, as from a loudspeaker on a
// desk, sometimes over the near speaker's own voice.

#include "audio/echocanceller.h"
#include "support/audiotools.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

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

// Runs the room through the canceller as the devices would: 20 ms played at
// a time, the recording handed over in pieces of `pieceMs`. The microphone
// hears `near` plus the played sound `delayMs` later and `gain` times as
// loud.
std::vector<int16_t> throughRoom(EchoCanceller& ec, const std::vector<int16_t>& far,
                                 const std::vector<int16_t>& near, int delayMs, double gain,
                                 std::vector<int16_t>* heard = nullptr, int pieceMs = 20) {
    const size_t delay = size_t(delayMs * kRate / 1000);
    std::vector<int16_t> mic(near.size());
    for (size_t i = 0; i < mic.size(); ++i) {
        const double echo = i >= delay ? gain * far[i - delay] : 0;
        mic[i] = int16_t(std::clamp(near[i] + echo, -32768.0, 32767.0));
    }
    if (heard)
        *heard = mic;
    std::vector<int16_t> out;
    const size_t chunk = kRate / 50;
    const size_t piece = size_t(pieceMs * kRate / 1000);
    size_t recorded = 0;
    for (size_t at = 0; at + chunk <= mic.size(); at += chunk) {
        ec.playback(
            pcmOf(std::vector<int16_t>(far.begin() + long(at), far.begin() + long(at + chunk))));
        if (at + chunk - recorded < piece)
            continue;
        const auto cleaned = samplesOf(ec.capture(pcmOf(
            std::vector<int16_t>(mic.begin() + long(recorded), mic.begin() + long(at + chunk)))));
        recorded = at + chunk;
        out.insert(out.end(), cleaned.begin(), cleaned.end());
    }
    return out;
}

}  // namespace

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
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("reportedMs");
        QTest::addColumn<int>("pieceMs");
        for (int delay : {40, 80, 120})
            QTest::addRow("%d ms", delay) << delay << 60 << 20;
        QTest::addRow("figure far off") << 120 << 0 << 20;
        QTest::addRow("microphone in 40 ms pieces") << 40 << 50 << 40;
    }
    void echoIsRemoved() {
        QFETCH(int, delayMs);
        QFETCH(int, reportedMs);
        QFETCH(int, pieceMs);
        EchoCanceller ec(kRate);
        QVERIFY2(ec.isValid(), qPrintable(ec.errorString()));
        ec.setDelayMs(reportedMs);
        std::vector<int16_t> heard;
        const auto out = throughRoom(ec, m_far, std::vector<int16_t>(m_far.size()), delayMs, 0.5,
                                     &heard, pieceMs);
        const size_t last5s = out.size() - 5 * kRate;
        const double erle = db(energy(heard, last5s) / std::max(energy(out, last5s), 1e-9));
        qInfo("%d ms: echo %.1f dB below", delayMs, erle);
        QVERIFY2(erle >= 30, qPrintable(QStringLiteral("only %1 dB").arg(erle)));
        QVERIFY(ec.echoFrames() > 0);
    }

    // The user's voice passes, alone or over the echo.
    void nearVoicePasses_data() {
        QTest::addColumn<double>("echoGain");
        QTest::addRow("alone") << 0.0;
        QTest::addRow("over the echo") << 0.5;
    }
    void nearVoicePasses() {
        QFETCH(double, echoGain);
        EchoCanceller ec(kRate);
        ec.setDelayMs(60);
        const auto out = throughRoom(ec, m_far, m_near, 80, echoGain);
        const size_t last5s = out.size() - 5 * kRate;
        const std::vector<int16_t> tailOut(out.begin() + long(last5s), out.end());
        const std::vector<int16_t> tailNear(m_near.begin() + long(last5s),
                                            m_near.begin() + long(out.size()));
        const double c = bestCorrelation(tailNear, tailOut, 0, 160);
        qInfo("correlation %.3f", c);
        QVERIFY2(c >= 0.8, qPrintable(QString::number(c)));
        // Not silenced: the level control keeps the voice at a speaking level.
        QVERIFY(rms(tailOut) > 0.3 * rms(tailNear));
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
