/*
 * Checks the conversion between QString and single-byte code-page text in both directions: sample
 * strings, including the euro sign and œ, must map to fixed bytes and back. Characters outside the
 * code page must become '?', and all 256 byte values must survive decoding and re-encoding.
 */
#include <QTest>

#include "text/ansi.h"

class TestAnsi : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("ascii") << QStringLiteral("abc 123") << QByteArray("abc 123");
        QTest::newRow("latin1") << QStringLiteral("Identité") << QByteArray("Identit\xe9");
        QTest::newRow("euro") << QStringLiteral("5 €") << QByteArray("5 \x80");
        QTest::newRow("oe ligature") << QStringLiteral("œuvre") << QByteArray("\x9cuvre");
        QTest::newRow("y diaeresis") << QStringLiteral("ÿŸ") << QByteArray("\xff\x9f");
    }
    void roundTrip() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(ansi::fromUnicode(text), bytes);
        QCOMPARE(ansi::toUnicode(bytes), text);
    }
    void unrepresentableBecomesQuestionMark() {
        QCOMPARE(ansi::fromUnicode(QStringLiteral("a\u4e2db")), QByteArray("a?b"));
        // A character outside the basic plane is two UTF-16 units, yet it yields a single '?'.
        QCOMPARE(ansi::fromUnicode(QString::fromUtf8("x\xf0\x9f\x98\x80y")), QByteArray("x?y"));
    }
    // Each byte must decode to a character that encodes back to that same byte, so no byte is
    // lost.
    void everyByteRoundTrips() {
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(static_cast<char>(i));
        QCOMPARE(ansi::fromUnicode(ansi::toUnicode(all)), all);
    }
};

QTEST_GUILESS_MAIN(TestAnsi)
#include "test_ansi.moc"
