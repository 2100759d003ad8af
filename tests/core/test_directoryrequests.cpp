/*
 * Checks the directory request helpers: server addresses are normalized to a base or refused,
 * values are percent-encoded, request paths are built from those encoded values, answer pages are
 * cut into trimmed lines, and those lines are read into look-up, address book, contact and logon
 * results. Each data function feeds rows to the slot of the same name, which calls one helper and
 * compares its result with the row. The reading tests follow the client's chain: cutAnswerLines
 * gives lines, stripLookUpLabel strips the first one, and the read functions take the answered
 * flag plus those lines.
 */
#include <QTest>

#include "core/directoryrequests.h"

using namespace directory;

class TestDirectoryRequests : public QObject {
    Q_OBJECT
private slots:
    void serverAddress_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("base");  // empty: refused
        QTest::newRow("default") << DefaultServer << "http://127.0.0.1:8711";
        QTest::newRow("host only") << "dir.example"
                                   << "http://dir.example:80";
        QTest::newRow("http scheme") << "http://dir.example:8080"
                                     << "http://dir.example:8080";
        QTest::newRow("HTTPS scheme") << "HTTPS://dir.example"
                                      << "https://dir.example:443";
        QTest::newRow("trailing slash") << "https://dir.example:8443/"
                                        << "https://dir.example:8443";
        QTest::newRow("ipv6") << "[::1]:8711"
                              << "http://[::1]:8711";
        // A path is refused with or without a scheme; only a lone trailing slash is tolerated, as
        // the row above shows.
        QTest::newRow("path") << "dir.example/telephone"
                              << "";
        QTest::newRow("scheme path") << "http://dir.example/x/"
                                     << "";
        QTest::newRow("empty") << ""
                               << "";
        // Also refused: a port with no host, a port such as 99999 that is outside the TCP range,
        // and an ftp scheme.
        QTest::newRow("port only") << ":8711"
                                   << "";
        QTest::newRow("bad port") << "dir.example:99999"
                                  << "";
        QTest::newRow("other scheme") << "ftp://dir.example"
                                      << "";
    }
    void serverAddress() {
        QFETCH(QString, text);
        QFETCH(QString, base);
        const auto address = parseServerAddress(text);
        // A refusal must be an empty optional, and base() is read only when a value came back.
        QCOMPARE(address.has_value(), !base.isEmpty());
        if (address)
            QCOMPARE(address->base(), base);
    }

    // Letters, digits and -._~ pass through, while the other characters here become %XX in
    // uppercase hex. Non-ASCII text is first taken to single bytes of code page 1252, so é is %E9
    // and € is %80, and 中, which that code page lacks, comes out as %3F.
    void encoding_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("plain") << "Abc123"
                               << "Abc123";
        QTest::newRow("unreserved") << "-._~"
                                    << "-._~";
        QTest::newRow("ampersand") << "a&b"
                                   << "a%26b";
        QTest::newRow("hash") << "a#b"
                              << "a%23b";
        QTest::newRow("percent") << "100%"
                                 << "100%25";
        QTest::newRow("space") << "a b"
                               << "a%20b";
        QTest::newRow("plus equals") << "+="
                                     << "%2B%3D";
        QTest::newRow("latin") << QStringLiteral("é") << "%E9";
        QTest::newRow("euro in 1252") << QStringLiteral("€") << "%80";
        QTest::newRow("not in 1252") << QStringLiteral("中") << "%3F";
        QTest::newRow("control") << "\r\n"
                                 << "%0D%0A";
        QTest::newRow("empty") << ""
                               << "";
    }
    void encoding() {
        QFETCH(QString, value);
        QFETCH(QString, encoded);
        QCOMPARE(encodeValue(value), encoded);
    }

    void paths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The password mixes reserved characters with a non-ASCII one to show that encoding
        // applies inside every path: %26 for &, %20 for the space, %23 for #, %25 for % and %E9
        // for é.
        const QString pw = QStringLiteral("p&w #5%é");
        const QString pwEnc = QStringLiteral("p%26w%20%235%25%E9");
        // Parameter names must match the server exactly and they differ by request: logon and
        // look-ups send pass, while logoff and call end send Pass. Logon appends VER=1.3.0 after
        // IP.
        QTest::newRow("logon") << logonPath("123", pw, "10.0.0.1")
                               << "/telephone/demarrage.asp?NTI=123&pass=" + pwEnc +
                                      "&IP=10.0.0.1&VER=1.3.0";
        QTest::newRow("logon empty") << logonPath("", "", "10.0.0.1")
                                     << "/telephone/demarrage.asp?NTI=&pass=&IP=10.0.0.1&VER=1.3.0";
        // The boolean picks the page, true for the _c look-up and false for the _r one. The third
        // value goes out as NTI2 and is encoded as well, so "4 5" becomes 4%205.
        QTest::newRow("look-up placing")
            << lookUpPath(true, "123", pw, "456")
            << "/telephone/get_info_nti_c.asp?NTI=123&pass=" + pwEnc + "&NTI2=456";
        QTest::newRow("look-up incoming")
            << lookUpPath(false, "123", "x", "4 5")
            << "/telephone/get_info_nti_r.asp?NTI=123&pass=x&NTI2=4%205";
        QTest::newRow("logoff") << logoffPath("123", pw)
                                << "/telephone/fermeture.asp?NTI=123&Pass=" + pwEnc;
        QTest::newRow("call end") << callEndPath("123", "x")
                                  << "/telephone/f_appel.asp?NTI=123&Pass=x";
        // Each NTI is sent under its 1-based position as the key, after NBNTI with the count. An
        // empty list still produces NBNTI=0 rather than an empty path.
        QTest::newRow("address book") << addressBookCheckPath({"11", "22", "3&3"})
                                      << "/telephone/test_nti.asp?NBNTI=3&1=11&2=22&3=3%263";
        QTest::newRow("address book empty")
            << addressBookCheckPath({}) << "/telephone/test_nti.asp?NBNTI=0";
        QTest::newRow("contact") << contactDetailsPath("77")
                                 << "/telephone/get_info_nti.asp?NTI=77";
        QTest::newRow("r-uzer") << tmailPage("123") << "/telephone/message.asp?NTI=123";
        QTest::newRow("new version") << newVersionPage() << "/telephone/nouveau.asp";
        QTest::newRow("messages") << messagesPage("1#2")
                                  << "/telephone/lire_messages.asp?NTI=1%232";
        QTest::newRow("sign-up") << signUpPage() << "/telephone/inscription.asp?";
        QTest::newRow("search") << subscriberSearchPage() << "/utilisateurs.asp";
    }
    void paths() {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(path, expected);
    }

    // Fills the list to exactly kMaxNtisPerCheck, which the NBNTI=20 prefix pins at 20, then adds
    // one more. An over-long list yields an empty path, not a truncated one.
    void addressBookLimit() {
        QStringList ntis;
        for (int i = 1; i <= kMaxNtisPerCheck; ++i)
            ntis << QString::number(i);
        const QString full = addressBookCheckPath(ntis);
        QVERIFY(full.startsWith("/telephone/test_nti.asp?NBNTI=20&1=1&2=2&"));
        QVERIFY(full.endsWith("&20=20"));
        ntis << "21";
        QVERIFY(addressBookCheckPath(ntis).isEmpty());
    }

    // cutAnswerLines keeps only the body: text starts after the > that closes the body tag, found
    // in any case, or after the first > when there is no body tag. Lines end only at CRLF and are
    // trimmed of blanks and control characters. Empty lines are dropped, and the exact line
    // </body> ends reading.
    void answerLines_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("typical")
            << "<html><head><title>t</title></head><body bgcolor=white>\r\n"
               "Adresse:10.0.0.7<br>\r\nDupont<br>\r\nJean<br>\r\n</body>\r\n</html>"
            << true << QStringList{"Adresse:10.0.0.7<br>", "Dupont<br>", "Jean<br>"};
        QTest::newRow("capital BODY")
            << "<HTML><BODY>\r\nERREUR\r\n</body></HTML>" << true << QStringList{"ERREUR"};
        // The \x01 and the spaces around "Messages :" are trimmed away, and the lines left empty
        // by trimming vanish.
        QTest::newRow("trimming blanks and controls")
            << "<body>\r\n \t Messages : \x01\r\n\r\n  \r\nx\r\n</body>" << true
            << QStringList{"Messages :", "x"};
        QTest::newRow("blank line between values")
            << "<body>\r\nN<br>\r\n\r\nb\r\n</body>" << true << QStringList{"N<br>", "b"};
        QTest::newRow("</body> stops") << "<body>\r\na\r\n</body>\r\nafter\r\n"
                                       << true << QStringList{"a"};
        QTest::newRow("</body> after an empty line")
            << "<body>\r\na\r\n\r\n</body>\r\nafter" << true << QStringList{"a"};
        // The stop test looks at the untrimmed line and is case-sensitive. An indented </body> or
        // a </BODY> is therefore kept, trimmed, as an ordinary line, and reading continues past
        // it.
        QTest::newRow("indented </body> is a line")
            << "<body>\r\na\r\n </body>\r\nb" << true << QStringList{"a", "</body>", "b"};
        QTest::newRow("</BODY> is not exact")
            << "<body>\r\na\r\n</BODY>\r\nb" << true << QStringList{"a", "</BODY>", "b"};
        QTest::newRow("no </body>: to the end")
            << "<body>\r\na\r\nb</html>" << true << QStringList{"a", "b</html>"};
        QTest::newRow("no <body>: after first >")
            << "<p>\r\nfirst\r\nsecond" << true << QStringList{"first", "second"};
        // Text before the first > is dropped along with the tag, even when that tag is not a body
        // tag.
        QTest::newRow("no <body>, text before tag")
            << "junk<p>x\r\ny" << true << QStringList{"x", "y"};
        QTest::newRow("lone LF is not a line end")
            << "<body>a\nb\r\nc" << true << QStringList{"a\nb", "c"};
        QTest::newRow("no lines") << "<html><body>\r\n\r\n</body></html>" << true << QStringList{};
        // A page with no > at all, or whose body tag never closes, is unreadable and gives an
        // empty optional. A readable page with no lines gives an empty list instead.
        QTest::newRow("no >") << "ERREUR\r\n" << false << QStringList{};
        QTest::newRow("<body without >") << "<html><body" << false << QStringList{};
        QTest::newRow("empty") << "" << false << QStringList{};
    }
    void answerLines() {
        QFETCH(QString, answer);
        QFETCH(bool, readable);
        QFETCH(QStringList, lines);
        const auto got = cutAnswerLines(answer);
        QCOMPARE(got.has_value(), readable);
        if (got)
            QCOMPARE(*got, lines);
    }

    // stripLookUpLabel cuts the first line up to and including its first colon and leaves a line
    // with no colon alone. lookUpResult drops a four-character ending, so four characters or fewer
    // give an empty result. It maps N or n to N, NO to No and encom to EnCom, and both ERREUR and
    // an empty list give Err.
    void lookUp_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("line0");  // after the label is stripped
        QTest::addColumn<QString>("result");
        QTest::newRow("address") << QStringList{"Adresse:10.0.0.7<br>", "Dupont<br>", "Jean<br>"}
                                 << "10.0.0.7<br>"
                                 << "10.0.0.7";
        QTest::newRow("N") << QStringList{"ip:N<br>"} << "N<br>"
                           << "N";
        QTest::newRow("n lower") << QStringList{"ip:n<br>"} << "n<br>"
                                 << "N";
        QTest::newRow("NO upper") << QStringList{"ip:NO<br>"} << "NO<br>"
                                  << "No";
        QTest::newRow("encom") << QStringList{"ip:encom<br>"} << "encom<br>"
                               << "EnCom";
        QTest::newRow("first colon only") << QStringList{"a:b:c<br>"} << "b:c<br>"
                                          << "b:c";
        QTest::newRow("no colon") << QStringList{"10.0.0.9<br>"} << "10.0.0.9<br>"
                                  << "10.0.0.9";
        QTest::newRow("four characters") << QStringList{"ip:<br>"} << "<br>"
                                         << "";
        QTest::newRow("shorter") << QStringList{"ip:ab"} << "ab"
                                 << "";
        QTest::newRow("ERREUR") << QStringList{"ERREUR"} << "ERREUR"
                                << "Err";
        QTest::newRow("no lines") << QStringList{} << ""
                                  << "Err";
    }
    void lookUp() {
        QFETCH(QStringList, lines);
        QFETCH(QString, line0);
        QFETCH(QString, result);
        // The list is changed in place. value(0) gives an empty string for an empty list, so the
        // no-lines row is checked without indexing out of range.
        stripLookUpLabel(lines);
        QCOMPARE(lines.value(0), line0);
        QCOMPARE(lookUpResult(lines), result);
    }

    // The typed look-up: presence, server error and the name from lines 2 and 1.
    void typedLookUp_data() {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("serverError");
        QTest::addColumn<int>("presence");
        QTest::addColumn<QString>("name");
        const int connected = int(Presence::Connected);
        QTest::newRow("address and names")
            << true << QStringList{"10.0.0.7<br>", "Dupont<br>", "Jean<br>"} << false << connected
            << "Jean Dupont";
        QTest::newRow("in a call")
            << true << QStringList{"encom<br>"} << false << int(Presence::InCall) << "";
        // "a" and "b" are too short to leave anything once the ending is dropped, yet the space is
        // still inserted, so the name is a single blank.
        QTest::newRow("not connected") << true << QStringList{"NO<br>", "a", "b"} << false
                                       << int(Presence::NotConnected) << " ";
        QTest::newRow("unknown") << true << QStringList{"n<br>"} << false
                                 << int(Presence::UnknownNti) << "";
        // ERREUR is read as a server error rather than as a presence, and an unanswered request is
        // a server error too.
        QTest::newRow("refused identity")
            << true << QStringList{"ERREUR"} << true << connected << "";
        QTest::newRow("unanswered") << false << QStringList{} << true << connected << "";
    }
    void typedLookUp() {
        QFETCH(bool, answered);
        QFETCH(QStringList, lines);
        const LookUpAnswer a = readLookUp(answered, lines);
        QTEST(a.serverError, "serverError");
        // Presence is checked only when there is no server error, while the name is checked in
        // every row.
        if (!a.serverError)
            QTEST(int(a.presence), "presence");
        QTEST(a.name, "name");
        // hasName follows the line count alone: three or more lines set it, even when the name
        // comes out blank.
        QCOMPARE(a.hasName, lines.size() >= 3);
    }

    // toNti takes a decimal with an optional sign that fits a signed 32-bit integer. It refuses
    // surrounding blanks, trailing letters, the empty string, and 2147483648, one past the largest
    // value.
    void nti_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("plain") << "2002" << true << 2002;
        QTest::newRow("signed") << "-7" << true << -7;
        QTest::newRow("plus") << "+5" << true << 5;
        QTest::newRow("largest") << "2147483647" << true << 2147483647;
        QTest::newRow("beyond 32 bits") << "2147483648" << false << 0;
        QTest::newRow("leading blank") << " 12" << false << 0;
        QTest::newRow("trailing blank") << "12 " << false << 0;
        QTest::newRow("letters") << "12a" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
    }
    void nti() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const std::optional<qint32> nti = toNti(text);
        QCOMPARE(nti.has_value(), valid);
        if (valid)
            QTEST(*nti, "value");
    }

    // Line k-1 holds "k=" code terminator; the prefix goes by its length.
    void addressBookCheck() {
        // After its k= prefix, each line is read as in the look-up. N<br> is UnknownNti, lowercase
        // no<br> is NotConnected, and EnCom____ with its ending dropped is InCall. The address and
        // the short x both count as Connected.
        const QStringList lines{"1=N<br>", "2=no<br>", "3=EnCom____", "4=10.0.0.1<br>", "5=x"};
        const auto all = readAddressBookCheck(true, lines, 5);
        QVERIFY(all);
        QCOMPARE(*all,
                 (QList<Presence>{Presence::UnknownNti, Presence::NotConnected, Presence::InCall,
                                  Presence::Connected, Presence::Connected}));
        // There is one entry per line read, bounded by the NTI count. Five lines for two NTIs give
        // two entries, and one line for three NTIs gives one.
        QCOMPARE(readAddressBookCheck(true, lines, 2)->size(), 2);  // more lines than NTIs
        QCOMPARE(readAddressBookCheck(true, lines.mid(0, 1), 3)->size(), 1);  // fewer
        // An error text, an empty answer and an unanswered request each give an empty optional
        // rather than a partial list.
        QVERIFY(!readAddressBookCheck(true, {"an error occurred"}, 1));
        QVERIFY(!readAddressBookCheck(true, {}, 1));
        QVERIFY(!readAddressBookCheck(false, lines, 5));
    }

    void contactDetails_data() {
        using O = ContactDetails::Outcome;
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QStringList>("names");  // last, first[, company]
        QTest::newRow("three lines") << true << QStringList{"Durand<br>", "Luc<br>", "ACME<br>"}
                                     << int(O::Found) << QStringList{"Durand", "Luc", "ACME"};
        QTest::newRow("two lines") << true << QStringList{"Durand<br>", "Luc<br>"} << int(O::Found)
                                   << QStringList{"Durand", "Luc"};
        QTest::newRow("four lines: no company")
            << true << QStringList{"Durand<br>", "Luc<br>", "ACME<br>", "x"} << int(O::Found)
            << QStringList{"Durand", "Luc"};
        QTest::newRow("unknown, any case")
            << true << QStringList{"NTI:non"} << int(O::UnknownNti) << QStringList{};
        QTest::newRow("one line") << true << QStringList{"Durand<br>"} << int(O::Malformed)
                                  << QStringList{};
        QTest::newRow("server error")
            << true << QStringList{"sql error", "a", "b"} << int(O::ServerError) << QStringList{};
        QTest::newRow("unanswered")
            << false << QStringList{} << int(O::ServerError) << QStringList{};
    }
    void contactDetails() {
        QFETCH(bool, answered);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, names);
        const ContactDetails d = readContactDetails(answered, lines);
        QTEST(int(d.outcome), "outcome");
        QStringList got;
        // Names are collected only for Found, but the company is collected whenever it is set. The
        // failing rows therefore also prove that no company comes back with a failure.
        if (d.outcome == ContactDetails::Outcome::Found)
            got << d.lastName << d.firstName;
        if (d.company)
            got << *d.company;
        QCOMPARE(got, names);
    }

    void logon_data() {
        using O = LogonAnswer::Outcome;
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("notices");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("newVersion");
        QTest::newRow("refused") << QStringList{"ERREUR"} << int(O::Refused) << false << 0 << false;
        QTest::newRow("server error")
            << QStringList{"error 42"} << int(O::ServerError) << false << 0 << false;
        QTest::newRow("messages and version")
            << QStringList{"Messages :", "x", "3", "version:notok"} << int(O::Accepted) << true << 3
            << true;
        // "Pas" as the count reads as zero messages. Version:OK means no new version, while
        // version:notok sets one.
        QTest::newRow("count P") << QStringList{"Messages :", "x", "Pas", "Version:OK"}
                                 << int(O::Accepted) << true << 0 << false;
        // An unreadable count drops the whole notice block, not just the count. So does a block
        // one line short or a different first line, and the logon still stays accepted.
        QTest::newRow("count unreadable")
            << QStringList{"Messages :", "x", "beaucoup", "Version:NotOK"} << int(O::Accepted)
            << false << 0 << false;
        QTest::newRow("short block")
            << QStringList{"Messages :", "x", "3"} << int(O::Accepted) << false << 0 << false;
        QTest::newRow("other first line") << QStringList{"Bienvenue", "x", "3", "Version:NotOK"}
                                          << int(O::Accepted) << false << 0 << false;
    }
    void logon() {
        QFETCH(QStringList, lines);
        const LogonAnswer a = readLogon(lines);
        QTEST(int(a.outcome), "outcome");
        QTEST(a.hasNotices, "notices");
        // The count and version are only meaningful with notices, so the 0 and false in rows
        // without notices are never read.
        if (a.hasNotices) {
            QTEST(a.messageCount, "count");
            QTEST(a.newVersion, "newVersion");
        }
    }
};

QTEST_GUILESS_MAIN(TestDirectoryRequests)
#include "test_directoryrequests.moc"
