// The client state as the automation endpoint reads it: every field by its
// name, with dates, codec formats and line lists in the forms drivers expect;
// the call's fields as the call gives them.
#include <QJsonArray>
#include <QTest>

#include "core/callcontrol.h"
#include "core/clientsession.h"
#include "support/manualtimers.h"
#include "support/scriptedcallservices.h"

class TestClientSession : public QObject {
    Q_OBJECT
private slots:
    // A default session reads as empty strings and arrays rather than nulls, and FirstActivation
    // starts true.
    void unsetValuesReadEmpty() {
        const QJsonObject o = gadgetJson(ClientSession{});
        QCOMPARE(o.value("CallStart").toString(), QString());
        QCOMPARE(o.value("CodecFormat").toString(), QString());
        QCOMPARE(o.value("AnswerLines").toArray(), QJsonArray());
        QCOMPARE(o.value("FirstActivation").toBool(), true);
        // Codec itself is not a key; its value appears only as CodecFormat.
        QVERIFY(!o.contains("Codec"));
    }

    void setValuesKeepTheirTypes() {
        ClientSession s;
        RingSettings ring;
        ScriptedCallServices services;
        ManualTimers timers;
        // The call runs on scripted services and manual timers, so each step below happens only
        // when the test triggers it.
        CallControl call(ring, services, timers);
        s.Codec = CodecFormat{};
        s.AnswerLines = {QStringLiteral("a"), QStringLiteral("b")};
        // The call's fields come from the call: a conversation with Zoé.
        s.Call = &call;
        call.MsgServMSG(QStringLiteral("2002"), QHostAddress(QStringLiteral("127.0.0.2")));
        // The expected PeerName "Zoé Martin" shows that the name is built from the second and
        // third answer lines, first name first, with the "<br>" dropped.
        services.answer(QStringLiteral("127.0.0.2"),
                        {QString(), QStringLiteral("Martin<br>"), QStringLiteral("Zoé<br>")});
        call.Label18Click();
        timers.fire("answer step");
        services.deliver();
        // 2147483647 + 10 overflows a signed 32-bit count. 2147483657 − 4294967296 = −2147483639,
        // which is the −2147483647 + 8 checked below.
        call.statistics().countSent(2147483647);
        call.statistics().countSent(10);  // wrapped counters stay signed
        // Nothing has been received yet, so FirstVoiceMs still reads 0.
        QCOMPARE(gadgetJson(s).value("FirstVoiceMs").toInteger(), qint64(0));
        // The first received packet sets firstReceivedMs, which must then be above zero.
        call.statistics().countReceived(65);
        const QJsonObject o = gadgetJson(s);
        // A whole number of milliseconds, as the statistics hold it.
        QCOMPARE(o.value("FirstVoiceMs").toInteger(), call.statistics().firstReceivedMs());
        QVERIFY(o.value("FirstVoiceMs").toInteger() > 0);
        QCOMPARE(o.value("CallStart").toString(), call.callStart().toString(Qt::ISODate));
        QVERIFY(!o.value("CallStart").toString().isEmpty());
        // CodecFormat is the hex text of the format's bytes.
        QCOMPARE(o.value("CodecFormat").toString(),
                 QString::fromLatin1(CodecFormat{}.toBytes().toHex()));
        QCOMPARE(o.value("AnswerLines").toArray(), (QJsonArray{"a", "b"}));
        QCOMPARE(o.value("SentBytes").toInt(), -2147483647 + 8);
        QCOMPARE(o.value("SentPackets").toInt(), 2);
        QCOMPARE(o.value("InConversation").toBool(), true);
        QCOMPARE(o.value("PeerName").toString(), QStringLiteral("Zoé Martin"));
        QCOMPARE(o.value("PeerAddress").toString(), QStringLiteral("127.0.0.2"));
        QCOMPARE(o.value("CallAccepted").toBool(), true);
        QCOMPARE(o.value("StatusText").toString(), QStringLiteral("Communication avec"));
        // An offer on port 6711: the original route, in clear.
        QCOMPARE(o.value("CallRoute").toString(), QStringLiteral("compatible"));
        // A call in clear is not secure and has no SAS; GSM is the codec the call reports.
        QCOMPARE(o.value("CallSecure").toBool(), false);
        QCOMPARE(o.value("CallSas").toString(), QString());
        QCOMPARE(o.value("CallCodec").toString(), QStringLiteral("GSM"));
    }

    // The call's fields keep their names, read-only, with or without a call.
    void everyCallFieldIsListed() {
        const QStringList names = {
            "PeerAddress",    "PeerName",           "PlacingCall",       "CallAccepted",
            "InConversation", "Dialling",           "MessageInFlight",   "RingTimedOut",
            "MissedCall",     "StatusBlink",        "BlinkPhase",        "BlinkTicks",
            "OfferingTMail",  "DotCount",           "CallStart",         "CallSeconds",
            "StatusText",     "SentPackets",        "SentBytes",         "ReceivedPackets",
            "ReceivedBytes",  "LoadingAddressBook", "RestoringFromTray", "DatagramMs",
            "CallRoute",      "CallSecure",         "CallSas",           "EchoCancellation",
            "FirstVoiceMs",   "CallCodec"};
        const QJsonObject o = gadgetJson(ClientSession{});
        for (const QString& name : names)
            QVERIFY2(o.contains(name), qPrintable(name));
        // With no call attached, CallCodec reads empty, yet the key is still present.
        QCOMPARE(o.value("CallCodec").toString(), QString());  // no call: no codec
        const QMetaObject& meta = ClientSession::staticMetaObject;
        // For an unknown name, indexOfProperty gives −1 and the invalid property reports itself as
        // not writable. It is the contains loop above that proves each of these names exists.
        for (const char* field :
             {"PlacingCall", "InConversation", "StatusBlink", "CallSeconds", "CallRoute",
              "CallSecure", "CallSas", "FirstVoiceMs", "CallCodec"})
            QVERIFY(!meta.property(meta.indexOfProperty(field)).isWritable());
    }

    void ringSettings() {
        RingSettings r;
        r.RingDelay = 30;
        r.RingFile = QStringLiteral("/x/ring.wav");
        const QJsonObject o = gadgetJson(r);
        // RingSettings exposes exactly four fields. The two left unset both default to true.
        QCOMPARE(o.size(), 4);
        QCOMPARE(o.value("RingDelay").toInt(), 30);
        QCOMPARE(o.value("RingFile").toString(), QStringLiteral("/x/ring.wav"));
        QCOMPARE(o.value("RingEnabled").toBool(), true);
        QCOMPARE(o.value("SpeakerEnabled").toBool(), true);
    }
};

QTEST_GUILESS_MAIN(TestClientSession)
#include "test_clientsession.moc"
