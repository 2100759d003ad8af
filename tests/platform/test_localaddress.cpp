// The machine's address: the last IPv4 address of the host's list wins.
#include <QTest>

#include "platform/localaddress.h"

class TestLocalAddress : public QObject {
    Q_OBJECT
private slots:
    void lastIPv4OfTheList_data() {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("address");
        QTest::newRow("several") << QStringList{"192.168.1.5", "10.0.0.7"} << "10.0.0.7";
        QTest::newRow("IPv6 after") << QStringList{"192.168.1.5", "fe80::1"} << "192.168.1.5";
        QTest::newRow("only IPv6") << QStringList{"::1"} << "";
        QTest::newRow("none") << QStringList{} << "";
    }
    void lastIPv4OfTheList() {
        QFETCH(QStringList, list);
        QTEST(lastIPv4Address(list), "address");
    }
    void overrideWins() {
        setLocalAddressOverride(QStringLiteral("127.0.0.3"));
        QCOMPARE(GetLocalAddress(), QStringLiteral("127.0.0.3"));
        setLocalAddressOverride({});
    }
};

QTEST_GUILESS_MAIN(TestLocalAddress)
#include "test_localaddress.moc"
