// brivox: links from browsers and desktop entries: what is taken as an NTI
// to put in the call field, and what is refused.
#include <QTest>

#include "core/calluri.h"

class TestCallUri : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs a link with the NTI it should give. An empty second column means
    // ntiFromCallUri must return nothing.
    void parse_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("nti");  // empty: refused
        const QString refused;

        QTest::newRow("plain") << "brivox:1234"
                               << "1234";
        QTest::newRow("slashes") << "brivox://1234"
                                 << "1234";
        QTest::newRow("slashes, trailing slash from a browser") << "brivox://1234/"
                                                                << "1234";
        QTest::newRow("scheme in capitals") << "BRIVOX:1001"
                                            << "1001";
        QTest::newRow("blanks around the link") << "  brivox:1234\n"
                                                << "1234";
        QTest::newRow("blanks after the colon") << "brivox: 1234 "
                                                << "1234";
        QTest::newRow("percent-encoded blanks") << "brivox:%201234%20"
                                                << "1234";
        // Leading zeros survive, so the NTI is handled as text and not as a number.
        QTest::newRow("leading zero kept") << "brivox:0042"
                                           << "0042";
        QTest::newRow("nine digits") << "brivox:123456789"
                                     << "123456789";

        // Nine digits is the longest NTI accepted, as the row above shows; one more is refused.
        QTest::newRow("ten digits") << "brivox:1234567890" << refused;
        QTest::newRow("empty") << "brivox:" << refused;
        QTest::newRow("only slashes") << "brivox://" << refused;
        QTest::newRow("letters") << "brivox:12ab" << refused;
        QTest::newRow("sign") << "brivox:-12" << refused;
        QTest::newRow("plus") << "brivox:+12" << refused;
        QTest::newRow("blank inside") << "brivox:12 34" << refused;
        QTest::newRow("query") << "brivox:1234?call=1" << refused;
        QTest::newRow("fragment") << "brivox:1234#x" << refused;
        QTest::newRow("path") << "brivox://host/1234" << refused;
        QTest::newRow("one slash") << "brivox:/1234" << refused;
        QTest::newRow("other scheme") << "tel:1234" << refused;
        QTest::newRow("no scheme") << "1234" << refused;
        QTest::newRow("scheme later") << "x brivox:1234" << refused;
        // Percent-decoding happens before the digit check, so an encoded character is judged like
        // a plain one.
        QTest::newRow("encoded letter") << "brivox:12%41" << refused;
        // Only ASCII digits count. Other Unicode digits are refused even though QChar::isDigit is
        // true for them.
        QTest::newRow("full-width digits") << QString::fromUtf8("brivox:１２３") << refused;
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("brivox:١٢٣") << refused;
        // Trimming alone would leave the single digit "1", so this refusal shows that the link's
        // full length is also limited.
        QTest::newRow("very long")
            << QStringLiteral("brivox:1") + QString(300, QLatin1Char(' ')) << refused;
    }
    void parse() {
        QFETCH(QString, link);
        QFETCH(QString, nti);
        const std::optional<QString> got = ntiFromCallUri(link);
        // An empty expectation means refusal. On failure, the message shows the NTI that was
        // wrongly taken.
        if (nti.isEmpty()) {
            QVERIFY2(!got, qPrintable(QStringLiteral("took %1").arg(got.value_or(QString()))));
        } else {
            QVERIFY(got);
            QCOMPARE(*got, nti);
        }
    }
};

QTEST_GUILESS_MAIN(TestCallUri)
#include "test_calluri.moc"
