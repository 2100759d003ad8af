// Opus for wideband calls: speech keeps its top band (4 to 7 kHz, which
// GSM at 8000 Hz cannot carry) through a round trip, a lost packet comes
// back from the next one's FEC, and the sequence numbers tell lost, late,
// repeated and wrapped datagrams apart.

#include "support/audiotools.h"
#include "voice/opuscodec.h"

#include <opus.h>

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace audiotest;
using namespace opuscodec;

namespace {

// The share of the sound's power between lo and hi Hz, from a coarse
// spectrum (50 Hz steps) over 20 ms windows.
double bandShare(const std::vector<int16_t>& s, int rate, double lo, double hi) {
    const size_t window = size_t(rate / 50);
    double band = 0, all = 0;
    for (size_t from = 0; from + window <= s.size(); from += window) {
        for (double hz = 100; hz < rate / 2.0 - 50; hz += 50) {
            const double p = powerAt(s, hz, from, window, rate);
            all += p;
            if (hz >= lo && hz <= hi)
                band += p;
        }
    }
    return all > 0 ? band / all : 0;
}

std::vector<QByteArray> encodeAll(const QByteArray& pcm) {
    OpusVoiceEncoder encoder;
    std::vector<QByteArray> payloads;
    for (qsizetype at = 0; at + kFramePcmBytes <= pcm.size(); at += kFramePcmBytes)
        payloads.push_back(encoder.encode(QByteArrayView(pcm).sliced(at, kFramePcmBytes)));
    return payloads;
}

QByteArray withSeq(QByteArray payload, quint16 seq) {
    qToBigEndian<quint16>(seq, payload.data());
    return payload;
}

std::vector<int16_t> slice(const std::vector<int16_t>& s, size_t from, size_t count) {
    return {s.begin() + long(from), s.begin() + long(std::min(s.size(), from + count))};
}

}  // namespace

class TestOpusCodec : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QByteArray m_speech;  // 16000 Hz

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        if (!haveTool("sox") || !haveTool("espeak-ng"))
            QSKIP("sox or espeak-ng is not installed");
        const QString path = m_dir.filePath("speech.wav");
        QCOMPARE(
            makeSpeech(path, QStringLiteral("Six saucisses sèches, chez Sacha. Ça se passe ici."),
                       kSampleRate),
            QString());
        WavInfo info;
        m_speech = readWavData(path, &info);
        QCOMPARE(info.sampleRate, uint32_t(kSampleRate));
        QVERIFY(m_speech.size() > kSampleRate * 2);
    }

    void encoderIsSetUp() {
        OpusVoiceEncoder encoder;
        QVERIFY2(encoder.isValid(), qPrintable(encoder.errorString()));
        const QByteArray silence(kFramePcmBytes, '\0');
        const QByteArray first = encoder.encode(silence);
        const QByteArray second = encoder.encode(silence);
        // Silence still makes a packet (no DTX), numbered in order.
        QVERIFY(first.size() > kSeqBytes && second.size() > kSeqBytes);
        QCOMPARE(qFromBigEndian<quint16>(first.constData()), quint16(0));
        QCOMPARE(qFromBigEndian<quint16>(second.constData()), quint16(1));
        // Less than a frame makes no packet.
        QVERIFY(encoder.encode(QByteArray(kFramePcmBytes - 2, '\0')).isEmpty());
    }

    // The fricatives' band survives, and the speech is the same speech;
    // every packet has the same length, speech or pause.
    void roundTripKeepsTheTopBand() {
        OpusVoiceDecoder decoder;
        QByteArray out;
        qint64 bytes = 0;
        QSet<qsizetype> lengths;
        for (const QByteArray& p : encodeAll(m_speech)) {
            bytes += p.size() - kSeqBytes;
            lengths.insert(p.size());
            out += decoder.decode(p);
        }
        QCOMPARE(lengths.size(), 1);
        const auto source = samplesOf(m_speech);
        const auto decoded = samplesOf(out);
        QCOMPARE(decoded.size(), source.size() / kFrameSamples * kFrameSamples);
        const double kept = bandShare(decoded, kSampleRate, 4000, 7000);
        const double had = bandShare(source, kSampleRate, 4000, 7000);
        qInfo("4-7 kHz share: source %.3f, decoded %.3f; %.1f kbit/s", had, kept,
              bytes * 8.0 / (double(decoded.size()) / kSampleRate) / 1000);
        // Speech keeps little of its power up there (the fricatives), but GSM
        // keeps none of it.
        QVERIFY2(had > 0.01, "the fixture has no top band to keep");
        QVERIFY(kept > 0.5 * had);
        // The encoder's look-ahead delays the sound by a few milliseconds.
        QVERIFY(bestCorrelation(source, decoded, 0, 400) > 0.8);
    }

    // Lost packets in speech: a single loss comes back from the next
    // packet's FEC, closer to the sound than the decoder's guess would be;
    // of two in a row the first is guessed. The sound keeps its length.
    void lossesAreRebuiltFromFec() {
        const std::vector<QByteArray> payloads = encodeAll(m_speech);
        const int n = int(payloads.size());
        std::vector<int> lost;
        for (int k = 12; k + 2 < n; k += 9)
            lost.push_back(k);
        const int doubleLoss = lost.back() - 4;  // and the frame after it

        OpusVoiceDecoder clean;
        OpusVoiceDecoder lossy;
        // The same losses without FEC: the decoder's own concealment.
        int error = 0;
        OpusDecoder* guessing = opus_decoder_create(kSampleRate, 1, &error);
        QVERIFY(guessing);
        QByteArray whole, rebuilt, guessed;
        for (int k = 0; k < n; ++k) {
            whole += clean.decode(payloads[size_t(k)]);
            const bool gone = std::find(lost.begin(), lost.end(), k) != lost.end() ||
                              k == doubleLoss || k == doubleLoss + 1;
            if (!gone)
                rebuilt += lossy.decode(payloads[size_t(k)]);
            QByteArray frame(kFramePcmBytes, '\0');
            const QByteArray& p = payloads[size_t(k)];
            const auto* packet = reinterpret_cast<const uchar*>(p.constData()) + kSeqBytes;
            QCOMPARE(
                opus_decode(guessing, gone ? nullptr : packet, gone ? 0 : int(p.size()) - kSeqBytes,
                            reinterpret_cast<opus_int16*>(frame.data()), kFrameSamples, 0),
                kFrameSamples);
            guessed += frame;
        }
        opus_decoder_destroy(guessing);
        QCOMPARE(rebuilt.size(), whole.size());
        QCOMPARE(lossy.stats().recovered, qint64(lost.size() + 1));
        QCOMPARE(lossy.stats().concealed, qint64(1));

        const auto ref = samplesOf(whole), withFec = samplesOf(rebuilt),
                   without = samplesOf(guessed);
        double fec = 0, plc = 0;
        int speaking = 0;
        for (int k : lost) {
            const size_t at = size_t(k) * kFrameSamples;
            if (rms(ref, at, kFrameSamples) < 300)
                continue;  // a pause: nothing to tell apart
            ++speaking;
            fec +=
                correlationAt(slice(ref, at, kFrameSamples), slice(withFec, at, kFrameSamples), 0);
            plc +=
                correlationAt(slice(ref, at, kFrameSamples), slice(without, at, kFrameSamples), 0);
        }
        QVERIFY(speaking >= 3);
        fec /= speaking;
        plc /= speaking;
        qInfo("lost frames in speech: %d; correlation with FEC %.3f, concealed %.3f", speaking, fec,
              plc);
        QVERIFY(fec > 0.6);
        QVERIFY(fec > plc + 0.1);
    }

    // What each datagram brings, by its sequence number: frames out per
    // datagram, and the counters after them.
    void sequenceNumbers_data() {
        QTest::addColumn<QList<int>>("seqs");
        QTest::addColumn<QList<int>>("frames");
        QTest::addColumn<int>("recovered");
        QTest::addColumn<int>("concealed");
        QTest::addColumn<int>("late");
        QTest::newRow("in order") << QList{0, 1, 2, 3} << QList{1, 1, 1, 1} << 0 << 0 << 0;
        QTest::newRow("one lost") << QList{0, 1, 3} << QList{1, 1, 2} << 1 << 0 << 0;
        QTest::newRow("three lost") << QList{0, 1, 5} << QList{1, 1, 4} << 1 << 2 << 0;
        QTest::newRow("late, its place played") << QList{0, 2, 1} << QList{1, 2, 0} << 1 << 0 << 1;
        QTest::newRow("repeated") << QList{0, 1, 1} << QList{1, 1, 0} << 0 << 0 << 1;
        QTest::newRow("wraps around")
            << QList{65534, 65535, 0, 1} << QList{1, 1, 1, 1} << 0 << 0 << 0;
        QTest::newRow("lost across the wrap") << QList{65535, 1} << QList{1, 2} << 1 << 0 << 0;
        QTest::newRow("first heard late in the stream")
            << QList{500, 501} << QList{1, 1} << 0 << 0 << 0;
        QTest::newRow("longest gap made up")
            << QList{0, 1, 2 + kMaxConcealedFrames} << QList{1, 1, 1 + kMaxConcealedFrames} << 1
            << kMaxConcealedFrames - 1 << 0;
        QTest::newRow("gap too long to make up")
            << QList{0, 1, 3 + kMaxConcealedFrames} << QList{1, 1, 1} << 0 << 0 << 0;
    }
    void sequenceNumbers() {
        QFETCH(QList<int>, seqs);
        QFETCH(QList<int>, frames);
        QFETCH(int, recovered);
        QFETCH(int, concealed);
        QFETCH(int, late);
        const std::vector<QByteArray> payloads = encodeAll(m_speech.left(kFramePcmBytes * 8));
        OpusVoiceDecoder decoder;
        for (int i = 0; i < seqs.size(); ++i) {
            const QByteArray pcm = decoder.decode(withSeq(payloads[size_t(i)], quint16(seqs[i])));
            QCOMPARE(pcm.size(), frames[i] * kFramePcmBytes);
        }
        QCOMPARE(decoder.stats().recovered, qint64(recovered));
        QCOMPARE(decoder.stats().concealed, qint64(concealed));
        QCOMPARE(decoder.stats().late, qint64(late));
    }

    // Anything else is dropped whole: nothing decoded, nothing expected.
    void malformedPayloads_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("sequence number only") << QByteArray(kSeqBytes, '\0');
        QTest::newRow("too long") << QByteArray(kSeqBytes + kMaxPacketBytes + 1, 'x');
        // A valid packet, but 40 ms long: the timing would slip.
        OpusEncoder* e = nullptr;
        int error = 0;
        e = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
        std::vector<opus_int16> pcm(size_t(2 * kFrameSamples), 0);
        QByteArray longer(kSeqBytes + kMaxPacketBytes, '\0');
        const int n =
            opus_encode(e, pcm.data(), 2 * kFrameSamples,
                        reinterpret_cast<uchar*>(longer.data()) + kSeqBytes, kMaxPacketBytes);
        opus_encoder_destroy(e);
        longer.truncate(kSeqBytes + std::max(n, 0));
        QTest::newRow("40 ms frame") << longer;
    }
    void malformedPayloads() {
        QFETCH(QByteArray, payload);
        OpusVoiceDecoder decoder;
        QVERIFY(decoder.decode(payload).isEmpty());
        QCOMPARE(decoder.stats().decoded, qint64(0));
        // The next good datagram plays alone: the bad one set no expectation.
        const QByteArray good = withSeq(encodeAll(m_speech.left(kFramePcmBytes))[0], 7);
        QCOMPARE(decoder.decode(good).size(), kFramePcmBytes);
    }
};

QTEST_MAIN(TestOpusCodec)
#include "test_opuscodec.moc"
