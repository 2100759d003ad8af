// The address book's presence check without a window: batches of 20 in the caller's order,
// answers kept by NTI, the ways a check ends.
#include <QSignalSpy>
#include <QTest>

#include "core/contactpresence.h"
#include "core/directoryclient.h"
#include "support/directoryfixture.h"
#include "support/recordingprompts.h"
#include "support/scriptedhttpserver.h"

#include <algorithm>

using directory::Presence;

// Runs ContactPresence against two kinds of server: the real directory started by
// DirectoryFixture, or a ScriptedHttpServer that serves its queued replies in order, one per
// request. Each test builds a Fixture, which hands a DirectoryClient to the ContactPresence. It
// then calls check(), waits on the finished signal through a QSignalSpy, and reads presence() for
// each NTI. Scripted bodies come from codes(), whose k-th line answers the k-th NTI of a request.
// The metatype declaration lets ScriptedReply serve as a QTest data column.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

struct Fixture {
    // Members are built in declaration order, so session and prompts exist before the client takes
    // them and the client exists before ContactPresence gets its address; reordering the fields
    // would break that.
    explicit Fixture(const QString& serverBase)
        : directory(session, prompts), presence(&directory) {
        directory.setServer(*directory::parseServerAddress(serverBase));
        // A 5000 ms client time-out stays below the 10000 ms that the tests wait on finished.
        directory.setTimeoutMs(5000);
    }
    ClientSession session;
    RecordingPrompts prompts;
    DirectoryClient directory;
    ContactPresence presence;
};

// Both ends are included, so range(1001, 1045) gives 45 values; if first is greater than last, the
// list is empty.
QList<qint32> range(qint32 first, qint32 last) {
    QList<qint32> out;
    for (qint32 n = first; n <= last; ++n)
        out << n;
    return out;
}

// Lines are numbered from 1; for example, codes({"No", "EnCom"}) gives
// "1=No<br>\r\n2=EnCom<br>\r\n".
QByteArray codes(const QStringList& list) {
    QByteArray out;
    for (qsizetype k = 0; k < list.size(); ++k)
        out += QByteArray::number(k + 1) + '=' + list.at(k).toLatin1() + "<br>\r\n";
    return out;
}

}  // namespace

class TestContactPresence : public QObject {
    Q_OBJECT
private slots:
    // The real server: what it holds of each NTI comes back for that NTI.
    void realServerAnswersEachNti() {
        directorytest::DirectoryFixture server;
        const QString failure = server.start();
        // start() returns an empty string on success; text starting with "skip" skips the test
        // instead of failing it.
        if (failure.startsWith(QLatin1String("skip")))
            QSKIP(qPrintable(failure));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Only 501 logs on and 503 is never added, so the three NTIs give the three outcomes
        // checked below.
        QVERIFY(server.addSubscriber(501, QStringLiteral("a"), QStringLiteral("A"), {}));
        QVERIFY(server.addSubscriber(502, QStringLiteral("b"), QStringLiteral("B"), {}));
        QCOMPARE(server.logOn(501, QStringLiteral("a"), QStringLiteral("127.0.0.5")).status, 200);
        Fixture f(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        QSignalSpy finished(&f.presence, &ContactPresence::finished);
        // The NTIs are not in ascending order, and each answer must still land on its own NTI.
        f.presence.check({503, 502, 501});
        QVERIFY(finished.wait(10000));
        QCOMPARE(f.presence.presence(501), Presence::Connected);
        QCOMPARE(f.presence.presence(502), Presence::NotConnected);
        QCOMPARE(f.presence.presence(503), Presence::UnknownNti);
        // 504 was never asked, so its presence() value tests false.
        QVERIFY(!f.presence.presence(504));
        // A presence check never puts a question to the user.
        QVERIFY(f.prompts.asked.isEmpty());
    }

    // 45 NTIs: requests of 20, 20 and 5 in the given order; each answer is kept and told as
    // it comes, and the check ends once with its continuation.
    void batchesInTheCallersOrder() {
        ScriptedHttpServer http;
        // Three replies feed three requests in turn; "No" becomes NotConnected, "EnCom" becomes
        // InCall and an address becomes Connected, as checked at the end.
        http.enqueue(ScriptedReply::html(codes(QStringList(20, QStringLiteral("No")))));
        http.enqueue(ScriptedReply::html(codes(QStringList(20, QStringLiteral("EnCom")))));
        http.enqueue(ScriptedReply::html(codes(QStringList(5, QStringLiteral("10.0.0.1")))));
        Fixture f(http.base());
        QList<qint32> ntis = range(1001, 1045);
        // Reversing to 1045…1001 shows that the batches follow the caller's order rather than
        // ascending numbers.
        std::reverse(ntis.begin(), ntis.end());
        QSignalSpy changed(&f.presence, &ContactPresence::presenceChanged);
        QSignalSpy finished(&f.presence, &ContactPresence::finished);
        int done = 0;
        f.presence.check(ntis, [&] { ++done; });
        // check() returns before any answer arrives, so the check is still running here.
        QVERIFY(f.presence.running());
        QVERIFY(finished.wait(10000));
        QCOMPARE(done, 1);
        QCOMPARE(finished.size(), 1);
        QVERIFY(!f.presence.running());
        QCOMPARE(http.requests.size(), 3);
        // batch(first, last) builds the expected target for a falling run; for example,
        // batch(1005, 1001) gives NBNTI=5&1=1005&2=1004&3=1003&4=1002&5=1001.
        auto batch = [](int first, int last) {
            QByteArray path =
                "/telephone/test_nti.asp?NBNTI=" + QByteArray::number(first - last + 1);
            for (int nti = first, k = 1; nti >= last; --nti, ++k)
                path += '&' + QByteArray::number(k) + '=' + QByteArray::number(nti);
            return path;
        };
        QCOMPARE(http.requests.at(0).target, batch(1045, 1026));
        QCOMPARE(http.requests.at(1).target, batch(1025, 1006));
        QCOMPARE(http.requests.at(2).target, batch(1005, 1001));
        // There is one presenceChanged per batch, and each carries that batch's NTIs in request
        // order.
        QCOMPARE(changed.size(), 3);
        QCOMPARE(changed.at(2).at(0).value<QList<qint32>>(),
                 (QList<qint32>{1005, 1004, 1003, 1002, 1001}));
        QCOMPARE(f.presence.presence(1045), Presence::NotConnected);
        QCOMPARE(f.presence.presence(1026), Presence::NotConnected);
        QCOMPARE(f.presence.presence(1025), Presence::InCall);
        QCOMPARE(f.presence.presence(1001), Presence::Connected);
    }

    // An answer with fewer lines than NTIs gives those it has lines for; the rest stay as they
    // were and the next batch is still sent.
    void fewerLinesThanNtis() {
        ScriptedHttpServer http;
        // The first reply has two lines for a 20-NTI batch; the second reply answers the 21st NTI
        // alone.
        http.enqueue(ScriptedReply::html("1=EnCom<br>\r\n2=No<br>\r\n"));
        http.enqueue(ScriptedReply::html("1=N<br>\r\n"));
        Fixture f(http.base());
        QSignalSpy finished(&f.presence, &ContactPresence::finished);
        // 21 NTIs give two batches, of 20 and 1.
        f.presence.check(range(1, 21));
        QVERIFY(finished.wait(10000));
        QCOMPARE(http.requests.size(), 2);
        QCOMPARE(f.presence.presence(1), Presence::InCall);
        QCOMPARE(f.presence.presence(2), Presence::NotConnected);
        for (qint32 nti = 3; nti <= 20; ++nti)
            QVERIFY(!f.presence.presence(nti));
        // An "N" line gives UnknownNti.
        QCOMPARE(f.presence.presence(21), Presence::UnknownNti);
    }

    // A failed request, or "error" in the first line, ends the whole check silently: no
    // further batch, nothing heard, no message.
    void failureEndsCheckSilently_data() {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("error line")
            << ScriptedReply::html("error: annuaire indisponible\r\n") << true;
        // An HTTP 500 with an empty body counts as a failed request.
        QTest::newRow("no body") << ScriptedReply::http(500, QByteArray()) << true;
        // This reply is never served, because that row points the client at a closed port.
        QTest::newRow("unreachable") << ScriptedReply{} << false;
    }
    void failureEndsCheckSilently() {
        QFETCH(ScriptedReply, reply);
        QFETCH(bool, reachable);
        ScriptedHttpServer http;
        http.enqueue(reply);
        // range(1, 30) is split into 20 and 10; this reply for the second batch must stay unused.
        http.enqueue(ScriptedReply::html(codes(QStringList(10, QStringLiteral("No")))));
        Fixture f(reachable ? http.base()
                            : QStringLiteral("127.0.0.1:%1").arg(ScriptedHttpServer::closedPort()));
        QSignalSpy changed(&f.presence, &ContactPresence::presenceChanged);
        QSignalSpy finished(&f.presence, &ContactPresence::finished);
        bool done = false;
        f.presence.check(range(1, 30), [&] { done = true; });
        QVERIFY(finished.wait(10000));
        QVERIFY(done);
        // The unreachable row never reaches the scripted server.
        QCOMPARE(http.requests.size(), reachable ? 1 : 0);
        QVERIFY(changed.isEmpty());
        // NTI 30 belongs to the second batch, which is never sent.
        QVERIFY(!f.presence.presence(30));
        QVERIFY(!f.presence.running());
        QVERIFY(f.prompts.asked.isEmpty());
    }

    // A check started while another runs replaces it: the older one ends at once and its late
    // answer is ignored.
    void newerCheckReplacesRunningOne() {
        ScriptedHttpServer http;
        ScriptedReply slow = ScriptedReply::html("1=EnCom<br>\r\n");
        // An empty first piece and a 300 ms gap hold back the body, so the first check is still
        // waiting when the second one starts.
        slow.pieces.prepend(QByteArray());
        slow.gapMs = 300;
        http.enqueue(slow);
        http.enqueue(ScriptedReply::html("1=No<br>\r\n"));
        Fixture f(http.base());
        QSignalSpy finished(&f.presence, &ContactPresence::finished);
        bool firstDone = false;
        f.presence.check({7}, [&] { firstDone = true; });
        // Starting the second check ends the first one inside this call: its continuation has
        // already run and finished has fired once.
        f.presence.check({7});
        QVERIFY(firstDone);
        QCOMPARE(finished.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
        QCOMPARE(http.requests.size(), 2);
        // The value comes from the second reply; the late "EnCom" of the first check is dropped.
        QCOMPARE(f.presence.presence(7), Presence::NotConnected);
    }

    // Nothing to ask, or nobody to ask: the check ends at once.
    void endsAtOnceWithoutNtisOrDirectory() {
        ScriptedHttpServer http;
        Fixture f(http.base());
        int done = 0;
        // An empty list ends the check before check() returns.
        f.presence.check({}, [&] { ++done; });
        QCOMPARE(done, 1);
        // A ContactPresence with no directory ends every check at once and records nothing.
        ContactPresence alone(nullptr);
        alone.check({1, 2}, [&] { ++done; });
        QCOMPARE(done, 2);
        QVERIFY(!alone.running());
        QVERIFY(!alone.presence(1));
        QVERIFY(http.requests.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestContactPresence)
#include "test_contactpresence.moc"
