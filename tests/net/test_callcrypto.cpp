/*
 * Tests for the call crypto: deriving session keys and a short code from two key pairs and a
 * transcript, committing to a public key, and sealing datagrams with SealedChannel. Call sets up a
 * caller and a callee with their transcript. Each test derives SessionKeys for each side,
 * sometimes after changing one side's copy of the transcript or a key, and wraps them in
 * SealedChannels. It then checks which sealed datagrams the other side opens. The tests also cover
 * refused peer keys, the replay window, single-bit damage, size limits and empty keys.
 */
#include <sodium.h>
#include <QTest>
#include <functional>

#include "net/callcrypto.h"

using namespace secure;

namespace {

using Change = std::function<void(Transcript&)>;

// A pair from a fixed secret, so codes compared in a test do not depend on
// chance (two random 4-digit codes match once in 10,000).
KeyPair fixedPair(char fill) {
    // The public key is the base-point scalar product of a secret made of one repeated byte, so
    // the same fill always gives the same pair.
    KeyPair pair;
    pair.secretKey = QByteArray(kKeyBytes, fill);
    pair.publicKey.resize(kKeyBytes);
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                           reinterpret_cast<const unsigned char*>(pair.secretKey.constData()));
    return pair;
}

struct Call {
    KeyPair caller, callee;
    Transcript transcript;

    // By default both pairs are fixed, so every derived key and code repeats from run to run;
    // fresh=true uses newly generated pairs instead.
    explicit Call(bool fresh = false)
        : caller(fresh ? KeyPair::generate() : fixedPair('a')),
          callee(fresh ? KeyPair::generate() : fixedPair('b')) {
        transcript.callId = QStringLiteral("0123456789abcdef0123456789abcdef");
        transcript.callerNti = 1001;
        transcript.calleeNti = 2002;
        transcript.callerPublic = caller.publicKey;
        transcript.calleePublic = callee.publicKey;
        transcript.callerUfrag = QStringLiteral("aBcD");
        transcript.callerPwd = QStringLiteral("callerpassword0123456789");
        transcript.calleeUfrag = QStringLiteral("EfGh");
        transcript.calleePwd = QStringLiteral("calleepassword0123456789");
    }
    // Dereferences without a check, so these helpers are used only with the unchanged transcript,
    // which derives on both sides.
    SessionKeys callerKeys() const { return *deriveKeys(true, caller, transcript); }
    SessionKeys calleeKeys() const { return *deriveKeys(false, callee, transcript); }
};

// Takes the datagram by value, so the caller's copy stays genuine and can still be opened after
// the damaged one is refused.
QByteArray flipped(QByteArray datagram, int index) {
    datagram[index] = static_cast<char>(datagram[index] ^ 0x01);
    return datagram;
}

}  // namespace

class TestCallCrypto : public QObject {
    Q_OBJECT
private slots:
    void bothSidesAgree() {
        const Call call(true);
        const std::optional<SessionKeys> a = deriveKeys(true, call.caller, call.transcript);
        const std::optional<SessionKeys> b = deriveKeys(false, call.callee, call.transcript);
        QVERIFY(a && b);
        // Keys cross over: the caller's send key is the callee's receive key and the reverse.
        QCOMPARE(a->sendKey, b->receiveKey);
        QCOMPARE(a->receiveKey, b->sendKey);
        // Distinct keys per direction are why a side's own datagram fails to open a few lines
        // below.
        QVERIFY(a->sendKey != a->receiveKey);
        QCOMPARE(a->sendKey.size(), kKeyBytes);
        QCOMPARE(a->sas, b->sas);
        QCOMPARE(a->sas.size(), 4);
        for (QChar c : a->sas)
            QVERIFY(c.isDigit());

        // Both directions carry data, each opened only by the other side.
        SealedChannel caller(*a), callee(*b);
        const auto there = callee.open(caller.seal(Kind::Voice, "hello"));
        QVERIFY(there);
        QCOMPARE(there->kind, Kind::Voice);
        QCOMPARE(there->payload, QByteArray("hello"));
        const auto back = caller.open(callee.seal(Kind::Signal, "OK"));
        QVERIFY(back);
        QCOMPARE(back->kind, Kind::Signal);
        QCOMPARE(back->payload, QByteArray("OK"));
        // A side cannot open its own datagrams (one key per direction).
        QVERIFY(!caller.open(caller.seal(Kind::Voice, "echo")));
    }

    void freshKeysPerCall() {
        const Call first(true), second(true);
        QVERIFY(first.caller.publicKey != second.caller.publicKey);
        QVERIFY(first.callerKeys().sendKey != second.callerKeys().sendKey);
    }

    // Each row changes one field in the callee's copy only, so the two sides derive from
    // transcripts that differ in just that field.
    void transcriptChangesEverything_data() {
        QTest::addColumn<Change>("change");
        QTest::newRow("call id") << Change([](Transcript& t) { t.callId[0] = QLatin1Char('1'); });
        QTest::newRow("caller NTI") << Change([](Transcript& t) { t.callerNti = 1002; });
        QTest::newRow("callee NTI") << Change([](Transcript& t) { t.calleeNti = 2003; });
        QTest::newRow("NTIs swapped")
            << Change([](Transcript& t) { std::swap(t.callerNti, t.calleeNti); });
        QTest::newRow("caller ufrag") << Change([](Transcript& t) { t.callerUfrag += 'x'; });
        QTest::newRow("caller pwd") << Change([](Transcript& t) { t.callerPwd[3] = 'Z'; });
        QTest::newRow("callee ufrag") << Change([](Transcript& t) { t.calleeUfrag.clear(); });
        QTest::newRow("callee pwd") << Change([](Transcript& t) { t.calleePwd.chop(1); });
        // Length prefixes keep a byte moved across a field boundary visible.
        QTest::newRow("byte moved between fields") << Change([](Transcript& t) {
            // Without length prefixes this would go unseen: "aBcD"+"callerpassword…" and
            // "aBcDc"+"allerpassword…" concatenate to the same bytes.
            t.callerUfrag += t.callerPwd.at(0);
            t.callerPwd.remove(0, 1);
        });
    }
    // Every change still lets both sides derive; the mismatch shows only as a different code and
    // keys that open nothing.
    void transcriptChangesEverything() {
        QFETCH(Change, change);
        const Call call;
        Transcript seenByCallee = call.transcript;
        change(seenByCallee);
        const std::optional<SessionKeys> a = deriveKeys(true, call.caller, call.transcript);
        const std::optional<SessionKeys> b = deriveKeys(false, call.callee, seenByCallee);
        QVERIFY(a && b);
        QVERIFY(a->sas != b->sas);
        QVERIFY(a->sendKey != b->receiveKey);
        SealedChannel caller(*a), callee(*b);
        QVERIFY(!callee.open(caller.seal(Kind::Confirm, "confirm")));
        QVERIFY(!caller.open(callee.seal(Kind::Confirm, "confirm")));
    }

    void substitutedKey() {
        // Someone in the middle gives each side its own key: each side
        // derives keys, but they do not match and nothing opens.
        const Call call;
        const KeyPair mallory = KeyPair::generate();
        Transcript callerView = call.transcript;
        callerView.calleePublic = mallory.publicKey;
        Transcript calleeView = call.transcript;
        calleeView.callerPublic = mallory.publicKey;
        // Each side still derives because its own public key is unchanged in its own view.
        const auto a = deriveKeys(true, call.caller, callerView);
        const auto b = deriveKeys(false, call.callee, calleeView);
        QVERIFY(a && b);
        SealedChannel caller(*a), callee(*b);
        QVERIFY(!callee.open(caller.seal(Kind::Voice, "voice")));
        QVERIFY(!caller.open(callee.seal(Kind::Voice, "voice")));
    }

    void refusedKeys_data() {
        QTest::addColumn<Change>("change");
        // Picks which side derives; the row changes the other side's key, except the last row,
        // which changes the caller's own key.
        QTest::addColumn<bool>("caller");
        // Low-order points give an all-zero shared secret.
        QTest::newRow("peer key zero")
            << Change([](Transcript& t) { t.calleePublic = QByteArray(kKeyBytes, '\0'); }) << true;
        QTest::newRow("peer key one") << Change([](Transcript& t) {
            // This row changes the caller's key, so the callee is the side that must refuse it.
            t.callerPublic = QByteArray(kKeyBytes, '\0');
            t.callerPublic[0] = 1;
        }) << false;
        // 31 bytes instead of kKeyBytes.
        QTest::newRow("peer key short")
            << Change([](Transcript& t) { t.calleePublic.chop(1); }) << true;
        // The caller's secret no longer matches the public key recorded for it.
        QTest::newRow("own key not in transcript")
            << Change([](Transcript& t) { t.callerPublic = KeyPair::generate().publicKey; })
            << true;
    }
    void refusedKeys() {
        QFETCH(Change, change);
        QFETCH(bool, caller);
        const Call call;
        Transcript t = call.transcript;
        change(t);
        QVERIFY(!deriveKeys(caller, caller ? call.caller : call.callee, t));
    }

    // A commitment is 32 bytes, the same each time for one key, and different for another key, for
    // one flipped bit in byte 31, and from the key itself.
    void commitmentBindsKey() {
        const Call call;
        const QByteArray committed = commitment(call.caller.publicKey);
        QCOMPARE(committed.size(), 32);
        QCOMPARE(commitment(call.caller.publicKey), committed);
        QVERIFY(commitment(call.callee.publicKey) != committed);
        QVERIFY(commitment(flipped(call.caller.publicKey, 31)) != committed);
        QVERIFY(committed != call.caller.publicKey);
    }

    void replayAndOrder() {
        const Call call;
        SealedChannel sender(call.callerKeys()), receiver(call.calleeKeys());
        QList<QByteArray> sent;
        for (int i = 0; i < 100; ++i)
            sent << sender.seal(Kind::Voice, QByteArray::number(i));
        // Sequence numbers start at 1, so sent[i] carries seq i+1 and 100 seals end at 100.
        QCOMPARE(sender.lastSentSeq(), quint64(100));

        // In order, then each again: once only.
        for (int i = 0; i < 10; ++i) {
            const auto opened = receiver.open(sent[i]);
            QVERIFY(opened);
            QCOMPARE(opened->seq, quint64(i + 1));
        }
        for (int i = 0; i < 10; ++i)
            QVERIFY(!receiver.open(sent[i]));

        // seq 80 jumps ahead; late ones within the window open once.
        QVERIFY(receiver.open(sent[79]));
        QVERIFY(receiver.open(sent[20]));  // seq 21, 59 behind
        QVERIFY(!receiver.open(sent[20]));
        QVERIFY(receiver.open(sent[16]));   // 63 behind: the oldest still taken
        QVERIFY(!receiver.open(sent[15]));  // 64 behind: too old
        QVERIFY(!receiver.open(sent[10]));
        QVERIFY(receiver.open(sent[78]));
        QVERIFY(!receiver.open(sent[79]));
        // Jumping to 100 slides the window and keeps what it has seen.
        QVERIFY(receiver.open(sent[99]));
        // Seq 79 was opened before the jump; the window remembers it.
        QVERIFY(!receiver.open(sent[78]));
        QVERIFY(!receiver.open(sent[30]));  // now 69 behind
        QVERIFY(receiver.open(sent[40]));   // 59 behind
    }

    void damagedDatagrams_data() {
        QTest::addColumn<int>("index");  // byte flipped; negative: from the end
        // Positions 1 and 8 are the ends of the sequence field; the tag is the last kTagBytes
        // bytes.
        QTest::newRow("kind") << 0;
        QTest::newRow("seq high byte") << 1;
        QTest::newRow("seq low byte") << 8;
        QTest::newRow("payload") << kHeaderBytes + 2;
        QTest::newRow("tag first") << -kTagBytes;
        QTest::newRow("tag last") << -1;
    }
    void damagedDatagrams() {
        QFETCH(int, index);
        const Call call;
        SealedChannel sender(call.callerKeys()), receiver(call.calleeKeys());
        const QByteArray datagram = sender.seal(Kind::Signal, "NOK payload");
        // A negative index counts from the end: -1 is the last byte.
        const int at = index < 0 ? datagram.size() + index : index;
        QVERIFY(!receiver.open(flipped(datagram, at)));
        // The refusal cost nothing: the genuine one still opens.
        QVERIFY(receiver.open(datagram));
    }

    void sizes() {
        const Call call;
        SealedChannel sender(call.callerKeys()), receiver(call.calleeKeys());
        // Largest payload fills a whole datagram; one more byte is refused.
        const QByteArray largest = sender.seal(Kind::Voice, QByteArray(kMaxPayload, 'v'));
        // Header, kMaxPayload bytes and tag together are exactly kMaxDatagram.
        QCOMPARE(largest.size(), kMaxDatagram);
        // An oversized payload seals to an empty array, not a truncated datagram.
        QVERIFY(sender.seal(Kind::Voice, QByteArray(kMaxPayload + 1, 'v')).isEmpty());
        QVERIFY(receiver.open(largest));
        // An empty payload is still authenticated.
        const QByteArray empty = sender.seal(Kind::Ack, QByteArray());
        QCOMPARE(empty.size(), kHeaderBytes + kTagBytes);
        QVERIFY(receiver.open(empty));

        const QByteArray datagram = sender.seal(Kind::Voice, "truncate me");
        // Cuts remove one byte, the whole tag, everything after the header, and everything,
        // leaving an empty array.
        for (qsizetype cut :
             {qsizetype(1), qsizetype(kTagBytes), datagram.size() - kHeaderBytes, datagram.size()})
            QVERIFY2(!receiver.open(datagram.left(datagram.size() - cut)),
                     qPrintable(QString::number(cut)));
        // One byte over kMaxDatagram is refused even though the datagram inside it is genuine.
        QVERIFY(!receiver.open(largest + 'x'));
        // None of the truncated copies used up this datagram's seq.
        QVERIFY(receiver.open(datagram));
    }

    void unusableKeys() {
        // Default SessionKeys hold no usable keys: sealing gives an empty array and opening
        // refuses even a well-sized input.
        SealedChannel channel(SessionKeys{});
        QVERIFY(channel.seal(Kind::Voice, "x").isEmpty());
        QVERIFY(!channel.open(QByteArray(40, '\1')));
    }
};

// Runs the test class without a GUI application object.
QTEST_GUILESS_MAIN(TestCallCrypto)
#include "test_callcrypto.moc"
