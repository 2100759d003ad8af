/*
 * Tests the length-prefixed message protocol: first the msgwire helpers that parse and encode
 * length fields, then TMsgClient and TMsgServer talking to each other, to raw sockets and to the
 * netfixture peers (RawServer, RefusingPort, SilentHost). The Server helper listens on loopback at
 * an ephemeral port and records every OnMSG delivery. send() wraps SendMsg so that a test can poll
 * a SendOutcome with the QTRY macros. Together the cases pin down the byte framing, tolerance of
 * any TCP segmentation, the reply being written before delivery, the order of signals and
 * failures, per-peer and total connection caps, eviction, deadlines, abort and teardown.
 */
#include <sys/resource.h>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <memory>

#include "net/msgprotocol.h"
#include "netfixture.h"

using namespace netfixture;

namespace {

// Builds the QString from UTF-8 so that rows with accented characters compare the same however the
// source literal would otherwise be read.
QString u8(const char* s) {
    return QString::fromUtf8(s);
}
// The 16-byte acknowledgment. Raw peers send it back after a full frame, the client must hand it
// to its callback unchanged, and readReply reads exactly this many bytes.
const QByteArray kReply("OK              ");

// One OnMSG emission as the handler saw it. onUiThread records whether the handler ran on the
// application's main thread, and sender is the signal's first argument, which the tests expect to
// be the server itself.
struct Delivered {
    QString from;
    QString msg;
    QHostAddress peer;
    bool onUiThread = false;
    QObject* sender = nullptr;
};

// A message server on 127.0.0.1, ephemeral port, recording what it delivers.
struct Server {
    TMsgServer server;
    QList<Delivered> delivered;

    // Port 0 lets the OS pick a free port, which port() reads back after Listen. The handler is
    // connected with the server as context object, so Qt runs it in the server object's thread,
    // which is what onUiThread checks. Listen comes last so that no client can arrive before the
    // recorder is in place.
    explicit Server(int timeOut = 10000) {
        server.setAddress(kLoopback);
        server.setPort(0);
        server.setTimeOut(timeOut);
        QObject::connect(
            &server, &TMsgServer::OnMSG, &server,
            [this](QObject* sender, const QString& from, const QString& msg,
                   const QHostAddress& peer) {
                delivered.append(
                    {from, msg, peer,
                     QThread::currentThread() == QCoreApplication::instance()->thread(), sender});
            });
        server.Listen();
    }
    // Only meaningful after Listen has bound the socket.
    quint16 port() const { return server.ListeningPort(); }
};

// calls counts callback invocations, and the tests insist on exactly one. A default failure
// converts to false, so !failure means the send succeeded.
struct SendOutcome {
    bool done = false;
    int calls = 0;
    QString reply;
    TSockFailure failure;
};

// The callback captures out by reference, so out must outlive the send. done is set only inside
// the callback, which lets a test prove the callback never runs synchronously inside SendMsg.
void send(TMsgClient& client, const QString& text, SendOutcome& out) {
    client.SendMsg(text, [&out](const QString& reply, const TSockFailure& failure) {
        ++out.calls;
        out.done = true;
        out.reply = reply;
        out.failure = failure;
    });
}

// A blocking raw client for driving the server byte by byte.
std::unique_ptr<QTcpSocket> rawClient(quint16 port) {
    // The TCP handshake completes in the listen backlog, so this blocking wait succeeds without
    // the server's event loop having accepted yet.
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(kLoopback, port);
    // Returns nullptr on a failed connect, and every caller QVERIFYs the result.
    if (!s->waitForConnected(5000))
        return nullptr;
    return s;
}

void rawWrite(QTcpSocket& s, const QByteArray& bytes) {
    s.write(bytes);
    s.waitForBytesWritten(5000);
}

// The raw clients share the UI thread with the listener, so their waits
// keep the event loop running.
QByteArray readReply(QTcpSocket& s) {
    (void)QTest::qWaitFor(
        [&s] { return s.bytesAvailable() >= 16 || s.state() != QAbstractSocket::ConnectedState; },
        5000);
    // Returns fewer than 16 bytes, possibly none, if the server closed first, so a missing reply
    // shows up as a mismatch rather than a hang.
    return s.read(16);
}

// Everything the server sends until it closes (or 5 s pass).
QByteArray readToClose(QTcpSocket& s) {
    (void)QTest::qWaitFor([&s] { return s.state() != QAbstractSocket::ConnectedState; }, 5000);
    // Tests expect an empty result here to show that the server closed without writing any reply.
    return s.readAll();
}

}  // namespace

// Each private slot is one test case. A slot with a _data twin runs once per row that the twin
// adds.
class TestMsgProtocol : public QObject {
    Q_OBJECT
private slots:
    // Accepted forms are leading blanks, an optional sign, a $ or 0x/0X hex prefix and up to 9999.
    // Rejected are trailing or inner blanks, tabs, NUL bytes, hex digits with no prefix, and empty
    // or incomplete text. For example "-$01" gives sign minus, hex 1, result -1.
    void strToInt_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("ok");
        QTest::newRow("plain") << QByteArray("0008") << 8 << true;
        QTest::newRow("leading blanks") << QByteArray(" 003") << 3 << true;
        QTest::newRow("all blanks but one") << QByteArray("   7") << 7 << true;
        QTest::newRow("plus") << QByteArray("+003") << 3 << true;
        QTest::newRow("minus") << QByteArray("-001") << -1 << true;
        QTest::newRow("dollar hex") << QByteArray("$00A") << 10 << true;
        QTest::newRow("0x hex") << QByteArray("0x0A") << 10 << true;
        QTest::newRow("0X hex lower digits") << QByteArray("0Xff") << 255 << true;
        QTest::newRow("sign then hex") << QByteArray("-$01") << -1 << true;
        QTest::newRow("max") << QByteArray("9999") << 9999 << true;
        QTest::newRow("trailing junk") << QByteArray("12ab") << 0 << false;
        QTest::newRow("trailing blank") << QByteArray("003 ") << 0 << false;
        QTest::newRow("blank inside") << QByteArray("0 03") << 0 << false;
        QTest::newRow("hex digit in decimal") << QByteArray("000A") << 0 << false;
        QTest::newRow("empty") << QByteArray() << 0 << false;
        QTest::newRow("blanks only") << QByteArray("    ") << 0 << false;
        QTest::newRow("sign only") << QByteArray("+") << 0 << false;
        QTest::newRow("prefix only") << QByteArray("0x") << 0 << false;
        QTest::newRow("tab") << QByteArray("\t003") << 0 << false;
        // The literal is split so that "\0" followed by "3" is not read as the single octal escape
        // \03. The explicit length 4 keeps the embedded NUL in the array.
        QTest::newRow("zero byte") << QByteArray(
                                          "00\0"
                                          "3",
                                          4)
                                   << 0 << false;
    }
    void strToInt() {
        QFETCH(QByteArray, text);
        QFETCH(int, value);
        QFETCH(bool, ok);
        // An empty optional means the text was rejected, so the value is only compared for rows
        // marked ok.
        const std::optional<int> got = msgwire::strToInt(text);
        QCOMPARE(got.has_value(), ok);
        if (ok)
            QCOMPARE(*got, value);
    }

    void encodeField() {
        QCOMPARE(msgwire::encodeField("10.0.0.7"), QByteArray("000810.0.0.7"));
        QCOMPARE(msgwire::encodeField(""), QByteArray("0000"));
        // 9999 is the largest count four digits can hold, so only the count prefix is compared.
        QCOMPARE(msgwire::encodeField(QByteArray(9999, 'x')).left(4), QByteArray("9999"));
    }

    void clientSendsTheExampleByteForByte() {
        RawServer peer;
        // Replies only once the full frame is in: 4+8 bytes of sender field plus 4+3 bytes of
        // "RAC" make 19.
        peer.onData = [](QTcpSocket* s, const QByteArray& all) {
            if (all.size() == 19)
                s->write(kReply);
        };
        TMsgClient client;
        client.setHost("127.0.0.1");
        client.setPort(peer.port());
        client.setFromName("10.0.0.7");
        QStringList events;
        connect(&client, &TMsgClient::OnConnect, &client, [&] { events << "connect"; });
        connect(&client, &TMsgClient::OnMessageSent, &client, [&] { events << "sent"; });
        connect(&client, &TMsgClient::OnDisconnect, &client, [&] { events << "disconnect"; });
        connect(&client, &TMsgClient::OnMessageDone, &client, [&] { events << "done"; });
        SendOutcome out;
        send(client, "RAC", out);
        QVERIFY(!out.done);  // never completes inside SendMsg
        QTRY_VERIFY(out.done);
        QVERIFY2(!out.failure, qPrintable(out.failure.text()));
        QCOMPARE(peer.received, QByteArray("000810.0.0.70003RAC"));
        QCOMPARE(out.reply, QString::fromLatin1(kReply));
        // The client closes the connection itself after the reply, and the completion signal comes
        // last.
        QCOMPARE(events, (QStringList{"connect", "sent", "disconnect", "done"}));
        QCOMPARE(out.calls, 1);
        QVERIFY(!client.Connected());
        // The peer records that the client, not the peer, ended the connection.
        QTRY_COMPARE(peer.closedByPeer, 1);
    }

    // The server must read the frame, write the 16-byte reply, then deliver the sender text, the
    // message and the peer address, and signal contact once for the connection.
    void serverAnswersTheExampleByteForByte() {
        Server s;
        QSignalSpy contact(&s.server, &TMsgServer::OnClientContact);
        auto c = rawClient(s.port());
        QVERIFY(c);
        rawWrite(*c, "000810.0.0.70003RAC");
        QCOMPARE(readReply(*c), kReply);
        QTRY_COMPARE(s.delivered.size(), 1);
        QCOMPARE(s.delivered[0].from, QStringLiteral("10.0.0.7"));
        QCOMPARE(s.delivered[0].msg, QStringLiteral("RAC"));
        QCOMPARE(s.delivered[0].peer, kLoopback);
        QVERIFY(s.delivered[0].onUiThread);
        QCOMPARE(s.delivered[0].sender, &s.server);
        QCOMPARE(contact.count(), 1);
        // The server keeps the connection after replying and only drops it from ClientCount once
        // the client closes.
        c->disconnectFromHost();
        QTRY_COMPARE(s.server.ClientCount(), 0);
    }

    void replyIsWrittenBeforeOnMSG() {
        Server s;
        // A plain socket: nothing reads it behind the test's back.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // -1 stays only if the OnMSG handler never ran.
        ssize_t waitingAtDelivery = -1;
        // Connected after Server's own recorder, so it runs inside the same emission.
        connect(&s.server, &TMsgServer::OnMSG, &s.server, [&] {
            char buf[32];
            // MSG_PEEK with MSG_DONTWAIT counts the bytes already queued in the kernel without
            // consuming them or blocking. Seeing all 16 means the reply had been fully written
            // before OnMSG was emitted.
            waitingAtDelivery = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        });
        // An empty sender field "0000" plus "0003RAC" makes 11 bytes. MSG_NOSIGNAL keeps a closed
        // peer from raising SIGPIPE.
        QCOMPARE(::send(fd, "00000003RAC", 11, MSG_NOSIGNAL), ssize_t(11));
        QTRY_COMPARE(s.delivered.size(), 1);
        QCOMPARE(waitingAtDelivery, ssize_t(16));
        QCOMPARE(s.server.ClientCount(), 1);  // the close is still awaited
        ::close(fd);
        QTRY_COMPARE(s.server.ClientCount(), 0);
    }

    void serverReadsAnySegmentation_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        const QByteArray wire("000810.0.0.70003RAC");
        QList<QByteArray> bytes;
        for (char c : wire)
            bytes << QByteArray(1, c);
        QTest::newRow("single bytes") << bytes;
        QTest::newRow("one segment") << QList<QByteArray>{wire};
        // The cuts fall inside both four-digit length fields and inside the sender text, so the
        // parser must keep partial counts across reads.
        QTest::newRow("split inside lengths")
            << QList<QByteArray>{"00", "0810.0.", "0.700", "03R", "AC"};
    }
    void serverReadsAnySegmentation() {
        QFETCH(QList<QByteArray>, pieces);
        Server s;
        auto c = rawClient(s.port());
        QVERIFY(c);
        for (const QByteArray& piece : pieces) {
            rawWrite(*c, piece);
            // Not a wait for a result: the pause splits the TCP writes, so that the server's
            // reads meet the pieces one by one. No state to wait on shows a piece was read.
            QTest::qWait(5);
        }
        QTRY_COMPARE(s.delivered.size(), 1);
        QCOMPARE(s.delivered[0].from, QStringLiteral("10.0.0.7"));
        QCOMPARE(s.delivered[0].msg, QStringLiteral("RAC"));
        c->disconnectFromHost();
    }

    void serverLengthFields_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("msg");
        // Rows: "-001" parses to -1 and is taken as an empty field. "$00A" and "0x0A" are both 10,
        // so ten sender bytes follow. In the " 003" row a blank-led count works for both fields.
        // Rows with an invalid count, or with a frame cut short, must end with no reply and no
        // delivery.
        QTest::newRow("empty sender and text") << QByteArray("00000000") << true << ""
                                               << "";
        QTest::newRow("-001 is an empty field") << QByteArray("-0010003RAC") << true << ""
                                                << "RAC";
        QTest::newRow("+003") << QByteArray("+003abc0003RAC") << true << "abc"
                              << "RAC";
        QTest::newRow("$00A") << QByteArray("$00A01234567890000") << true << "0123456789"
                              << "";
        QTest::newRow("0x0A") << QByteArray("0x0A0123456789 001z") << true << "0123456789"
                              << "z";
        QTest::newRow(" 003") << QByteArray(" 003abc 003xyz") << true << "abc"
                              << "xyz";
        QTest::newRow("12ab") << QByteArray("12abcdefgh") << false << ""
                              << "";
        QTest::newRow("trailing blank") << QByteArray("003 abc0003RAC") << false << ""
                                        << "";
        QTest::newRow("bad text length") << QByteArray("0001a00x3RAC") << false << ""
                                         << "";
        QTest::newRow("nothing sent") << QByteArray() << false << ""
                                      << "";
        QTest::newRow("length cut short") << QByteArray("00") << false << ""
                                          << "";
        QTest::newRow("field cut short") << QByteArray("0005ab") << false << ""
                                         << "";
        QTest::newRow("text cut short") << QByteArray("0001a0004RA") << false << ""
                                        << "";
    }
    void serverLengthFields() {
        QFETCH(QByteArray, wire);
        QFETCH(bool, delivered);
        QFETCH(QString, from);
        QFETCH(QString, msg);
        Server s;
        auto c = rawClient(s.port());
        QVERIFY(c);
        rawWrite(*c, wire);
        if (!delivered)
            c->disconnectFromHost();  // half-way fields end with the peer's close
        QByteArray reply;
        if (delivered) {
            reply = readReply(*c);
            c->disconnectFromHost();
        } else {
            // Rejected frames must end with the server closing the connection, so everything is
            // read until the close.
            reply = readToClose(*c);
            QCOMPARE(c->state(), QAbstractSocket::UnconnectedState);
        }
        QTRY_COMPARE(s.server.ClientCount(), 0);
        // Lets any pending delivery event run, so a wrongly emitted OnMSG would be counted before
        // the checks below.
        QCoreApplication::processEvents();
        if (!delivered) {
            QCOMPARE(reply, QByteArray());
            QCOMPARE(s.delivered.size(), 0);
            return;
        }
        QCOMPARE(reply, kReply);
        QTRY_COMPARE(s.delivered.size(), 1);
        QCOMPARE(s.delivered[0].from, from);
        QCOMPARE(s.delivered[0].msg, msg);
    }

    void clientToServer_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("text");
        QTest::newRow("signal") << "10.0.0.7"
                                << "12345";
        QTest::newRow("empty both") << ""
                                    << "";
        // Accented letters and the euro sign must come back as the same QString after the round
        // trip through the wire bytes.
        QTest::newRow("Windows-1252") << u8("Déjà") << u8("5 € ç");
        // The embedded NUL must not cut the text short.
        QTest::newRow("zero byte kept") << "a" << QString::fromLatin1("x\0y", 3);
        // 9999 characters, the most a four-digit count allows.
        QTest::newRow("longest field") << "n" << QString(9999, QLatin1Char('m'));
    }
    void clientToServer() {
        QFETCH(QString, from);
        QFETCH(QString, text);
        Server s;
        TMsgClient client;
        client.setHost("127.0.0.1");
        client.setPort(s.port());
        client.setTimeOut(5000);
        client.setFromName(from);
        SendOutcome out;
        send(client, text, out);
        QTRY_VERIFY(out.done);
        QVERIFY2(!out.failure, qPrintable(out.failure.text()));
        QCOMPARE(out.reply, QString::fromLatin1(kReply));
        QTRY_COMPARE(s.delivered.size(), 1);
        QCOMPARE(s.delivered[0].from, from);
        QCOMPARE(s.delivered[0].msg, text);
    }

    // Each SendMsg opens and closes its own connection, so two sends mean two contacts and two
    // disconnects. The second send waits for the first to finish because the client refuses a send
    // while busy.
    void twoMessagesUseTwoConnections() {
        Server s;
        QSignalSpy contact(&s.server, &TMsgServer::OnClientContact);
        TMsgClient client;
        client.setHost("127.0.0.1");
        client.setPort(s.port());
        QSignalSpy disconnected(&client, &TMsgClient::OnDisconnect);
        SendOutcome first;
        SendOutcome second;
        send(client, "one", first);
        QTRY_VERIFY(first.done);
        send(client, "two", second);
        QTRY_VERIFY(second.done);
        QVERIFY(!first.failure && !second.failure);
        QTRY_COMPARE(s.delivered.size(), 2);
        QCOMPARE(s.delivered[0].msg, QStringLiteral("one"));
        QCOMPARE(s.delivered[1].msg, QStringLiteral("two"));
        QCOMPARE(contact.count(), 2);
        QCOMPARE(disconnected.count(), 2);
    }

    void eachConnectionKnowsItsOwnPeer() {
        Server s;
        TMsgClient a;
        TMsgClient b;
        SendOutcome outA;
        SendOutcome outB;
        for (TMsgClient* c : {&a, &b}) {
            c->setHost("127.0.0.1");
            c->setPort(s.port());
        }
        // Each client binds a different loopback source address, so the peer address the server
        // reports tells the two connections apart.
        a.setLocalAddress(QHostAddress("127.0.0.2"));
        b.setLocalAddress(QHostAddress("127.0.0.3"));
        send(a, "from a", outA);
        send(b, "from b", outB);
        QTRY_VERIFY(outA.done && outB.done);
        QTRY_COMPARE(s.delivered.size(), 2);
        for (const Delivered& d : std::as_const(s.delivered))
            QCOMPARE(d.peer, QHostAddress(d.msg == "from a" ? "127.0.0.2" : "127.0.0.3"));
    }

    // With no sender name set, the frame is "0000" plus "0003RAC", 11 bytes. The peer then closes
    // without replying, which the client must report as success with an empty reply.
    void serverClosingWithoutReplyGivesEmptyResult() {
        RawServer peer;
        peer.onData = [](QTcpSocket* s, const QByteArray& all) {
            if (all.size() == 11)
                s->disconnectFromHost();
        };
        TMsgClient client;
        client.setHost("127.0.0.1");
        client.setPort(peer.port());
        QSignalSpy sent(&client, &TMsgClient::OnMessageSent);
        QSignalSpy disconnected(&client, &TMsgClient::OnDisconnect);
        SendOutcome out;
        send(client, "RAC", out);
        QTRY_VERIFY(out.done);
        QVERIFY2(!out.failure, qPrintable(out.failure.text()));
        QCOMPARE(out.reply, QString());
        QCOMPARE(sent.count(), 1);
        QCOMPARE(disconnected.count(), 1);
    }

    // The count columns give the expected emissions of OnConnectionFailed, OnMessageSent and
    // OnDisconnect. Failures to connect emit only the first, while failures after the frame went
    // out emit sent and disconnect instead.
    void clientFailures_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("connectionFailed");
        QTest::addColumn<int>("messageSent");
        QTest::addColumn<int>("disconnects");
        QTest::newRow("refused") << "refuse" << u8("La connection a échoué") << 10061 << 1 << 0
                                 << 0;
        QTest::newRow("silent host")
            << "silent" << u8("Temps dépassé pour la connexion") << 10060 << 1 << 0 << 0;
        QTest::newRow("reset instead of reply")
            << "reset" << u8("10054:Connection reset by peer") << 10054 << 0 << 1 << 1;
        QTest::newRow("no reply") << "mute" << u8("10060:Connection timed out") << 10060 << 0 << 1
                                  << 1;
        QTest::newRow("aborted while awaiting reply")
            << "abort" << u8("Envoi de Socket abandonné") << 0 << 0 << 1 << 1;
    }
    void clientFailures() {
        QFETCH(QString, peer);
        QFETCH(QString, failure);
        QFETCH(int, code);
        QFETCH(int, connectionFailed);
        QFETCH(int, messageSent);
        QFETCH(int, disconnects);
        // All three fixtures exist for every row, but only the one chosen by peer receives the
        // connection.
        RefusingPort refusing;
        SilentHost silent;
        RawServer raw;
        raw.onData = [&peer](QTcpSocket* s, const QByteArray& all) {
            // Resets the connection once the whole 11-byte frame has arrived, so the failure lands
            // while the reply is awaited.
            if (peer == "reset" && all.size() == 11)
                RawServer::reset(s);
        };
        TMsgClient client;
        client.setHost("127.0.0.1");
        // Short connect and read timeouts let the silent and mute rows finish well inside the 5 s
        // wait.
        client.setTimeOut(300);
        client.setReadTimeOut(300);
        client.setPort(peer == "refuse"   ? refusing.port()
                       : peer == "silent" ? silent.port()
                                          : raw.port());
        if (peer == "abort") {
            // With the read timeout at 0, the row expects the abort failure (code 0, isAbort) from
            // Abort, fired 50 ms after the frame went out. The client is the timer's context, so
            // the call cannot outlive it.
            client.setReadTimeOut(0);
            connect(&client, &TMsgClient::OnMessageSent, &client,
                    [&client] { QTimer::singleShot(50, &client, [&client] { client.Abort(); }); });
        }
        QSignalSpy failed(&client, &TMsgClient::OnConnectionFailed);
        QSignalSpy sent(&client, &TMsgClient::OnMessageSent);
        QSignalSpy disconnected(&client, &TMsgClient::OnDisconnect);
        SendOutcome out;
        send(client, "RAC", out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 5000);
        QCOMPARE(out.failure.text(), failure);
        QCOMPARE(out.failure.code(), code);
        QCOMPARE(out.failure.isAbort(), peer == "abort");
        QCOMPARE(failed.count(), connectionFailed);
        QCOMPARE(sent.count(), messageSent);
        QCOMPARE(disconnected.count(), disconnects);
        // Exactly one callback, and the client ends idle and disconnected whatever the failure.
        QCOMPARE(out.calls, 1);
        QVERIFY(!client.Connected());
        QVERIFY(!client.Busy());
        // ErrorText renders the last error number as "code:text".
        if (peer == "refuse")
            QCOMPARE(client.ErrorText(client.LastErrorNo()), u8("10061:Connection refused"));
    }

    void secondSendWhileBusyIsRefused() {
        RawServer peer;
        QTcpSocket* pending = nullptr;
        // Keeps the peer's socket without replying, so the first send stays in flight.
        peer.onData = [&pending](QTcpSocket* s, const QByteArray& all) {
            if (all.size() == 11)
                pending = s;
        };
        TMsgClient client;
        client.setHost("127.0.0.1");
        client.setPort(peer.port());
        SendOutcome first;
        SendOutcome second;
        // The second send is issued from inside OnMessageSent, while the first is still waiting
        // for its reply.
        connect(&client, &TMsgClient::OnMessageSent, &client, [&] { send(client, "NOK", second); });
        send(client, "RAC", first);
        QTRY_VERIFY(second.done);
        QCOMPARE(second.failure.text(), u8("Déjà connecté"));
        QVERIFY(!first.done);
        QTRY_VERIFY(pending);
        // Only now does the first send get its reply. It must still succeed, and over the single
        // connection.
        pending->write(kReply);
        QTRY_VERIFY(first.done);
        QVERIFY(!first.failure);
        QCOMPARE(first.reply, QString::fromLatin1(kReply));
        QCOMPARE(peer.connections, 1);
    }

    void fieldTooLongIsRefusedBeforeConnecting() {
        RawServer peer;
        TMsgClient client;
        client.setHost("127.0.0.1");
        client.setPort(peer.port());
        SendOutcome out;
        // 10000 characters do not fit a four-digit count, so the send must fail before any
        // connection is made.
        send(client, QString(10000, QLatin1Char('x')), out);
        QTRY_VERIFY(out.done);
        QCOMPARE(out.failure.text(), u8("10040:Message too long"));
        QCOMPARE(peer.connections, 0);
    }

    void concurrentConnectionsDeliverInArrivalOrder() {
        Server s;
        auto a = rawClient(s.port());
        auto b = rawClient(s.port());
        QVERIFY(a && b);
        // a sends only its sender field and stays mid-frame. b sends a whole frame and must be
        // delivered first, showing that a half-read connection does not block others.
        rawWrite(*a, "0001a");
        rawWrite(*b, "0001b0001B");
        QTRY_COMPARE(s.delivered.size(), 1);
        QCOMPARE(s.delivered[0].from, QStringLiteral("b"));
        QCOMPARE(s.server.ClientCount(), 2);  // both served at once
        rawWrite(*a, "0001A");
        QTRY_COMPARE(s.delivered.size(), 2);
        QCOMPARE(s.delivered[1].from, QStringLiteral("a"));
        QCOMPARE(s.delivered[1].msg, QStringLiteral("A"));
        a->disconnectFromHost();
        b->disconnectFromHost();
        QTRY_COMPARE(s.server.ClientCount(), 0);
    }

    void abortCancelsConnectionsAndKeepsListening() {
        Server s;
        auto a = rawClient(s.port());
        auto b = rawClient(s.port());
        QVERIFY(a && b);
        // a declares a 3-byte field but sends 2 bytes, and b sends nothing. Abort must close both
        // without a reply or delivery and leave the listener open.
        rawWrite(*a, "0003ab");
        QTRY_COMPARE(s.server.ClientCount(), 2);
        s.server.Abort();
        QCOMPARE(readToClose(*a), QByteArray());
        QCOMPARE(readToClose(*b), QByteArray());
        QCOMPARE(a->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(b->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(s.server.ClientCount(), 0);
        QVERIFY(s.server.isListening());
        QCOMPARE(s.delivered.size(), 0);

        TMsgClient client;
        client.setHost("127.0.0.1");
        client.setPort(s.port());
        SendOutcome out;
        send(client, "after", out);
        QTRY_VERIFY(out.done);
        QVERIFY(!out.failure);
        QTRY_COMPARE(s.delivered.size(), 1);
    }

    void deadlinesCutPeersOff_data() {
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<int>("messages");
        // silent sends nothing. dribble sends one byte every 100 ms, so the 18-byte frame would
        // need 1.8 s and is cut at the 400 ms deadline. linger sends the whole frame at once, is
        // delivered, and is then closed because it never closes itself.
        QTest::newRow("silent") << "silent" << 0;
        QTest::newRow("one byte at a time") << "dribble" << 0;
        QTest::newRow("never closes") << "linger" << 1;
    }
    void deadlinesCutPeersOff() {
        QFETCH(QString, behaviour);
        QFETCH(int, messages);
        // A 400 ms serve timeout for both the field deadline and the deadline after the reply.
        Server s(400);
        QTcpSocket c;
        bool closed = false;
        QElapsedTimer clock;
        connect(&c, &QTcpSocket::disconnected, &c, [&] { closed = true; });
        QTimer dribble;
        const QByteArray wire("0009abcdefghi0001x");
        int next = 0;
        connect(&dribble, &QTimer::timeout, &c, [&] {
            if (next < wire.size())
                c.write(wire.mid(next++, 1));
        });
        // Discards the reply so that only the close matters.
        connect(&c, &QTcpSocket::readyRead, &c, [&c] { c.readAll(); });
        c.connectToHost(kLoopback, s.port());
        QVERIFY(c.waitForConnected(5000));
        clock.start();
        if (behaviour == "dribble")
            dribble.start(100);
        else if (behaviour == "linger")
            c.write(wire);
        QTRY_VERIFY_WITH_TIMEOUT(closed, 5000);
        const qint64 took = clock.elapsed();
        // Fields within 400 ms of the accept, the close within 400 ms of the reply.
        QVERIFY2(took >= 300 && took < 4000, qPrintable(QString::number(took)));
        QCoreApplication::processEvents();
        QCOMPARE(s.delivered.size(), messages);
        QTRY_COMPARE(s.server.ClientCount(), 0);
    }

    void perPeerCapClosesExtraConnections() {
        Server s;
        s.server.setMaxPerPeer(3);
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(rawClient(s.port()));
            QVERIFY(held.back());
        }
        QTRY_COMPARE(s.server.ClientCount(), 3);
        auto extra = rawClient(s.port());
        QVERIFY(extra);
        // The fourth connection from the same peer gets no reply and is closed.
        QCOMPARE(readToClose(*extra), QByteArray());
        // Closed at once, long before the 10 s deadline.
        QCOMPARE(extra->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(s.server.ClientCount(), 3);
        // A slot that frees up is used again.
        held.front()->disconnectFromHost();
        // ThreadCount drops to 2 once the first held connection is released, freeing a slot.
        QTRY_COMPARE(s.server.ThreadCount(), 2);
        auto again = rawClient(s.port());
        // Empty sender field, then a two-byte message "ok".
        rawWrite(*again, "00000002ok");
        QTRY_COMPARE(s.delivered.size(), 1);
    }

    // With all three slots held by connections that have sent nothing, a newcomer is served and
    // the oldest silent one (held[0]) is closed without reply, while held[1] stays open.
    void fullServerGivesTheOldestSilentSlotAway() {
        Server s;
        s.server.setMaxConnections(3);
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(rawClient(s.port()));
            QVERIFY(held.back());
            QTRY_COMPARE(s.server.ClientCount(), i + 1);
        }
        auto newcomer = rawClient(s.port());
        QVERIFY(newcomer);
        rawWrite(*newcomer, "0001n0002hi");
        QCOMPARE(readReply(*newcomer), kReply);
        QTRY_COMPARE(s.delivered.size(), 1);
        QCOMPARE(readToClose(*held[0]), QByteArray());
        QCOMPARE(held[0]->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(held[1]->state(), QAbstractSocket::ConnectedState);
        // Eviction may leave up to kEvictSlack extra threads above the connection cap.
        QVERIFY(s.server.ThreadCount() <= 3 + TGeneralServer::kEvictSlack);
    }

    // Both connections have completed a message, so neither counts as silent. The newcomer is
    // refused and both are kept.
    void fullServerOfEngagedPeersRefusesNewcomers() {
        Server s;
        s.server.setMaxConnections(2);
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(rawClient(s.port()));
            QVERIFY(held.back());
            rawWrite(*held.back(), "00000000");
            QCOMPARE(readReply(*held.back()), kReply);
        }
        QTRY_COMPARE(s.delivered.size(), 2);
        auto extra = rawClient(s.port());
        QVERIFY(extra);
        QCOMPARE(readToClose(*extra), QByteArray());
        QCOMPARE(extra->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(held[0]->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(held[1]->state(), QAbstractSocket::ConnectedState);
    }

    void failedAcceptDoesNotStopListening() {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the sanitizer runtime needs descriptors of its own while none are left");
#endif
        Server s;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This connection is queued in the listen backlog before the descriptor limit is
        // tightened.
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // No descriptor left for the accept: the lowest free one is the limit.
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // dup returns the lowest free descriptor. With 0..9 open it returns 10, and a soft limit
        // of 10 then allows no new descriptor, so the server's accept fails.
        const int lowest = ::dup(0);
        ::close(lowest);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        // The TMsgServer is expected to own a QTcpServer child, whose acceptError signal is
        // watched here.
        QSignalSpy acceptError(s.server.findChild<QTcpServer*>(), &QTcpServer::acceptError);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        const bool failed = acceptError.wait(2000);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        QVERIFY(failed);
        QCOMPARE(::send(fd, "00000003RAC", 11, MSG_NOSIGNAL), ssize_t(11));
        // Delivery on the same socket shows that the queued connection was accepted later and the
        // listener kept running.
        QTRY_COMPARE(s.delivered.size(), 1);
        ::close(fd);
    }

    void listeningOnABusyPortFails() {
        Server s;
        TMsgServer second;
        second.setAddress(kLoopback);
        second.setPort(s.port());
        try {
            second.Listen();
            QFAIL("no exception");
        } catch (const ESockError& e) {
            // The failure text comes in the "code:text" form.
            QCOMPARE(e.text(), QStringLiteral("10048:Address already in use"));
        }
    }

    void destroyingTheServerEndsItsConnections() {
        auto s = std::make_unique<Server>();
        auto c = rawClient(s->port());
        QVERIFY(c);
        // "00" leaves the connection mid length field, so the server holds it open when it is
        // destroyed.
        rawWrite(*c, "00");
        QTRY_COMPARE(s->server.ClientCount(), 1);
        QElapsedTimer clock;
        clock.start();
        s.reset();
        // Destruction must not wait out the 10 s serve deadline.
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(readToClose(*c), QByteArray());
        QCOMPARE(c->state(), QAbstractSocket::UnconnectedState);
    }

    void defaultsOfTheComponents() {
        TMsgClient client;
        TMsgServer server;
        // Both components default to port 6711. The client timeout and report level default to 0,
        // the serve timeout to 10000, and a new server listens only after Listen.
        QCOMPARE(client.Port(), 6711);
        QCOMPARE(server.Port(), 6711);
        QCOMPARE(client.TimeOut(), 0);
        QCOMPARE(client.ReportLevel(), 0);
        QCOMPARE(server.ServeTimeOut(), 10000);
        QVERIFY(!server.isListening());
    }
};

// Builds a QCoreApplication with no GUI and runs the test class. The moc include is needed because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestMsgProtocol)
#include "test_msgprotocol.moc"
