// The voice datagram component over real loopback sockets: exact delivery up
// to 2048 bytes, longer datagrams dropped, the source filter, the send errors
// and lookups.

#include "voice/tudpsocket.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

namespace {
// Two sockets on their own loopback addresses and ports chosen by the
// system, so that runs in parallel never meet.
struct Pair {
    TUDPSocket a, b;
    Pair() {
        // Pair binds both sockets with port 0 before either remote port is set, because the system
        // only chooses the port during Bind and each side's remote port is read back from the
        // other's boundPort.
        a.setLocalAddress(QHostAddress("127.0.0.2"));
        b.setLocalAddress(QHostAddress("127.0.0.3"));
        a.setLocalPort(0);
        b.setLocalPort(0);
        a.Bind();
        b.Bind();
        a.setRemoteHost("127.0.0.3");
        a.setRemotePort(b.boundPort());
        b.setRemoteHost("127.0.0.2");
        b.setRemotePort(a.boundPort());
    }
};

// One datagram as the receiving handler saw it: its bytes, the sender's address as text and the
// sender's port.
struct Got {
    QByteArray data;
    QString from;
    int port = 0;
};

// Every OnDataReceived emission reads the pending datagram into a stack buffer and appends it to
// list, which is captured by reference; callers read that list as datagrams arrive and ignore the
// returned value.
QList<Got> collect(TUDPSocket& s, QList<Got>& list) {
    QObject::connect(&s, &TUDPSocket::OnDataReceived, &s,
                     [&list](TUDPSocket* sender, int n, const QString& from, int port) {
                         // The buffer holds kReceiveLimit bytes, the largest size the sizes test
                         // expects to be delivered. len starts at -1 so that a read which never
                         // sets it differs from any announced length n.
                         char buf[TUDPSocket::kReceiveLimit];
                         int len = -1;
                         sender->ReadDatagram(buf, sizeof buf, len);
                         // A mismatch only warns, so the datagram is still recorded with the
                         // length the read gave.
                         if (len != n)
                             qWarning() << "length mismatch" << len << n;
                         list.append({QByteArray(buf, len), from, port});
                     });
    return list;
}
}  // namespace

class TestUdpSocket : public QObject {
    Q_OBJECT
private slots:
    void defaults() {
        TUDPSocket s;
        // A fresh socket uses port 9555 in both directions, report level 1 and the any-IPv4 local
        // address, and is not bound until Bind is called.
        QCOMPARE(s.LocalPort(), 9555);
        QCOMPARE(s.RemotePort(), 9555);
        QCOMPARE(s.ReportLevel(), 1);
        QCOMPARE(s.localAddress(), QHostAddress(QHostAddress::AnyIPv4));
        QVERIFY(!s.isBound());
    }

    void sizes_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("delivered");
        // The rows straddle the receive limit: 2048 bytes arrive intact, while 2049 and 30000
        // bytes are expected to be dropped.
        QTest::newRow("1") << 1 << true;
        QTest::newRow("one second of GSM") << 1625 << true;
        QTest::newRow("limit") << 2048 << true;
        QTest::newRow("limit + 1") << 2049 << false;
        QTest::newRow("large") << 30000 << false;
    }
    void sizes() {
        QFETCH(int, size);
        QFETCH(bool, delivered);
        Pair p;
        QList<Got> got;
        collect(p.b, got);
        QByteArray payload(size, Qt::Uninitialized);
        // Each byte depends on its position (byte 0 is 3, byte 1 is 10, byte 2 is 17), so
        // truncation or reordering fails the comparison.
        for (int i = 0; i < size; ++i)
            payload[i] = char(i * 7 + 3);
        p.a.SendDatagram(payload.constData(), size);
        p.a.SendDatagram("end", 3);  // proves the long one did not block the queue
        // "end" is sent after the payload, so seeing it last means the payload either already
        // arrived or was dropped; the count then tells which.
        QTRY_VERIFY_WITH_TIMEOUT(!got.isEmpty() && got.last().data == "end", 3000);
        QCOMPARE(got.size(), delivered ? 2 : 1);
        if (delivered) {
            QCOMPARE(got[0].data, payload);
            QCOMPARE(got[0].from, QString("127.0.0.2"));
            // The reported source port is a's bound port, because a sends from the socket it
            // bound.
            QCOMPARE(got[0].port, p.a.boundPort());
        }
    }

    // Any sender is accepted, whatever its address and port.
    void anySender() {
        Pair p;
        QList<Got> got;
        collect(p.b, got);
        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress("127.0.0.4"), 0));
        // The stranger is on a third loopback address unknown to the pair and sends straight to
        // b's bound port.
        stranger.writeDatagram("hello", QHostAddress("127.0.0.3"), quint16(p.b.boundPort()));
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), 1, 3000);
        QCOMPARE(got[0].data, QByteArray("hello"));
        QCOMPARE(got[0].from, QString("127.0.0.4"));
        QCOMPARE(got[0].port, int(stranger.localPort()));
    }

    // A datagram the source filter refuses is read and dropped before anyone
    // sees it; the filter is asked with each sender's address and port.
    void sourceFilter() {
        Pair p;
        QList<Got> got;
        collect(p.b, got);
        QList<QPair<QHostAddress, quint16>> asked;
        p.b.setSourceFilter([&asked](const QHostAddress& from, quint16 port) {
            asked.append({from, port});
            return from == QHostAddress("127.0.0.2");
        });
        QUdpSocket stranger, peerElsewhere;
        QVERIFY(stranger.bind(QHostAddress("127.0.0.4"), 0));
        QVERIFY(peerElsewhere.bind(QHostAddress("127.0.0.2"), 0));
        stranger.writeDatagram("stranger", QHostAddress("127.0.0.3"), quint16(p.b.boundPort()));
        peerElsewhere.writeDatagram("peer", QHostAddress("127.0.0.3"), quint16(p.b.boundPort()));
        p.a.SendDatagram("voice", 5);
        QTRY_VERIFY_WITH_TIMEOUT(!got.isEmpty() && got.last().data == "voice", 3000);
        // Only "peer" and "voice" reach the handler, in the order they were sent.
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0].data, QByteArray("peer"));
        QCOMPARE(got[0].port, int(peerElsewhere.localPort()));
        QCOMPARE(p.b.lastDatagram(), QByteArray("voice"));
        // The filter was asked once for each of the three datagrams, the refused one included, and
        // first for the stranger, which sent first.
        QCOMPARE(asked.size(), 3);
        QCOMPARE(asked[0].first, QHostAddress("127.0.0.4"));
        QCOMPARE(asked[0].second, stranger.localPort());
    }

    void emptyBuffer_data() {
        QTest::addColumn<int>(
            "handler");  // 0 none, 1 leaves handled false, 2 handled with 0 bytes, 3 supplies
        QTest::addColumn<bool>("throws");
        QTest::newRow("no handler") << 0 << true;
        QTest::newRow("not handled") << 1 << true;
        QTest::newRow("handled, still empty") << 2 << true;
        QTest::newRow("handled with data") << 3 << false;
    }
    void emptyBuffer() {
        QFETCH(int, handler);
        QFETCH(bool, throws);
        Pair p;
        QList<Got> got;
        collect(p.b, got);
        int calls = 0;
        if (handler > 0)
            p.a.OnBufferInvalid = [&](bool& handled, QByteArray& buff, int& length) {
                ++calls;
                // handled is true for rows 2 and 3, but only row 3 fills the buffer, so row 2
                // still ends in the "Tampon incorrect" error.
                handled = handler >= 2;
                if (handler == 3) {
                    buff = "instead";
                    length = 7;
                }
            };
        QString error;
        try {
            p.a.SendDatagram("", 0);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        // The handler runs exactly once when set; without one, the error comes with no call.
        QCOMPARE(calls, handler > 0 ? 1 : 0);
        QCOMPARE(error, throws ? QString("Tampon incorrect") : QString());
        // "end" shows the socket still sends after a failed send; in row 3 the substituted
        // "instead" arrives before it.
        p.a.SendDatagram("end", 3);
        QTRY_VERIFY_WITH_TIMEOUT(!got.isEmpty() && got.last().data == "end", 3000);
        QCOMPARE(got.size(), throws ? 1 : 2);
        if (!throws)
            QCOMPARE(got[0].data, QByteArray("instead"));
    }

    void nullAddress_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("0.0.0.0") << "0.0.0.0";
        QTest::newRow("never set") << "";
        QTest::newRow("blank") << "  ";
    }
    void nullAddress() {
        QFETCH(QString, host);
        Pair p;
        p.a.setRemoteHost(host);
        QSignalSpy sent(&p.a, &TUDPSocket::OnDataSend);
        // Sending twice checks that the rejection is not a one-time state.
        for (int i = 0; i < 2; ++i) {  // every send, not only the first
            try {
                p.a.SendDatagram("x", 1);
                QFAIL("no exception");
            } catch (const UDPSockError& e) {
                QCOMPARE(e.text(), QString("Adresse distante nulle"));
                // text() and what() carry the same message.
                QCOMPARE(QString::fromUtf8(e.what()), QString("Adresse distante nulle"));
            }
        }
        // OnDataSend never fires for a rejected address.
        QCOMPARE(sent.count(), 0);
    }

    // A name is looked up (here from the hosts file) and the datagram follows.
    void hostName() {
        Pair p;
        TUDPSocket any;  // on every local address, to receive what goes to 127.0.0.1
        any.setLocalPort(0);
        any.Bind();
        QList<Got> got;
        collect(any, got);
        p.a.setRemoteHost("localhost");
        p.a.setRemotePort(any.boundPort());
        QSignalSpy errors(&p.a, &TUDPSocket::SendError);
        // Both sends are issued back to back, the second possibly while the lookup is still
        // pending; both must arrive in order with no SendError.
        p.a.SendDatagram("one", 3);
        p.a.SendDatagram("two", 3);
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), 2, 5000);
        QCOMPARE(got[0].data, QByteArray("one"));
        QCOMPARE(got[1].data, QByteArray("two"));
        QCOMPARE(errors.count(), 0);
    }

    void lookupFails_data() {
        QTest::addColumn<int>("handler");  // 0 none, 1 leaves handled false, 2 asks for a retry
        QTest::newRow("no handler") << 0;
        QTest::newRow("not handled") << 1;
        QTest::newRow("retried once") << 2;
    }
    void lookupFails() {
        QFETCH(int, handler);
        Pair p;
        // Malformed, so the resolver refuses it without asking anybody.
        p.a.setRemoteHost("bad..host");
        int calls = 0;
        if (handler > 0)
            p.a.OnInvalidHost = [&](bool& handled) {
                ++calls;
                handled = handler == 2;
            };
        QSignalSpy errors(&p.a, &TUDPSocket::SendError);
        QSignalSpy sent(&p.a, &TUDPSocket::OnDataSend);
        p.a.SendDatagram("x", 1);
        // The long timeout leaves room for a slow resolver.
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
        QCOMPARE(errors.at(0).at(0).toString(), QString("Recherche de l'hôte annulée"));
        QCOMPARE(calls, handler > 0 ? 1 : 0);
        QCOMPARE(sent.count(), 0);
    }

    void lookupCancelled() {
        Pair p;
        p.a.setRemoteHost("localhost");
        QSignalSpy errors(&p.a, &TUDPSocket::SendError);
        QSignalSpy sent(&p.a, &TUDPSocket::OnDataSend);
        p.a.SendDatagram("x", 1);
        p.a.CancelLookup();
        // CancelLookup reports the error synchronously, since the count is checked without
        // waiting.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QString("Recherche de l'hôte annulée"));
        // The wait lets a pending resolver answer be delivered so that a late send would be
        // counted.
        QTest::qWait(50);  // the aborted answer must not send late
        QCOMPARE(sent.count(), 0);
    }

    void statusLevels_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("texts");
        // Level 1 reports nothing; level 2 reports the send text; level 8 also reports a text that
        // comes before it.
        QTest::newRow("1 (the main window's)") << 1 << QStringList();
        QTest::newRow("2") << 2 << QStringList{"Envoi de données"};
        QTest::newRow("8") << 8 << QStringList{"Initialisation de Winsock", "Envoi de données"};
    }
    void statusLevels() {
        QFETCH(int, level);
        QFETCH(QStringList, texts);
        TUDPSocket s;
        s.setReportLevel(level);
        QStringList seen;
        // The handler is connected before Bind, so statuses emitted while binding are captured
        // too, and each must name s as its sender.
        connect(&s, &TUDPSocket::OnStatus, this, [&](TUDPSocket* sender, const QString& t) {
            QCOMPARE(sender, &s);
            seen << t;
        });
        s.setLocalAddress(QHostAddress("127.0.0.2"));
        s.setLocalPort(0);
        s.Bind();
        s.setRemoteHost("127.0.0.2");
        s.setRemotePort(s.boundPort());
        s.SendDatagram("x", 1);
        QCOMPARE(seen, texts);
    }

    // A port already taken is an error the user sees, not a silent deafness.
    void bindConflict() {
        TUDPSocket first;
        first.setLocalAddress(QHostAddress("127.0.0.5"));
        first.setLocalPort(0);
        first.Bind();
        TUDPSocket second;
        // Level 16 makes second report the error-handling statuses checked below.
        second.setReportLevel(16);
        QStringList seen;
        connect(&second, &TUDPSocket::OnStatus, this,
                [&](TUDPSocket*, const QString& t) { seen << t; });
        second.setLocalAddress(QHostAddress("127.0.0.5"));
        second.setLocalPort(first.boundPort());
        try {
            second.Bind();
            QFAIL("no exception");
        } catch (const UDPSockError& e) {
            QCOMPARE(e.text(), QString("N° d'erreur inconnu. 10048"));
        }
        // The same error number appears in the exception text and in lastError, and the third
        // status joins its prefix to the message with no separator.
        QCOMPARE(second.lastError(), 10048);
        QVERIFY(!second.isBound());
        QCOMPARE(seen, (QStringList{"Initialisation de Winsock",
                                    "Vérification de l'erreur dans le Gestionnaire d'erreurs",
                                    "Recherche du message d'erreurN° d'erreur inconnu. 10048"}));
        // Setting another port rebinds at once.
        second.setLocalPort(0);
        // Changing the local port on an unbound socket rebinds at once, without another Bind call.
        QVERIFY(second.isBound());
    }

    // A burst is delivered completely and in order, in bounded batches.
    void burst() {
        Pair p;
        QList<Got> got;
        collect(p.b, got);
        // Sends 200 datagrams whose payloads are the decimal texts "0" to "199", so any loss or
        // reordering shows up in the comparison.
        for (int i = 0; i < 200; ++i) {
            const QByteArray d = QByteArray::number(i);
            p.a.SendDatagram(d.constData(), int(d.size()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), 200, 5000);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(got[i].data, QByteArray::number(i));
    }

    // A burst of any size from a stranger, while idle or during a call,
    // must not stop reception: the peer's voice that follows still arrives.
    void burstThenCall_data() {
        QTest::addColumn<int>("count");
        // Rows range from a small burst to a very large one.
        for (int n : {10, 64, 65, 70, 1000, 100000})
            QTest::newRow(QByteArray::number(n).constData()) << n;
    }
    void burstThenCall() {
        QFETCH(int, count);
        Pair p;
        int voice = 0;
        int total = 0;
        // This handler never calls ReadDatagram; it relies on lastDatagram holding the bytes just
        // delivered.
        QObject::connect(&p.b, &TUDPSocket::OnDataReceived, &p.b, [&](TUDPSocket* s) {
            ++total;
            if (s->lastDatagram() == "voice")
                ++voice;
        });
        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress("127.0.0.4"), 0));
        // The junk datagrams never equal "voice", so they count only towards total.
        const QByteArray junk(65, 'x');
        auto burst = [&] {
            for (int i = 0; i < count; ++i)
                stranger.writeDatagram(junk, QHostAddress("127.0.0.3"), quint16(p.b.boundPort()));
        };
        // The peer talks all along, as a call does.
        QTimer talk;
        // Once started, the timer sends "voice" every 5 ms.
        QObject::connect(&talk, &QTimer::timeout, &p.a, [&] { p.a.SendDatagram("voice", 5); });

        burst();  // while idle
        talk.start(5);
        // Voice arriving after the idle burst proves reception survived it.
        QTRY_VERIFY_WITH_TIMEOUT(voice > 0, 10000);
        burst();  // during the call
        const int before = voice;
        // At least six more voice datagrams must arrive after the burst sent during the call.
        QTRY_VERIFY_WITH_TIMEOUT(voice > before + 5, 10000);
        // With no source filter set, some junk is delivered too, so total exceeds voice.
        QVERIFY(total > voice);
    }
};

// The GUI-less main runs an event loop, which the QTRY waits and the timer depend on.
QTEST_GUILESS_MAIN(TestUdpSocket)
#include "test_udpsocket.moc"
