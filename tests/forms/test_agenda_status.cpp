// The address book's status check: against the real directory server, and against a scripted
// server for the answers the real one never gives.
#include <QSignalSpy>
#include <QTest>

#include "support/agendafixture.h"
#include "support/directoryfixture.h"
#include "support/scriptedhttpserver.h"

// Registers ScriptedReply with the meta-type system so that QTest::addColumn and QFETCH can carry
// it in data rows.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

// Joins the strings into one reply body, each converted to Latin-1 and ended by CRLF, so that each
// NTI gets its own line; an empty list gives an empty body.
QByteArray lines(const QStringList& list) {
    QByteArray out;
    for (const QString& l : list)
        out += l.toLatin1() + "\r\n";
    return out;
}

}  // namespace

// Each slot builds its own server and AgendaFixture, so no test relies on state left behind by
// another.
class TestAgendaStatus : public QObject {
    Q_OBJECT

private slots:
    // 45 contacts: three requests of 20, 20 and 5 NTIs, each numbered from the bottom row up,
    // and every row gets the status the server holds for its NTI.
    void fortyFiveContactsAgainstRealServer() {
        directorytest::DirectoryFixture server;
        // start() returns an empty string on success and text beginning with "skip" when no
        // directory server can run here; the test skips on that text and fails on any other.
        const QString failure = server.start();
        if (failure.startsWith(QLatin1String("skip")))
            QSKIP(qPrintable(failure));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        // NTI 1001 + i: i % 4 == 0 connected, 1 registered but away, 2 unknown, 3 in a call.
        QList<ContactRecord> records;
        QHash<QString, std::pair<QString, int>> expected;
        for (int i = 0; i < 45; ++i) {
            // Over four iterations, i = 0..3 covers NTIs 1001..1004, and the cases repeat from
            // there, so every status appears 11 or 12 times among the 45.
            const qint32 nti = 1001 + i;
            records.append({nti, QStringLiteral("Nom%1").arg(i), {}, {}});
            const QString pw = QStringLiteral("pw%1").arg(nti);
            switch (i % 4) {
                case 0:
                    QVERIFY(
                        server.addSubscriber(nti, pw, QStringLiteral("A"), QStringLiteral("B")));
                    QCOMPARE(server.logOn(nti, pw, QStringLiteral("127.0.0.5")).status, 200);
                    // Each pair holds the status text and the image index the row must show; the
                    // key is the NTI text that column 0 holds.
                    expected[QString::number(nti)] = {TFormAgenda::kConnected, 0};
                    break;
                case 1:
                    QVERIFY(
                        server.addSubscriber(nti, pw, QStringLiteral("A"), QStringLiteral("B")));
                    expected[QString::number(nti)] = {TFormAgenda::kNotConnected, 1};
                    break;
                case 2:
                    expected[QString::number(nti)] = {TFormAgenda::kUnknownNti, 2};
                    break;
                case 3:
                    QVERIFY(
                        server.addSubscriber(nti, pw, QStringLiteral("A"), QStringLiteral("B")));
                    QCOMPARE(server.logOn(nti, pw, QStringLiteral("127.0.0.6")).status, 200);
                    // Looking up a connected subscriber to call it puts the caller in a call.
                    QVERIFY(server.lookUp(true, nti, pw, QString::number(1001))
                                .lines.value(0)
                                .startsWith(QLatin1String("IP:127.0.0.5")));
                    expected[QString::number(nti)] = {TFormAgenda::kInCall, 3};
                    break;
            }
        }
        // Points the form at the live server on loopback, at the port that start() chose.
        AgendaFixture f(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        QVERIFY(f.writeContacts(records));
        TFormAgenda& form = f.open();
        QCOMPARE(f.rowCount(), 45);
        QSignalSpy finished(&form, &TFormAgenda::statusCheckFinished);
        form.VerifyAllClick();
        QVERIFY(finished.wait(20000));

        // With first = 1005 and last = 1001 it returns
        // "?NBNTI=5&1=1005&2=1004&3=1003&4=1002&5=1001", with k counting up while the NTI counts
        // down.
        auto batch = [](int first, int last) {  // NTIs first down to last
            QString path = QStringLiteral("/telephone/test_nti.asp?NBNTI=%1").arg(first - last + 1);
            for (int nti = first, k = 1; nti >= last; --nti, ++k)
                path += QStringLiteral("&%1=%2").arg(k).arg(nti);
            return path;
        };
        // The 45 rows go out as 20, 20 and 5, beginning with the highest NTIs, so the last batch
        // holds 1005 down to 1001.
        QCOMPARE(f.paths(), (QStringList{batch(1045, 1026), batch(1025, 1006), batch(1005, 1001)}));
        for (int i = 0; i < f.rowCount(); ++i) {
            // Rows are matched by their NTI text, so the status checks do not depend on the order
            // of the rows.
            const auto want = expected.value(f.text(i, 0));
            QCOMPARE(f.text(i, 1), want.first);
            QCOMPARE(form.stateImage(i), want.second);
            QVERIFY(!f.icon(i).isNull());
        }
        // A check that succeeds must never put a prompt in front of the user.
        QVERIFY(f.prompts.asked.isEmpty());
    }

    // Codes in any letter case, for the third NTI of a batch as for the first.
    void codes_data() {
        QTest::addColumn<int>("k");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("image");
        // Any code that matches none of the in-call, away or unknown forms falls through to
        // kConnected, as the empty code, "Oui" and an address show.
        const QString connected = TFormAgenda::kConnected;
        QTest::newRow("EnCom") << 3 << "3=EnCom<br>" << TFormAgenda::kInCall << 3;
        QTest::newRow("encom") << 3 << "3=encom<br>" << TFormAgenda::kInCall << 3;
        QTest::newRow("no") << 3 << "3=no<br>" << TFormAgenda::kNotConnected << 1;
        QTest::newRow("NO") << 1 << "1=NO<br>" << TFormAgenda::kNotConnected << 1;
        QTest::newRow("n") << 1 << "1=n<br>" << TFormAgenda::kUnknownNti << 2;
        QTest::newRow("empty code") << 3 << "3=<br>" << connected << 0;
        QTest::newRow("Oui") << 1 << "1=Oui<br>" << connected << 0;
        QTest::newRow("an address") << 2 << "2=10.0.0.7<br>" << connected << 0;
        // The code is still read when the line ends in something other than "<br>"; "1=x" is
        // shorter than prefix plus terminator and still counts as connected.
        QTest::newRow("other terminator") << 3 << "3=EnCom____" << TFormAgenda::kInCall << 3;
        QTest::newRow("shorter than prefix and terminator") << 1 << "1=x" << connected << 0;
        // k = 12 needs a batch of at least 12 NTIs, which is why every row builds 12 contacts.
        QTest::newRow("two-digit k") << 12 << "12=No<br>" << TFormAgenda::kNotConnected << 1;
    }
    void codes() {
        QFETCH(int, k);
        QFETCH(QString, line);
        QFETCH(QString, status);
        QFETCH(int, image);
        ScriptedHttpServer http;
        QStringList answer;
        // Every line except line k answers "N", so a misparsed line would show up as a wrong
        // status on a neighbouring row.
        for (int j = 1; j <= 12; ++j)
            answer << (j == k ? line : QStringLiteral("%1=N<br>").arg(j));
        http.enqueue(ScriptedReply::html(lines(answer)));
        AgendaFixture f(http.base());
        QList<ContactRecord> records;
        for (int i = 0; i < 12; ++i)
            records.append({100 + i, {}, {}, {}});
        QVERIFY(f.writeContacts(records));
        TFormAgenda& form = f.open();
        QSignalSpy finished(&form, &TFormAgenda::statusCheckFinished);
        form.VerifyAllClick();
        QVERIFY(finished.wait(10000));
        QCOMPARE(http.requests.size(), 1);
        // The k-th NTI of the batch is the k-th row from the bottom.
        const int row = f.rowCount() - k;
        QCOMPARE(f.text(row, 1), status);
        QCOMPARE(form.stateImage(row), image);
        // Checks a neighbour of row k that read "N": the bottom row, or the one above it when k is
        // 1, so that the replaced line has not shifted the lines around it.
        QCOMPARE(f.text(f.rowCount() - (k == 1 ? 2 : 1), 1), TFormAgenda::kUnknownNti);
    }

    // An answer with fewer lines than NTIs updates the rows it has lines for, leaves the
    // others, and the next batch is still sent.
    void fewerLinesThanNtis() {
        ScriptedHttpServer http;
        // The first batch holds NTIs 25 down to 6 but gets only three lines, so only rows 25, 24
        // and 23 change; rows 22 to 6 keep their earlier status.
        http.enqueue(ScriptedReply::html("1=EnCom<br>\r\n2=No<br>\r\n3=N<br>\r\n"));
        http.enqueue(
            ScriptedReply::html("1=Oui<br>\r\n2=Oui<br>\r\n3=Oui<br>\r\n4=Oui<br>\r\n"
                                "5=Oui<br>\r\n"));
        AgendaFixture f(http.base());
        QList<ContactRecord> records;
        for (int i = 1; i <= 25; ++i)
            records.append({i, {}, {}, {}});
        QVERIFY(f.writeContacts(records));
        TFormAgenda& form = f.open();
        QSignalSpy finished(&form, &TFormAgenda::statusCheckFinished);
        form.VerifyAllClick();
        QVERIFY(finished.wait(10000));
        QCOMPARE(http.requests.size(), 2);
        // The second request carries the five remaining NTIs, beginning with 5.
        QVERIFY(http.requests.at(1).target.startsWith("/telephone/test_nti.asp?NBNTI=5&1=5&"));
        QStringList want;
        for (int i = 1; i <= 5; ++i)
            want << TFormAgenda::kConnected;
        for (int i = 6; i <= 22; ++i)
            want << TFormAgenda::kNotConnected;
        // Row indexes 22, 23 and 24 hold NTIs 23, 24 and 25, which read the lines "N", "No" and
        // "EnCom" of the first answer.
        want << TFormAgenda::kUnknownNti << TFormAgenda::kNotConnected << TFormAgenda::kInCall;
        QCOMPARE(f.column(1), want);
        // Index 10 is NTI 11, which is in the first batch but has no line, so its image stays -1;
        // index 23 is NTI 24, which read "No".
        QCOMPARE(form.stateImage(10), -1);  // never checked: no image
        QCOMPARE(form.stateImage(23), 1);
    }

    // A failed request, or "error" in the first line, ends the whole check silently: rows keep
    // their statuses and no further batch is sent.
    void failureEndsCheckSilently_data() {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("error line")
            << ScriptedReply::html("error: annuaire indisponible\r\n") << true;
        QTest::newRow("no body") << ScriptedReply::http(500, QByteArray()) << true;
        // The unreachable row points at a closed port, so its reply is never served.
        QTest::newRow("unreachable") << ScriptedReply{} << false;
    }
    void failureEndsCheckSilently() {
        QFETCH(ScriptedReply, reply);
        QFETCH(bool, reachable);
        ScriptedHttpServer http;
        http.enqueue(reply);
        AgendaFixture f(reachable
                            ? http.base()
                            : QStringLiteral("127.0.0.1:%1").arg(ScriptedHttpServer::closedPort()));
        QList<ContactRecord> records;
        // Thirty contacts would need a second batch of 10; that it is never sent is what proves
        // the check ended.
        for (int i = 1; i <= 30; ++i)
            records.append({i, {}, {}, {}});
        QVERIFY(f.writeContacts(records));
        TFormAgenda& form = f.open();
        QSignalSpy finished(&form, &TFormAgenda::statusCheckFinished);
        form.VerifyAllClick();
        QVERIFY(finished.wait(10000));
        // f.requested counts the requests the form tried, while http.requests counts those that
        // reached the server, which is none when the port is closed.
        QCOMPARE(f.requested.size(), 1);
        QCOMPARE(http.requests.size(), reachable ? 1 : 0);
        // Every row keeps kNotConnected, the status it had before any check.
        QCOMPARE(f.column(1), QStringList(30, TFormAgenda::kNotConnected));
        QVERIFY(f.prompts.asked.isEmpty());
        QVERIFY(!form.checkRunning());
    }

    // Showing the window refreshes the statuses and then clears the main window's loading
    // flag, also when the check failed; an empty book sends nothing.
    void showingChecksThenClearsLoadingFlag_data() {
        QTest::addColumn<int>("contacts");
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("requests");
        // With no contacts nothing is sent and the reply goes unused, yet the flag must still
        // clear.
        QTest::newRow("empty book") << 0 << ScriptedReply{} << 0;
        QTest::newRow("answered") << 3
                                  << ScriptedReply::html("1=Oui<br>\r\n2=No<br>\r\n3=N<br>\r\n")
                                  << 1;
        QTest::newRow("failed") << 3 << ScriptedReply::http(503, "") << 1;
    }
    void showingChecksThenClearsLoadingFlag() {
        QFETCH(int, contacts);
        QFETCH(ScriptedReply, reply);
        QFETCH(int, requests);
        ScriptedHttpServer http;
        http.enqueue(reply);
        AgendaFixture f(http.base());
        QList<ContactRecord> records;
        for (int i = 1; i <= contacts; ++i)
            records.append({i, {}, {}, {}});
        QVERIFY(f.writeContacts(records));
        TFormAgenda& form = f.open();
        // The flag is set before show() so that only the check started by showing the window can
        // clear it.
        f.session.LoadingAddressBook = true;
        form.show();
        // Polls while running the event loop, for up to 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(!f.session.LoadingAddressBook, 10000);
        QCOMPARE(http.requests.size(), requests);
        // In all three cases, showing the window leaves it 224 high with Modifier, Appeler and
        // Supprimer disabled.
        QCOMPARE(form.height(), 224);
        QVERIFY(!form.Modifier->isEnabled());
        QVERIFY(!form.Appeler->isEnabled());
        QVERIFY(!form.Supprimer->isEnabled());
    }

    // A check started while another runs replaces it: the older answer is ignored.
    void newerCheckReplacesRunningOne() {
        ScriptedHttpServer http;
        ScriptedReply slow = ScriptedReply::html("1=EnCom<br>\r\n");
        // An empty first piece and a 300 ms gap hold back the body, so the first check is still
        // waiting when the second one starts.
        slow.pieces.prepend(QByteArray());
        slow.gapMs = 300;
        http.enqueue(slow);
        http.enqueue(ScriptedReply::html("1=No<br>\r\n"));
        AgendaFixture f(http.base());
        QVERIFY(f.writeContacts({{7, {}, {}, {}}}));
        TFormAgenda& form = f.open();
        QSignalSpy finished(&form, &TFormAgenda::statusCheckFinished);
        bool firstDone = false;
        // The first check's callback has run by the time the second click returns, so a replaced
        // check completes at once rather than when its answer arrives.
        form.VerifyAllClick([&] { firstDone = true; });
        form.VerifyAllClick();
        QVERIFY(firstDone);
        // statusCheckFinished fires once for the replaced check and once for the newer one, and
        // both requests go out.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(f.requested.size(), 2, 10000);
        // The row shows "No" from the newer answer; the EnCom that arrives later is ignored.
        QCOMPARE(f.text(0, 1), TFormAgenda::kNotConnected);
        QCOMPARE(form.stateImage(0), 1);
    }
};

// QTEST_MAIN supplies main() and runs every private slot; the moc include is needed because
// Q_OBJECT is declared in this .cpp.
QTEST_MAIN(TestAgendaStatus)
#include "test_agenda_status.moc"
