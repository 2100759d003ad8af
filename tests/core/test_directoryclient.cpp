/*
 * Tests DirectoryClient against a ScriptedHttpServer. Each test queues replies, calls Logon,
 * LookUpNti, Logoff, ReportCallEnd or the page openers, and then checks four things: the targets
 * the server recorded, the ClientSession fields the client sets, the questions RecordingPrompts
 * received with the answers it scripted, and the pages and signals the client emitted.
 * ManualTimers stops timers from running by themselves, so the offline log-on retry fires only
 * when a test fires it by name. The queue tests show that requests go out one at a time in call
 * order, that a failed one does not hold up the next, and that a continuation's nested event loop
 * still lets queued requests through.
 */
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "core/directoryclient.h"
#include "core/prompts.h"
#include "support/manualtimers.h"
#include "support/recordingprompts.h"
#include "support/scriptedhttpserver.h"

// These declarations let the enums and ScriptedReply be QTest data columns and be fetched with
// QFETCH.
Q_DECLARE_METATYPE(DirectoryClient::LogonResult)
Q_DECLARE_METATYPE(Prompts::Answer)
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

const QString kVersionQuestion = QStringLiteral(
    "Une nouvelle version de Brivox est disponible.\nSouhaitez-vous en savoir plus ?");
const QString kMessagesQuestion =
    QStringLiteral("Vous avez de nouveaux messages, voulez-vous les consulter maintenant ?");
// The unreachable question joins its two sentences with a carriage return; the server-failure text
// is its first sentence alone.
const QString kUnreachable =
    QStringLiteral("Problème d'accès au site.\rVeuillez essayer à nouveau.");
const QString kServerFailure = QStringLiteral("Problème d'accès au site");

// page() wraps the lines in a minimal HTML document; the rows named "no >" send bodies without
// this markup, and the client then reads no lines at all.
QByteArray page(const QByteArray& lines) {
    return "<html><head><title>Brivox</title></head>\r\n<body bgcolor=\"#FFFFFF\">\r\n" + lines +
           "</body>\r\n</html>\r\n";
}

}  // namespace

class TestDirectoryClient : public QObject {
    Q_OBJECT

    // One client against one scripted server, with the user's answers and the opened pages
    // recorded.
    struct Fixture {
        // client takes session, prompts and timers by reference, and those fields are declared
        // above it, so they are built first.
        Fixture() : client(session, prompts, timers) {
            client.setServer(*directory::parseServerAddress(server.base()));
            // The identity's NTI and password go into look-ups and ReportCallEnd, and its NTI
            // becomes the label after an accepted log-on.
            client.setIdentity(&identity);
            QObject::connect(&client, &DirectoryClient::pageRequested,
                             [this](const QUrl& url) { opened << url.toString(); });
        }
        // This builds the full URL that pageRequested is expected to carry for a path on this
        // server.
        QString url(const QString& path) const { return "http://" + server.base() + path; }

        ScriptedHttpServer server;
        ClientSession session;
        RecordingPrompts prompts;
        DirectoryClient::Identity identity{QStringLiteral("999"), QStringLiteral("own pw")};
        ManualTimers timers;
        DirectoryClient client;
        QStringList opened;
    };

private slots:
    void logon_data() {
        using R = DirectoryClient::LogonResult;
        using A = Prompts::Answer;
        // Each row gives one log-on body, the answers scripted for any questions, and everything
        // the client must show afterwards.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<Prompts::Answer>>("answers");
        QTest::addColumn<R>("result");
        QTest::addColumn<bool>("accepted");  // LoginAccepted afterwards (true before)
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QStringList>("opened");  // paths
        const QString version = QStringLiteral("/telephone/nouveau.asp");
        const QString messages = QStringLiteral("/telephone/lire_messages.asp?NTI=123");
        QTest::newRow("accepted") << page("Bienvenue\r\n") << QList<A>{} << R::Accepted << true
                                  << QStringList{} << QStringList{};
        // "ERREUR" is a refusal: the result is Refused, LoginAccepted becomes false, and no
        // question is asked.
        QTest::newRow("refused") << page("ERREUR\r\n") << QList<A>{} << R::Refused << false
                                 << QStringList{} << QStringList{};
        QTest::newRow("server failure")
            << page("Database error 42\r\n") << QList<A>{} << R::ServerFailure << true
            << QStringList{kServerFailure} << QStringList{};
        // A bare "Error" line is accepted, while "Database error 42" above is a server failure;
        // the client does not treat every line mentioning an error as one.
        QTest::newRow("Error is not error") << page("Error\r\n") << QList<A>{} << R::Accepted
                                            << true << QStringList{} << QStringList{};
        // After "Messages :", one line is skipped, the next holds the message count and the one
        // after is the version line; a count of 0 with "Version:OK" asks nothing.
        QTest::newRow("no messages, current version")
            << page("Messages :\r\nx\r\n0\r\nVersion:OK\r\n") << QList<A>{} << R::Accepted << true
            << QStringList{} << QStringList{};
        // A count line starting with "P" or "p" means no new messages, whatever number follows.
        QTest::newRow("P means none")
            << page("Messages :\r\nx\r\npas de nouveaux messages 12\r\nVersion:OK\r\n")
            << QList<A>{} << R::Accepted << true << QStringList{} << QStringList{};
        // The version line is compared without regard to case; "version:notok", "NotOK" and
        // "NOTOK" all raise the version question.
        QTest::newRow("new version, yes")
            << page("Messages :\r\nx\r\nPas\r\nversion:notok\r\n") << QList<A>{A::Yes}
            << R::Accepted << true << QStringList{kVersionQuestion} << QStringList{version};
        QTest::newRow("new version, no")
            << page("Messages :\r\nx\r\nP\r\nVersion:NotOK\r\n") << QList<A>{A::No} << R::Accepted
            << true << QStringList{kVersionQuestion} << QStringList{};
        // A positive count raises the messages question; Yes opens the messages page with the NTI
        // passed to Logon.
        QTest::newRow("new messages, yes")
            << page("Messages :\r\nx\r\n3\r\nVersion:OK\r\n") << QList<A>{A::Yes} << R::Accepted
            << true << QStringList{kMessagesQuestion} << QStringList{messages};
        // The version question always comes first, and each Yes opens its own page.
        QTest::newRow("both, yes and yes")
            << page("Messages :\r\nx\r\n2\r\nVERSION:NOTOK\r\n") << QList<A>{A::Yes, A::Yes}
            << R::Accepted << true << QStringList{kVersionQuestion, kMessagesQuestion}
            << QStringList{version, messages};
        QTest::newRow("both, no and yes")
            << page("Messages :\r\nx\r\n2\r\nVersion:NotOK\r\n") << QList<A>{A::No, A::Yes}
            << R::Accepted << true << QStringList{kVersionQuestion, kMessagesQuestion}
            << QStringList{messages};
        // A negative count with an unknown version line asks nothing.
        QTest::newRow("negative count") << page("Messages :\r\nx\r\n-4\r\nv\r\n") << QList<A>{}
                                        << R::Accepted << true << QStringList{} << QStringList{};
        // Without the version line, even a count of 5 asks nothing.
        QTest::newRow("short answer") << page("Messages :\r\nx\r\n5\r\n") << QList<A>{}
                                      << R::Accepted << true << QStringList{} << QStringList{};
        // An unreadable count suppresses the version question as well.
        QTest::newRow("unreadable count")
            << page("Messages :\r\nx\r\nbeaucoup\r\nVersion:NotOK\r\n") << QList<A>{} << R::Accepted
            << true << QStringList{} << QStringList{};
        // A body whose lines are all blank is Unreachable and asks the unreachable question.
        QTest::newRow("no lines") << page("\r\n   \r\n") << QList<A>{} << R::Unreachable << true
                                  << QStringList{kUnreachable} << QStringList{};
        QTest::newRow("no >") << QByteArray("ERREUR\r\n") << QList<A>{} << R::Unreachable << true
                              << QStringList{kUnreachable} << QStringList{};
    }
    void logon() {
        QFETCH(QByteArray, body);
        QFETCH(QList<Prompts::Answer>, answers);
        QFETCH(DirectoryClient::LogonResult, result);
        QFETCH(bool, accepted);
        QFETCH(QStringList, asked);
        QFETCH(QStringList, opened);
        Fixture fx;
        fx.server.enqueue(ScriptedReply::http(200, body));
        fx.prompts.answers = answers;
        // LoginAccepted starts true, so the rows can show that a refusal clears it while failures
        // keep it.
        fx.session.LoginAccepted = true;
        QSignalSpy terminate(&fx.client, &DirectoryClient::terminateRequested);
        QSignalSpy label(&fx.client, &DirectoryClient::ownNtiChanged);
        std::optional<DirectoryClient::LogonResult> got;
        // The password holds '&', a space and '#', which appear percent-encoded in the target
        // checked below.
        fx.client.Logon("123", "p&w #", "127.0.0.1", [&](auto r) { got = r; });
        // RequestKind and RequestState are set as Logon returns, before any answer.
        QCOMPARE(fx.session.RequestKind, 1);
        QCOMPARE(fx.session.RequestState, 0);
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 5000);
        QCOMPARE(*got, result);
        QCOMPARE(fx.session.LoginAccepted, accepted);
        QCOMPARE(fx.prompts.texts(), asked);
        QStringList urls;
        for (const QString& p : opened)
            urls << fx.url(p);
        QCOMPARE(fx.opened, urls);
        QCOMPARE(
            fx.server.requests.first().target,
            QByteArray("/telephone/demarrage.asp?NTI=123&pass=p%26w%20%23&IP=127.0.0.1&VER=1.3.0"));
        const bool failed = result == DirectoryClient::LogonResult::Unreachable;
        // RequestState becomes -1 only when the server is unreachable; every answered log-on
        // leaves it at 1.
        QCOMPARE(fx.session.RequestState, failed ? -1 : 1);
        const bool ends = failed || result == DirectoryClient::LogonResult::ServerFailure;
        // With no scripted answer, a failure's question is answered Quit, which is why both
        // failure results emit terminateRequested.
        QCOMPARE(terminate.count(), ends ? 1 : 0);
        // Unscripted, the failure's question is answered "Quitter".
        for (const RecordingPrompts::Question& a : fx.prompts.asked) {
            if (a.text == kServerFailure) {
                QCOMPARE(a.kind, Prompts::Kind::Warning);
                QCOMPARE(a.buttons, Prompts::Buttons::RetryOfflineQuit);
            } else if (a.text == kUnreachable) {
                QCOMPARE(a.kind, Prompts::Kind::Error);
                QCOMPARE(a.buttons, Prompts::Buttons::RetryOfflineQuit);
            } else {
                // The messages question carries the title "INFORMATION"; the version question
                // carries the other title.
                QCOMPARE(a.title, a.text.startsWith(QLatin1String("Vous avez de nouveaux"))
                                      ? QStringLiteral("INFORMATION")
                                      : QStringLiteral("Brivox"));
                QCOMPARE(a.kind, Prompts::Kind::Information);
                QCOMPARE(a.buttons, Prompts::Buttons::YesNo);
            }
        }
        if (failed)
            QCOMPARE(label.last().at(0).toString(), QStringLiteral("Connexion impossible"));
        // After an accepted log-on, the label shows the identity's NTI 999, not the 123 that was
        // logged on with.
        if (result == DirectoryClient::LogonResult::Accepted)
            QCOMPARE(label.last().at(0).toString(), QStringLiteral("999"));  // the settings' NTI
        // Messages leave from the address the directory took, and only from that one.
        QCOMPARE(fx.client.reportedAddress(), result == DirectoryClient::LogonResult::Accepted
                                                  ? QStringLiteral("127.0.0.1")
                                                  : QString());
    }

    void logonUnreachable_data() {
        QTest::addColumn<bool>("listening");
        QTest::newRow("connection refused") << false;
        QTest::newRow("server never answers") << true;
    }
    void logonUnreachable() {
        QFETCH(bool, listening);
        Fixture fx;
        // A fallback that never answers leaves the connection open, so the 300 ms time-out set
        // below ends the request.
        fx.server.fallback = ScriptedReply::never();
        if (!listening) {
            fx.client.setServer(*directory::parseServerAddress(
                QStringLiteral("127.0.0.1:%1").arg(ScriptedHttpServer::closedPort())));
        }
        fx.client.setTimeoutMs(300);
        fx.session.LoginAccepted = true;
        QSignalSpy terminate(&fx.client, &DirectoryClient::terminateRequested);
        QSignalSpy label(&fx.client, &DirectoryClient::ownNtiChanged);
        std::optional<DirectoryClient::LogonResult> got;
        fx.client.Logon("1", "2", "127.0.0.1", [&](auto r) { got = r; });
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 5000);
        QCOMPARE(*got, DirectoryClient::LogonResult::Unreachable);
        QCOMPARE(fx.session.RequestState, -1);
        QCOMPARE(fx.session.LoginAccepted, true);  // keeps its value
        // The failure label is emitted exactly once, even though two kinds of failure are covered.
        QCOMPARE(label.count(), 1);
        QCOMPARE(label.first().at(0).toString(), QStringLiteral("Connexion impossible"));
        QCOMPARE(fx.prompts.asked.size(), 1);
        QCOMPARE(fx.prompts.asked.first().text, kUnreachable);
        QCOMPARE(fx.prompts.asked.first().kind, Prompts::Kind::Error);
        QCOMPARE(terminate.count(), 1);
        // A refused connection never reaches the server; a silent server has recorded the request.
        QCOMPARE(fx.server.requests.size(), listening ? 1 : 0);
    }

    // The failed log-on's question: "Réessayer" sends it again, "Continuer hors ligne" goes
    // offline with the retry running, "Quitter" ends the program.
    void logonFailureChoices_data() {
        using A = Prompts::Answer;
        using R = DirectoryClient::LogonResult;
        QTest::addColumn<QByteArray>("failure");
        QTest::addColumn<QList<Prompts::Answer>>("answers");
        QTest::addColumn<R>("result");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("ends");
        // A body with no lines gives Unreachable, and the "Database error 42" body gives
        // ServerFailure.
        const QByteArray noLines = page("\r\n");
        const QByteArray error = page("Database error 42\r\n");
        // A row that ends accepted makes one request more than there are Retry answers; an Offline
        // or Quit row ends on the failure.
        QTest::newRow("unreachable, retry, accepted")
            << noLines << QList<A>{A::Retry} << R::Accepted << 2 << false << false;
        QTest::newRow("unreachable, retry twice, accepted")
            << noLines << QList<A>{A::Retry, A::Retry} << R::Accepted << 3 << false << false;
        QTest::newRow("unreachable, offline")
            << noLines << QList<A>{A::Offline} << R::Unreachable << 1 << true << false;
        QTest::newRow("unreachable, retry, offline")
            << noLines << QList<A>{A::Retry, A::Offline} << R::Unreachable << 2 << true << false;
        QTest::newRow("unreachable, quit")
            << noLines << QList<A>{A::Quit} << R::Unreachable << 1 << false << true;
        QTest::newRow("server error, retry, accepted")
            << error << QList<A>{A::Retry} << R::Accepted << 2 << false << false;
        QTest::newRow("server error, offline")
            << error << QList<A>{A::Offline} << R::ServerFailure << 1 << true << false;
        QTest::newRow("server error, quit")
            << error << QList<A>{A::Quit} << R::ServerFailure << 1 << false << true;
    }
    void logonFailureChoices() {
        QFETCH(QByteArray, failure);
        QFETCH(QList<Prompts::Answer>, answers);
        QFETCH(int, requests);
        QFETCH(bool, offline);
        QFETCH(bool, ends);
        Fixture fx;
        // Each Retry meets the failure once more; the request after the retries is accepted.
        for (qsizetype i = 0; i < answers.size(); ++i)
            fx.server.enqueue(ScriptedReply::http(200, failure));
        // The fallback accepts every request after the queued failures.
        fx.server.fallback = ScriptedReply::http(200, page("Bienvenue\r\n"));
        fx.prompts.answers = answers;
        QSignalSpy terminate(&fx.client, &DirectoryClient::terminateRequested);
        QSignalSpy offlineChanged(&fx.client, &DirectoryClient::offlineChanged);
        std::optional<DirectoryClient::LogonResult> got;
        fx.client.Logon("123", "pw", "127.0.0.1", [&](auto r) {
            // The continuation runs only once, after the last attempt, however many retries came
            // before.
            QVERIFY(!got);
            got = r;
        });
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 5000);
        QTEST(*got, "result");
        QCOMPARE(fx.server.requests.size(), requests);
        // Each retry sends the same target as the first attempt.
        for (const RecordedRequest& r : fx.server.requests)
            QCOMPARE(r.target, fx.server.requests.first().target);
        QCOMPARE(fx.prompts.asked.size(), answers.size());
        QCOMPARE(fx.client.offline(), offline);
        QCOMPARE(offlineChanged.count(), offline ? 1 : 0);
        // Going offline leaves exactly one timer running, the log-on retry, at kRetryMs.
        QCOMPARE(fx.timers.running(), offline ? QStringList{"log-on retry"} : QStringList{});
        if (offline)
            QCOMPARE(fx.timers["log-on retry"].interval(), DirectoryClient::kRetryMs);
        QCOMPARE(terminate.count(), ends ? 1 : 0);
        QCOMPARE(fx.session.LoginAccepted, *got == DirectoryClient::LogonResult::Accepted);
    }

    // Offline, the log-on goes again at each retry without a word, until the directory answers
    // it; accepted shows the NTI again, refused leaves the log-on to the user.
    void offlineRetriesUntilAnswered_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("accepted") << page("Bienvenue\r\n") << true;
        QTest::newRow("refused") << page("ERREUR\r\n") << false;
    }
    void offlineRetriesUntilAnswered() {
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        Fixture fx;
        // An interval unlike the default shows that the retry timer uses the value set here.
        fx.client.setRetryIntervalMs(1234);
        // The first attempt goes to a closed port and fails, and the scripted Offline answer takes
        // the client offline.
        fx.client.setServer(*directory::parseServerAddress(
            QStringLiteral("127.0.0.1:%1").arg(ScriptedHttpServer::closedPort())));
        fx.prompts.answers = {Prompts::Answer::Offline};
        QSignalSpy offlineChanged(&fx.client, &DirectoryClient::offlineChanged);
        QSignalSpy label(&fx.client, &DirectoryClient::ownNtiChanged);
        bool done = false;
        fx.client.Logon("123", "pw", "127.0.0.1", [&](auto) { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QVERIFY(fx.client.offline());
        QCOMPARE(fx.timers["log-on retry"].interval(), 1234);
        // Still nobody there: no question, the next retry is set.
        fx.timers.fire("log-on retry");
        // The failed retry asks nothing and re-arms its own timer.
        QTRY_COMPARE_WITH_TIMEOUT(fx.timers.running(), QStringList{"log-on retry"}, 5000);
        QCOMPARE(fx.prompts.asked.size(), 1);
        QVERIFY(fx.client.offline());
        QCOMPARE(label.last().at(0).toString(), QStringLiteral("Connexion impossible"));
        // The directory is back.
        fx.client.setServer(*directory::parseServerAddress(fx.server.base()));
        fx.server.enqueue(ScriptedReply::http(200, answer));
        fx.timers.fire("log-on retry");
        QTRY_VERIFY_WITH_TIMEOUT(!fx.client.offline(), 5000);
        // Only the retry after the server's return reached the scripted server.
        QCOMPARE(fx.server.requests.size(), 1);
        QCOMPARE(fx.server.requests.first().target,
                 QByteArray("/telephone/demarrage.asp?NTI=123&pass=pw&IP=127.0.0.1&VER=1.3.0"));
        // offlineChanged fired twice, for going offline and coming back; even a refusal ends the
        // offline state.
        QCOMPARE(offlineChanged.count(), 2);
        QCOMPARE(offlineChanged.last().at(0).toBool(), false);
        QCOMPARE(fx.session.LoginAccepted, accepted);
        QCOMPARE(fx.timers.running(), QStringList{});
        QCOMPARE(fx.prompts.asked.size(), 1);
        // A refusal leaves the failure label in place, and the log-on is left to the user.
        QCOMPARE(label.last().at(0).toString(),
                 accepted ? QStringLiteral("999") : QStringLiteral("Connexion impossible"));
    }

    // A log-on sent while offline (a new identity) replaces the retried one.
    void newerLogonSupersedesTheRetry() {
        Fixture fx;
        // A body with no lines makes the first log-on Unreachable.
        fx.server.enqueue(ScriptedReply::http(200, page("\r\n")));
        fx.prompts.answers = {Prompts::Answer::Offline};
        bool first = false;
        fx.client.Logon("123", "pw", "127.0.0.1", [&](auto) { first = true; });
        QTRY_VERIFY_WITH_TIMEOUT(first, 5000);
        QVERIFY(fx.client.offline());
        fx.server.enqueue(ScriptedReply::http(200, page("Bienvenue\r\n")));
        std::optional<DirectoryClient::LogonResult> got;
        fx.client.Logon("456", "pw2", "127.0.0.1", [&](auto r) { got = r; });
        // The new Logon stops the retry timer before returning.
        QCOMPARE(fx.timers.running(), QStringList{});
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 5000);
        QCOMPARE(*got, DirectoryClient::LogonResult::Accepted);
        QVERIFY(!fx.client.offline());
        QVERIFY(fx.server.requests.last().target.contains("NTI=456"));
    }

    void lookUp_data() {
        QTest::addColumn<bool>("placing");
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("lines");
        // The value is the text after the first line's ':' up to "<br>"; AnswerLines keeps the
        // lines with that prefix removed but "<br>" still present.
        const QByteArray found = page("Adresse:10.0.0.7<br>\r\nDupont<br>\r\nJean<br>\r\n");
        const QStringList foundLines{"10.0.0.7<br>", "Dupont<br>", "Jean<br>"};
        QTest::newRow("address, placing")
            << true << ScriptedReply::http(200, found) << "10.0.0.7" << foundLines;
        QTest::newRow("address, incoming")
            << false << ScriptedReply::http(200, found) << "10.0.0.7" << foundLines;
        // "N" and "n" both give "N", "NO" gives "No" and "encom" gives "EnCom", so the answer
        // words are matched without regard to case.
        QTest::newRow("N") << true << ScriptedReply::html("ip:N<br>\r\n") << "N"
                           << QStringList{"N<br>"};
        QTest::newRow("n") << true << ScriptedReply::html("ip:n<br>\r\n") << "N"
                           << QStringList{"n<br>"};
        QTest::newRow("NO") << true << ScriptedReply::html("ip:NO<br>\r\n") << "No"
                            << QStringList{"NO<br>"};
        QTest::newRow("encom") << false << ScriptedReply::html("ip:encom<br>\r\n") << "EnCom"
                               << QStringList{"encom<br>"};
        // "ERREUR" gives "Err", yet its line still reaches AnswerLines.
        QTest::newRow("ERREUR") << true << ScriptedReply::html("ERREUR\r\n") << "Err"
                                << QStringList{"ERREUR"};
        QTest::newRow("no lines") << true << ScriptedReply::html("\r\n") << "Err" << QStringList{};
        QTest::newRow("no >") << true << ScriptedReply::http(200, "ip:N<br>") << "Err"
                              << QStringList{};
        QTest::newRow("server fault page")
            << true << ScriptedReply::http(500, "") << "Err" << QStringList{};
        // Without Content-Length, the body is read until the server closes the connection.
        QTest::newRow("no Content-Length")
            << true << ScriptedReply::http(200, found, false) << "10.0.0.7" << foundLines;
        // A long head pushes the lines past several reads of the HTTP component.
        ScriptedReply pieces;
        const QByteArray longPage =
            "<html><head><!--" + QByteArray(2500, '-') + "--></head>" + found;
        // The first piece holds the status line and 1000 bytes of body, the rest follows in pieces
        // 30 ms apart, and the answer lines arrive only in the last piece.
        pieces.pieces = {"HTTP/1.0 200 OK\r\n\r\n" + longPage.left(1000), longPage.mid(1000, 1000),
                         longPage.mid(2000)};
        pieces.gapMs = 30;
        QTest::newRow("long body in several reads") << true << pieces << "10.0.0.7" << foundLines;
    }
    void lookUp() {
        QFETCH(bool, placing);
        QFETCH(ScriptedReply, reply);
        QFETCH(QString, result);
        QFETCH(QStringList, lines);
        Fixture fx;
        fx.server.enqueue(reply);
        std::optional<directory::LookUpAnswer> got;
        // The Caller page is used when placing a call and the Callee page for an incoming one; the
        // target checked below shows which.
        fx.client.LookUpNti(placing ? directory::LookUpPage::Caller : directory::LookUpPage::Callee,
                            "4&56", [&](const directory::LookUpAnswer& a) { got = a; });
        QCOMPARE(fx.session.RequestKind, 2);
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 5000);
        QCOMPARE(got->value, result);
        // hasName holds only when at least three lines came back.
        QCOMPARE(got->hasName, lines.size() >= 3);
        if (!lines.isEmpty())
            QCOMPARE(fx.session.AnswerLines, lines);
        const QByteArray page = placing ? "get_info_nti_c.asp" : "get_info_nti_r.asp";
        QCOMPARE(fx.server.requests.first().target,
                 "/telephone/" + page + "?NTI=999&pass=own%20pw&NTI2=4%2656");
    }

    void closingRequests() {
        Fixture fx;
        fx.server.enqueue(ScriptedReply::html("whatever\r\n"));
        fx.server.enqueue(ScriptedReply::http(500, ""));
        int done = 0;
        // Logoff uses the NTI and password passed to it, while ReportCallEnd uses the identity;
        // both name the password parameter "Pass".
        fx.client.Logoff("123", "a b", [&] { ++done; });
        fx.client.ReportCallEnd([&] { ++done; });
        // The log-off is in flight, so the call-end report waits in the queue.
        QCOMPARE(fx.client.queuedRequests(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(done, 2, 5000);
        QCOMPARE(fx.server.requests.size(), 2);
        QCOMPARE(fx.server.requests.at(0).target,
                 QByteArray("/telephone/fermeture.asp?NTI=123&Pass=a%20b"));
        QCOMPARE(fx.server.requests.at(1).target,
                 QByteArray("/telephone/f_appel.asp?NTI=999&Pass=own%20pw"));
        QCOMPARE(fx.session.RequestKind, 3);
        // After the 500 reply, RequestKind and RequestState belong to the call-end report; both
        // continuations still ran and no question was asked.
        QCOMPARE(fx.session.RequestState, -1);
        QVERIFY(fx.prompts.asked.isEmpty());
    }

    void pages() {
        Fixture fx;
        fx.client.OpenTMailPage("123");
        // Opening pages only emits pageRequested, at once, without any request to the server.
        fx.client.openPage(directory::signUpPage());
        QCOMPARE(fx.opened, (QStringList{fx.url("/telephone/message.asp?NTI=123"),
                                         fx.url("/telephone/inscription.asp?")}));
    }

    // A look-up asked for during a log-on waits for it and gets its own answer.
    void queuedInOrder() {
        Fixture fx;
        ScriptedReply slowLogon;
        const QByteArray body = page("ERREUR\r\n");
        // The headers arrive first and the body 400 ms later, so the log-on is still open when the
        // look-up is asked for.
        slowLogon.pieces = {
            "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n",
            body};
        slowLogon.gapMs = 400;
        fx.server.enqueue(slowLogon);
        fx.server.enqueue(ScriptedReply::html("ip:10.1.2.3<br>\r\nA<br>\r\nB<br>\r\n"));
        QStringList events;
        qsizetype requestsAtLogonAnswer = -1;
        fx.client.Logon("1", "2", "127.0.0.1", [&](auto r) {
            // Inside the continuation, the session fields still hold the log-on's kind and lines,
            // and only one request has reached the server.
            requestsAtLogonAnswer = fx.server.requests.size();
            // In the enum, the refused result converts to 1 and accepted to 0, as the event
            // strings show.
            events << QStringLiteral("logon %1").arg(int(r));
            QCOMPARE(fx.session.RequestKind, 1);
            QCOMPARE(fx.session.AnswerLines, QStringList{"ERREUR"});
        });
        fx.client.LookUpNti(
            directory::LookUpPage::Callee, "5",
            [&](const directory::LookUpAnswer& a) { events << "lookup " + a.value; });
        // Until the log-on is answered, the client reports busy and holds the look-up in its
        // queue.
        QVERIFY(fx.client.isBusy());
        QCOMPARE(fx.client.queuedRequests(), 1);
        QCOMPARE(fx.session.RequestKind, 1);
        QTRY_COMPARE(fx.server.requests.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, 5000);
        // The look-up went out only once the log-on had been answered.
        QCOMPARE(requestsAtLogonAnswer, 1);
        QCOMPARE(events, (QStringList{"logon 1", "lookup 10.1.2.3"}));
        QVERIFY(fx.server.requests.at(1).target.startsWith("/telephone/get_info_nti_r.asp?"));
        QCOMPARE(fx.session.RequestKind, 2);
        QVERIFY(!fx.client.isBusy());
    }

    void queuedSurvivesFailure_data() {
        QTest::addColumn<ScriptedReply>("failure");
        // A time-out, an empty body and a body without markup all make the first look-up answer
        // "Err".
        QTest::newRow("time-out") << ScriptedReply::never();
        QTest::newRow("empty body") << ScriptedReply::http(200, "");
        QTest::newRow("unreadable") << ScriptedReply::http(200, "no markup");
    }
    void queuedSurvivesFailure() {
        QFETCH(ScriptedReply, failure);
        Fixture fx;
        fx.client.setTimeoutMs(300);
        fx.server.enqueue(failure);
        fx.server.enqueue(ScriptedReply::html("ip:EnCom<br>\r\n"));
        QStringList results;
        auto record = [&](const directory::LookUpAnswer& a) { results << a.value; };
        fx.client.LookUpNti(directory::LookUpPage::Callee, "5", record);
        fx.client.LookUpNti(directory::LookUpPage::Callee, "6", record);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 5000);
        QCOMPARE(results, (QStringList{"Err", "EnCom"}));
        QCOMPARE(fx.server.requests.size(), 2);
        // The second look-up is still sent after the failure and gets its own NTI.
        QVERIFY(fx.server.requests.at(1).target.endsWith("NTI2=6"));
    }

    // A continuation that opens a modal window which sends its own request (the login dialog
    // after a refusal) does not block the queue: the request queued before it runs first.
    void requestFromNestedLoop() {
        Fixture fx;
        fx.server.enqueue(ScriptedReply::html("ERREUR\r\n"));
        fx.server.enqueue(ScriptedReply::html("ip:No<br>\r\n"));
        fx.server.enqueue(ScriptedReply::html("Bienvenue\r\n"));
        QStringList events;
        // The refused log-on's continuation runs a nested event loop around a second Logon, as a
        // modal window would.
        fx.client.Logon("1", "bad", "127.0.0.1", [&](auto) {
            events << "refused";
            QEventLoop modal;
            fx.client.Logon("1", "good", "127.0.0.1", [&](auto r) {
                events << QStringLiteral("second logon %1").arg(int(r));
                modal.quit();
            });
            // This single-shot timer ends the nested loop after 5 s even if the second log-on
            // never answers.
            QTimer::singleShot(5000, &modal, &QEventLoop::quit);
            modal.exec();
        });
        fx.client.LookUpNti(
            directory::LookUpPage::Callee, "5",
            [&](const directory::LookUpAnswer& a) { events << "lookup " + a.value; });
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 3, 6000);
        // The look-up queued before the second log-on runs inside the nested loop, ahead of that
        // log-on.
        QCOMPARE(events, (QStringList{"refused", "lookup No", "second logon 0"}));
        QVERIFY(fx.session.LoginAccepted);
    }

    void destroyedWithRequestsPending() {
        ScriptedHttpServer server;
        server.fallback = ScriptedReply::never();
        ClientSession session;
        RecordingPrompts prompts;
        bool called = false;
        {
            // This client has no ManualTimers, and it is destroyed with the log-on in flight and
            // the call-end report still queued.
            DirectoryClient client(session, prompts);
            client.setServer(*directory::parseServerAddress(server.base()));
            client.Logon("1", "2", "127.0.0.1", [&](auto) { called = true; });
            client.ReportCallEnd([&] { called = true; });
            QTRY_COMPARE(server.requests.size(), 1);
        }
        // Once the server sees the connection gone, nothing is left to call back.
        QTRY_COMPARE(server.closedConnections, 1);
        // Destroying the client calls neither continuation and asks no question.
        QVERIFY(!called);
        QVERIFY(prompts.asked.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDirectoryClient)
#include "test_directoryclient.moc"
