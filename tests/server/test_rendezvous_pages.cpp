// The rendezvous pages over real HTTP on loopback: hello, polls held and
// woken, the mailbox's rules and bounds, the poll budget beside the ordinary
// connection limits.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

#include "support/directoryfixture.h"

using directorytest::DirectoryFixture;
using directorytest::Reply;

namespace {

// Every seeded subscriber's password.
const QString kPass = QStringLiteral("secret");
// A well-formed call id, 32 hex digits, which message() uses unless told otherwise.
const QByteArray kCall = "0123456789abcdef0123456789abcdef";

// A body that is not a JSON object gives an empty object, so fields read from it come back empty.
QJsonObject json(const Reply& r) {
    return QJsonDocument::fromJson(r.body).object();
}

// Empty when the answer has no error field, which is how success rows compare equal to an empty
// expected error.
QByteArray errorOf(const Reply& r) {
    return json(r).value(QLatin1String("error")).toString().toLatin1();
}

// Alice 1001, Bob 1002, Carol 1003, all logged on.
void seed(DirectoryFixture& f) {
    QVERIFY(f.addSubscriber(1001, kPass, QStringLiteral("Martin"), QStringLiteral("Alice")));
    QVERIFY(f.addSubscriber(1002, kPass, QStringLiteral("Durand"), QStringLiteral("Bob")));
    QVERIFY(f.addSubscriber(1003, kPass, QStringLiteral("Petit"), QStringLiteral("Carol")));
    for (qint32 nti : {1001, 1002, 1003})
        QCOMPARE(f.logOn(nti, kPass, QStringLiteral("10.0.0.%1").arg(nti - 1000)).lines.value(0),
                 QStringLiteral("Messages :"));
}

// The password is percent-encoded so any character reaches the form intact.
Reply sayHello(DirectoryFixture& f, qint32 nti, const QString& password) {
    return f.post("/rv/hello", "NTI=" + QByteArray::number(nti) +
                                   "&pass=" + password.toUtf8().toPercentEncoding());
}

// Each call is a fresh hello, so it opens a new session with a new token; a refused hello yields
// an empty token.
QByteArray tokenOf(DirectoryFixture& f, qint32 nti) {
    const Reply r = sayHello(f, nti, kPass);
    return json(r).value(QLatin1String("token")).toString().toLatin1();
}

// after is the highest message id the caller has seen; 0 acknowledges nothing.
Reply poll(DirectoryFixture& f, const QByteArray& token, qint64 after) {
    return f.get("/rv/poll?token=" + token + "&after=" + QByteArray::number(after));
}

// Builds the JSON by plain concatenation with no escaping, so rows can put malformed pieces such
// as a non-hex call or a non-object body straight into it.
QByteArray message(qint32 to, const char* kind, const QByteArray& call = kCall,
                   const QByteArray& body = "{}") {
    return "{\"to\":" + QByteArray::number(to) + ",\"kind\":\"" + kind + "\",\"call\":\"" + call +
           "\",\"body\":" + body + "}";
}

Reply send(DirectoryFixture& f, const QByteArray& token, const QByteArray& json) {
    return f.post("/rv/send?token=" + token, json, "application/json");
}

// Ids in the order the answer lists them; an answer without messages gives an empty list.
QList<qint64> idsOf(const QJsonObject& answer) {
    QList<qint64> ids;
    for (const QJsonValue& m : answer.value(QLatin1String("messages")).toArray())
        ids.append(m.toObject().value(QLatin1String("id")).toInteger());
    return ids;
}

// Polls answer within a second when nothing waits.
directory::ServiceConfig quickPolls() {
    directory::ServiceConfig config;
    config.pollSeconds = 1;
    return config;
}

// A request on a connection of its own, as a client behind a router keeps
// its poll.
class RawRequest {
public:
    RawRequest(quint16 port, const QByteArray& target, const char* from = "127.0.0.1") {
        m_socket.bind(QHostAddress(QString::fromLatin1(from)), 0);
        QObject::connect(&m_socket, &QTcpSocket::readyRead,
                         [this] { m_got += m_socket.readAll(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.waitForConnected(5000);
        m_socket.write("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // The answer once it is whole.
    bool answered() const { return status() != 0; }
    // 0 until the head is complete, carries Content-Length and that many body bytes have arrived;
    // then the three digits after "HTTP/1.1 ", e.g. 503 from "HTTP/1.1 503 Service Unavailable".
    // Only the first answer on the connection is read.
    int status() const {
        const qsizetype end = m_got.indexOf("\r\n\r\n");
        const QRegularExpression length(QStringLiteral("(?i)content-length: *(\\d+)"));
        const auto match = length.match(QString::fromLatin1(m_got.left(end)));
        if (end < 0 || !match.hasMatch() || m_got.size() - end - 4 < match.captured(1).toInt())
            return 0;
        return m_got.mid(9, 3).toInt();
    }
    // The JSON after the first head; empty if the body is not an object.
    QJsonObject body() const {
        return QJsonDocument::fromJson(m_got.mid(m_got.indexOf("\r\n\r\n") + 4)).object();
    }

private:
    QTcpSocket m_socket;
    QByteArray m_got;
};

class RawPoll : public RawRequest {
public:
    RawPoll(quint16 port, const QByteArray& token, qint64 after)
        : RawRequest(port, "/rv/poll?token=" + token + "&after=" + QByteArray::number(after)) {}
};

}  // namespace

// Every test starts its own fixture and seeds it, so no state carries between tests; many watch
// shared().polls.held(), the number of polls the server is holding open.
class TestRendezvousPages : public QObject {
    Q_OBJECT
private slots:
    void hello_data();
    void hello();
    void helloWithoutRelay();
    void helloIsRateLimitedAsLogOn();
    void pollAnswersWaitingMessagesInOrderAndAcknowledges();
    void heldPollWokenBySend();
    void heldPollTimesOutEmpty();
    void heldPollsEndWhateverEndedTheEarlierOne_data();
    void heldPollsEndWhateverEndedTheEarlierOne();
    void thirdPollReplacesTheOldest();
    void sendRefusals_data();
    void sendRefusals();
    void mailboxIsBoundedAndMessagesExpire();
    void callMessagesFollowTheOffer();
    void reachableWhilePolling_data();
    void reachableWhilePolling();
    void logOffEndsTheSession();
    void pollBudgetBesideConnectionLimits();
    void existingPagesUnchangedByLookUpRecord();
};

// A wrong password, an unknown number and a missing number all give the same 403 refused; only a
// body that cannot be read as a form is malformed.
void TestRendezvousPages::hello_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");
    const QByteArray form = "application/x-www-form-urlencoded";
    QTest::newRow("accepted") << QByteArray("NTI=1001&pass=secret") << form << 200 << QByteArray();
    QTest::newRow("wrong password")
        << QByteArray("NTI=1001&pass=secreT") << form << 403 << QByteArray("refused");
    QTest::newRow("unknown NTI") << QByteArray("NTI=4242&pass=secret") << form << 403
                                 << QByteArray("refused");
    QTest::newRow("no NTI") << QByteArray("pass=secret") << form << 403 << QByteArray("refused");
    QTest::newRow("not a form") << QByteArray(R"({"NTI":1001,"pass":"secret"})")
                                << QByteArray("application/json") << 400 << QByteArray("malformed");
    QTest::newRow("bad escape") << QByteArray("NTI=1001&pass=%zz") << form << 400
                                << QByteArray("malformed");
}

void TestRendezvousPages::hello() {
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    DirectoryFixture f;
    // A relay is configured so the accepted row can check the turn block; pollSeconds comes back
    // as poll.
    directory::ServiceConfig config = quickPolls();
    config.turnUri = QStringLiteral("turn:192.0.2.7:3478");
    config.turnSecret = "relay-secret";
    START_FIXTURE(f, config);
    seed(f);
    const Reply r = f.post("/rv/hello", body, contentType);
    QCOMPARE(r.status, status);
    QCOMPARE(r.contentType, QByteArray("application/json"));
    // Error answers are JSON too, with the same content type.
    QCOMPARE(errorOf(r), error);
    if (status != 200)
        return;
    const QJsonObject o = json(r);
    QCOMPARE(o.value(QLatin1String("v")).toInt(), 1);
    QCOMPARE(o.value(QLatin1String("poll")).toInt(), 1);
    // Tokens are 64 lowercase hex digits.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                .match(o.value(QLatin1String("token")).toString())
                .hasMatch());
    // The relay checks the credentials with the secret it shares: user
    // "expiry:NTI", password base64(HMAC-SHA1(secret, user)), a day ahead.
    const QJsonObject turn = o.value(QLatin1String("turn")).toObject();
    QCOMPARE(turn.value(QLatin1String("uri")).toString(), QStringLiteral("turn:192.0.2.7:3478"));
    QCOMPARE(turn.value(QLatin1String("ttl")).toInt(), 86400);
    const QString user = turn.value(QLatin1String("username")).toString();
    QVERIFY2(user.endsWith(QLatin1String(":1001")), qPrintable(user));
    // The expiry is the part before the colon; it must lie between now+86400-5 and now+86400,
    // leaving up to 5 s between the hello and this check.
    const qint64 expiry = user.section(u':', 0, 0).toLongLong();
    QVERIFY(expiry >= f.now() + 86400 - 5 && expiry <= f.now() + 86400);
    // The password is recomputed here from the username and the configured secret; any other
    // secret or hash gives a different value.
    QCOMPARE(
        turn.value(QLatin1String("password")).toString().toLatin1(),
        QMessageAuthenticationCode::hash(user.toLatin1(), "relay-secret", QCryptographicHash::Sha1)
            .toBase64());
    // Each hello is a session of its own; the token works at once.
    const QByteArray token = o.value(QLatin1String("token")).toString().toLatin1();
    // A second hello by the same subscriber yields a different token, and the first one still
    // polls.
    QVERIFY(tokenOf(f, 1001) != token);
    QCOMPARE(f.get("/rv/poll?token=" + token + "&after=0").status, 200);
}

void TestRendezvousPages::helloWithoutRelay() {
    DirectoryFixture f;
    directory::ServiceConfig config;
    // No relay is set; 7 s is echoed as poll.
    config.pollSeconds = 7;
    START_FIXTURE(f, config);
    seed(f);
    const Reply r = sayHello(f, 1002, kPass);
    QCOMPARE(r.status, 200);
    // isNull is true only for an explicit JSON null, not for a missing key, so the answer must
    // carry turn as null.
    QVERIFY(json(r).value(QLatin1String("turn")).isNull());
    QCOMPARE(json(r).value(QLatin1String("poll")).toInt(), 7);
    // Only POST says hello.
    QCOMPARE(f.get("/rv/hello?NTI=1002&pass=secret").status, 405);
}

void TestRendezvousPages::helloIsRateLimitedAsLogOn() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seed(f);
    // Failed hellos and failed log-ons count together: ten of them from here,
    // and the right password is refused on both pages until the window ends.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(sayHello(f, 1001, QStringLiteral("guess%1").arg(i)).status, 403);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(f.logOn(1001, QStringLiteral("guess%1").arg(i), "10.0.0.1").lines.value(0),
                 QStringLiteral("ERREUR"));
    // The right password is refused after the ten failures while 1002 from the same client still
    // gets in, so the count is not kept for the address alone.
    QCOMPARE(errorOf(sayHello(f, 1001, kPass)), QByteArray("refused"));
    QCOMPARE(sayHello(f, 1002, kPass).status, 200);
    // 61 s on, the window is over and the right password works again.
    f.advance(61);
    QCOMPARE(sayHello(f, 1001, kPass).status, 200);
}

void TestRendezvousPages::pollAnswersWaitingMessagesInOrderAndAcknowledges() {
    DirectoryFixture f;
    START_FIXTURE(f, quickPolls());
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    const QByteArray bob = tokenOf(f, 1002);
    // Alice's look-up of Bob is what lets her send him an offer; without it sends are refused as
    // not-looked-up.
    QCOMPARE(f.lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0),
             QStringLiteral("IP:10.0.0.2<br>"));
    // A poll makes Bob reachable; a subscriber who never polled gets not-capable.
    QCOMPARE(poll(f, bob, 0).status, 200);  // Bob is there
    QList<qint64> sent;
    // cancel and signal pass because the offer for the same call went first; the é checks that the
    // body keeps non-ASCII text.
    for (const char* kind : {"offer", "cancel", "signal"}) {
        const Reply r = send(f, alice, message(1002, kind, kCall, R"({"n":"é"})"));
        QCOMPARE(r.status, 200);
        sent.append(json(r).value(QLatin1String("id")).toInteger());
    }
    // Ids rise with each message sent.
    QVERIFY(sent[0] < sent[1] && sent[1] < sent[2]);

    const QJsonObject first = json(poll(f, bob, 0));
    QCOMPARE(idsOf(first), sent);
    // last is the highest id handed out, here sent[2].
    QCOMPARE(first.value(QLatin1String("last")).toInteger(), sent[2]);
    const QJsonObject offer = first.value(QLatin1String("messages")).toArray().at(0).toObject();
    QCOMPARE(offer.value(QLatin1String("from")).toInt(), 1001);
    QCOMPARE(offer.value(QLatin1String("kind")).toString(), QStringLiteral("offer"));
    QCOMPARE(offer.value(QLatin1String("call")).toString().toLatin1(), kCall);
    QCOMPARE(offer.value(QLatin1String("body")).toObject().value(QLatin1String("n")).toString(),
             QStringLiteral("é"));
    // Unacknowledged messages come again; "after" acknowledges up to it.
    QCOMPARE(idsOf(json(poll(f, bob, 0))), sent);
    // Acknowledging sent[0] drops it for good: the next poll with after=0 no longer returns it.
    QCOMPARE(idsOf(json(poll(f, bob, sent[0]))), sent.mid(1));
    QCOMPARE(idsOf(json(poll(f, bob, 0))), sent.mid(1));
    // Nobody else reads them; a token that is not one is refused.
    QVERIFY(idsOf(json(poll(f, alice, 0))).isEmpty());
    // A well-formed but unknown token, a short one and an empty one all get 401 token.
    for (const QByteArray& bad : {QByteArray(64, 'a'), QByteArray("1234"), QByteArray()}) {
        const Reply r = poll(f, bad, 0);
        QCOMPARE(r.status, 401);
        QCOMPARE(errorOf(r), QByteArray("token"));
    }
    // after must be a plain non-negative integer; a negative, a word or exponent notation is
    // malformed.
    for (const QByteArray& after : {QByteArray("-1"), QByteArray("x"), QByteArray("1e3")}) {
        const Reply r = f.get("/rv/poll?token=" + bob + "&after=" + after);
        QCOMPARE(r.status, 400);
        QCOMPARE(errorOf(r), QByteArray("malformed"));
    }
}

void TestRendezvousPages::heldPollWokenBySend() {
    DirectoryFixture f;
    START_FIXTURE(f);  // polls held 25 s: an answer before that is the wake-up
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    const QByteArray bob = tokenOf(f, 1002);
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0).startsWith("IP:10"));
    // Bob's poll on its own connection; waiting until the server counts it held makes sure the
    // send comes after the poll is parked.
    RawPoll held(f.port(), bob, 0);
    QTRY_COMPARE(f.server().shared().polls.held(), 1);
    QVERIFY(!held.answered());
    const Reply sent = send(f, alice, message(1002, "offer"));
    QCOMPARE(sent.status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(held.answered(), 10000);
    QCOMPARE(held.status(), 200);
    // The answer carries exactly the one message sent, and the server no longer counts the poll.
    QCOMPARE(idsOf(held.body()), QList<qint64>{json(sent).value(QLatin1String("id")).toInteger()});
    QCOMPARE(f.server().shared().polls.held(), 0);
    // Keep-alive: the next poll goes on the same connection.
    QVERIFY(held.connected());
}

void TestRendezvousPages::heldPollTimesOutEmpty() {
    DirectoryFixture f;
    directory::ServiceConfig config;
    config.pollSeconds = 1;
    START_FIXTURE(f, config);
    seed(f);
    const QByteArray bob = tokenOf(f, 1002);
    // An empty answer echoes after as last, 41 here, so the client keeps its place.
    const Reply r = poll(f, bob, 41);
    QCOMPARE(r.status, 200);
    QCOMPARE(json(r), (QJsonObject{{QStringLiteral("messages"), QJsonArray()},
                                   {QStringLiteral("last"), 41}}));
    // A client gone before its answer leaves nothing held.
    {
        // Destroying the socket at the closing brace closes the connection while the poll is still
        // held.
        RawPoll gone(f.port(), bob, 0);
        QTRY_COMPARE(f.server().shared().polls.held(), 1);
    }
    QTRY_COMPARE(f.server().shared().polls.held(), 0);
}

void TestRendezvousPages::heldPollsEndWhateverEndedTheEarlierOne_data() {
    QTest::addColumn<QByteArray>("end");
    QTest::newRow("its time") << QByteArray("time");
    QTest::newRow("a message") << QByteArray("message");
    QTest::newRow("its client left") << QByteArray("left");
    QTest::newRow("newer polls") << QByteArray("replaced");
}

// The polls a worker holds end on one clock: however the one due first
// went, the later ones still end when their time runs out.
void TestRendezvousPages::heldPollsEndWhateverEndedTheEarlierOne() {
    // Bob's poll is held first and Carol's second, both for 1 s. The row then ends Bob's poll
    // early by a message to him, by closing his connection or by two newer polls of his, or leaves
    // it to time out; Carol's must still end on its own time with an empty 200.
    QFETCH(QByteArray, end);
    DirectoryFixture f;
    START_FIXTURE(f, quickPolls());
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    const QByteArray bob = tokenOf(f, 1002);
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0).startsWith("IP:10"));
    auto first = std::make_unique<RawPoll>(f.port(), bob, 0);
    QTRY_COMPARE(f.server().shared().polls.held(), 1);
    RawPoll later(f.port(), tokenOf(f, 1003), 0);
    QTRY_COMPARE(f.server().shared().polls.held(), 2);
    std::vector<std::unique_ptr<RawPoll>> newer;
    if (end == "message") {
        QCOMPARE(send(f, alice, message(1002, "offer")).status, 200);
    } else if (end == "left") {
        first.reset();
    } else if (end == "replaced") {
        // With two newer polls Bob has three, so the oldest, first, is replaced.
        for (qint64 after : {1, 2})
            newer.push_back(std::make_unique<RawPoll>(f.port(), bob, after));
    }
    if (first)
        QTRY_VERIFY(first->answered());
    QTRY_VERIFY(later.answered());
    QCOMPARE(later.status(), 200);
    QCOMPARE(idsOf(later.body()), QList<qint64>());
    for (const auto& poll : newer)
        QTRY_VERIFY(poll->answered());
    // Once every poll has ended the server holds none.
    QTRY_COMPARE(f.server().shared().polls.held(), 0);
}

// Polls are held 25 s here, so only replacement can answer one quickly. Carol's poll sits between
// Bob's, and Bob's third ends his own oldest, not hers, so the limit is per session.
void TestRendezvousPages::thirdPollReplacesTheOldest() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seed(f);
    const QByteArray bob = tokenOf(f, 1002);
    RawPoll first(f.port(), bob, 5);
    QTRY_COMPARE(f.server().shared().polls.held(), 1);
    RawPoll second(f.port(), bob, 6);
    QTRY_COMPARE(f.server().shared().polls.held(), 2);
    RawPoll carol(f.port(), tokenOf(f, 1003), 0);
    QTRY_COMPARE(f.server().shared().polls.held(), 3);
    RawPoll third(f.port(), bob, 7);
    QTRY_VERIFY(first.answered());
    // The replaced poll answers empty, echoes its own after (5) as last and says replaced; the
    // count stays 3, one out and one in.
    QCOMPARE(first.body(), (QJsonObject{{QStringLiteral("messages"), QJsonArray()},
                                        {QStringLiteral("last"), 5},
                                        {QStringLiteral("replaced"), true}}));
    QTRY_COMPARE(f.server().shared().polls.held(), 3);
    QVERIFY(!second.answered() && !third.answered() && !carol.answered());
}

// Each row sends one body from Alice's valid session unless validToken is false; the expected
// error is empty for the accepted row.
void TestRendezvousPages::sendRefusals_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("validToken");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");
    auto row = [](const char* name, const QByteArray& body, int status, const char* error,
                  bool validToken = true) {
        QTest::newRow(name) << body << validToken << status << QByteArray(error);
    };
    // Bob (1002) polls and was looked up by Alice; Carol (1003) was looked up
    // but never polled; Alice never looked up 1001 itself.
    row("accepted", message(1002, "offer"), 200, "");
    row("not JSON", "to=1002", 400, "malformed");
    row("an array", "[1002]", 400, "malformed");
    row("truncated", message(1002, "offer").chopped(1), 400, "malformed");
    row("no recipient", R"({"kind":"offer","call":"0123456789abcdef0123456789abcdef"})", 400,
        "malformed");
    row("recipient as text",
        R"({"to":"1002","kind":"offer","call":"0123456789abcdef0123456789abcdef"})", 400,
        "malformed");
    // 1002.5 is a number but not a whole one.
    row("recipient not whole", message(1002, "offer").replace("1002", "1002.5"), 400, "malformed");
    // 4294968298 is 2^32 + 1002: cut to 32 bits it would be Bob, so it is refused rather than
    // wrapped.
    row("recipient beyond 32 bits", message(1002, "offer").replace("1002", "4294968298"), 400,
        "malformed");
    // hello is not one of the message kinds.
    row("unknown kind", message(1002, "hello"), 400, "malformed");
    // Call ids must be 32 hex digits: four digits and 32 g characters are both refused.
    row("short call id", message(1002, "offer", "0123"), 400, "malformed");
    row("call id not hex", message(1002, "offer", QByteArray(32, 'g')), 400, "malformed");
    row("body not an object", message(1002, "offer", kCall, "[1]"), 400, "malformed");
    // A 4100-byte pad takes the message past the size the server accepts; it is refused as
    // malformed, not with another status.
    row("too big", message(1002, "offer", kCall, "{\"pad\":\"" + QByteArray(4100, 'x') + "\"}"),
        400, "malformed");
    // 64 zeros: shaped like a token but matching no session.
    row("unknown token", message(1002, "offer"), 401, "token", false);
    // Alice neither looked herself up nor ever polled, and the answer is not-looked-up, so that
    // check comes before reachability.
    row("not looked up", message(1001, "offer"), 403, "not-looked-up");
    // Carol was looked up and said hello but never polled, so she is not reachable.
    row("not capable", message(1003, "offer"), 404, "not-capable");
    // Bob is looked up and polling, yet answer and signal need an offer of the call first.
    row("answer without offer", message(1002, "answer"), 403, "no-call");
    row("signal without offer", message(1002, "signal"), 403, "no-call");
}

void TestRendezvousPages::sendRefusals() {
    QFETCH(QByteArray, body);
    QFETCH(bool, validToken);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    DirectoryFixture f;
    START_FIXTURE(f, quickPolls());
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    // Bob polls once, Carol only says hello, and Alice looks up both, giving the states the rows
    // rely on.
    QCOMPARE(poll(f, tokenOf(f, 1002), 0).status, 200);
    tokenOf(f, 1003);
    for (const char* callee : {"1002", "1003"})
        QVERIFY(f.lookUp(true, 1001, kPass, QString::fromLatin1(callee))
                    .lines.value(0)
                    .startsWith(QLatin1String("IP:10.")));
    const Reply r = send(f, validToken ? alice : QByteArray(64, '0'), body);
    QCOMPARE(r.status, status);
    QCOMPARE(errorOf(r), error);
    // Refusals carry the error field and nothing else; an accepted send carries a positive id.
    if (status != 200)
        QCOMPARE(json(r).size(), 1);
    else
        QVERIFY(json(r).value(QLatin1String("id")).toInteger() > 0);
}

void TestRendezvousPages::mailboxIsBoundedAndMessagesExpire() {
    DirectoryFixture f;
    START_FIXTURE(f, quickPolls());
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    const QByteArray bob = tokenOf(f, 1002);
    QCOMPARE(poll(f, bob, 0).status, 200);
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0).startsWith("IP:"));
    QCOMPARE(send(f, alice, message(1002, "offer")).status, 200);
    // The offer plus 63 signals of the same call make 64 waiting messages, the box's limit, so the
    // next send is refused.
    for (int i = 1; i < 64; ++i)
        QCOMPARE(send(f, alice, message(1002, "signal")).status, 200);
    const Reply full = send(f, alice, message(1002, "signal"));
    QCOMPARE(full.status, 429);
    QCOMPARE(errorOf(full), QByteArray("full"));
    // One poll hands out at most the 64 waiting, in order.
    const QList<qint64> ids = idsOf(json(poll(f, bob, 0)));
    QCOMPARE(ids.size(), 64);
    QVERIFY(std::is_sorted(ids.begin(), ids.end()));

    // 120 s later they are gone, read or not, and the box has room again.
    f.advance(60);
    QCOMPARE(poll(f, bob, 0).status, 200);  // still polling
    f.advance(61);
    QCOMPARE(poll(f, bob, 0).status, 200);
    QVERIFY(idsOf(json(poll(f, bob, 0))).isEmpty());
    // The look-up is old by now: only messages of the call already offered pass.
    QCOMPARE(errorOf(send(f, alice, message(1002, "offer", QByteArray(32, 'e')))),
             QByteArray("not-looked-up"));
    // A signal of kCall still passes: the call offered earlier counts even after its look-up aged
    // out.
    QCOMPARE(send(f, alice, message(1002, "signal")).status, 200);
    // A subscriber that stopped polling a minute ago is no longer reachable.
    f.advance(61);
    // Bob last polled at 121 s and it is now 182 s.
    QCOMPARE(errorOf(send(f, alice, message(1002, "signal"))), QByteArray("not-capable"));
}

// All three poll so each is reachable; only Alice has looked anyone up.
void TestRendezvousPages::callMessagesFollowTheOffer() {
    DirectoryFixture f;
    START_FIXTURE(f, quickPolls());
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    const QByteArray bob = tokenOf(f, 1002);
    const QByteArray carol = tokenOf(f, 1003);
    for (const QByteArray& t : {alice, bob, carol})
        QCOMPARE(poll(f, t, 0).status, 200);
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0).startsWith("IP:"));
    QCOMPARE(send(f, alice, message(1002, "offer")).status, 200);
    // Both ends of the offered call may write about it, nobody else, and not
    // about another call.
    QCOMPARE(send(f, bob, message(1001, "answer")).status, 200);
    // reveal is accepted from the caller like the other call kinds.
    QCOMPARE(send(f, alice, message(1002, "reveal")).status, 200);
    QCOMPARE(send(f, bob, message(1001, "signal")).status, 200);
    QCOMPARE(errorOf(send(f, carol, message(1001, "signal"))), QByteArray("no-call"));
    QCOMPARE(errorOf(send(f, carol, message(1002, "cancel"))), QByteArray("no-call"));
    QCOMPARE(errorOf(send(f, bob, message(1001, "answer", QByteArray(32, 'f')))),
             QByteArray("no-call"));
    // An upper-case call id is the same call.
    QCOMPARE(send(f, alice, message(1002, "cancel", kCall.toUpper())).status, 200);
    QList<QString> kinds;
    for (const QJsonValue& m : json(poll(f, alice, 0)).value(QLatin1String("messages")).toArray())
        kinds.append(m.toObject().value(QLatin1String("kind")).toString());
    // Alice gets only Bob's answer and signal; refused sends never reach a mailbox.
    QCOMPARE(kinds, (QList<QString>{QStringLiteral("answer"), QStringLiteral("signal")}));
}

void TestRendezvousPages::reachableWhilePolling_data() {
    // What Bob's client did, word by word: "hold" a poll, a message
    // "answers" it, the client "leaves" mid-poll, "logoff", "logon", "hello"
    // (a new session and a held poll), "+N" seconds pass. Then Alice offers.
    QTest::addColumn<QByteArrayList>("steps");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");
    auto row = [](const char* name, const char* steps, int status, const char* error) {
        QTest::newRow(name) << QByteArray(steps).split(' ') << status << QByteArray(error);
    };
    row("poll held", "hold +20", 200, "");
    row("poll answered, client polls again soon", "hold answer +5", 200, "");
    // +5 passes and +11 fails after an answer or a leave, so reachability survives a gap of at
    // least 5 s and less than 11 s without a held poll.
    row("poll answered long ago", "hold answer +11", 404, "not-capable");
    row("client left within the re-poll gap", "hold leave +5", 200, "");
    row("client left long ago", "hold leave +11", 404, "not-capable");
    // Log-off ends reachability at once, even with a poll held.
    row("logged off while polling", "hold logoff", 404, "not-capable");
    // A log-on alone does not make Bob reachable again; a new hello and poll do.
    row("logged on again without hello", "hold leave logon", 404, "not-capable");
    // A log-on while the poll is held keeps him reachable.
    row("logged on again while polling", "hold logon", 200, "");
    row("logged on again and said hello", "hold leave logon hello", 200, "");
}

void TestRendezvousPages::reachableWhilePolling() {
    QFETCH(QByteArrayList, steps);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    DirectoryFixture f;
    START_FIXTURE(f);  // polls held 25 s
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    QByteArray bob = tokenOf(f, 1002);
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0).startsWith("IP:10"));
    std::unique_ptr<RawPoll> held;
    // Parks a poll with Bob's current token and waits until it is the only held one, so it expects
    // no earlier poll to be held.
    auto hold = [&] {
        held = std::make_unique<RawPoll>(f.port(), bob, 0);
        QTRY_COMPARE(f.server().shared().polls.held(), 1);
    };
    for (const QByteArray& step : steps) {
        if (step == "hold") {
            hold();
        } else if (step == "answer") {
            // The offer uses a call of b digits, distinct from the kCall offered at the end; it
            // wakes the held poll, which is not renewed.
            QCOMPARE(send(f, alice, message(1002, "offer", QByteArray(32, 'b'))).status, 200);
            QTRY_VERIFY_WITH_TIMEOUT(held->answered(), 10000);
            QCOMPARE(idsOf(held->body()).size(), 1);
        } else if (step == "leave") {
            held.reset();
            QTRY_COMPARE(f.server().shared().polls.held(), 0);
        } else if (step == "logoff") {
            QCOMPARE(f.logOff(1002, kPass).lines.value(0), QStringLiteral("OK"));
        } else if (step == "logon") {
            QCOMPARE(f.logOn(1002, kPass, QStringLiteral("10.0.0.2")).lines.value(0),
                     QStringLiteral("Messages :"));
        } else if (step == "hello") {
            // A new hello replaces Bob's token before the poll.
            bob = tokenOf(f, 1002);
            hold();
        } else {
            QVERIFY2(step.startsWith('+'), step.constData());
            // Any other step is +N: +11 advances the fixture clock by 11 s.
            f.advance(step.mid(1).toInt());
        }
    }
    // Alice's offer of kCall after the steps decides the row.
    const Reply r = send(f, alice, message(1002, "offer"));
    QCOMPARE(r.status, status);
    QCOMPARE(errorOf(r), error);
}

void TestRendezvousPages::logOffEndsTheSession() {
    DirectoryFixture f;
    START_FIXTURE(f, quickPolls());
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    const QByteArray bob = tokenOf(f, 1002);
    QCOMPARE(poll(f, bob, 0).status, 200);
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1002")).lines.value(0).startsWith("IP:10"));
    QCOMPARE(send(f, alice, message(1002, "offer")).status, 200);
    QCOMPARE(f.logOff(1002, kPass).lines.value(0), QStringLiteral("OK"));
    // The token is gone, and so is the offer nobody read.
    const Reply old = poll(f, bob, 0);
    QCOMPARE(old.status, 401);
    QCOMPARE(errorOf(old), QByteArray("token"));
    QCOMPARE(f.logOn(1002, kPass, QStringLiteral("10.0.0.2")).lines.value(0),
             QStringLiteral("Messages :"));
    // The new session after logging on again finds the old offer gone.
    QVERIFY(idsOf(json(poll(f, tokenOf(f, 1002), 0))).isEmpty());
    // Alice's session is hers alone: it still polls.
    QCOMPARE(poll(f, alice, 0).status, 200);
}

// One worker with room for 2 connections, 2 per address, a 500 ms idle timeout and a budget of 4
// polls.
void TestRendezvousPages::pollBudgetBesideConnectionLimits() {
    DirectoryFixture f;
    directory::ServerLimits limits;
    limits.threads = 1;
    limits.maxConnectionsPerThread = 2;
    limits.maxConnectionsPerAddress = 2;
    limits.idleTimeoutMs = 500;
    limits.maxPolls = 4;
    START_FIXTURE(f, {}, limits);
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    const QByteArray bob = tokenOf(f, 1002);
    const QByteArray carol = tokenOf(f, 1003);
    // Four polls from one address: beyond its cap of 2 and the worker's.
    std::vector<std::unique_ptr<RawPoll>> polls;
    for (const QByteArray& t : {alice, alice, bob, carol}) {
        polls.push_back(std::make_unique<RawPoll>(f.port(), t, 0));
        QTRY_COMPARE(f.server().shared().polls.held(), int(polls.size()));
    }
    // Past the budget: busy, said at once.
    RawPoll over(f.port(), bob, 0);
    QTRY_VERIFY(over.answered());
    QCOMPARE(over.status(), 503);
    QCOMPARE(over.body(), (QJsonObject{{QStringLiteral("error"), QStringLiteral("busy")}}));
    // Ordinary connections fill the worker: a newcomer makes room by
    // closing the oldest of them, never a poll. Left idle, they are closed,
    // the polls are not.
    RawRequest a(f.port(), "/telephone/get_info_nti.asp?NTI=1001", "127.0.0.2");
    QTRY_VERIFY(a.answered());
    RawRequest b(f.port(), "/telephone/get_info_nti.asp?NTI=1002", "127.0.0.3");
    QTRY_VERIFY(b.answered());
    RawRequest c(f.port(), "/telephone/get_info_nti.asp?NTI=1003", "127.0.0.4");
    QTRY_VERIFY(c.answered());
    QTRY_VERIFY(!a.connected());
    // b and c go after 500 ms idle.
    QTRY_VERIFY(!b.connected() && !c.connected());
    // The four polls, older than all of them, survive both the eviction and the idle timeout.
    for (const auto& p : polls)
        QVERIFY(p->connected() && !p->answered());
    QCOMPARE(f.server().shared().polls.held(), 4);
    QVERIFY(f.lookUp(true, 1001, kPass, QStringLiteral("1003")).lines.value(0).startsWith("IP:"));
    QCOMPARE(send(f, alice, message(1003, "offer")).status, 200);
    // polls[3] is Carol's, the one the offer to 1003 wakes.
    QTRY_VERIFY_WITH_TIMEOUT(polls[3]->answered(), 10000);
    QCOMPARE(idsOf(polls[3]->body()).size(), 1);
    // An answered poll connection that idles is closed like any other; its
    // place in the budget comes free.
    QTRY_VERIFY_WITH_TIMEOUT(!polls[3]->connected(), 10000);
    // Passing the answer's last acknowledges the offer, so the new poll finds nothing waiting and
    // is held, filling the freed place.
    RawPoll again(f.port(), carol, polls[3]->body().value(QLatin1String("last")).toInteger());
    QTRY_COMPARE(f.server().shared().polls.held(), 4);
    QVERIFY(!again.answered());
}

void TestRendezvousPages::existingPagesUnchangedByLookUpRecord() {
    // A look-up that records the caller's right to offer answers as before,
    // byte for byte; a refused one records nothing.
    DirectoryFixture f;
    START_FIXTURE(f, quickPolls());
    seed(f);
    const QByteArray alice = tokenOf(f, 1001);
    QCOMPARE(poll(f, tokenOf(f, 1003), 0).status, 200);
    // A look-up with the wrong password is refused and leaves Alice unable to offer.
    const Reply refused = f.lookUp(true, 1001, QStringLiteral("wrong"), QStringLiteral("1003"));
    QCOMPARE(refused.lines, QStringList{QStringLiteral("ERREUR")});
    QCOMPARE(errorOf(send(f, alice, message(1003, "offer"))), QByteArray("not-looked-up"));
    const Reply r = f.lookUp(true, 1001, kPass, QStringLiteral("1003"));
    // Exact bytes of the look-up page, unchanged by recording the right to offer.
    QCOMPARE(r.body, QByteArray("<html><head><title>Brivox</title></head><body>\r\nIP:10.0.0.3<br>"
                                "\r\nPetit<br>\r\nCarol<br>\r\n</body></html>\r\n"));
    QCOMPARE(send(f, alice, message(1003, "offer")).status, 200);
    // The callee's look-up of its caller allows no offer back.
    QVERIFY(f.lookUp(false, 1003, kPass, QStringLiteral("1001")).lines.value(0).startsWith("IP:"));
    // Alice polls so she is reachable; the refusal below comes from the missing look-up, not from
    // reachability.
    QCOMPARE(poll(f, alice, 0).status, 200);
    QCOMPARE(errorOf(send(f, tokenOf(f, 1003), message(1001, "offer", QByteArray(32, 'a')))),
             QByteArray("not-looked-up"));
}

QTEST_GUILESS_MAIN(TestRendezvousPages)
#include "test_rendezvous_pages.moc"
