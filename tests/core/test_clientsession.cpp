// The client state as the automation endpoint reads it: every field by its
// name, with dates, codec formats and line lists in the forms drivers expect.
#include <QJsonArray>
#include <QTest>

#include "core/clientsession.h"

class TestClientSession : public QObject {
    Q_OBJECT
private slots:
    void unsetValuesReadEmpty() {
        const QJsonObject o = gadgetJson(ClientSession{});
        QCOMPARE(o.value("CallStart").toString(), QString());
        QCOMPARE(o.value("CodecFormat").toString(), QString());
        QCOMPARE(o.value("AnswerLines").toArray(), QJsonArray());
        QCOMPARE(o.value("FirstActivation").toBool(), true);
        QVERIFY(!o.contains("Codec"));
    }

    void setValuesKeepTheirTypes() {
        ClientSession s;
        s.CallStart = QDateTime(QDate(2026, 12, 12), QTime(21, 5, 7));
        s.Codec = CodecFormat{};
        s.AnswerLines = {QStringLiteral("a"), QStringLiteral("b")};
        s.SentPackets = -5;  // wrapped counters stay signed
        s.InConversation = true;
        s.PeerName = QStringLiteral("Zoé");
        const QJsonObject o = gadgetJson(s);
        QCOMPARE(o.value("CallStart").toString(), QStringLiteral("2026-12-12T21:05:07"));
        QCOMPARE(o.value("CodecFormat").toString(),
                 QString::fromLatin1(CodecFormat{}.toBytes().toHex()));
        QCOMPARE(o.value("AnswerLines").toArray(), (QJsonArray{"a", "b"}));
        QCOMPARE(o.value("SentPackets").toInt(), -5);
        QCOMPARE(o.value("InConversation").toBool(), true);
        QCOMPARE(o.value("PeerName").toString(), QStringLiteral("Zoé"));
    }

    void ringSettings() {
        RingSettings r;
        r.RingDelay = 30;
        r.RingFile = QStringLiteral("/x/ring.wav");
        const QJsonObject o = gadgetJson(r);
        QCOMPARE(o.size(), 4);
        QCOMPARE(o.value("RingDelay").toInt(), 30);
        QCOMPARE(o.value("RingFile").toString(), QStringLiteral("/x/ring.wav"));
        QCOMPARE(o.value("RingEnabled").toBool(), true);
        QCOMPARE(o.value("SpeakerEnabled").toBool(), true);
    }
};

QTEST_GUILESS_MAIN(TestClientSession)
#include "test_clientsession.moc"
