// The rendezvous client against a real brivox-directory in this process, and
// against scripted directories that misbehave: hello, one poll held, ordered
// delivery once, the answers to a send, a new hello after a restart on a
// fresh database, time-outs and oversized answers.

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include "core/rendezvousclient.h"
#include "directoryserver.h"
#include "support/directoryfixture.h"
#include "support/scriptedhttpserver.h"

#include <algorithm>

using directorytest::DirectoryFixture;
using rendezvous::SendResult;

// Each test drives a RendezvousClient, wrapped in Client, either against a DirectoryFixture
// running the real server or against a ScriptedHttpServer that replays canned replies. Client
// collects every received message, and Sent captures the completion callback of a send. Results
// come back asynchronously, so each check waits with QTRY macros until the expected state appears.
// seed registers and logs on subscribers 1001 to 1003 first. Q_DECLARE_METATYPE lets ScriptedReply
// serve as a QTest data column read back with QFETCH.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

// Every seeded subscriber gets this password and every client starts with it, so badDirectories
// can expect it verbatim in the hello body.
const QString kPass = QStringLiteral("secret");
// One 32-hex-character call id shared by every send, compared on each received message.
const QString kCall = QStringLiteral("0123456789abcdef0123456789abcdef");

// Back-off starts at 50 ms and is capped at 200 ms, so retries happen well inside the QTRY waits.
// The slow retry of a minute is longer than any wait used below.
rendezvous::Timing quickTiming() {
    rendezvous::Timing t;
    t.requestMs = 3000;
    t.pollGraceMs = 2000;
    t.firstBackoffMs = 50;
    t.maxBackoffMs = 200;
    t.slowRetryMs = 60000;
    return t;
}

// One client of the directory at base.
struct Client {
    // http is declared before rv, so it is already constructed when rv takes it and is destroyed
    // after rv. The lambda captures this, so got fills in arrival order for the Client's whole
    // life.
    explicit Client(const QString& base) : rv(http) {
        rv.setDirectory(QUrl(base));
        rv.setTiming(quickTiming());
        QObject::connect(&rv, &RendezvousClient::received,
                         [this](const rendezvous::Message& m) { got.append(m); });
    }
    // Ids in arrival order, used below to check ordering and uniqueness.
    QList<qint64> ids() const {
        QList<qint64> out;
        for (const auto& m : got)
            out.append(m.id);
        return out;
    }
    QNetworkAccessManager http;
    RendezvousClient rv;
    QList<rendezvous::Message> got;
};

// The result of a send, once it is in.
struct Sent {
    // Stays empty until the callback runs; tests wait on has_value.
    std::optional<SendResult> result;
    // The callback captures this, so the Sent must outlive the send; each loop-local Sent is
    // waited on before it goes out of scope.
    std::function<void(SendResult)> done() {
        return [this](SendResult r) { result = r; };
    }
};

void seed(DirectoryFixture& f) {
    QVERIFY(f.addSubscriber(1001, kPass, QStringLiteral("Martin"), QStringLiteral("Alice")));
    QVERIFY(f.addSubscriber(1002, kPass, QStringLiteral("Durand"), QStringLiteral("Bob")));
    QVERIFY(f.addSubscriber(1003, kPass, QStringLiteral("Petit"), QStringLiteral("Carol")));
    for (qint32 nti : {1001, 1002, 1003})
        QCOMPARE(f.logOn(nti, kPass, QStringLiteral("10.0.0.%1").arg(nti - 1000)).lines.value(0),
                 QStringLiteral("Messages :"));
}

QString baseOf(quint16 port) {
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

}  // namespace

class TestRendezvousClient : public QObject {
    Q_OBJECT
private slots:
    void helloMakesReadyWithRelay();
    void refusedHelloIsNotReady();
    void deliversInOrderOnceAndSendsAnswer();
    void helloAgainAfterRestartOnFreshDatabase();
    void badDirectories_data();
    void badDirectories();
};

// The TURN URI and secret make hello return a relay, whose host and port must be parsed from that
// URI.
void TestRendezvousClient::helloMakesReadyWithRelay() {
    DirectoryFixture f;
    directory::ServiceConfig config;
    config.turnUri = QStringLiteral("turn:192.0.2.9:3478");
    config.turnSecret = "s3cret";
    START_FIXTURE(f, config);
    seed(f);
    Client alice(baseOf(f.port()));
    // Created before start so the first transition to true is counted.
    QSignalSpy readySpy(&alice.rv, &RendezvousClient::readyChanged);
    QVERIFY(!alice.rv.ready());
    alice.rv.start(1001, kPass);
    QTRY_VERIFY(alice.rv.ready());
    QCOMPARE(readySpy.size(), 1);
    QCOMPARE(readySpy.at(0).at(0).toBool(), true);
    const auto relay = alice.rv.relay();
    QVERIFY(relay.has_value());
    QCOMPARE(relay->host, QStringLiteral("192.0.2.9"));
    QCOMPARE(relay->port, quint16(3478));
    QVERIFY(relay->username.endsWith(QLatin1String(":1001")));
    QVERIFY(!relay->password.isEmpty());
    // One poll is held for it from then on.
    QTRY_COMPARE(f.server().shared().polls.held(), 1);
    // ready drops at once on stop, with no waiting, giving the second readyChanged; the server
    // then releases the held poll.
    alice.rv.stop();
    QVERIFY(!alice.rv.ready());
    QCOMPARE(readySpy.size(), 2);
    QTRY_COMPARE(f.server().shared().polls.held(), 0);
}

// A wrong password: hello is answered and refused rather than left unanswered.
void TestRendezvousClient::refusedHelloIsNotReady() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seed(f);
    Client alice(baseOf(f.port()));
    alice.rv.start(1001, QStringLiteral("wrong"));
    // Answered: the failure is counted as a log-on's would be.
    QTRY_VERIFY([&] {
        int pair = 0;
        int address = 0;
        return f.store().failureCounts(QStringLiteral("1001@127.0.0.1"),
                                       QStringLiteral("@127.0.0.1"), 0, &pair, &address) &&
               pair == 1;
    }());
    QVERIFY(!alice.rv.ready());
    QVERIFY(!alice.rv.relay());
    // A send while not ready still completes its callback, with Failed.
    Sent s;
    alice.rv.send(1002, QStringLiteral("offer"), kCall, {}, s.done());
    QTRY_VERIFY(s.result.has_value());
    QCOMPARE(*s.result, SendResult::Failed);
}

void TestRendezvousClient::deliversInOrderOnceAndSendsAnswer() {
    DirectoryFixture f;
    directory::ServiceConfig config;
    config.pollSeconds = 1;  // many polls: each must acknowledge, none deliver twice
    START_FIXTURE(f, config);
    seed(f);
    Client alice(baseOf(f.port()));
    Client bob(baseOf(f.port()));
    alice.rv.start(1001, kPass);
    bob.rv.start(1002, kPass);
    QTRY_VERIFY(alice.rv.ready() && bob.rv.ready());
    // Both clients hold a poll before any send, so messages arrive through held polls.
    QTRY_COMPARE(f.server().shared().polls.held(), 2);

    // No look-up has been made yet, so the directory refuses with NotLookedUp; the two look-ups
    // that follow allow 1002 and 1003.
    Sent refused;
    alice.rv.send(1002, QStringLiteral("offer"), kCall, {}, refused.done());
    QTRY_VERIFY(refused.result.has_value());
    QCOMPARE(*refused.result, SendResult::NotLookedUp);
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0).startsWith("IP:"));
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1003")).lines.value(0).startsWith("IP:"));
    // 1003 is logged on but runs no rendezvous client, and this send ends NotCapable.
    Sent carol;
    alice.rv.send(1003, QStringLiteral("offer"), kCall, {}, carol.done());
    QTRY_VERIFY(carol.result.has_value());
    QCOMPARE(*carol.result, SendResult::NotCapable);

    const QStringList kinds = {QStringLiteral("offer"), QStringLiteral("reveal"),
                               QStringLiteral("signal")};
    // One after the other, as a call sends them: the offer makes the call known.
    for (int i = 0; i < kinds.size(); ++i) {
        Sent s;
        // The body carries n = i, so the receiver can match each message to its place in the
        // sequence.
        alice.rv.send(1002, kinds[i], kCall, {{QStringLiteral("n"), i}}, s.done());
        QTRY_VERIFY(s.result.has_value());
        QCOMPARE(*s.result, SendResult::Sent);
    }
    QTRY_COMPARE(bob.got.size(), 3);
    for (int i = 0; i < kinds.size(); ++i) {
        QCOMPARE(bob.got[i].from, 1001);
        QCOMPARE(bob.got[i].kind, kinds[i]);
        QCOMPARE(bob.got[i].call, kCall);
        QCOMPARE(bob.got[i].body.value(QLatin1String("n")).toInt(), i);
    }
    // Ids must arrive in ascending order.
    QList<qint64> ids = bob.ids();
    QVERIFY(std::is_sorted(ids.begin(), ids.end()));
    // The next polls acknowledge them: the mailbox empties, nothing comes twice.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // Starts at -1, so only a count actually written as 0 passes.
            int waiting = -1;
            return f.store().mailboxCount(1002, 0, &waiting) && waiting == 0;
        }(),
        10000);
    // The reply goes the other way, from Bob to Alice, over the same call.
    Sent answer;
    bob.rv.send(1001, QStringLiteral("answer"), kCall, {{QStringLiteral("pub"), "ab"}},
                answer.done());
    QTRY_COMPARE(alice.got.size(), 1);
    QCOMPARE(*answer.result, SendResult::Sent);
    QCOMPARE(alice.got[0].kind, QStringLiteral("answer"));
    // A later message must still reach Bob with a fresh id: four distinct, sorted ids in all.
    Sent late;
    alice.rv.send(1002, QStringLiteral("cancel"), kCall, {}, late.done());
    QTRY_COMPARE(bob.got.size(), 4);
    QCOMPARE(bob.got.last().kind, QStringLiteral("cancel"));
    ids = bob.ids();
    QVERIFY(std::is_sorted(ids.begin(), ids.end()));
    QCOMPARE(QSet<qint64>(ids.begin(), ids.end()).size(), 4);
}

void TestRendezvousClient::helloAgainAfterRestartOnFreshDatabase() {
    // Held by pointer so the first server can be destroyed mid-test while both clients keep
    // running.
    auto first = std::make_unique<DirectoryFixture>();
    START_FIXTURE(*first);
    seed(*first);
    // Kept so the second server listens at the same address the clients already use.
    const quint16 port = first->port();
    Client alice(baseOf(port));
    Client bob(baseOf(port));
    QSignalSpy bobReady(&bob.rv, &RendezvousClient::readyChanged);
    alice.rv.start(1001, kPass);
    bob.rv.start(1002, kPass);
    QTRY_VERIFY(alice.rv.ready() && bob.rv.ready());
    QVERIFY(
        first->lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0).startsWith("IP:"));
    for (int i = 0; i < 3; ++i) {
        Sent s;
        alice.rv.send(1002, QLatin1String(i == 0 ? "offer" : "signal"), kCall, {}, s.done());
        QTRY_VERIFY(s.result.has_value());
    }
    QTRY_COMPARE(bob.got.size(), 3);

    // The same address, a new database: every token and message id is new.
    const QString db = first->spec();
    // Destroying the fixture stops the first server.
    first.reset();
    // A postgres spec is reused after being emptied; otherwise the fresh database is a new file in
    // a temporary directory.
    const bool postgres = db.startsWith(QLatin1String("postgres"));
    QTemporaryDir dir;
    const QString freshDb = postgres ? db : dir.filePath(QStringLiteral("fresh.db"));
    if (postgres) {
        // Emptied as the fixture does, through a fixture of its own.
        DirectoryFixture wipe;
        // An empty string from start means success; the wipe fixture is destroyed again at the end
        // of this block.
        QVERIFY(wipe.start().isEmpty());
    }
    {
        // The store is closed at the end of this block, before the server opens the same database.
        // Only 1001 and 1002 are seeded, with the same 10.0.0.N addresses.
        directory::DirectoryStore store(freshDb, QStringLiteral("seed-fresh"));
        QVERIFY(store.open());
        for (qint32 nti : {1001, 1002}) {
            directory::Subscriber s;
            s.nti = nti;
            s.passwordHash = directory::hashPassword(kPass, 1000);
            s.lastName = QStringLiteral("N%1").arg(nti);
            QVERIFY(store.addSubscriber(s, QDateTime::currentSecsSinceEpoch()) ==
                    directory::DirectoryStore::AddResult::Added);
            QVERIFY(store.logOn(nti, QStringLiteral("10.0.0.%1").arg(nti - 1000),
                                QStringLiteral("127.0.0.1"), QDateTime::currentSecsSinceEpoch()));
        }
    }
    // An empty config: no TURN relay this time.
    directory::DirectoryServer second({}, freshDb);
    QVERIFY2(second.start(QHostAddress::LocalHost, port), qPrintable(second.errorString()));
    // The old tokens are refused: not ready a moment, then ready again.
    QTRY_VERIFY_WITH_TIMEOUT(bobReady.size() >= 3 && bob.rv.ready() && alice.rv.ready(), 20000);
    QCOMPARE(bobReady.at(1).at(0).toBool(), false);
    QTRY_COMPARE(second.shared().polls.held(), 2);
    // The first message of the new database (a low id) still reaches Bob.
    QNetworkAccessManager nam;
    // The look-up goes over the plain page, since the fresh database knows of no earlier look-up
    // and would otherwise refuse the offer.
    QNetworkReply* lookUp = nam.get(QNetworkRequest(
        QUrl(baseOf(port) +
             QStringLiteral("/telephone/get_info_nti_c.asp?NTI=1001&pass=secret&NTI2=1002"))));
    QTRY_VERIFY(lookUp->isFinished());
    QVERIFY(lookUp->readAll().contains("IP:10.0.0.2"));
    lookUp->deleteLater();
    Sent offer;
    alice.rv.send(1002, QStringLiteral("offer"), kCall, {}, offer.done());
    QTRY_COMPARE(bob.got.size(), 4);
    QCOMPARE(*offer.result, SendResult::Sent);
    // The new database's id is no greater than the first old one, yet the message was still
    // delivered.
    QVERIFY(bob.got.last().id <= bob.got.first().id);
    second.stop();
}

// script replies are served in order, then fallback answers every later request; hellos and polls
// are minimum request counts.
void TestRendezvousClient::badDirectories_data() {
    QTest::addColumn<QList<ScriptedReply>>("script");
    QTest::addColumn<ScriptedReply>("fallback");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<int>("hellos");  // at least this many
    QTest::addColumn<int>("polls");
    // A valid hello with a 64-character token of 'a', a one-second poll and no relay; the rows
    // below derive broken variants from it.
    const QByteArray hello =
        R"({"v":1,"token":")" + QByteArray(64, 'a') + R"(","poll":1,"turn":null})";
    // A directory without the pages: the original route only, no hurry to ask again.
    QTest::newRow("no rendezvous pages")
        << QList<ScriptedReply>{}
        << ScriptedReply::http(404, "<html><body>Cette page n'existe pas.</body></html>") << false
        << 1 << 0;
    QTest::newRow("never answers")
        << QList<ScriptedReply>{} << ScriptedReply::never() << false << 3 << 0;
    // chopped(1) removes the closing brace so a pad field of over 70 KiB can be added inside the
    // object.
    QTest::newRow("oversized answer")
        << QList<ScriptedReply>{}
        << ScriptedReply::http(
               200, hello.chopped(1) + ",\"pad\":\"" + QByteArray(70 * 1024, 'x') + "\"}")
        << false << 3 << 0;
    // An HTML-style body from the plain route, not JSON.
    QTest::newRow("not JSON") << QList<ScriptedReply>{} << ScriptedReply::html("Messages :\r\n")
                              << false << 3 << 0;
    // The same hello with the token in 'z', which is not hex.
    QTest::newRow("token not hex")
        << QList<ScriptedReply>{}
        << ScriptedReply::http(200,
                               QByteArray(hello).replace(QByteArray(64, 'a'), QByteArray(64, 'z')))
        << false << 3 << 0;
    // A poll that never answers is given up after its time and made again.
    QTest::newRow("polls hang") << QList<ScriptedReply>{ScriptedReply::http(200, hello)}
                                << ScriptedReply::never() << true << 1 << 2;
    // messages is an object and last a string; the client stays ready and keeps polling.
    QTest::newRow("polls answer garbage")
        << QList<ScriptedReply>{ScriptedReply::http(200, hello)}
        << ScriptedReply::http(200, R"({"messages":{"id":1},"last":"x"})") << true << 1 << 3;
}

void TestRendezvousClient::badDirectories() {
    QFETCH(QList<ScriptedReply>, script);
    QFETCH(ScriptedReply, fallback);
    QFETCH(bool, ready);
    QFETCH(int, hellos);
    QFETCH(int, polls);
    ScriptedHttpServer server;
    QVERIFY(server.isListening());
    for (const ScriptedReply& r : script)
        server.enqueue(r);
    server.fallback = fallback;
    Client alice(baseOf(server.port()));
    // Requests give up after 300 ms, so hanging replies are abandoned quickly.
    rendezvous::Timing t = quickTiming();
    t.requestMs = 300;
    t.pollGraceMs = 300;
    alice.rv.setTiming(t);
    alice.rv.start(1001, kPass);
    // Counts recorded requests by target prefix, ignoring query strings.
    auto count = [&](const QByteArray& target) {
        return std::count_if(server.requests.begin(), server.requests.end(),
                             [&](const RecordedRequest& r) { return r.target.startsWith(target); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(count("/rv/hello") >= hellos && count("/rv/poll") >= polls, 20000);
    QCOMPARE(alice.rv.ready(), ready);
    QVERIFY(alice.got.isEmpty());
    // The hello is a form POST carrying the number and password.
    const RecordedRequest first = server.requests.first();
    QCOMPARE(first.method, QByteArray("POST"));
    QCOMPARE(first.body, QByteArray("NTI=1001&pass=secret"));
    // The first poll uses the token from the hello and starts after id 0.
    if (polls > 0)
        QVERIFY(server.requests.at(1).target.startsWith("/rv/poll?token=" + QByteArray(64, 'a') +
                                                        "&after=0"));
    alice.rv.stop();
}

QTEST_GUILESS_MAIN(TestRendezvousClient)
#include "test_rendezvousclient.moc"
