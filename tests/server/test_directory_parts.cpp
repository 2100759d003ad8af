// The directory's small parts: query decoding, NTI reading, versions, text
// cleaning, password hashes, the credential cache and the framing of requests.

#include <QTest>

#include "credentials.h"
#include "directoryservice.h"
#include "querystring.h"
#include "requestframing.h"

using namespace directory;

class TestDirectoryParts : public QObject {
    Q_OBJECT
private slots:
    void queryDecoding_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("form");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");  // "<none>": no such key; "<bad>": malformed
        QTest::newRow("plain") << QByteArray("NTI=1234&pass=x") << false << "pass"
                               << "x";
        QTest::newRow("case-insensitive key") << QByteArray("Pass=y") << false << "pass"
                                              << "y";
        // When a key is repeated, the first pair wins.
        QTest::newRow("first wins") << QByteArray("a=1&a=2") << false << "a"
                                    << "1";
        // Without the form flag, escapes decode as Windows-1252 bytes: %E8 gives è and %80 gives
        // €.
        QTest::newRow("windows-1252")
            << QByteArray("n=Lef%E8vre%80") << false << "n" << QStringLiteral("Lefèvre€");
        QTest::newRow("delimiters inside") << QByteArray("p=a%26b%3Dc") << false << "p"
                                           << "a&b=c";
        // A plus sign is kept as it is in this encoding; only the form encoding turns it into a
        // space.
        QTest::newRow("plus is a plus") << QByteArray("p=a+b") << false << "p"
                                        << "a+b";
        QTest::newRow("lower-case hex") << QByteArray("p=%e9") << false << "p"
                                        << "é";
        QTest::newRow("no value") << QByteArray("flag&x=1") << false << "flag"
                                  << "";
        QTest::newRow("empty pairs") << QByteArray("&&x=1&") << false << "x"
                                     << "1";
        QTest::newRow("missing") << QByteArray("x=1") << false << "y"
                                 << "<none>";
        // A malformed escape rejects the whole query, whether it sits in a value or in a key, and
        // even when the key asked for is a different one.
        QTest::newRow("truncated escape") << QByteArray("x=%4") << false << "x"
                                          << "<bad>";
        QTest::newRow("bad hex") << QByteArray("x=%zz") << false << "x"
                                 << "<bad>";
        QTest::newRow("bad escape in key") << QByteArray("%G0=1") << false << "x"
                                           << "<bad>";
        // The form encoding decodes escapes as UTF-8 and turns "+" into a space.
        QTest::newRow("form utf-8") << QByteArray("n=Ren%C3%A9e+B") << true << "n"
                                    << "Renée B";
        // Only the first "=" splits key from value.
        QTest::newRow("form value with =") << QByteArray("n=a=b") << true << "n"
                                           << "a=b";
    }
    void queryDecoding() {
        QFETCH(QByteArray, raw);
        QFETCH(bool, form);
        QFETCH(QString, key);
        QFETCH(QString, value);
        const auto q =
            QueryString::parse(raw, form ? QueryEncoding::FormUtf8 : QueryEncoding::Windows1252);
        if (value == QLatin1String("<bad>")) {
            QVERIFY(!q);
            return;
        }
        QVERIFY(q);
        QCOMPARE(q->value(key).value_or(QStringLiteral("<none>")), value);
    }

    void ntiReading_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("plain") << "1234" << true << 1234;
        QTest::newRow("negative") << "-5" << true << -5;
        QTest::newRow("plus") << "+7" << true << 7;
        QTest::newRow("max") << "2147483647" << true << 2147483647;
        // The literal is written as a long long and cast, because 2147483648 on its own does not
        // fit an int.
        QTest::newRow("min") << "-2147483648" << true << int(-2147483648LL);
        QTest::newRow("overflow") << "2147483648" << false << 0;
        QTest::newRow("leading zeros") << "00012" << true << 12;
        // Leading blanks are refused, so the text must be read exactly as given.
        QTest::newRow("blank") << " 12" << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("letters") << "12a" << false << 0;
        // Only ASCII digits count, even though Unicode classes these as digits too.
        QTest::newRow("arabic digits") << QStringLiteral("١٢") << false << 0;
        // Twelve characters are refused even though the value, 1, would fit, so leading zeros
        // count toward the length.
        QTest::newRow("too long") << "000000000001" << false << 0;
    }
    void ntiReading() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(int, value);
        const auto nti = parseNti(text);
        QCOMPARE(nti.has_value(), valid);
        if (valid)
            QCOMPARE(*nti, value);
    }

    void versions_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("equal") << "1.3.0"
                               << "1.3.0" << 0;
        // A missing part counts as 0, so "1.3" equals "1.3.0".
        QTest::newRow("missing part is 0") << "1.3"
                                           << "1.3.0" << 0;
        QTest::newRow("patch") << "1.3.0"
                               << "1.3.1" << -1;
        // Parts compare as numbers, so 10 comes after 9.
        QTest::newRow("numeric, not text") << "1.10"
                                           << "1.9" << 1;
        // Text that is not a number reads as 0, so it sorts below "0.0.1".
        QTest::newRow("garbage is 0") << "abc"
                                      << "0.0.1" << -1;
    }
    void versions() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(compareVersions(a, b), order);
        // Swapping the arguments must negate the result, so each row checks both directions.
        QCOMPARE(compareVersions(b, a), -order);
    }

    void textCleaning() {
        // Surrounding blanks are trimmed, and each CR LF or tab becomes one space. Longer text is
        // cut at the limit: 40 x's come back as 30.
        QCOMPARE(cleanText(QStringLiteral("  a\r\nb\tc  "), 30), QStringLiteral("a b c"));
        QCOMPARE(cleanText(QString(40, u'x'), 30), QString(30, u'x'));
        // With the third argument true, line breaks are kept, and CR LF becomes LF.
        QCOMPARE(cleanText(QStringLiteral("ligne 1\r\nligne 2"), 100, true),
                 QStringLiteral("ligne 1\nligne 2"));
        // A cut never leaves half of a surrogate pair.
        const QString emoji = QString(29, u'a') + QString::fromUtf8("\xf0\x9f\x98\x80");
        // 29 letters plus a two-unit emoji make 31 UTF-16 units. A cut at 30 would split the pair,
        // so the whole emoji goes and 29 units remain.
        QCOMPARE(cleanText(emoji, 30), QString(29, u'a'));
        // All five HTML-special characters are escaped, the single quote as &#39;.
        QCOMPARE(htmlEscape(QStringLiteral("<a href='x'>&\"")),
                 QStringLiteral("&lt;a href=&#39;x&#39;&gt;&amp;&quot;"));
    }

    void passwordHashes() {
        const QByteArray stored = hashPassword(QStringLiteral("mot de passe é"), 1000);
        // The stored form starts with the scheme name and the iteration count. Two more
        // $-separated fields follow, as the broken cases below show.
        QVERIFY(stored.startsWith("pbkdf2-sha256$1000$"));
        QVERIFY(verifyPassword(QStringLiteral("mot de passe é"), stored));
        QVERIFY(!verifyPassword(QStringLiteral("mot de passe e"), stored));
        // An empty password never matches.
        QVERIFY(!verifyPassword(QString(), stored));
        // Salted: the same password hashes differently each time.
        QVERIFY(hashPassword(QStringLiteral("x"), 1000) != hashPassword(QStringLiteral("x"), 1000));
        // Each malformed string fails verification: empty, no scheme, zero or non-numeric
        // iterations, another scheme, or empty fields.
        for (const char* broken :
             {"", "plain", "pbkdf2-sha256$0$AAAA$AAAA", "pbkdf2-sha256$x$AAAA$AAAA",
              "md5$1$AAAA$AAAA", "pbkdf2-sha256$1000$$"})
            QVERIFY(!verifyPassword(QStringLiteral("x"), broken));
    }

    void credentialCache() {
        CredentialCache cache;
        const QByteArray first = hashPassword(QStringLiteral("one"), 1000);
        QVERIFY(!cache.verify(7, first, QStringLiteral("two")));
        QCOMPARE(cache.size(), 0);  // failures are not remembered
        QVERIFY(cache.verify(7, first, QStringLiteral("one")));
        QCOMPARE(cache.size(), 1);
        QVERIFY(cache.verify(7, first, QStringLiteral("one")));
        // A wrong password is still refused after a cached success for the same NTI and hash.
        QVERIFY(!cache.verify(7, first, QStringLiteral("two")));
        // A new stored hash (new password) is checked afresh.
        const QByteArray second = hashPassword(QStringLiteral("two"), 1000);
        QVERIFY(!cache.verify(7, second, QStringLiteral("one")));
        QVERIFY(cache.verify(7, second, QStringLiteral("two")));
    }

    // Requests as the socket hands them over: in reads of any size, one
    // after another on the same connection, up to the size limit.
    void requestFraming_data() {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<int>("heads");
        QTest::addColumn<int>("result");  // RequestFraming::Result
        // Results are carried as ints so that a plain data column can hold them.
        const int ok = int(RequestFraming::Result::Ok);
        const int tooLarge = int(RequestFraming::Result::TooLarge);
        const int headTooLarge = int(RequestFraming::Result::HeadTooLarge);
        const QByteArray get =
            "GET /telephone/get_info_nti.asp?NTI=1001 HTTP/1.1\r\nHost: x\r\n\r\n";
        const QByteArray post =
            "POST /telephone/message.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
        // Splits a buffer into one-byte reads, which forces the head's end to be found across read
        // boundaries.
        const auto bytes = [](const QByteArray& all) {
            QList<QByteArray> out;
            for (const char c : all)
                out.append(QByteArray(1, c));
            return out;
        };
        // 64 KiB is far above any request here, so those rows test only the splitting.
        const qint64 big = 64 * 1024;
        QTest::newRow("whole") << big << QList<QByteArray>{get} << 1 << ok;
        // The closing CR LF CR LF is split at each point across two reads, and the head must still
        // be found once.
        QTest::newRow("end split after CR LF CR")
            << big << QList<QByteArray>{get.chopped(1), "\n"} << 1 << ok;
        QTest::newRow("end split after CR LF")
            << big << QList<QByteArray>{get.chopped(2), "\r\n"} << 1 << ok;
        QTest::newRow("end split after CR")
            << big << QList<QByteArray>{get.chopped(3), "\n\r\n"} << 1 << ok;
        // Without its last LF no head is reported, and the result stays Ok while it waits for
        // more.
        QTest::newRow("incomplete") << big << QList<QByteArray>{get.chopped(1)} << 0 << ok;
        QTest::newRow("two in one read") << big << QList<QByteArray>{get + get} << 2 << ok;
        QTest::newRow("two byte by byte") << big << bytes(get + get) << 2 << ok;
        // The 3-byte POST body, sized by Content-Length, must be skipped before the next head,
        // even when it arrives byte by byte.
        QTest::newRow("body then head, byte by byte") << big << bytes(post + get) << 2 << ok;
        // The limit counts head and body of one request; each request anew.
        QTest::newRow("head of the limit")
            << qint64(get.size()) << QList<QByteArray>{get} << 1 << ok;
        // With a limit one byte under the head's size, the result is HeadTooLarge before the head
        // ends, so no head is reported.
        QTest::newRow("head one over the limit")
            << qint64(get.size() - 1) << QList<QByteArray>{get} << 0 << headTooLarge;
        QTest::newRow("head one over, byte by byte")
            << qint64(get.size() - 1) << bytes(get) << 0 << headTooLarge;
        // A request exactly at the limit passes, and the count covers head and body together.
        QTest::newRow("request of the limit")
            << qint64(post.size()) << QList<QByteArray>{post} << 1 << ok;
        // With a limit one byte under the request's size, the head still fits and is reported. The
        // body then pushes the total over, so the result is TooLarge with one head seen.
        QTest::newRow("request one over the limit")
            << qint64(post.size() - 1) << QList<QByteArray>{post} << 1 << tooLarge;
        // Two requests, each exactly at the limit, pass, so the count starts over for each
        // request.
        QTest::newRow("two of the limit each") << qint64(get.size()) << bytes(get + get) << 2 << ok;
    }
    void requestFraming() {
        QFETCH(qint64, limit);
        QFETCH(QList<QByteArray>, reads);
        QFETCH(int, heads);
        QFETCH(int, result);
        RequestFraming framing(limit);
        QList<RequestHead> seen;
        auto r = RequestFraming::Result::Ok;
        for (const QByteArray& read : reads) {
            // Feeds the reads in order and stops at the first result other than Ok. Heads found so
            // far are appended to seen.
            r = framing.feed(read, &seen);
            if (r != RequestFraming::Result::Ok)
                break;
        }
        QCOMPARE(int(r), result);
        QCOMPARE(seen.size(), heads);
    }
};

QTEST_GUILESS_MAIN(TestDirectoryParts)
#include "test_directory_parts.moc"
