/*
 * Exercises the socket session and its error helpers: how error codes become text, how errno and
 * Qt socket errors map onto that code table, and how Connect, Read, Write, SendBuffer, Cancel and
 * Disconnect report success, failure and status. Connect and Read are asynchronous and hand their
 * result to a continuation, so connectNow and readNow start the call and spin the event loop until
 * that continuation has filled an Outcome. Each test builds its own server fixture and session, so
 * no state carries from one test to the next. Expected failure texts are compared exactly,
 * including their accented French wording.
 */
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <cerrno>

#include "net/sockerror.h"
#include "net/socketsession.h"
#include "netfixture.h"

using namespace netfixture;

namespace {

// Filled by a continuation; done stays false if the wait ended first, and a default failure tests
// false, which is how callers check for success.
struct Outcome {
    bool done = false;
    TSockFailure failure;
    QByteArray data;
};

// Starts Connect and waits for its continuation.
Outcome connectNow(TSocketSession& s, int ms = 5000) {
    // The result of qWaitFor is dropped on purpose: callers check r.done themselves when timing
    // matters.
    Outcome r;
    s.Connect([&r](const TSockFailure& f) {
        r.done = true;
        r.failure = f;
    });
    (void)QTest::qWaitFor([&] { return r.done; }, ms);
    return r;
}

// Same pattern as connectNow for Read, which completes with the bytes received and a failure
// value.
Outcome readNow(TSocketSession& s, int n, int ms = 5000) {
    Outcome r;
    s.Read(n, [&r](const QByteArray& d, const TSockFailure& f) {
        r.done = true;
        r.data = d;
        r.failure = f;
    });
    (void)QTest::qWaitFor([&] { return r.done; }, ms);
    return r;
}

// Expected texts carry accented characters, so they are decoded from UTF-8 explicitly.
QString u8(const char* s) {
    return QString::fromUtf8(s);
}

}  // namespace

class TestSocketSession : public QObject {
    Q_OBJECT
private slots:
    // A zero code gives an empty text, a known code gives "code:text", and any other code gives
    // the unknown-number message with the code appended. The 10072 row lies between known rows, so
    // lookup must be by exact code, not by range.
    void errorText_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << QString();
        QTest::newRow("first row") << 10004 << "10004:Interrupted system call";
        QTest::newRow("refused") << 10061 << "10061:Connection refused";
        QTest::newRow("reset") << 10054 << "10054:Connection reset by peer";
        QTest::newRow("timed out") << 10060 << "10060:Connection timed out";
        QTest::newRow("host not found") << 11001 << "11001:Host not found";
        QTest::newRow("last row") << 11004 << "11004:Valid name, no data record of requested type";
        QTest::newRow("unknown") << 12345 << u8("N° d'erreur inconnu 12345");
        QTest::newRow("between rows") << 10072 << u8("N° d'erreur inconnu 10072");
    }
    // The free function and the session's ErrorText must give the same text for every row.
    void errorText() {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(sockerr::errorText(code), text);
        TSocketSession s;
        QCOMPARE(s.ErrorText(code), text);
    }

    // Several errno values may share one code, as EPIPE and ECONNRESET both give 10054. An errno
    // with no counterpart becomes 20000 plus the errno value.
    void platformErrorsMapOntoTable_data() {
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("code");
        QTest::newRow("refused") << ECONNREFUSED << 10061;
        QTest::newRow("reset") << ECONNRESET << 10054;
        QTest::newRow("broken pipe") << EPIPE << 10054;
        QTest::newRow("timed out") << ETIMEDOUT << 10060;
        QTest::newRow("would block") << EWOULDBLOCK << 10035;
        QTest::newRow("in use") << EADDRINUSE << 10048;
        QTest::newRow("not available") << EADDRNOTAVAIL << 10049;
        QTest::newRow("net unreachable") << ENETUNREACH << 10051;
        QTest::newRow("host unreachable") << EHOSTUNREACH << 10065;
        QTest::newRow("not connected") << ENOTCONN << 10057;
        QTest::newRow("no counterpart") << EIO << 20000 + EIO;
    }
    void platformErrorsMapOntoTable() {
        QFETCH(int, err);
        QFETCH(int, code);
        QCOMPARE(sockerr::fromErrno(err), code);
    }

    void qtErrorsMapOntoTable() {
        QCOMPARE(sockerr::fromQt(QAbstractSocket::ConnectionRefusedError), 10061);
        QCOMPARE(sockerr::fromQt(QAbstractSocket::HostNotFoundError), 11001);
        QCOMPARE(sockerr::fromQt(QAbstractSocket::SocketTimeoutError), 10060);
        QCOMPARE(sockerr::fromQt(QAbstractSocket::AddressInUseError), 10048);
        // Qt reports a missing address family this way; TCP and UDP once
        // disagreed on its code.
        QCOMPARE(sockerr::fromQt(QAbstractSocket::UnsupportedSocketOperationError),
                 sockerr::fromErrno(EAFNOSUPPORT));
    }

    // A would-block error is stored as the last error (10035) without throwing, while a reset
    // throws ESockError whose code and formatted text both come from the table.
    void checkErrorToleratesWouldBlock() {
        TSocketSession s;
        s.CheckError(EWOULDBLOCK);
        QCOMPARE(s.LastErrorNo(), 10035);
        try {
            s.CheckError(ECONNRESET);
            QFAIL("no exception");
        } catch (const ESockError& e) {
            QCOMPARE(e.text(), QStringLiteral("10054:Connection reset by peer"));
            QCOMPARE(e.code(), 10054);
        }
    }

    // raise() on a default failure must return without throwing. The EAbortError handler is listed
    // first, so a plain socket failure would land there if it were thrown as an abort.
    void failureRaisesItsClass() {
        QVERIFY_THROWS_EXCEPTION(EAbortError, TSockFailure::abort("x").raise());
        QVERIFY_THROWS_EXCEPTION(ESockError, TSockFailure::sock("x").raise());
        TSockFailure().raise();
        try {
            TSockFailure::sock("x").raise();
        } catch (const EAbortError&) {
            QFAIL("a plain socket failure is not an abort");
        } catch (const ESockError&) {
        }
    }

    // A refused connect gives the generic connection-failed text in the continuation while the
    // code, and LastErrorNo, carry 10061. OnConnectionFailed fires once, and neither OnConnect nor
    // OnDisconnect fires.
    void connectRefused() {
        RefusingPort refusing;
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(refusing.port());
        QSignalSpy failed(&s, &TSocketSession::OnConnectionFailed);
        QSignalSpy connected(&s, &TSocketSession::OnConnect);
        QSignalSpy disconnected(&s, &TSocketSession::OnDisconnect);
        const Outcome r = connectNow(s);
        QVERIFY(r.done);
        QCOMPARE(r.failure.text(), u8("La connection a échoué"));
        QCOMPARE(r.failure.code(), 10061);
        QCOMPARE(s.LastErrorNo(), 10061);
        QCOMPARE(s.ErrorText(s.LastErrorNo()), QStringLiteral("10061:Connection refused"));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(connected.count(), 0);
        QCOMPARE(disconnected.count(), 0);
        QVERIFY(!s.Connected());

        // The component stays usable.
        s.setPort(server.port());
        QVERIFY(!connectNow(s).failure);
        QVERIFY(s.Connected());
        QCOMPARE(connected.count(), 1);
    }

    // With a 300 ms timeout the failure must not come early; the 250 ms bound leaves room for
    // timer slack. A timeout also stores 10060 and sets TimedOut.
    void connectToSilentHostTimesOut() {
        SilentHost silent;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(silent.port());
        s.setTimeOut(300);
        QSignalSpy failed(&s, &TSocketSession::OnConnectionFailed);
        QElapsedTimer clock;
        clock.start();
        const Outcome r = connectNow(s, 5000);
        QVERIFY(r.done);
        QCOMPARE(r.failure.text(), u8("Temps dépassé pour la connexion"));
        QVERIFY2(clock.elapsed() >= 250, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(s.LastErrorNo(), 10060);
        QVERIFY(s.TimedOut());
    }

    void cancelEndsConnect() {
        SilentHost silent;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(silent.port());
        QSignalSpy failed(&s, &TSocketSession::OnConnectionFailed);
        // Cancel runs 50 ms later from the event loop that connectNow spins while the connect is
        // still pending.
        QTimer::singleShot(50, &s, [&s] { s.Cancel(); });
        const Outcome r = connectNow(s, 5000);
        QVERIFY(r.done);
        QCOMPARE(r.failure.text(), u8("Connexion annulée"));
        QCOMPARE(failed.count(), 1);
    }

    // A second Connect fails with the already-connected text but keeps the open connection, which
    // still delivers data.
    void alreadyConnected() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QVERIFY(!connectNow(s).failure);
        const Outcome again = connectNow(s);
        QCOMPARE(again.failure.text(), u8("Déjà connecté"));
        QVERIFY(s.Connected());
        s.SendBuffer("still here");
        QTRY_COMPARE(server.received, QByteArray("still here"));
    }

    // Only the row whose handler both fixes the host and marks it handled connects; the other two
    // end with the null-address failure.
    void invalidHost_data() {
        QTest::addColumn<bool>("setHandled");
        QTest::addColumn<bool>("fixHost");
        QTest::addColumn<QString>("failure");
        QTest::newRow("fixed by handler") << true << true << QString();
        QTest::newRow("handled, still bad") << true << false << u8("Adresse distante nulle");
        QTest::newRow("not handled") << false << false << u8("Adresse distante nulle");
    }
    // The handler is asked exactly once per Connect, and a failed lookup leaves 11001 as the last
    // error.
    void invalidHost() {
        QFETCH(bool, setHandled);
        QFETCH(bool, fixHost);
        QFETCH(QString, failure);
        RawServer server;
        TSocketSession s;
        s.setHost(QString());  // an empty name fails its lookup without any query
        s.setPort(server.port());
        int asked = 0;
        connect(&s, &TSocketSession::OnInvalidHost, &s, [&](bool& handled) {
            ++asked;
            if (fixHost)
                s.setHost("127.0.0.1");
            handled = setHandled;
        });
        const Outcome r = connectNow(s);
        QVERIFY(r.done);
        QCOMPARE(r.failure.text(), failure);
        QCOMPARE(asked, 1);
        QCOMPARE(s.Connected(), failure.isEmpty());
        if (!failure.isEmpty())
            QCOMPARE(s.ErrorText(s.LastErrorNo()), QStringLiteral("11001:Host not found"));
    }

    // A name lookup emits OnHostResolved once and records the resolved address as the remote
    // address.
    void hostNameIsResolved() {
        RawServer server;
        TSocketSession s;
        s.setHost("localhost");
        s.setPort(server.port());
        s.setTimeOut(5000);
        QSignalSpy resolved(&s, &TSocketSession::OnHostResolved);
        const Outcome r = connectNow(s);
        QVERIFY2(!r.failure, qPrintable(r.failure.text()));
        QCOMPARE(resolved.count(), 1);
        QCOMPARE(s.RemoteAddress(), kLoopback);
    }

    // A dotted address is used as is, so OnHostResolved never fires.
    void dottedHostNeedsNoLookup() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QSignalSpy resolved(&s, &TSocketSession::OnHostResolved);
        QVERIFY(!connectNow(s).failure);
        QCOMPARE(resolved.count(), 0);
    }

    // Read completes once n bytes have arrived, and takes no more than n. If the peer closes
    // first, it completes without failure, with whatever arrived, even nothing.
    void readTakesExactCounts_data() {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<int>("n");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("one segment, more than asked")
            << QList<QByteArray>{"abcdefgh"} << false << 4 << QByteArray("abcd");
        QTest::newRow("single bytes")
            << QList<QByteArray>{"a", "b", "c", "d"} << false << 4 << QByteArray("abcd");
        QTest::newRow("data then close")
            << QList<QByteArray>{"abcd"} << true << 4 << QByteArray("abcd");
        QTest::newRow("short then close")
            << QList<QByteArray>{"ab"} << true << 4 << QByteArray("ab");
        QTest::newRow("close with nothing") << QList<QByteArray>{} << true << 16 << QByteArray();
    }
    // The Read is posted before any data is written, so it has to gather bytes across separate
    // arrivals.
    void readTakesExactCounts() {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, closeAfter);
        QFETCH(int, n);
        QFETCH(QByteArray, expected);
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QVERIFY(!connectNow(s).failure);
        QTRY_COMPARE(server.sockets.size(), 1);
        // The fixture's first accepted socket is the peer of this session.
        QTcpSocket* peer = server.sockets.first();
        Outcome r;
        s.Read(n, [&r](const QByteArray& d, const TSockFailure& f) {
            r.done = true;
            r.data = d;
            r.failure = f;
        });
        for (const QByteArray& chunk : chunks) {
            peer->write(chunk);
            peer->flush();
            // Not a wait for a result: the pause splits the TCP writes, so that the pending Read
            // meets the chunks as separate arrivals. No state to wait on shows a chunk was read.
            QTest::qWait(20);
        }
        if (closeAfter)
            peer->disconnectFromHost();
        QTRY_VERIFY(r.done);
        QVERIFY2(!r.failure, qPrintable(r.failure.text()));
        QCOMPARE(r.data, expected);
        const QByteArray all = chunks.join();
        // The leftover check applies only when more than n bytes were sent and the connection is
        // still open.
        if (!closeAfter && all.size() > n) {
            // Nothing beyond the count was taken.
            const Outcome rest = readNow(s, int(all.size()) - n);
            QCOMPARE(rest.data, all.mid(n));
        }
    }

    // A reset while a Read is pending must end it with the reset text and store 10054 as the last
    // error.
    void resetWhileReadingIs10054() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QVERIFY(!connectNow(s).failure);
        QTRY_COMPARE(server.sockets.size(), 1);
        s.SendBuffer("x");
        QTRY_COMPARE(server.received, QByteArray("x"));
        Outcome r;
        s.Read(16, [&r](const QByteArray& d, const TSockFailure& f) {
            r.done = true;
            r.data = d;
            r.failure = f;
        });
        RawServer::reset(server.sockets.first());
        QTRY_VERIFY(r.done);
        QCOMPARE(r.failure.text(), QStringLiteral("10054:Connection reset by peer"));
        QCOMPARE(s.LastErrorNo(), 10054);
    }

    // With a 200 ms read timeout and no data sent, Read fails with the timed-out text well before
    // readNow's 5000 ms wait expires.
    void readIsBounded() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        s.setReadTimeOut(200);
        QVERIFY(!connectNow(s).failure);
        const Outcome r = readNow(s, 16, 5000);
        QVERIFY(r.done);
        QCOMPARE(r.failure.text(), QStringLiteral("10060:Connection timed out"));
    }

    // Cancelling a pending Read yields an abort failure, clears the Canceled flag afterwards and
    // leaves the connection open.
    void cancelEndsRead() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QVERIFY(!connectNow(s).failure);
        QTimer::singleShot(50, &s, [&s] { s.Cancel(); });
        const Outcome r = readNow(s, 16);
        QVERIFY(r.done);
        QVERIFY(r.failure.isAbort());
        QCOMPARE(r.failure.text(), u8("Envoi de Socket abandonné"));
        QVERIFY(!s.Canceled());
        QVERIFY(s.Connected());
    }

    // A Cancel with nothing pending makes the next SendBuffer throw EAbortError and is then used
    // up, so the following send goes through.
    void cancelledSendRaisesAbort() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QVERIFY(!connectNow(s).failure);
        s.Cancel();
        QVERIFY_THROWS_EXCEPTION(EAbortError, s.SendBuffer("x"));
        QVERIFY(!s.Canceled());
        s.SendBuffer("y");
        QTRY_COMPARE(server.received, QByteArray("y"));
    }

    // Sending with no connection throws with the 10057 not-connected text.
    void sendWithoutConnectionFails() {
        TSocketSession s;
        try {
            s.SendBuffer("x");
            QFAIL("no exception");
        } catch (const ESockError& e) {
            QCOMPARE(e.text(), QStringLiteral("10057:Socket is not connected"));
        }
    }

    // Write sends text only up to its first zero character and encodes it in the single-byte code
    // page, so "ab\0cd" then "é" arrive as "ab" followed by byte E9.
    void writeStopsAtFirstZeroByte() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QVERIFY(!connectNow(s).failure);
        s.Write(QString::fromLatin1("ab\0cd", 5));
        s.Write(u8("é"));
        QTRY_COMPARE(server.received, QByteArray("ab\xe9"));
    }

    // Disconnect with nothing open emits nothing, each real disconnect emits OnDisconnect once,
    // and the session can connect again afterwards.
    void disconnectThenConnectAgain() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QSignalSpy disconnected(&s, &TSocketSession::OnDisconnect);
        s.Disconnect();  // nothing open: nothing to report
        QCOMPARE(disconnected.count(), 0);
        QVERIFY(!connectNow(s).failure);
        s.Disconnect();
        QCOMPARE(disconnected.count(), 1);
        QVERIFY(!s.Connected());
        QTRY_COMPARE(server.closedByPeer, 1);
        QVERIFY(!connectNow(s).failure);
        QVERIFY(s.Connected());
        QTRY_COMPARE(server.connections, 2);
        s.Disconnect();
        QCOMPARE(disconnected.count(), 2);
    }

    // A peer close seen while no Read is pending still closes the session and emits OnDisconnect.
    void peerCloseWhileIdleClosesSession() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QSignalSpy disconnected(&s, &TSocketSession::OnDisconnect);
        QVERIFY(!connectNow(s).failure);
        QTRY_COMPARE(server.sockets.size(), 1);
        server.sockets.first()->disconnectFromHost();
        QTRY_COMPARE(disconnected.count(), 1);
        QVERIFY(!s.Connected());
    }

    // DataAvailable is false with no socket and with nothing waiting, and true once a byte
    // arrives. The Read afterwards still gets that byte, so checking consumes nothing.
    void dataAvailableSeesWaitingBytes() {
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        QVERIFY(!s.DataAvailable());  // no socket yet
        QVERIFY(!connectNow(s).failure);
        QTRY_COMPARE(server.sockets.size(), 1);
        QVERIFY(!s.DataAvailable());
        server.sockets.first()->write("x");
        QTRY_VERIFY(s.DataAvailable());
        QCOMPARE(readNow(s, 1).data, QByteArray("x"));  // peeking took nothing
    }

    // A new timer has a 1000 ms interval and is enabled. OnTimer passes the timer itself, and a
    // disabled timer or a zero interval fires nothing within 100 ms.
    void threadTimerRunsOnlyEnabledWithAnInterval() {
        TThreadTimer timer;
        QCOMPARE(timer.Interval(), 1000u);
        QVERIFY(timer.Enabled());
        QSignalSpy fired(&timer, &TThreadTimer::OnTimer);
        timer.setInterval(10);
        QVERIFY(fired.wait(2000));
        QCOMPARE(fired.first().first().value<QObject*>(), &timer);
        timer.setEnabled(false);
        fired.clear();
        QVERIFY(!fired.wait(100));
        timer.setEnabled(true);
        timer.setInterval(0);
        QVERIFY(!fired.wait(100));
    }

    // Level 0 reports nothing, level 4 only the send and close requests, and level 8 every step in
    // order. The host-resolution status appears even for a dotted host, which emits no
    // OnHostResolved.
    void statusFollowsReportLevel_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("0: nothing") << 0 << QStringList{};
        QTest::newRow("4: send and close")
            << 4 << QStringList{u8("Envoi du tampon"), u8("Demande de fermeture de socket")};
        QTest::newRow("8: every step") << 8
                                       << QStringList{u8("Connexion"),
                                                      u8("Résolution de l'hôte"),
                                                      u8("Timer activé"),
                                                      u8("Timer désactivé"),
                                                      u8("Envoi du tampon"),
                                                      u8("Déconnection"),
                                                      u8("Demande de fermeture de socket")};
    }
    // Statuses are collected as they are emitted, and the last one must also be kept as
    // LastStatus.
    void statusFollowsReportLevel() {
        QFETCH(int, level);
        QFETCH(QStringList, expected);
        RawServer server;
        TSocketSession s;
        s.setHost("127.0.0.1");
        s.setPort(server.port());
        s.setReportLevel(level);
        QStringList seen;
        connect(&s, &TSocketSession::OnStatus, &s,
                [&seen](QObject*, const QString& text) { seen << text; });
        QVERIFY(!connectNow(s).failure);
        s.SendBuffer("x");
        s.Disconnect();
        QCOMPARE(seen, expected);
        if (!expected.isEmpty())
            QCOMPARE(s.LastStatus(), expected.last());
    }
};

// The test class is declared in this .cpp, so its moc output is included below.
QTEST_GUILESS_MAIN(TestSocketSession)
#include "test_socketsession.moc"
