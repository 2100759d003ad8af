// The echo service without a network: what it sends when (EchoVoice, on a
// clock the test moves), and which messages and datagrams touch a call
// (EchoCall, with fake services).

#include <QSignalSpy>
#include <QTest>

#include "echo/echocall.h"
#include "echo/echosound.h"
#include "echo/echovoice.h"
#include "platform/wavfile.h"

namespace {

// n WAV49 blocks, each filled with its index plus a tag, so that every
// block can be recognised where it arrives.
QByteArray blocks(int n, char tag) {
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(QByteArray(EchoVoice::kBlockBytes, char(tag + i)));
    return out;
}

// Records every request instead of using a network; look-ups and signals answer at once, inside
// the calling function.
struct FakeServices : EchoServices {
    // The first line of every look-up answer; tests set words such as "N" or "Err", or another
    // address, to make the call refuse the offer.
    QString lookUpResult = QStringLiteral("127.0.0.2");
    QStringList lookUps;
    int callEnds = 0;
    // Each entry is the host and the signal text joined by one space.
    QStringList signals_;  // "host text"
    // When false, written is never called and done receives an error text instead of an empty
    // string.
    bool deliver = true;
    QList<QByteArray> datagrams;

    void lookUp(directory::LookUpPage, const QString& nti,
                std::function<void(const directory::LookUpAnswer&)> done) override {
        lookUps.append(nti);
        // Three lines, each ending in <br>: the address or refusal word, then two names; the call
        // summary shows the third line before the second.
        done(directory::readLookUp(true, {lookUpResult + "<br>", QStringLiteral("Martin<br>"),
                                          QStringLiteral("Zoe<br>")}));
    }
    void reportCallEnd() override { ++callEnds; }
    void sendSignal(const QString& host, const QString& text, std::function<void()> written,
                    std::function<void(const QString&)> done) override {
        signals_.append(host + u' ' + text);
        // written runs only when delivery succeeds, and always before done.
        if (deliver && written)
            written();
        if (done)
            done(deliver ? QString() : QStringLiteral("10061:Connection refused"));
    }
    void sendDatagram(const QString& host, const QByteArray& bytes) override {
        // Every datagram must go to the looked-up address; a mismatch returns from this function
        // and fails the running test.
        QCOMPARE(host, lookUpResult);
        datagrams.append(bytes);
    }
};

// kCaller equals the fake look-up's default address, so its offers pass the caller check;
// kStranger never matches it.
const QHostAddress kCaller(QStringLiteral("127.0.0.2"));
const QHostAddress kStranger(QStringLiteral("127.0.0.9"));

}  // namespace

class TestEchoCall : public QObject {
    Q_OBJECT
private slots:
    void greetingInCallersSizeThenEchoOneDelayLater();
    void greetingWithoutDatagramsLeavesInSeconds();
    void floodIsBounded();
    void goodbyeThenDone();
    void soundFiles_data();
    void soundFiles();

    void answersAfterRingAndHangsUpAfterCallLength();
    void onlyThePeerTouchesTheCall();
    void unusableOffers_data();
    void unusableOffers();
    void busyRefusesAConfirmedOffer();
    void shutdown_data();
    void shutdown();
};

// Start at 0; the caller's first datagram, two blocks (130 bytes) at 120 ms, fixes the greeting
// chunk size, so the five-block greeting goes as 130, 130 and 65 bytes at 120, 200 and 280 ms, 40
// ms per block.
void TestEchoCall::greetingInCallersSizeThenEchoOneDelayLater() {
    EchoVoice v(blocks(5, 'a'), blocks(1, 'z'), 1000);
    v.start(0);
    QVERIFY(v.due(100).isEmpty());    // waits for the caller's datagram size
    v.received(blocks(2, 'A'), 120);  // 80 ms datagrams, during the greeting: not returned
    // The caller's datagram size: 2 blocks × 65 bytes = 130.
    QCOMPARE(v.datagramBytes(), 2 * 65);
    // Greeting chunks of two blocks, one every 80 ms from 120 ms; the last
    // is the part left.
    QCOMPARE(v.due(120), QList<QByteArray>{blocks(5, 'a').left(130)});
    QVERIFY(v.due(199).isEmpty());
    QCOMPARE(v.due(200), QList<QByteArray>{blocks(5, 'a').mid(130, 130)});
    QCOMPARE(v.due(280), QList<QByteArray>{blocks(5, 'a').mid(260)});
    // The last greeting chunk switches the phase to Echo.
    QCOMPARE(v.phase(), EchoVoice::Phase::Echo);
    // Each datagram returns unchanged one delay after it arrived, whatever its size.
    const QByteArray one = blocks(1, 'B'), three = blocks(3, 'C');
    v.received(one, 300);
    v.received(three, 340);
    // With a delay of 1000 the datagram from 300 is due at 1300 and the one from 340 at 1340, so
    // due(1400) returns it.
    QVERIFY(v.due(1299).isEmpty());
    QCOMPARE(v.due(1300), QList<QByteArray>{one});
    QCOMPARE(v.due(1400), QList<QByteArray>{three});
    QCOMPARE(v.counters().returned, 2);
    // dropped counts the datagram received during the greeting; greetingSent counts the three
    // chunks.
    QCOMPARE(v.counters().dropped, 1);
    QCOMPARE(v.counters().greetingSent, 3);
}

// With no caller datagram the voice waits kSizeWaitMs, then sends the greeting in chunks of
// kMaxDatagramBytes.
void TestEchoCall::greetingWithoutDatagramsLeavesInSeconds() {
    EchoVoice v(blocks(30, 'a'), {}, 1000);
    v.start(0);
    QVERIFY(v.due(EchoVoice::kSizeWaitMs - 1).isEmpty());
    const QList<QByteArray> first = v.due(EchoVoice::kSizeWaitMs);
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.first().size(), EchoVoice::kMaxDatagramBytes);
    // A datagram larger than a second still leaves the greeting in seconds.
    v.received(QByteArray(2000, 'x'), EchoVoice::kSizeWaitMs + 10);
    // A caller datagram larger than the maximum only raises the chunk size to kMaxDatagramBytes.
    QCOMPARE(v.datagramBytes(), EchoVoice::kMaxDatagramBytes);
}

// With no greeting, due(0) opens the echo at once; 1000 one-block datagrams at 10 ms can only fill
// kMaxDelayedBytes.
void TestEchoCall::floodIsBounded() {
    EchoVoice v({}, {}, 1000);
    v.start(0);
    v.received(blocks(1, 'a'), 0);
    v.due(0);  // no greeting: the echo starts at once
    QCOMPARE(v.phase(), EchoVoice::Phase::Echo);
    for (int i = 0; i < 1000; ++i)
        v.received(blocks(1, 'b'), 10);
    QVERIFY(v.delayedBytes() <= EchoVoice::kMaxDelayedBytes);
    // Exactly as many one-block datagrams come back as kMaxDelayedBytes holds, and dropped
    // accounts for the rest of the 1001 received.
    QCOMPARE(v.due(1010).size(), EchoVoice::kMaxDelayedBytes / 65);
    QCOMPARE(v.counters().dropped, 1 + 1000 - EchoVoice::kMaxDelayedBytes / 65);
    // Room again once returned.
    v.received(blocks(1, 'c'), 1020);
    QCOMPARE(v.due(2020).size(), 1);
}

// finish at 100 discards what waits in the echo line and sends the goodbye in chunks of the
// caller's size (65 bytes): one at 100, the other two by 180; datagrams received after finish are
// not returned.
void TestEchoCall::goodbyeThenDone() {
    EchoVoice v(blocks(1, 'a'), blocks(3, 'z'), 1000);
    v.start(0);
    v.received(blocks(1, 'A'), 0);
    v.due(0);
    v.received(blocks(1, 'B'), 50);
    v.finish(100);  // what waits in the echo line is not returned
    QCOMPARE(v.due(100), QList<QByteArray>{blocks(3, 'z').left(65)});
    v.received(blocks(1, 'C'), 110);
    QCOMPARE(v.due(180), (QList<QByteArray>{blocks(3, 'z').mid(65, 65), blocks(3, 'z').mid(130)}));
    QCOMPARE(v.phase(), EchoVoice::Phase::Done);
    // The last chunk, one block, plays for 40 ms from 180; done turns true kTailMs after that, not
    // a millisecond sooner.
    QVERIFY(!v.done(180 + 40 + EchoVoice::kTailMs - 1));
    QVERIFY(v.done(180 + 40 + EchoVoice::kTailMs));
    // None of the caller's three datagrams came back.
    QCOMPARE(v.counters().returned, 0);
}

// Only 8000 Hz mono 16-bit PCM is accepted: 16000 bytes, one second, encode to 25 blocks of 640
// PCM bytes; 700 bytes give 2, the second block padded; 31 seconds is refused.
void TestEchoCall::soundFiles_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("blocks");  // -1: refused
    const QByteArray pcm(16000, '\0');
    QTest::newRow("one second") << wav::header(wav::pcmFormat(8000, 1, 16), 16000) + pcm << 25;
    QTest::newRow("part block padded")
        << wav::header(wav::pcmFormat(8000, 1, 16), 700) + pcm.left(700) << 2;
    QTest::newRow("stereo") << wav::header(wav::pcmFormat(8000, 2, 16), 16000) + pcm << -1;
    QTest::newRow("11025 Hz") << wav::header(wav::pcmFormat(11025, 1, 16), 16000) + pcm << -1;
    QTest::newRow("too long") << wav::header(wav::pcmFormat(8000, 1, 16), 31 * 16000) +
                                     QByteArray(31 * 16000, '\0')
                              << -1;
    QTest::newRow("not a WAV") << QByteArray("hello") << -1;
}

// On refusal encodeWav returns no value and fills the error text; on success it returns 65 bytes
// per block.
void TestEchoCall::soundFiles() {
    QFETCH(QByteArray, file);
    QFETCH(int, blocks);
    QString error;
    const auto encoded = echosound::encodeWav(file, &error);
    QCOMPARE(encoded.has_value(), blocks >= 0);
    if (encoded)
        QCOMPARE(encoded->size(), blocks * 65);
    else
        QVERIFY(!error.isEmpty());
}

namespace {
// Test settings with no ring time, a chosen call length and one-block greeting and goodbye with
// fill bytes of their own.
EchoSettings quick(int callMs = 60000) {
    EchoSettings s;
    s.ringMs = 0;
    s.callMs = callMs;
    s.greeting = blocks(1, 'g');
    s.goodbye = blocks(1, 'z');
    return s;
}
}  // namespace

// A 50 ms call length ends the call by itself: OK is sent when it is answered, RAC at the time
// limit, and reportCallEnd runs once.
void TestEchoCall::answersAfterRingAndHangsUpAfterCallLength() {
    FakeServices f;
    EchoCall call(f, quick(50));
    QSignalSpy ended(&call, &EchoCall::callEnded);
    // The IPv4-mapped IPv6 form of the sender must still match the looked-up IPv4 address.
    call.message(QStringLiteral("1001"), QHostAddress(QStringLiteral("::ffff:127.0.0.2")));
    QCOMPARE(f.lookUps, QStringList{"1001"});
    QCOMPARE(call.state(), EchoCall::State::Ringing);
    QTRY_COMPARE(call.state(), EchoCall::State::Talking);
    QCOMPARE(f.signals_, QStringList{"127.0.0.2 OK"});
    call.datagram(blocks(1, 'A'), kCaller);
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(f.signals_, (QStringList{"127.0.0.2 OK", "127.0.0.2 RAC"}));
    QCOMPARE(f.callEnds, 1);
    QVERIFY(call.idle());
    const auto summary = ended.first().first().value<EchoCall::Summary>();
    QVERIFY(summary.answered);
    QCOMPARE(summary.peerName, QStringLiteral("Zoe Martin"));
    QCOMPARE(summary.end, QStringLiteral("time limit"));
    // The first datagram sent is the greeting, the last the goodbye.
    QCOMPARE(f.datagrams.first(), blocks(1, 'g'));
    QCOMPARE(f.datagrams.last(), blocks(1, 'z'));
}

// After the answer, only messages and datagrams from the caller's address affect the call, and a
// stranger's offer causes no second look-up.
void TestEchoCall::onlyThePeerTouchesTheCall() {
    FakeServices f;
    EchoCall call(f, quick());
    QSignalSpy ended(&call, &EchoCall::callEnded);
    call.message(QStringLiteral("1001"), kCaller);
    QTRY_COMPARE(call.state(), EchoCall::State::Talking);
    // A stranger's offer, hang-up or voice changes nothing.
    call.message(QStringLiteral("1002"), kStranger);
    call.message(QStringLiteral("RAC"), kStranger);
    call.datagram(blocks(1, 'S'), kStranger);
    QCOMPARE(call.state(), EchoCall::State::Talking);
    QCOMPARE(f.lookUps.size(), 1);
    call.datagram(blocks(1, 'A'), kCaller);
    // Any message from the caller ends the conversation, unanswered.
    call.message(QStringLiteral("RAC"), kCaller);
    QCOMPARE(ended.size(), 1);
    QCOMPARE(f.signals_, QStringList{"127.0.0.2 OK"});
    QCOMPARE(f.callEnds, 1);
    const auto summary = ended.first().first().value<EchoCall::Summary>();
    QCOMPARE(summary.end, QStringLiteral("caller hung up"));
    QCOMPARE(summary.voice.received, 1);
    // Idle again, strangers' datagrams still go nowhere.
    call.datagram(blocks(1, 'S'), kStranger);
    QVERIFY(call.idle());
}

// Each row gives the offer text, the look-up's first line, whether signals are delivered, a piece
// of the expected end text, and whether reportCallEnd must run.
void TestEchoCall::unusableOffers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("lookUp");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QString>("end");  // empty: ignored before any look-up
    // The directory counted the attempt among the service's calls (it gave
    // an address, or failed without saying): its end is reported.
    QTest::addColumn<bool>("reported");
    // Text that is not a number, or above the signed 32-bit range, is dropped before any look-up,
    // with no callEnded.
    QTest::newRow("not an NTI") << "RAC"
                                << "127.0.0.2" << true << "" << false;
    QTest::newRow("NTI beyond 32 bits") << "2147483648"
                                        << "127.0.0.2" << true << "" << false;
    // "N" and "No" end the call unreported; "Err" and an address other than the sender's are
    // reported.
    QTest::newRow("unknown NTI") << "1001"
                                 << "N" << true << "gave \"N\"" << false;
    QTest::newRow("caller not connected") << "1001"
                                          << "No" << true << "gave \"No\"" << false;
    QTest::newRow("directory failed") << "1001"
                                      << "Err" << true << "gave \"Err\"" << true;
    QTest::newRow("caller elsewhere")
        << "1001"
        << "198.18.0.9" << true << "offer from 127.0.0.2, but 1001 is at 198.18.0.9" << true;
    // An OK that cannot be delivered ends the call after it was found usable, and that end is
    // reported.
    QTest::newRow("OK not delivered") << "1001"
                                      << "127.0.0.2" << false << "\"OK\" not delivered" << true;
}

// Rows with an empty end expect no look-up, no callEnded and no report; the others wait for one
// callEnded and check that the summary holds the end text.
void TestEchoCall::unusableOffers() {
    QFETCH(QString, text);
    QFETCH(QString, lookUp);
    QFETCH(bool, delivered);
    QFETCH(QString, end);
    QFETCH(bool, reported);
    FakeServices f;
    f.lookUpResult = lookUp;
    f.deliver = delivered;
    EchoCall call(f, quick());
    QSignalSpy ended(&call, &EchoCall::callEnded);
    call.message(text, kCaller);
    if (end.isEmpty()) {
        QVERIFY(f.lookUps.isEmpty());
        QVERIFY(call.idle());
        QCOMPARE(f.callEnds, 0);
        return;
    }
    QTRY_COMPARE(ended.size(), 1);
    QVERIFY(call.idle());
    QCOMPARE(f.callEnds, reported ? 1 : 0);
    const auto summary = ended.first().first().value<EchoCall::Summary>();
    QVERIFY(!summary.answered);
    QVERIFY2(summary.end.contains(end), qPrintable(summary.end));
    QVERIFY(f.datagrams.isEmpty());
    // Only with delivery on must nothing have been sent; with it off, the undelivered OK is still
    // recorded.
    if (delivered)
        QVERIFY(f.signals_.isEmpty());
}

void TestEchoCall::busyRefusesAConfirmedOffer() {
    // Past the service's bound: the caller is checked as any other, then
    // refused, and the line the directory counted is given back.
    FakeServices f;
    EchoCall call(f, quick());
    call.setBusy(true);
    QSignalSpy ended(&call, &EchoCall::callEnded);
    call.message(QStringLiteral("1001"), kCaller);
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(f.lookUps, QStringList{"1001"});
    QCOMPARE(f.signals_, QStringList{"127.0.0.2 NOK"});
    QCOMPARE(f.callEnds, 1);
    QVERIFY(f.datagrams.isEmpty());
    QVERIFY(call.idle());
    const auto summary = ended.first().first().value<EchoCall::Summary>();
    QVERIFY(!summary.answered);
    QCOMPARE(summary.end, QStringLiteral("busy"));
    // A stranger's offer in a busy call is refused nothing: no "NOK" to an
    // address that did not call.
    f.signals_.clear();
    // The look-up now names an address other than the stranger's, so the offer ends with a second
    // callEnded and no signal.
    f.lookUpResult = QStringLiteral("198.18.0.9");
    call.message(QStringLiteral("1002"), kStranger);
    QTRY_COMPARE(ended.size(), 2);
    QVERIFY(f.signals_.isEmpty());
}

// -1 makes no offer; 60000 keeps the call ringing, so shutdown sends nothing; 0 answers first, so
// shutdown hangs up with RAC.
void TestEchoCall::shutdown_data() {
    QTest::addColumn<int>("ringMs");  // -1: no call
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("idle") << -1 << QStringList{};
    QTest::newRow("ringing") << 60000 << QStringList{};
    QTest::newRow("talking") << 0 << QStringList{"127.0.0.2 OK", "127.0.0.2 RAC"};
}

void TestEchoCall::shutdown() {
    QFETCH(int, ringMs);
    QFETCH(QStringList, sent);
    FakeServices f;
    EchoSettings s = quick();
    // -1 becomes 0 for the settings; only the row's sign decides whether an offer is made.
    s.ringMs = std::max(ringMs, 0);
    EchoCall call(f, s);
    if (ringMs >= 0) {
        call.message(QStringLiteral("1001"), kCaller);
        if (ringMs == 0)
            QTRY_COMPARE(call.state(), EchoCall::State::Talking);
    }
    bool done = false;
    // shutdown takes a callback that later sets done; every case with an offer, a ringing one
    // included, reports one call end.
    call.shutdown([&done] { done = true; });
    QTRY_VERIFY(done);
    QVERIFY(call.idle());
    QCOMPARE(f.signals_, sent);
    QCOMPARE(f.callEnds, ringMs >= 0 ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestEchoCall)
#include "test_echocall.moc"
