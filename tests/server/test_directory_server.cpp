// The directory server over real HTTP on loopback: every client page and its
// answer lines, presence through a call, the browser pages, refusals, rate
// limits, injection attempts and malformed requests.

#include <QRegularExpression>
#include <QSqlError>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <limits>
#include <memory>
#include <vector>

#include "support/directoryfixture.h"

using directorytest::DirectoryFixture;
using directorytest::Reply;

namespace {

// Shared password for 1001 and 1002 in seedThree, and for the NTIs 1000 and 3000 that single tests
// add with addSubscriber.
const QString kPass = QStringLiteral("secret");

// Alice 1001 and Bob 1002 with passwords "secret", Carol 1003 "c-pass".
void seedThree(DirectoryFixture& f) {
    // QVERIFY inside a void helper only returns from the helper on failure. QTest records the
    // failure, but the calling test keeps running unless it checks for it. Any failed seed
    // therefore shows up as a failed test, usually followed by later mismatches.
    QVERIFY(f.addSubscriber(1001, kPass, QStringLiteral("Martin"), QStringLiteral("Alice"),
                            QStringLiteral("ACME")));
    QVERIFY(f.addSubscriber(1002, kPass, QStringLiteral("Durand"), QStringLiteral("Bob"),
                            QStringLiteral("Durand & Fils")));
    QVERIFY(f.addSubscriber(1003, QStringLiteral("c-pass"), QStringLiteral("Petit"),
                            QStringLiteral("Carol")));
}

// Extracts the value from answer line k of a status check, whose lines are numbered from 1 as
// "k=value<br>". For k=2 and the line "2=Oui<br>", the prefix "2=" has size 2 and the line has
// size 9, so mid(2, 9-2-4) gives "Oui". A missing or misnumbered line returns a "malformed: "
// text, so the comparison fails and shows the raw line.
QString statusOf(const Reply& r, int k) {
    const QString line = r.lines.value(k - 1);
    const QString prefix = QString::number(k) + u'=';
    if (!line.startsWith(prefix) || !line.endsWith(QLatin1String("<br>")))
        return QStringLiteral("malformed: ") + line;
    return line.mid(prefix.size(), line.size() - prefix.size() - 4);
}

}  // namespace

// Each private slot runs as its own QtTest test function. A slot whose name ends in _data fills
// the rows that the slot of the same name reads with QFETCH, and that slot runs once per row.
// Every test builds its own fixture, so no store or server state carries over between tests or
// rows.
class TestDirectoryServer : public QObject {
    Q_OBJECT
private slots:
    void logOnAnswers_data();
    void logOnAnswers();
    void logOnRecordsAddressAndRejectsBadOne();
    void lookUpAnswers_data();
    void lookUpAnswers();
    void presenceThroughACall();
    void serviceIsBusyOnlyAtItsBound();
    void presenceExpires();
    void statusCheckOf45InBatches();
    void statusCheckLimits_data();
    void statusCheckLimits();
    void contactInfo_data();
    void contactInfo();
    void percentDecodingWindows1252();
    void failedLogOnsAreRateLimited();
    void ownerIsNeverLockedOut();
    void changedPasswordIsNotServedFromCache();
    void signUp();
    void signUpRefusals_data();
    void signUpRefusals();
    void signUpsAreRateLimited();
    void signUpAtTheTopOfTheRange();
    void messagesWriteAndRead();
    void newVersionAndSearchPages();
    void injectionChangesNothing_data();
    void injectionChangesNothing();
    void concurrentRequests();
    void storageFailureSaysError();
    void malformedRequests();
    void connectionClose_data();
    void connectionClose();
    void forwardedAddressFromTrustedProxyOnly();
    void oversizedRequestIsCut();
    void logOnAddressFromRemotePeer_data();
    void logOnAddressFromRemotePeer();
    void logOnWithoutCallableAddressIsAnError_data();
    void logOnWithoutCallableAddressIsAnError();
    void ambiguousFramingIsRefused_data();
    void ambiguousFramingIsRefused();
    void slowRequestMeetsItsDeadline();
    void connectionsCappedPerAddressAndOldestMakesRoom();
    void homePageLinksEveryPage();
};

// Rows for the log-on page: NTI, password, client version, the stored latest_version (empty leaves
// it unset) and the number of unread messages to plant. The expected column holds the exact answer
// lines.
void TestDirectoryServer::logOnAnswers_data() {
    QTest::addColumn<QString>("nti");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<int>("unread");
    QTest::addColumn<QStringList>("expected");
    // An accepted log-on answers four lines. The third holds the unread count, or a phrase when
    // there is none. The fourth compares the client version against latest_version.
    const QStringList ok = {QStringLiteral("Messages :"), QStringLiteral("Bonjour Alice Martin"),
                            QStringLiteral("Pas de nouveau message"), QStringLiteral("Version:OK")};
    QStringList notOk = ok;
    notOk[3] = QStringLiteral("Version:NotOK");
    QStringList two = ok;
    two[2] = QStringLiteral("2");
    const QStringList refused = {QStringLiteral("ERREUR")};
    QTest::newRow("accepted") << "1001" << kPass << "1.3.0"
                              << "" << 0 << ok;
    QTest::newRow("same version") << "1001" << kPass << "1.3.0"
                                  << "1.3.0" << 0 << ok;
    QTest::newRow("older client") << "1001" << kPass << "1.3.0"
                                  << "1.3.1" << 0 << notOk;
    // The comparison goes part by part as numbers. Here 3 < 10 makes the client older, although
    // "1.3.0" would sort after "1.10" as plain text.
    QTest::newRow("older by minor") << "1001" << kPass << "1.3.0"
                                    << "1.10" << 0 << notOk;
    // A client newer than the stored latest version still gets Version:OK, so only older clients
    // are told to update.
    QTest::newRow("newer client") << "1001" << kPass << "1.4"
                                  << "1.3.1" << 0 << ok;
    QTest::newRow("unread messages") << "1001" << kPass << "1.3.0"
                                     << "" << 2 << two;
    QTest::newRow("wrong password") << "1001"
                                    << "secreT"
                                    << "1.3.0"
                                    << "" << 0 << refused;
    QTest::newRow("empty password") << "1001"
                                    << ""
                                    << "1.3.0"
                                    << "" << 0 << refused;
    QTest::newRow("unknown NTI") << "4242" << kPass << "1.3.0"
                                 << "" << 0 << refused;
    QTest::newRow("empty NTI") << "" << kPass << "1.3.0"
                               << "" << 0 << refused;
    QTest::newRow("not a number") << "10a1" << kPass << "1.3.0"
                                  << "" << 0 << refused;
    // 4294968297 is 2^32 + 1001. If the NTI were cut to 32 bits it would log on as 1001; the row
    // requires a refusal instead.
    QTest::newRow("beyond 32 bits") << "4294968297" << kPass << "1.3.0"
                                    << "" << 0 << refused;
}

// Seeds the three subscribers, applies the row's version setting and unread messages, logs on with
// a fixed reported IP, and compares status, lines and the Windows-1252 content type.
void TestDirectoryServer::logOnAnswers() {
    QFETCH(QString, nti);
    QFETCH(QString, password);
    QFETCH(QString, version);
    QFETCH(QString, latest);
    QFETCH(int, unread);
    QFETCH(QStringList, expected);
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    if (!latest.isEmpty())
        QVERIFY(f.store().setSetting(QStringLiteral("latest_version"), latest));
    // The messages are addressed to 1001 from 1002, so the count appears as the third answer line
    // of the accepted rows. Here the "unread messages" row plants two.
    for (int i = 0; i < unread; ++i)
        QVERIFY(f.store().addMessage(1001, 1002, QStringLiteral("Bob Durand"),
                                     QStringLiteral("salut"), f.now()));
    const Reply r = f.get("/telephone/demarrage.asp?NTI=" + DirectoryFixture::enc(nti) +
                          "&pass=" + DirectoryFixture::enc(password) +
                          "&IP=10.0.0.7&VER=" + DirectoryFixture::enc(version));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.lines, expected);
    QCOMPARE(r.contentType, QByteArray("text/html; charset=windows-1252"));
    // Only an accepted log-on connects the subscriber.
    std::optional<directory::Subscriber> s;
    QVERIFY(f.store().subscriber(1001, &s));
    // A one-line answer means refusal and must leave 1001 with no recorded address. Any longer
    // answer must record the reported IP.
    QCOMPARE(s->address, expected.size() > 1 ? QStringLiteral("10.0.0.7") : QString());
}

// Checks two cases: a log-on without an IP parameter records the peer address, and a malformed IP
// parameter is refused with a 400 error line. A refused log-on must not record an address for
// 1002.
void TestDirectoryServer::logOnRecordsAddressAndRejectsBadOne() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    // Without IP the address the request came from is recorded.
    QCOMPARE(f.get("/telephone/demarrage.asp?NTI=1001&pass=secret&VER=1.3.0").lines.value(0),
             QStringLiteral("Messages :"));
    std::optional<directory::Subscriber> s;
    QVERIFY(f.store().subscriber(1001, &s));
    QCOMPARE(s->address, QStringLiteral("127.0.0.1"));

    // The bad values are: three parts, a part above 255, a host name, and a valid address followed
    // by a percent-encoded CR LF.
    for (const char* bad : {"10.0.0", "10.0.0.300", "host.example", "10.0.0.1%0D%0AX"}) {
        const Reply r = f.get(QByteArray("/telephone/demarrage.asp?NTI=1002&pass=secret&IP=") +
                              bad + "&VER=1.3.0");
        QCOMPARE(r.status, 400);
        QVERIFY2(r.lines.value(0).contains(QLatin1String("error")), bad);
    }
    QVERIFY(f.store().subscriber(1002, &s));
    QVERIFY(s->address.isEmpty());
}

// NTI 1000 is raised to two simultaneous calls, while ordinary subscribers keep one. The test
// follows the service's line count through calls, call-ends, extra call-ends and a fresh log-on,
// using both look-ups and the status page.
void TestDirectoryServer::serviceIsBusyOnlyAtItsBound() {
    // The echo test as a service of two lines; 1001, 1002 and 1003 call it.
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QVERIFY(f.addSubscriber(1000, kPass, QStringLiteral("d'écho"), QStringLiteral("Test")));
    bool found = false;
    // setMaxCalls reports through found whether the NTI exists, so both the call and found must be
    // true.
    QVERIFY(f.store().setMaxCalls(1000, 2, &found) && found);
    QCOMPARE(f.logOn(1000, kPass, "10.0.0.100").lines.value(0), QStringLiteral("Messages :"));
    const QString carol = QStringLiteral("c-pass");
    const QList<std::pair<qint32, QString>> callers = {{1001, kPass}, {1002, kPass}, {1003, carol}};
    for (const auto& [nti, pass] : callers)
        QCOMPARE(f.logOn(nti, pass, "10.0.0." + QByteArray::number(nti - 1000)).lines.value(0),
                 QStringLiteral("Messages :"));
    const QString service = QStringLiteral("IP:10.0.0.100<br>");
    const QString busy = QStringLiteral("IP:EnCom<br>");
    // A caller's look-up, then the service's own look-up of that caller.
    auto call = [&](qint32 nti, const QString& pass) {
        // When the service is free, the caller receives its address and the service then answers
        // with its own look-up of the caller. That answering look-up is what counts a line as
        // taken. A busy answer skips it.
        const QString seen = f.lookUp(true, nti, pass, "1000").lines.value(0);
        if (seen == service)
            f.lookUp(false, 1000, kPass, QString::number(nti));
        return seen;
    };
    // Asks the status page about the service alone and returns its single value.
    auto statusOfService = [&] { return statusOf(f.statusCheck({"1000"}), 1); };

    QCOMPARE(call(1001, kPass), service);
    QCOMPARE(statusOfService(), QStringLiteral("Oui"));  // one line free
    QCOMPARE(call(1002, kPass), service);
    // Two answered calls fill both lines, so the service now reads EnCom and the third caller is
    // turned away.
    QCOMPARE(statusOfService(), QStringLiteral("EnCom"));
    QCOMPARE(call(1003, carol), busy);
    // One call over: a line is free again.
    QCOMPARE(f.callEnd(1000, kPass).lines.value(0), QStringLiteral("OK"));
    // Clears the caller's state before its retry. Its earlier look-up got the busy line.
    f.callEnd(1003, carol);
    QCOMPARE(call(1003, carol), service);
    // With 1003 connected, the service is back at two calls. 1001 is turned away even though a
    // line was freed before.
    QCOMPARE(call(1001, kPass), busy);
    // More reports than calls leave none counted, never fewer.
    for (int i = 0; i < 4; ++i)
        f.callEnd(1000, kPass);
    std::optional<directory::Subscriber> s;
    QVERIFY(f.store().subscriber(1000, &s));
    // Extra call-end reports stop the count at zero rather than driving it negative. The in-call
    // timestamp is cleared as well.
    QCOMPARE(s->calls, 0);
    QCOMPARE(s->inCallSince, 0);
    // A log-on starts the count again.
    f.callEnd(1001, kPass);
    QCOMPARE(call(1001, kPass), service);
    QCOMPARE(call(1002, kPass), service);
    QCOMPARE(statusOfService(), QStringLiteral("EnCom"));
    // The service logs on again while two calls are counted. Its status returns to Oui, so a
    // log-on resets the count.
    f.logOn(1000, kPass, "10.0.0.100");
    QCOMPARE(statusOfService(), QStringLiteral("Oui"));
    // An ordinary subscriber is still busy in its one call.
    for (const auto& [nti, pass] : callers)
        f.callEnd(nti, pass);
    // All callers have reported their call-ends. 1003 reaches 1001, and 1001's answering look-up
    // marks 1001 in a call.
    QCOMPARE(f.lookUp(true, 1003, carol, "1001").lines.value(0), QStringLiteral("IP:10.0.0.1<br>"));
    QCOMPARE(f.lookUp(false, 1001, kPass, "1003").lines.value(0),
             QStringLiteral("IP:10.0.0.3<br>"));
    // 1001 is in one call and has the default limit, so a second caller gets the busy line.
    QCOMPARE(f.lookUp(true, 1002, kPass, "1001").lines.value(0), busy);
}

// Rows for both look-up directions. placing is true for the caller's look-up and false for the
// answering side's look-up of the caller. otherState sets up the other party, and selfMarked says
// whether 1001 must end up marked in a call.
void TestDirectoryServer::lookUpAnswers_data() {
    QTest::addColumn<bool>("placing");
    QTest::addColumn<QString>("otherState");  // unknown, offline, online, incall
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("selfMarked");
    // A found subscriber answers three lines: an address or state line, then the last name, then
    // the first name. Only the first line differs between rows.
    const QStringList names = {QStringLiteral("<br>"), QStringLiteral("Durand<br>"),
                               QStringLiteral("Bob<br>")};
    auto with = [&](const QString& first) {
        QStringList l = names;
        l[0] = first;
        return l;
    };
    const QStringList address = with(QStringLiteral("IP:10.0.0.2<br>"));
    // An NTI that nobody holds answers "IP:N" with both name lines empty.
    const QStringList none = {QStringLiteral("IP:N<br>"), QStringLiteral("<br>"),
                              QStringLiteral("<br>")};
    // Row names starting with "c" place a call; those starting with "r" answer one. Only an answer
    // carrying an address marks the caller.
    QTest::newRow("c online") << true << "online" << kPass << address << true;
    QTest::newRow("c offline") << true << "offline" << kPass << with("IP:No<br>") << false;
    QTest::newRow("c in call") << true << "incall" << kPass << with("IP:EnCom<br>") << false;
    QTest::newRow("c unknown") << true << "unknown" << kPass << none << false;
    QTest::newRow("c not a number") << true << "garbage" << kPass << none << false;
    QTest::newRow("c refused") << true << "online"
                               << "nope" << QStringList{"ERREUR"} << false;
    QTest::newRow("r online") << false << "online" << kPass << address << true;
    // The caller is marked by its own look-up; the callee still gets its address.
    QTest::newRow("r caller in call") << false << "incall" << kPass << address << true;
    QTest::newRow("r offline") << false << "offline" << kPass << with("IP:No<br>") << false;
    QTest::newRow("r unknown") << false << "unknown" << kPass << none << false;
    QTest::newRow("r refused") << false << "online"
                               << "" << QStringList{"ERREUR"} << false;
}

// Logs 1001 on through HTTP. It sets up 1002 directly in the store as connected, in a call or
// absent, then performs one look-up by 1001 and checks the lines and 1001's in-call mark.
void TestDirectoryServer::lookUpAnswers() {
    QFETCH(bool, placing);
    QFETCH(QString, otherState);
    QFETCH(QString, password);
    QFETCH(QStringList, expected);
    QFETCH(bool, selfMarked);
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QCOMPARE(f.logOn(1001, kPass, QStringLiteral("10.0.0.1")).lines.value(0),
             QStringLiteral("Messages :"));
    if (otherState != QLatin1String("offline") && otherState != QLatin1String("unknown"))
        QVERIFY(f.store().logOn(1002, QStringLiteral("10.0.0.2"), {}, f.now()));
    if (otherState == QLatin1String("incall"))
        QVERIFY(f.store().setInCall(1002, f.now()));
    // "unknown" asks for 7777, which nobody holds. "garbage" sends a quoted SQL fragment as the
    // NTI. Both must answer like an unknown subscriber. Every other state asks for 1002.
    const QString other = otherState == QLatin1String("unknown")   ? QStringLiteral("7777")
                          : otherState == QLatin1String("garbage") ? QStringLiteral("12' OR 1=1")
                                                                   : QStringLiteral("1002");
    const Reply r = f.lookUp(placing, 1001, password, other);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.lines, expected);
    std::optional<directory::Subscriber> self;
    QVERIFY(f.store().subscriber(1001, &self));
    // inCallSince is nonzero exactly when the look-up marked 1001 as in a call.
    QCOMPARE(self->inCallSince != 0, selfMarked);
}

// Follows the status of all three subscribers through a whole call between 1001 and 1002: log-on,
// both look-ups, a busy third party, both call-ends and a log-off.
void TestDirectoryServer::presenceThroughACall() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    const QStringList all = {"1001", "1002", "1003"};
    // One status request for all three NTIs, returned in request order.
    auto statuses = [&] {
        const Reply r = f.statusCheck(all);
        return QStringList{statusOf(r, 1), statusOf(r, 2), statusOf(r, 3)};
    };
    // Seeded subscribers have never logged on, so all read No.
    QCOMPARE(statuses(), (QStringList{"No", "No", "No"}));
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), QStringLiteral("Messages :"));
    QCOMPARE(f.logOn(1002, kPass, "10.0.0.2").lines.value(0), QStringLiteral("Messages :"));
    QCOMPARE(f.logOn(1003, "c-pass", "10.0.0.3").lines.value(0), QStringLiteral("Messages :"));
    QCOMPARE(statuses(), (QStringList{"Oui", "Oui", "Oui"}));

    // Alice calls Bob: her look-up marks her, his look-up of her marks him.
    QCOMPARE(f.lookUp(true, 1001, kPass, "1002").lines.value(0), QStringLiteral("IP:10.0.0.2<br>"));
    QCOMPARE(statuses(), (QStringList{"EnCom", "Oui", "Oui"}));
    QCOMPARE(f.lookUp(false, 1002, kPass, "1001").lines.value(0),
             QStringLiteral("IP:10.0.0.1<br>"));
    QCOMPARE(statuses(), (QStringList{"EnCom", "EnCom", "Oui"}));
    // Carol finds both busy.
    QCOMPARE(f.lookUp(true, 1003, "c-pass", "1001").lines.value(0), QStringLiteral("IP:EnCom<br>"));
    // 1003's busy answers do not mark 1003, so it still reads Oui below.
    QCOMPARE(f.lookUp(true, 1003, "c-pass", "1002").lines.value(0), QStringLiteral("IP:EnCom<br>"));
    QCOMPARE(statuses(), (QStringList{"EnCom", "EnCom", "Oui"}));

    // Hang-up: both report the end of the call.
    QCOMPARE(f.callEnd(1001, kPass).lines.value(0), QStringLiteral("OK"));
    // A call-end with the wrong password is refused and leaves 1002 marked, as the next status
    // line shows.
    QCOMPARE(f.callEnd(1002, "wrong").lines.value(0), QStringLiteral("ERREUR"));
    QCOMPARE(statuses(), (QStringList{"Oui", "EnCom", "Oui"}));
    QCOMPARE(f.callEnd(1002, kPass).lines.value(0), QStringLiteral("OK"));
    QCOMPARE(statuses(), (QStringList{"Oui", "Oui", "Oui"}));

    // Alice quits; Bob's call to her finds her not connected.
    QCOMPARE(f.logOff(1001, kPass).lines.value(0), QStringLiteral("OK"));
    QCOMPARE(statuses(), (QStringList{"No", "Oui", "Oui"}));
    // Looking up a disconnected subscriber answers No and does not mark the caller.
    QCOMPARE(f.lookUp(true, 1002, kPass, "1001").lines.value(0), QStringLiteral("IP:No<br>"));
    QCOMPARE(statuses(), (QStringList{"No", "Oui", "Oui"}));
}

// Time moves with advance, in seconds. The in-call mark lapses four hours after it was set.
// Connected presence lapses for a subscriber who sends nothing for long enough.
void TestDirectoryServer::presenceExpires() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), QStringLiteral("Messages :"));
    QCOMPARE(f.logOn(1002, kPass, "10.0.0.2").lines.value(0), QStringLiteral("Messages :"));
    QCOMPARE(f.lookUp(true, 1001, kPass, "1002").lines.value(0), QStringLiteral("IP:10.0.0.2<br>"));
    // Alice crashed mid-call: after four hours the mark is gone.
    f.advance(4 * 3600 - 10);
    QCOMPARE(statusOf(f.statusCheck({"1001"}), 1), QStringLiteral("EnCom"));
    f.advance(20);
    QCOMPARE(statusOf(f.statusCheck({"1001"}), 1), QStringLiteral("Oui"));
    // Bob keeps asking, so he stays connected; Alice is silent for a day.
    f.advance(20 * 3600);
    QCOMPARE(f.lookUp(true, 1002, kPass, "1003").lines.value(0), QStringLiteral("IP:No<br>"));
    f.advance(3600);
    // One hour later 1001 has been silent for 25 h 10 s and reads No. 1002, silent for one hour,
    // still reads Oui.
    const Reply r = f.statusCheck({"1001", "1002"});
    QCOMPARE(statusOf(r, 1), QStringLiteral("No"));
    QCOMPARE(statusOf(r, 2), QStringLiteral("Oui"));
    QCOMPARE(f.lookUp(true, 1002, kPass, "1001").lines.value(0), QStringLiteral("IP:No<br>"));
}

// Sets up 45 NTIs in the store directly, then checks them in three status requests of at most 20,
// taken from the end of the list backwards.
void TestDirectoryServer::statusCheckOf45InBatches() {
    DirectoryFixture f;
    START_FIXTURE(f);
    // 45 contacts: 40 subscribers (every 4th connected, every 8th in a call)
    // and five NTIs that nobody holds.
    QStringList ntis;
    QStringList expected;
    for (int i = 0; i < 45; ++i) {
        const qint32 nti = 2000 + i;
        ntis.append(QString::number(nti));
        if (i >= 40) {
            expected.append(QStringLiteral("N"));
            continue;
        }
        directory::Subscriber s;
        s.nti = nti;
        // These subscribers are only logged on through the store, never by password, so their hash
        // value is never checked.
        s.passwordHash = "pbkdf2-sha256$1$AAAA$AAAA";
        s.lastName = QStringLiteral("Nom%1").arg(i);
        QCOMPARE(f.store().addSubscriber(s, f.now()), directory::DirectoryStore::AddResult::Added);
        if (i % 4 == 0) {
            QVERIFY(f.store().logOn(nti, QStringLiteral("10.1.0.%1").arg(i), {}, f.now()));
            if (i % 8 == 0)
                QVERIFY(f.store().setInCall(nti, f.now()));
        }
        // Expected values: i=8 is in a call (EnCom), i=4 connected (Oui), i=5 not connected (No).
        // Indices 40 to 44 are never added and expect N.
        expected.append(i % 8 == 0   ? QStringLiteral("EnCom")
                        : i % 4 == 0 ? QStringLiteral("Oui")
                                     : QStringLiteral("No"));
    }
    // As the address book sends them: from the bottom row up, 20 at a time.
    int remaining = 45;
    int requests = 0;
    while (remaining > 0) {
        const int n = std::min(20, remaining);
        QStringList batch;
        QStringList want;
        for (int k = 0; k < n; ++k) {
            batch.append(ntis[remaining - 1 - k]);
            want.append(expected[remaining - 1 - k]);
        }
        const Reply r = f.statusCheck(batch);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.lines.size(), n);
        for (int k = 1; k <= n; ++k)
            QCOMPARE(statusOf(r, k), want[k - 1]);
        remaining -= n;
        ++requests;
    }
    QCOMPARE(requests, 3);
}

// Rows for the status page: how many entries it accepts, what it refuses, and how it answers odd
// values. The lines column is used only for 200 answers other than the 100-entry one.
void TestDirectoryServer::statusCheckLimits_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("lines");
    // Exactly 100 numbered entries, the largest count accepted. The next row has 101 and is
    // refused.
    QByteArray hundred = "NBNTI=100";
    for (int k = 1; k <= 100; ++k)
        hundred += "&" + QByteArray::number(k) + "=1001";
    QByteArray hundredOne = "NBNTI=101";
    for (int k = 1; k <= 101; ++k)
        hundredOne += "&" + QByteArray::number(k) + "=1001";
    QTest::newRow("zero") << QByteArray("NBNTI=0") << 200 << QStringList{};
    QTest::newRow("100 allowed") << hundred << 200 << QStringList{};
    QTest::newRow("101 refused") << hundredOne << 400 << QStringList{};
    QTest::newRow("negative") << QByteArray("NBNTI=-1") << 400 << QStringList{};
    QTest::newRow("no count") << QByteArray("1=1001") << 400 << QStringList{};
    QTest::newRow("count not a number") << QByteArray("NBNTI=x&1=1001") << 400 << QStringList{};
    // NBNTI announces two entries but only key 1 is present, so the whole request is refused.
    QTest::newRow("missing entry") << QByteArray("NBNTI=2&1=1001") << 400 << QStringList{};
    // A non-number, an empty value and a number beyond 32 bits each answer N on their own line
    // rather than failing the request.
    QTest::newRow("odd values") << QByteArray("NBNTI=3&1=abc&2=&3=99999999999") << 200
                                << QStringList{"1=N<br>", "2=N<br>", "3=N<br>"};
    QTest::newRow("keys in any order")
        << QByteArray("NBNTI=2&2=1001&1=4242") << 200 << QStringList{"1=N<br>", "2=No<br>"};
}

// A 400 must carry an error line. The 100-entry row checks only the count of 100 lines. Every
// other 200 row compares the lines exactly.
void TestDirectoryServer::statusCheckLimits() {
    QFETCH(QByteArray, query);
    QFETCH(int, status);
    QFETCH(QStringList, lines);
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    const Reply r = f.get("/telephone/test_nti.asp?" + query);
    QCOMPARE(r.status, status);
    if (status == 400)
        QVERIFY(r.lines.value(0).contains(QLatin1String("error")));
    else if (query.startsWith("NBNTI=100"))
        QCOMPARE(r.lines.size(), 100);
    else
        QCOMPARE(r.lines, lines);
}

// Rows for the contact-information page. A known NTI answers last name, first name and company,
// with an empty company line when none is stored. Anything else answers the single line nti:non.
void TestDirectoryServer::contactInfo_data() {
    QTest::addColumn<QByteArray>("nti");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("known") << QByteArray("1002")
                           << QStringList{"Durand<br>", "Bob<br>", "Durand & Fils<br>"};
    QTest::newRow("no company") << QByteArray("1003")
                                << QStringList{"Petit<br>", "Carol<br>", "<br>"};
    QTest::newRow("unknown") << QByteArray("5555") << QStringList{"nti:non"};
    QTest::newRow("not a number") << QByteArray("abc") << QStringList{"nti:non"};
    QTest::newRow("empty") << QByteArray("") << QStringList{"nti:non"};
    // Percent-encoded digits are decoded before the NTI is parsed, so this row answers as for
    // 1002.
    QTest::newRow("encoded digits")
        << QByteArray("%31%30%30%32") << QStringList{"Durand<br>", "Bob<br>", "Durand & Fils<br>"};
}

void TestDirectoryServer::contactInfo() {
    QFETCH(QByteArray, nti);
    QFETCH(QStringList, expected);
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    const Reply r = f.get("/telephone/get_info_nti.asp?NTI=" + nti);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.lines, expected);
}

// The client sends Windows-1252 bytes, percent-encoded. The password is stored from a QString, so
// only the Windows-1252 form of the same characters must match.
void TestDirectoryServer::percentDecodingWindows1252() {
    DirectoryFixture f;
    START_FIXTURE(f);
    // A password with the query's own delimiters, a space, a plus and é.
    const QString password = QStringLiteral("a&b=c %+é€");
    // The names also contain characters outside ASCII, so the greeting and the contact answer must
    // carry them back in Windows-1252.
    QVERIFY(f.addSubscriber(1010, password, QStringLiteral("Lefèvre"), QStringLiteral("Zoé"),
                            QStringLiteral("Œuvres & Cie")));
    // Percent-encoded Windows-1252, as the client writes it.
    const Reply accepted = f.get(
        "/telephone/demarrage.asp?NTI=1010&pass=a%26b%3Dc%20%25%2B%E9%80&IP=10.0.0.9"
        "&VER=1.3.0");
    // The query escapes &, = and % in the password, so those characters reach the password check
    // instead of splitting the query.
    QCOMPARE(accepted.lines.value(0), QStringLiteral("Messages :"));
    QCOMPARE(accepted.lines.value(1), QStringLiteral("Bonjour Zoé Lefèvre"));
    // The same password in UTF-8 is a different password.
    QCOMPARE(f.get("/telephone/demarrage.asp?NTI=1010&pass=a%26b%3Dc%20%25%2B%C3%A9%E2%82%AC"
                   "&IP=10.0.0.9&VER=1.3.0")
                 .lines.value(0),
             QStringLiteral("ERREUR"));
    // A plus sign is a plus sign, not a space.
    QCOMPARE(f.get("/telephone/demarrage.asp?NTI=1010&pass=a%26b%3Dc+%25%2B%E9%80&IP=10.0.0.9"
                   "&VER=1.3.0")
                 .lines.value(0),
             QStringLiteral("ERREUR"));
    // Key names are not case-sensitive; the first occurrence counts.
    QCOMPARE(f.get("/telephone/f_appel.asp?nti=1010&PASS=a%26b%3Dc%20%25%2B%E9%80&Pass=x")
                 .lines.value(0),
             QStringLiteral("OK"));
    // Answers are Windows-1252 bytes.
    const Reply info = f.get("/telephone/get_info_nti.asp?NTI=1010");
    // Compares raw body bytes: each name goes out as single Windows-1252 bytes, and each line ends
    // in CR LF.
    QVERIFY(info.body.contains("Lef\xe8vre<br>\r\nZo\xe9<br>\r\n\x8cuvres & Cie<br>\r\n"));
}

namespace {
// Configuration that trusts the loopback peer as a proxy. The fixture's forwardedFor value is then
// taken as the client address, which lets one test act from several addresses.
directory::ServiceConfig behindLocalProxy() {
    directory::ServiceConfig c;
    c.trustedProxies = {QHostAddress(QHostAddress::LocalHost)};
    return c;
}
}  // namespace

// Failed log-ons are counted per NTI at an address, and separately per address across NTIs. A
// block refuses the correct password too. Sixty-one seconds later it is lifted.
void TestDirectoryServer::failedLogOnsAreRateLimited() {
    DirectoryFixture f;
    START_FIXTURE(f, behindLocalProxy());
    seedThree(f);
    const QString erreur = QStringLiteral("ERREUR");
    const QString accepted = QStringLiteral("Messages :");
    // Per NTI at an address: the guesser's address is blocked, right
    // password included, and nobody else is.
    f.forwardedFor = "203.0.113.9";
    // Ten wrong passwords for 1001 from one address.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(f.logOn(1001, QStringLiteral("guess%1").arg(i), "10.0.0.1").lines.value(0),
                 erreur);
    // The right password is now refused from that address too. The next line shows the same
    // address can still log 1002 on, so the block is per NTI.
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), erreur);
    QCOMPARE(f.logOn(1002, kPass, "10.0.0.2").lines.value(0), accepted);
    f.forwardedFor = "198.51.100.20";
    // From another address 1001 logs on and looks up normally.
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), accepted);
    QCOMPARE(f.lookUp(true, 1001, kPass, "1002").lines.value(0), QStringLiteral("IP:10.0.0.2<br>"));
    f.advance(61);
    f.forwardedFor = "203.0.113.9";
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), accepted);

    // Per address: failures spread over many NTIs block every NTI from there.
    f.forwardedFor = "203.0.113.50";
    // Thirty failures spread over the unknown NTIs 5000 to 5029 block the address as a whole,
    // including for 1003's correct password.
    for (int i = 0; i < 30; ++i)
        QCOMPARE(f.logOn(5000 + i, kPass, "10.0.0.1").lines.value(0), erreur);
    QCOMPARE(f.logOn(1003, QStringLiteral("c-pass"), "10.0.0.3").lines.value(0), erreur);
    f.forwardedFor = "203.0.113.51";
    QCOMPARE(f.logOn(1003, QStringLiteral("c-pass"), "10.0.0.3").lines.value(0), accepted);
    f.advance(61);
    f.forwardedFor = "203.0.113.50";
    QCOMPARE(f.logOn(1003, QStringLiteral("c-pass"), "10.0.0.3").lines.value(0), accepted);

    // A guesser behind the owner's own address blocks new log-ons from there,
    // but the owner's running client keeps its look-ups and its log-off.
    f.forwardedFor = "198.51.100.20";
    // 1001 logs on from its own address before the guesses, so it has a running session there.
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), accepted);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(f.logOn(1001, QStringLiteral("guess%1").arg(i), "10.0.0.1").lines.value(0),
                 erreur);
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), erreur);
    // While new log-ons are blocked, a look-up with a wrong password is still refused. The correct
    // password keeps working for look-ups and call-ends.
    QCOMPARE(f.lookUp(true, 1001, QStringLiteral("guess"), "1002").lines.value(0), erreur);
    QCOMPARE(f.lookUp(true, 1001, kPass, "1002").lines.value(0), QStringLiteral("IP:10.0.0.2<br>"));
    QCOMPARE(f.callEnd(1001, kPass).lines.value(0), QStringLiteral("OK"));
}

// An attacker at 6 wrong passwords a second for 150 s from one address; the
// owner logs on from another every 10 s. Whether the attacker's guesses are
// checked at a given second is probed with the right password from its address.
void TestDirectoryServer::ownerIsNeverLockedOut() {
    // For 150 simulated seconds, six wrong guesses per second come from one address, and every
    // tenth second the correct log-on comes from another.
    DirectoryFixture f;
    START_FIXTURE(f, behindLocalProxy());
    seedThree(f);
    // checked counts the guesses made during seconds in which the guessing address was not being
    // refused.
    int checked = 0;
    for (int second = 0; second < 150; ++second) {
        f.forwardedFor = "203.0.113.9";
        // The probe uses the correct password from the guessing address. Any answer other than
        // ERREUR means that second's guesses reach the password check. It looks up 1003, who is
        // not connected, so 1001 is never marked in a call.
        const bool open = f.lookUp(true, 1001, kPass, "1003").lines.value(0) != "ERREUR";
        for (int i = 0; i < 6; ++i)
            QCOMPARE(f.logOn(1001, QStringLiteral("guess%1").arg(i), "10.0.0.9").lines.value(0),
                     QStringLiteral("ERREUR"));
        checked += open ? 6 : 0;
        // The owner's log-on and look-up from its own address must succeed on each of the 15 tenth
        // seconds, whatever the guessing address has done.
        if (second % 10 == 0) {
            f.forwardedFor = "198.51.100.20";
            QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), QStringLiteral("Messages :"));
            QCOMPARE(f.lookUp(true, 1001, kPass, "1003").lines.value(0),
                     QStringLiteral("IP:No<br>"));
        }
        f.advance(1);
    }
    qInfo("attacker's guesses checked: %d in 150 s", checked);
    // Of 900 guesses, fewer than 160 may reach the check. For example, checked = 156 gives 146 <
    // 150 and passes.
    QVERIFY2(checked - 10 < 150, qPrintable(QString::number(checked)));
}

// The first log-on puts 1001's credentials into the server's shared cache. The hash is then
// changed in the store behind the server, and only the new password may be accepted.
void TestDirectoryServer::changedPasswordIsNotServedFromCache() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), QStringLiteral("Messages :"));
    QVERIFY(f.server().shared().credentials.size() >= 1);
    // The operator changes the password from another process.
    bool found = false;
    QVERIFY(f.store().setPasswordHash(1001, directory::hashPassword("new-one", 1000), &found));
    QVERIFY(found);
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), QStringLiteral("ERREUR"));
    QCOMPARE(f.logOn(1001, "new-one", "10.0.0.1").lines.value(0), QStringLiteral("Messages :"));
}

// The sign-up form over GET, then form posts in UTF-8. Each new subscriber gets the next NTI above
// the highest in use, and the page shows it in an element with id nti.
void TestDirectoryServer::signUp() {
    DirectoryFixture f;
    START_FIXTURE(f);
    const Reply form = f.get("/telephone/inscription.asp?");
    QCOMPARE(form.status, 200);
    QVERIFY(form.body.contains("<form method=\"post\" action=\"/telephone/inscription.asp\">"));
    QVERIFY(form.contentType.startsWith("text/html; charset=utf-8"));

    // The form is UTF-8 with "+" for spaces. The later log-on through the client page uses the
    // same password and succeeds.
    const Reply first = f.post("/telephone/inscription.asp",
                               "nom=Blanc&prenom=Ren%C3%A9e&societe=Caf%C3%A9+du+Port"
                               "&motdepasse=p%40ss+w%C3%B6rd&confirmation=p%40ss+w%C3%B6rd");
    QCOMPARE(first.status, 200);
    static const QRegularExpression ntiPattern(QStringLiteral("id=\"nti\">(\\d+)<"));
    const auto m = ntiPattern.match(QString::fromUtf8(first.body));
    QVERIFY2(m.hasMatch(), first.body.constData());
    const qint32 nti = m.captured(1).toInt();
    // With an empty store the first NTI handed out is 1001.
    QCOMPARE(nti, 1001);
    // The new subscriber logs on from the client with the same password.
    const Reply logOn = f.logOn(nti, QStringLiteral("p@ss wörd"), "10.0.0.5");
    QCOMPARE(logOn.lines.value(1), QStringLiteral("Bonjour Renée Blanc"));
    QCOMPARE(f.get("/telephone/get_info_nti.asp?NTI=1001").lines,
             (QStringList{"Blanc<br>", "Renée<br>", "Café du Port<br>"}));

    // The next one gets the next NTI, above those the operator added.
    QVERIFY(f.addSubscriber(3000, kPass, "Op", "Added"));
    // An NTI of 3000 was added by hand, so the next sign-up gets 3001 rather than 1002.
    const Reply second =
        f.post("/telephone/inscription.asp", "nom=Noir&motdepasse=abcd&confirmation=abcd");
    QVERIFY2(second.body.contains("id=\"nti\">3001<"), second.body.constData());

    // Names longer than 30 characters are cut to 30.
    const Reply third = f.post("/telephone/inscription.asp",
                               "nom=" + QByteArray(40, 'L') + "&prenom=" + QByteArray(31, 'P') +
                                   "&motdepasse=abcd&confirmation=abcd");
    // Forty and thirty-one characters both come back as exactly thirty. This subscriber is 3002.
    QCOMPARE(third.status, 200);
    QCOMPARE(f.get("/telephone/get_info_nti.asp?NTI=3002").lines,
             (QStringList{QString(30, u'L') + "<br>", QString(30, u'P') + "<br>", "<br>"}));
}

// Each row is a form that must be refused with 400 and a given message, without adding a
// subscriber.
void TestDirectoryServer::signUpRefusals_data() {
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QString>("message");
    QTest::newRow("passwords differ") << QByteArray("nom=A&motdepasse=abcd&confirmation=abce")
                                      << "Les deux mots de passe sont différents.";
    QTest::newRow("no last name") << QByteArray("nom=+&motdepasse=abcd&confirmation=abcd")
                                  << "Le nom est obligatoire.";
    // Three characters fall below the four-character minimum named in the message.
    QTest::newRow("short password") << QByteArray("nom=A&motdepasse=abc&confirmation=abc")
                                    << "Le mot de passe doit compter de 4 à 64 caractères.";
    // The encoded bytes are a UTF-8 character that Windows-1252 cannot represent, so the client
    // could never send this password.
    QTest::newRow("not Windows-1252")
        << QByteArray("nom=A&motdepasse=ab%E4%B8%ADcd&confirmation=ab%E4%B8%ADcd")
        << "Le mot de passe contient un caractère non accepté.";
    QTest::newRow("control character")
        << QByteArray("nom=A&motdepasse=ab%0Acd&confirmation=ab%0Acd")
        << "Le mot de passe contient un caractère non accepté.";
    // A tag split over two names is whole again where the client joins them.
    const QString noMarkup = "Les caractères < et > ne sont pas acceptés dans les noms.";
    // Neither name alone is a full tag. The refusal is because of the < and > characters, which
    // the client would show side by side when it joins the names.
    QTest::newRow("tag split over names")
        << QByteArray(
               "nom=%3Cmeta+http-equiv%3Drefresh&prenom=content%3D0%3Burl%3Dx%3E"
               "&motdepasse=abcd&confirmation=abcd")
        << noMarkup;
    QTest::newRow("markup in company")
        << QByteArray("nom=A&societe=a%3Eb&motdepasse=abcd&confirmation=abcd") << noMarkup;
}

// The page escapes the message it shows, so the expected text is passed through htmlEscape before
// searching. For example, the apostrophes in some messages would otherwise not match.
void TestDirectoryServer::signUpRefusals() {
    QFETCH(QByteArray, form);
    QFETCH(QString, message);
    DirectoryFixture f;
    START_FIXTURE(f);
    const Reply r = f.post("/telephone/inscription.asp", form);
    QCOMPARE(r.status, 400);
    QVERIFY2(QString::fromUtf8(r.body).contains(directory::htmlEscape(message)),
             r.body.constData());
    QList<directory::Subscriber> all;
    QVERIFY(f.store().allSubscribers(&all));
    QVERIFY(all.isEmpty());
}

// Ten sign-ups from one address succeed, the eleventh is refused, and after 61 seconds sign-up is
// open again.
void TestDirectoryServer::signUpsAreRateLimited() {
    DirectoryFixture f;
    START_FIXTURE(f);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(
            f.post("/telephone/inscription.asp", "nom=A&motdepasse=abcd&confirmation=abcd").status,
            200);
    const Reply refused =
        f.post("/telephone/inscription.asp", "nom=A&motdepasse=abcd&confirmation=abcd");
    QCOMPARE(refused.status, 400);
    // The apostrophe in the refusal message appears escaped as &#39;.
    QVERIFY(QString::fromUtf8(refused.body).contains(QStringLiteral("Trop d&#39;inscriptions")));
    QList<directory::Subscriber> all;
    QVERIFY(f.store().allSubscribers(&all));
    QCOMPARE(all.size(), 10);
    f.advance(61);
    QCOMPARE(f.post("/telephone/inscription.asp", "nom=A&motdepasse=abcd&confirmation=abcd").status,
             200);
}

// The last NTI is handed out once; after it, sign-up is refused and never
// wraps round to an NTI of zero or below.
void TestDirectoryServer::signUpAtTheTopOfTheRange() {
    // With the second-highest 32-bit NTI in use, one sign-up receives the highest NTI. Every later
    // one is refused with 503 and no NTI.
    DirectoryFixture f;
    START_FIXTURE(f);
    const qint32 top = std::numeric_limits<qint32>::max();
    QVERIFY(f.addSubscriber(top - 1, kPass, QStringLiteral("Op"), QStringLiteral("Added")));
    const QByteArray form = "nom=Haut&motdepasse=abcd&confirmation=abcd";
    const Reply last = f.post("/telephone/inscription.asp", form);
    QCOMPARE(last.status, 200);
    QVERIFY2(last.body.contains("id=\"nti\">" + QByteArray::number(top) + '<'),
             last.body.constData());
    // Refused twice, so the refusal holds on repeated attempts.
    for (int i = 0; i < 2; ++i) {
        const Reply refused = f.post("/telephone/inscription.asp", form);
        QCOMPARE(refused.status, 503);
        QVERIFY2(!refused.body.contains("id=\"nti\""), refused.body.constData());
    }
    QList<directory::Subscriber> all;
    QVERIFY(f.store().allSubscribers(&all));
    // Only the hand-added NTI and the top one exist, and both are at least top - 1, so no wrap to
    // zero or below has been stored.
    QCOMPARE(all.size(), 2);
    for (const directory::Subscriber& s : all)
        QVERIFY2(s.nti >= top - 1, qPrintable(QString::number(s.nti)));
    QVERIFY(all[0].nti != all[1].nti);
}

// The message page is prefilled with the NTI from the query. Sending checks the sender's password
// and the recipient. The log-on announces the unread count, and reading with the right password
// marks messages read.
void TestDirectoryServer::messagesWriteAndRead() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    const Reply page = f.get("/telephone/message.asp?NTI=1001");
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("name=\"de\" required value=\"1001\""));

    // Sending needs the sender's password.
    Reply r = f.post("/telephone/message.asp", "de=1002&motdepasse=wrong&a=1001&texte=coucou");
    QCOMPARE(r.status, 403);
    r = f.post("/telephone/message.asp", "de=1002&motdepasse=secret&a=9999&texte=coucou");
    QCOMPARE(r.status, 400);
    // 2500 characters; only the first 2000 are shown when the message is read.
    const QByteArray longText(2500, 'x');
    r = f.post("/telephone/message.asp",
               "de=1002&motdepasse=secret&a=1001&texte=%3Cscript%3Ealert(1)%3C%2Fscript%3E+%C3%A0+"
               "toi");
    QCOMPARE(r.status, 200);
    QVERIFY(QString::fromUtf8(r.body).contains(QStringLiteral("Message envoyé à 1001")));
    r = f.post("/telephone/message.asp", "de=1003&motdepasse=c-pass&a=1001&texte=" + longText);
    QCOMPARE(r.status, 200);

    // The log-on announces two, reading needs the password, then none is new.
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(2), QStringLiteral("2"));
    // A read with the wrong password is refused with 403 and leaves both messages unread, as the
    // next log-on confirms.
    r = f.post("/telephone/lire_messages.asp", "nti=1001&motdepasse=nope");
    QCOMPARE(r.status, 403);
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(2), QStringLiteral("2"));
    r = f.post("/telephone/lire_messages.asp", "nti=1001&motdepasse=secret");
    QCOMPARE(r.status, 200);
    const QString html = QString::fromUtf8(r.body);
    QVERIFY(!html.contains(QLatin1String("<script>")));
    QVERIFY(html.contains(QStringLiteral("&lt;script&gt;alert(1)&lt;/script&gt; à toi")));
    // Exactly 2000 x's appear in a row and not 2001, so the stored or shown text is cut at 2000.
    QVERIFY(html.contains(QString(2000, u'x')));
    QVERIFY(!html.contains(QString(2001, u'x')));
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(2),
             QStringLiteral("Pas de nouveau message"));
    // Nobody else's messages, and Bob's own list is empty.
    r = f.post("/telephone/lire_messages.asp", "nti=1002&motdepasse=secret");
    // 1002 has no messages, and reading its list shows none of those sent to 1001.
    QVERIFY(r.body.contains("Vous n'avez aucun message."));
}

// The new-version page depends on latest_version and latest_notes, with the notes escaped. The
// search page matches names and company without regard to case, shows connection state and links
// each result to the client.
void TestDirectoryServer::newVersionAndSearchPages() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QVERIFY(f.get("/telephone/nouveau.asp").body.contains("Aucune nouvelle version"));
    QVERIFY(f.store().setSetting("latest_version", "1.3.1"));
    QVERIFY(f.store().setSetting("latest_notes", "Moins d'écho <b>enfin</b>"));
    const QString news = QString::fromUtf8(f.get("/telephone/nouveau.asp").body);
    QVERIFY(news.contains(QLatin1String("<strong>1.3.1</strong>")));
    // Markup and the apostrophe in the notes are escaped, not rendered.
    QVERIFY(news.contains(QStringLiteral("Moins d&#39;écho &lt;b&gt;enfin&lt;/b&gt;")));

    // 1002 is connected through the store, so its row reads Connecté while 1001 reads Non connecté
    // below.
    QVERIFY(f.store().logOn(1002, "10.0.0.2", {}, f.now()));
    Reply r = f.get("/utilisateurs.asp?q=durand");
    QString html = QString::fromUtf8(r.body);
    QVERIFY(
        html.contains(QStringLiteral("<td>1002</td><td>Durand</td><td>Bob</td>"
                                     "<td>Durand &amp; Fils</td><td>Connecté</td>")));
    // Each result links to the client, which opens with the NTI to call.
    QVERIFY(
        html.contains(QStringLiteral("<td>Connecté</td><td><a href=\"brivox:1002\" "
                                     "title=\"Appeler le 1002 avec Brivox\">Appeler</a>"
                                     "</td></tr>")));
    // Exactly one result, one call link, for the search "durand".
    QCOMPARE(html.count(QLatin1String("href=\"brivox:")), 1);
    QVERIFY(!html.contains(QLatin1String("Martin")));
    r = f.get("/utilisateurs.asp?q=acme");  // company, any case
    QVERIFY(QString::fromUtf8(r.body).contains(QStringLiteral("<td>Non connecté</td>")));
    r = f.get("/utilisateurs.asp?q=zzz");
    QVERIFY(r.body.contains("Aucun abonné trouvé."));
}

// Rows of hostile input for each page. The verb picks GET or a form POST, and form is the POST
// body.
void TestDirectoryServer::injectionChangesNothing_data() {
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("form");
    QTest::newRow("look-up NTI2") << QByteArray("GET")
                                  << QByteArray(
                                         "/telephone/get_info_nti_c.asp?NTI=1001&pass="
                                         "secret&NTI2=1002%3B%20DROP%20TABLE%20subscribers")
                                  << QByteArray();
    QTest::newRow("log-on password") << QByteArray("GET")
                                     << QByteArray(
                                            "/telephone/demarrage.asp?NTI=1001&pass=%27"
                                            "%20OR%20%271%27%3D%271&IP=10.0.0.1&VER=1")
                                     << QByteArray();
    QTest::newRow("log-on NTI") << QByteArray("GET")
                                << QByteArray(
                                       "/telephone/demarrage.asp?NTI=1001%20OR%201%3D1&"
                                       "pass=x&IP=10.0.0.1&VER=1")
                                << QByteArray();
    QTest::newRow("search") << QByteArray("GET")
                            << QByteArray(
                                   "/utilisateurs.asp?q=%27%3B+DELETE+FROM+subscribers%3B+"
                                   "--")
                            << QByteArray();
    // A lone percent sign must match only itself, so no seeded subscriber may be listed.
    QTest::newRow("search wildcards")
        << QByteArray("GET") << QByteArray("/utilisateurs.asp?q=%25") << QByteArray();
    QTest::newRow("status check") << QByteArray("GET")
                                  << QByteArray(
                                         "/telephone/test_nti.asp?NBNTI=1&1=1%29%20OR%20"
                                         "%281%3D1")
                                  << QByteArray();
    QTest::newRow("R-Uzer page NTI")
        << QByteArray("GET") << QByteArray("/telephone/message.asp?NTI=%22%3E%3Cscript%3E")
        << QByteArray();
    QTest::newRow("messages page NTI")
        << QByteArray("GET") << QByteArray("/telephone/lire_messages.asp?NTI=%22%3E%3Cimg%20src")
        << QByteArray();
    QTest::newRow("sign-up markup")
        << QByteArray("POST") << QByteArray("/telephone/inscription.asp")
        << QByteArray(
               "nom=%3Cscript%3Ex%3C%2Fscript%3E&prenom=%22%3E%3Cimg&societe=%27);DROP "
               "TABLE subscribers;--&motdepasse=abcd&confirmation=abcd");
    QTest::newRow("sign-up quotes")
        << QByteArray("POST") << QByteArray("/telephone/inscription.asp")
        << QByteArray(
               "nom=O%27Brien%22&prenom=x&societe=%27);DROP "
               "TABLE subscribers;--&motdepasse=abcd&confirmation=abcd");
}

// Snapshots the subscribers, sends one hostile request, and requires a 200 or 400 answer with no
// live script or image tag. It then checks page-specific answers and that every earlier subscriber
// keeps its NTI, last name and password hash.
void TestDirectoryServer::injectionChangesNothing() {
    QFETCH(QByteArray, verb);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, form);
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QList<directory::Subscriber> before;
    QVERIFY(f.store().allSubscribers(&before));
    // form is only used for POST rows. GET rows carry everything in the request path.
    const Reply r = verb == "POST" ? f.post(request, form) : f.get(request);
    QVERIFY(r.status == 200 || r.status == 400);
    const QString html = QString::fromUtf8(r.body);
    QVERIFY(!html.contains(QLatin1String("<script>")));
    QVERIFY(!html.contains(QLatin1String("<img")));
    if (request.startsWith("/utilisateurs.asp"))
        QVERIFY(!html.contains(QLatin1String("<td>1001</td>")));  // "%" is not a wildcard
    if (request.contains("demarrage"))
        QCOMPARE(r.lines.value(0), QStringLiteral("ERREUR"));
    if (request.contains("test_nti"))
        QCOMPARE(r.lines, QStringList{"1=N<br>"});

    QList<directory::Subscriber> after;
    QVERIFY(f.store().allSubscribers(&after));
    // Rows whose form holds an encoded < are the markup rows. The rest of the POST rows are the
    // quote row, which is accepted.
    if (verb == "POST" && form.contains("%3C")) {
        // Markup in a name is refused: the client shows names byte for byte.
        QCOMPARE(r.status, 400);
        QVERIFY(html.contains(QLatin1String("&lt;script&gt;x&lt;/script&gt;")));
    } else if (verb == "POST") {
        // Quotes are stored as typed and shown escaped.
        QCOMPARE(after.size(), before.size() + 1);
        QCOMPARE(after.last().lastName, QStringLiteral("O'Brien\""));
        QCOMPARE(after.last().company, QStringLiteral("');DROP TABLE subscribers;--"));
        const Reply search = f.get("/utilisateurs.asp?q=brien");
        QVERIFY(search.body.contains("O&#39;Brien&quot;"));
        QVERIFY(search.body.contains("&#39;);DROP TABLE subscribers;--"));
        // The new subscriber is dropped from the list before comparing, so the comparison assumes
        // it comes last in allSubscribers' order.
        after.removeLast();
    }
    QCOMPARE(after.size(), before.size());
    // Pairs rows by position, which assumes allSubscribers returns the same order on both calls.
    for (qsizetype i = 0; i < after.size(); ++i) {
        QCOMPARE(after[i].nti, before[i].nti);
        QCOMPARE(after[i].lastName, before[i].lastName);
        QCOMPARE(after[i].passwordHash, before[i].passwordHash);
    }
}

// Sends 30 look-ups and 10 sign-ups at once through QNetworkAccessManager. Every look-up must give
// 1002's address, and every sign-up a distinct NTI.
void TestDirectoryServer::concurrentRequests() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QCOMPARE(f.logOn(1002, kPass, "10.0.0.2").lines.value(0), QStringLiteral("Messages :"));
    // Look-ups and sign-ups at once, over several connections and both
    // worker threads: every answer right, every new NTI different.
    QNetworkAccessManager nam;
    QList<QNetworkReply*> lookUps;
    QList<QNetworkReply*> signUps;
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(f.port());
    // A sign-up is queued when i is a multiple of 3, which gives ten for i from 0 to 29.
    for (int i = 0; i < 30; ++i) {
        lookUps.append(nam.get(QNetworkRequest(QUrl::fromEncoded(
            base + "/telephone/get_info_nti_r.asp?NTI=1001&pass=secret&NTI2=1002"))));
        if (i % 3 == 0) {
            QNetworkRequest post(QUrl::fromEncoded(base + "/telephone/inscription.asp"));
            post.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
            signUps.append(nam.post(
                post, "nom=N" + QByteArray::number(i) + "&motdepasse=abcd&confirmation=abcd"));
        }
    }
    auto allDone = [&] {
        for (QNetworkReply* r : lookUps + signUps) {
            if (!r->isFinished())
                return false;
        }
        return true;
    };
    // QTRY_VERIFY_WITH_TIMEOUT keeps the event loop running while it polls, which the requests
    // need in order to finish.
    QTRY_VERIFY_WITH_TIMEOUT(allDone(), 30000);
    for (QNetworkReply* r : lookUps)
        QCOMPARE(directorytest::clientLines(r->readAll()).value(0),
                 QStringLiteral("IP:10.0.0.2<br>"));
    static const QRegularExpression ntiPattern(QStringLiteral("id=\"nti\">(\\d+)<"));
    QSet<int> assigned;
    for (QNetworkReply* r : signUps) {
        const auto m = ntiPattern.match(QString::fromUtf8(r->readAll()));
        QVERIFY(m.hasMatch());
        assigned.insert(m.captured(1).toInt());
    }
    // Ten distinct NTIs, and the store holds the 3 seeded subscribers plus one row per sign-up.
    QCOMPARE(assigned.size(), signUps.size());
    QList<directory::Subscriber> all;
    QVERIFY(f.store().allSubscribers(&all));
    QCOMPARE(all.size(), 3 + signUps.size());
    qDeleteAll(lookUps + signUps);
}

void TestDirectoryServer::storageFailureSaysError() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QCOMPARE(f.logOn(1001, kPass, "10.0.0.1").lines.value(0), QStringLiteral("Messages :"));
    // The table disappears under the running server.
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("fixture-%1").arg(quintptr(&f)), false));
    // Opens the fixture's database connection by name without opening it again, then renames the
    // messages table while the server runs.
    QVERIFY2(q.exec(QStringLiteral("ALTER TABLE messages RENAME TO messages_gone")),
             qPrintable(q.lastError().text()));
    const Reply r = f.logOn(1001, kPass, "10.0.0.1");
    QVERIFY2(r.lines.value(0).contains(QLatin1String("error")), qPrintable(r.lines.join('|')));
    // The log-on needs the messages table, so it must fail with an error line. ERREUR would
    // instead tell the client the password was wrong.
    QVERIFY(r.lines.value(0) != QLatin1String("ERREUR"));
    // Look-ups that do not need the table still work.
    QCOMPARE(f.get("/telephone/get_info_nti.asp?NTI=1001").lines.value(0),
             QStringLiteral("Martin<br>"));
}

// An unknown path answers 404, a POST to the log-on page 405, and a form that cannot be read 400.
// Then bad request lines go straight to a socket, and the server must keep answering afterwards.
void TestDirectoryServer::malformedRequests() {
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    Reply r = f.get("/telephone/nothing.asp");
    QCOMPARE(r.status, 404);
    r = f.post("/telephone/demarrage.asp", "NTI=1001&pass=secret");
    QCOMPARE(r.status, 405);
    // A JSON body with a JSON content type is not a readable form.
    r = f.post("/telephone/inscription.asp", "{\"nom\":\"x\"}", "application/json");
    QCOMPARE(r.status, 400);
    QVERIFY(r.body.contains("Formulaire illisible."));

    // Raw bytes on the socket: a request line that is not HTTP gets a 400 page.
    for (const QByteArray& raw : {QByteArray("HELLO\r\n\r\n"), QByteArray("get / HTTP/1.1\r\n\r\n"),
                                  QByteArray("\x16\x03\x01\x02\x00\x01\x00", 7)}) {
        // The three raw inputs are: a line with no method, path or version; a method in lower
        // case; and binary bytes. Each must get an HTTP 400 page.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, f.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(raw);
        QByteArray answer;
        // Waits until the page's closing tag arrives or the server closes the socket, whichever
        // comes first.
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("</html>") ||
                                     socket.state() == QAbstractSocket::UnconnectedState,
                                 5000);
        answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 400 "), answer.constData());
        // The body starts after the first blank line. Its first client line must carry the word
        // error.
        const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
        QVERIFY(directorytest::clientLines(body).value(0).contains(QLatin1String("error")));
    }
    // The server still answers.
    QCOMPARE(f.get("/telephone/get_info_nti.asp?NTI=1001").lines.value(0),
             QStringLiteral("Martin<br>"));
}

// Rows for whether the server closes the connection after one answer, by HTTP version and
// Connection header.
void TestDirectoryServer::connectionClose_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closed");
    const QByteArray line = "GET /telephone/get_info_nti.asp?NTI=1001 ";
    QTest::newRow("1.0") << line + "HTTP/1.0\r\n\r\n" << true;
    QTest::newRow("1.0 keep-alive") << line + "HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" << false;
    QTest::newRow("1.1") << line + "HTTP/1.1\r\nHost: x\r\n\r\n" << false;
    // The header value "Close" is capitalised, so it must be compared without regard to case.
    QTest::newRow("1.1 close") << line + "HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n" << true;
}

// Sends one raw request and waits for the end of its page. Then it either expects the server to
// close, or sends a second request on the same socket and expects an answer.
void TestDirectoryServer::connectionClose() {
    QFETCH(QByteArray, request);
    QFETCH(bool, closed);
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, f.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(request);
    QByteArray answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("</html>"), 5000);
    QVERIFY(answer.startsWith("HTTP/1.1 200 "));
    if (closed) {
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 2000);
    } else {
        // Still open: a second request on it is answered.
        socket.write("GET /telephone/get_info_nti.asp?NTI=1002 HTTP/1.1\r\nHost: x\r\n\r\n");
        answer.clear();
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("Durand<br>"), 5000);
    }
}

// Builds two services directly on in-memory databases, one with no trusted proxy and one trusting
// a single proxy address, and asks each for the client address of the same request.
void TestDirectoryServer::forwardedAddressFromTrustedProxyOnly() {
    directory::DirectoryShared shared({});
    directory::ServiceConfig withProxy;
    withProxy.trustedProxies = {QHostAddress(QStringLiteral("10.9.9.9"))};
    directory::DirectoryShared proxied(withProxy);
    directory::DirectoryService plain(shared, QStringLiteral(":memory:"), QStringLiteral("p1"));
    directory::DirectoryService behind(proxied, QStringLiteral(":memory:"), QStringLiteral("p2"));
    directory::HttpRequest r;
    r.peer = QHostAddress(QStringLiteral("10.9.9.9"));
    // The header lists two addresses. The trusted proxy's request takes the rightmost one; the
    // untrusted service keeps the peer.
    r.forwardedFor = "1.2.3.4, 192.0.2.7";
    QCOMPARE(plain.clientAddress(r), QHostAddress(QStringLiteral("10.9.9.9")));
    QCOMPARE(behind.clientAddress(r), QHostAddress(QStringLiteral("192.0.2.7")));
    // A header that is not an address falls back to the peer.
    r.forwardedFor = "garbage";
    QCOMPARE(behind.clientAddress(r), QHostAddress(QStringLiteral("10.9.9.9")));
    r.peer = QHostAddress(QStringLiteral("10.9.9.8"));  // not the proxy: header ignored
    r.forwardedFor = "192.0.2.7";
    QCOMPARE(behind.clientAddress(r), QHostAddress(QStringLiteral("10.9.9.8")));
}

// The request announces a million-byte body, and up to 4 × 64 KiB = 262144 bytes follow. The
// server must close before storing anything. A second connection that sends nothing must be closed
// by the idle time-out.
void TestDirectoryServer::oversizedRequestIsCut() {
    DirectoryFixture f;
    START_FIXTURE(f);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, f.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(
        "POST /telephone/inscription.asp HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 1000000\r\n\r\n");
    const QByteArray chunk(64 * 1024, 'a');
    // Writing stops early once the server has closed, so the loop does not write into a dead
    // socket.
    for (int i = 0; i < 4 && socket.state() == QAbstractSocket::ConnectedState; ++i) {
        socket.write(chunk);
        socket.waitForBytesWritten(2000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 10000);
    QList<directory::Subscriber> all;
    QVERIFY(f.store().allSubscribers(&all));
    QVERIFY(all.isEmpty());
    // An idle connection is closed after the idle time-out.
    QTcpSocket idle;
    // The idle socket never writes, so only the server's idle time-out can close it within ten
    // seconds.
    idle.connectToHost(QHostAddress::LocalHost, f.port());
    QVERIFY(idle.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, 10000);
}

// Rows for the address recorded at log-on from the reported IP and the peer. from is the forwarded
// client address; empty means the loopback peer itself.
void TestDirectoryServer::logOnAddressFromRemotePeer_data() {
    QTest::addColumn<QByteArray>("from");  // empty: the loopback peer itself
    QTest::addColumn<QByteArray>("ip");
    QTest::addColumn<QString>("recorded");
    const QString peer = QStringLiteral("198.51.100.7");
    QTest::newRow("loopback from a host")
        << QByteArray("198.51.100.7") << QByteArray("127.0.0.1") << peer;
    QTest::newRow("Debian host name")
        << QByteArray("198.51.100.7") << QByteArray("127.0.1.1") << peer;
    QTest::newRow("unspecified") << QByteArray("198.51.100.7") << QByteArray("0.0.0.0") << peer;
    QTest::newRow("IPv6") << QByteArray("198.51.100.7") << QByteArray("%3A%3A1") << peer;
    QTest::newRow("not an address")
        << QByteArray("198.51.100.7") << QByteArray("host.example") << peer;
    QTest::newRow("private address behind NAT")
        << QByteArray("198.51.100.7") << QByteArray("10.0.0.7") << QStringLiteral("10.0.0.7");
    // When the peer is itself loopback, a reported loopback address is kept. Multicast or
    // unspecified addresses fall back to the peer in the last two rows.
    QTest::newRow("loopback on one machine")
        << QByteArray() << QByteArray("127.0.0.2") << QStringLiteral("127.0.0.2");
    QTest::newRow("broadcast") << QByteArray("198.51.100.7") << QByteArray("255.255.255.255")
                               << peer;
    QTest::newRow("multicast") << QByteArray("198.51.100.7") << QByteArray("224.0.0.251") << peer;
    QTest::newRow("this network") << QByteArray("198.51.100.7") << QByteArray("0.1.2.3") << peer;
    QTest::newRow("multicast on one machine")
        << QByteArray() << QByteArray("239.1.2.3") << QStringLiteral("127.0.0.1");
    QTest::newRow("unspecified on one machine")
        << QByteArray() << QByteArray("0.0.0.0") << QStringLiteral("127.0.0.1");
}

// Logs 1001 on with the row's reported IP, checks the recorded address, and then checks that
// 1002's look-up of 1001 gives that same address.
void TestDirectoryServer::logOnAddressFromRemotePeer() {
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, ip);
    QFETCH(QString, recorded);
    DirectoryFixture f;
    START_FIXTURE(f, behindLocalProxy());
    seedThree(f);
    f.forwardedFor = from;
    const Reply r = f.get("/telephone/demarrage.asp?NTI=1001&pass=secret&IP=" + ip + "&VER=1.3.0");
    QCOMPARE(r.lines.value(0), QStringLiteral("Messages :"));
    std::optional<directory::Subscriber> s;
    QVERIFY(f.store().subscriber(1001, &s));
    QCOMPARE(s->address, recorded);
    // Bob, told where to call Alice, gets the same.
    QCOMPARE(f.logOn(1002, kPass, "10.0.0.2").lines.value(0), QStringLiteral("Messages :"));
    QCOMPARE(f.lookUp(true, 1002, kPass, "1001").lines.value(0), "IP:" + recorded + "<br>");
}

// Rows where the peer address cannot be used. An address that cannot be called, or no address at
// all, must be refused. A callable one is recorded.
void TestDirectoryServer::logOnWithoutCallableAddressIsAnError_data() {
    QTest::addColumn<QByteArray>("ip");
    QTest::addColumn<QString>("recorded");  // empty: refused with an error line
    QTest::newRow("multicast") << QByteArray("224.0.0.1") << QString();
    QTest::newRow("broadcast") << QByteArray("255.255.255.255") << QString();
    QTest::newRow("unspecified") << QByteArray("0.0.0.0") << QString();
    QTest::newRow("none") << QByteArray() << QString();
    QTest::newRow("a callable one") << QByteArray("10.0.0.7") << QStringLiteral("10.0.0.7");
}

// The forwarded client address is IPv6. Each row logs 1001 on and either checks the recorded
// address or checks for a 400 error line and no stored address.
void TestDirectoryServer::logOnWithoutCallableAddressIsAnError() {
    // The peer is an IPv6 address, which no caller can reach on port 6711:
    // only the reported address can be recorded.
    QFETCH(QByteArray, ip);
    QFETCH(QString, recorded);
    DirectoryFixture f;
    START_FIXTURE(f, behindLocalProxy());
    seedThree(f);
    f.forwardedFor = "2001:db8::7";
    const Reply r = f.get("/telephone/demarrage.asp?NTI=1001&pass=secret&IP=" + ip + "&VER=1.3.0");
    std::optional<directory::Subscriber> s;
    QVERIFY(f.store().subscriber(1001, &s));
    if (!recorded.isEmpty()) {
        QCOMPARE(r.lines.value(0), QStringLiteral("Messages :"));
        QCOMPARE(s->address, recorded);
        return;
    }
    // An error line, never "ERREUR", which would ask the user for the password again.
    QCOMPARE(r.status, 400);
    // The first line must start with error, so the client shows a fault rather than asking for the
    // password again.
    QVERIFY2(r.lines.value(0).startsWith(QLatin1String("error")), qPrintable(r.lines.value(0)));
    QVERIFY(s->address.isEmpty());
}

// Header sets with contradictory or irregular framing for a POST whose next bytes are "0\r\n\r\n"
// and then a second request. refused says whether the server must answer once with 400 and read no
// further.
void TestDirectoryServer::ambiguousFramingIsRefused_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("refused");
    // Each head is followed by "0\r\n\r\n" and a smuggled look-up of 1001.
    QTest::newRow("length and chunked")
        << QByteArray("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") << true;
    QTest::newRow("chunked and length")
        << QByteArray("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") << true;
    QTest::newRow("two equal lengths")
        << QByteArray("Content-Length: 5\r\nContent-Length: 5\r\n") << true;
    QTest::newRow("two lengths") << QByteArray("Content-Length: 5\r\nContent-Length: 0\r\n")
                                 << true;
    QTest::newRow("list of lengths") << QByteArray("Content-Length: 5, 0\r\n") << true;
    QTest::newRow("signed length") << QByteArray("Content-Length: +5\r\n") << true;
    QTest::newRow("unknown coding") << QByteArray("Transfer-Encoding: gzip, chunked\r\n") << true;
    QTest::newRow("blank before colon") << QByteArray("Content-Length : 5\r\n") << true;
    // A continuation line starting with a space would fold Content-Length into the previous
    // header.
    QTest::newRow("folded header") << QByteArray("X-A: 1\r\n Content-Length: 5\r\n") << true;
    // Control: the same bytes framed one way only are two requests, both answered.
    QTest::newRow("length alone") << QByteArray("Content-Length: 5\r\n") << false;
}

// Sends the POST head, the row's headers, the five bytes and a GET for 1001 on one socket. Then it
// reads until 1001's name appears or the socket closes.
void TestDirectoryServer::ambiguousFramingIsRefused() {
    QFETCH(QByteArray, head);
    QFETCH(bool, refused);
    DirectoryFixture f;
    START_FIXTURE(f);
    seedThree(f);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, f.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(
        "POST /telephone/message.asp HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n" +
        head +
        "\r\n0\r\n\r\nGET /telephone/get_info_nti.asp?NTI=1001 HTTP/1.1\r\nHost: "
        "x\r\n\r\n");
    QByteArray answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("Martin<br>") ||
                                 socket.state() == QAbstractSocket::UnconnectedState,
                             5000);
    answer += socket.readAll();
    if (refused) {
        QVERIFY2(answer.startsWith("HTTP/1.1 400 "), answer.constData());
        QVERIFY2(!answer.contains("Martin<br>"), answer.constData());
        // Exactly one status line, so the trailing GET was never parsed as a request.
        QCOMPARE(answer.count("HTTP/1.1 "), 1);
    } else {
        // The message form in the body names no sender, hence 403, and the GET that follows is
        // answered.
        QVERIFY2(answer.startsWith("HTTP/1.1 403 "), answer.constData());  // no such sender
        QVERIFY(answer.contains("Martin<br>"));
    }
}

// One worker thread, a 3-second idle time-out and a 1-second request deadline. A request sent one
// byte at a time must be cut off by the deadline, not left waiting on the idle time-out.
void TestDirectoryServer::slowRequestMeetsItsDeadline() {
    DirectoryFixture f;
    directory::ServerLimits limits;
    limits.threads = 1;
    limits.idleTimeoutMs = 3000;
    limits.requestDeadlineMs = 1000;
    START_FIXTURE(f, {}, limits);
    // One byte every 100 ms: each restarts the idle time-out, none the deadline.
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, f.port());
    QVERIFY(slow.waitForConnected(5000));
    // The request is 262 bytes, so at one byte per 100 ms it would take over 26 seconds to arrive
    // whole.
    const QByteArray request =
        "GET /telephone/get_info_nti.asp?NTI=1001 HTTP/1.1\r\nX-Pad: " + QByteArray(200, 'a') +
        "\r\n\r\n";
    qsizetype sent = 0;
    QTimer trickle;
    // The timer sends the next byte every 100 ms while the socket is connected. sent counts the
    // bytes written.
    connect(&trickle, &QTimer::timeout, &slow, [&] {
        if (slow.state() == QAbstractSocket::ConnectedState && sent < request.size())
            slow.write(request.mid(sent++, 1));
    });
    trickle.start(100);
    QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, 8000);
    // Fewer than 60 bytes, about 6 seconds of trickling, were sent before the server closed.
    QVERIFY(sent < 60);
    // A request that arrives whole is answered.
    QCOMPARE(f.get("/telephone/get_info_nti.asp?NTI=1001").status, 200);
}

// Eight connections per worker and four per client address. The first four connections from one
// address are served and later ones closed. When all eight places are taken, a newcomer from a
// fresh address is served and the connection idle longest is closed.
void TestDirectoryServer::connectionsCappedPerAddressAndOldestMakesRoom() {
    DirectoryFixture f;
    directory::ServerLimits limits;
    limits.threads = 1;
    limits.maxConnectionsPerThread = 8;
    limits.maxConnectionsPerAddress = 4;
    START_FIXTURE(f, {}, limits);
    seedThree(f);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    // Binds each client socket to a given loopback address so the server sees separate client
    // addresses. The socket is kept whether or not it connected, so indices in sockets stay fixed.
    auto open = [&](const char* from) {
        auto s = std::make_unique<QTcpSocket>();
        s->bind(QHostAddress(QString::fromLatin1(from)), 0);
        s->connectToHost(QHostAddress::LocalHost, f.port());
        const bool connected = s->waitForConnected(5000);
        sockets.push_back(std::move(s));
        return connected;
    };
    // Writes one request and reads for up to 50 waits of 100 ms, stopping once 1001's name arrives
    // or the socket leaves the connected state.
    auto answers = [&](QTcpSocket& s) {
        s.write("GET /telephone/get_info_nti.asp?NTI=1001 HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        for (int i = 0; i < 50 && !answer.contains("Martin<br>") &&
                        s.state() == QAbstractSocket::ConnectedState;
             ++i) {
            s.waitForReadyRead(100);
            answer += s.readAll();
        }
        return answer.contains("Martin<br>");
    };
    // Beyond 4 from one address, the next ones are closed at once.
    for (int i = 0; i < 6; ++i)
        QVERIFY(open("127.0.0.1"));
    // Sockets 4 and 5 are the fifth and sixth from the same address, so they are closed.
    QTRY_COMPARE_WITH_TIMEOUT(sockets[4]->state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(sockets[5]->state(), QAbstractSocket::UnconnectedState, 5000);
    for (int i = 0; i < 4; ++i)
        QVERIFY(answers(*sockets[i]));
    // Full (4 + 4): a newcomer gets a place, the connection idle longest goes.
    for (int i = 0; i < 4; ++i)
        QVERIFY(open("127.0.0.2"));
    // Indices 6 to 9 are the four connections from the second address, which fill the worker's
    // eight places.
    for (int i = 6; i < 10; ++i)
        QVERIFY(answers(*sockets[i]));
    // The newcomer from a third address is index 10, and it must be served although the worker was
    // full.
    QVERIFY(open("127.0.0.3"));
    QVERIFY(answers(*sockets.back()));
    // Socket 0 was answered first and sat idle longest, so it gives up its place. Sockets 1 to 3
    // stay connected.
    QTRY_COMPARE_WITH_TIMEOUT(sockets[0]->state(), QAbstractSocket::UnconnectedState, 5000);
    for (int i = 1; i < 4; ++i)
        QCOMPARE(sockets[i]->state(), QAbstractSocket::ConnectedState);
}

// The home page must link to sign-up, search, messages and the new-version page.
void TestDirectoryServer::homePageLinksEveryPage() {
    DirectoryFixture f;
    START_FIXTURE(f);
    const Reply r = f.get("/");
    QCOMPARE(r.status, 200);
    for (const char* link : {"/telephone/inscription.asp", "/utilisateurs.asp",
                             "/telephone/message.asp", "/telephone/nouveau.asp"})
        QVERIFY2(r.body.contains(QByteArray("href=\"") + link + '"'), link);
}

// Runs the tests under a QCoreApplication, with no GUI, and includes the moc output for the
// Q_OBJECT test class declared in this file.
QTEST_GUILESS_MAIN(TestDirectoryServer)
#include "test_directory_server.moc"
