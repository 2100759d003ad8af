// The machine's own address: the default route's source first, then the
// host name's list where it is not loopback, then the interfaces.
#include <QNetworkInterface>
#include <QTest>

#include "platform/localaddress.h"

class TestLocalAddress : public QObject {
    Q_OBJECT
private slots:
    // The last IPv4 entry of the list is expected, not the first; IPv6 entries are passed over,
    // and an empty string comes back when the list holds no IPv4 entry.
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
    void ownAddressRule_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QStringList>("hostList");
        QTest::addColumn<QStringList>("interfaces");
        QTest::addColumn<QString>("address");
        const QStringList ifs{"127.0.0.1",  "::1",        "fe80::1",
                              "198.18.0.2", "198.18.1.2", "10.0.0.7"};
        // A route source is taken as it stands, even though the host list offers another address.
        QTest::newRow("route wins")
            << "198.18.1.2" << QStringList{"10.0.0.7"} << ifs << "198.18.1.2";
        // A stock machine: the host name resolves to loopback.
        QTest::newRow("host name on loopback, no route")
            << "" << QStringList{"127.0.1.1"} << ifs << "198.18.0.2";
        QTest::newRow("host list when not loopback")
            << "" << QStringList{"127.0.1.1", "10.0.0.7"} << ifs << "10.0.0.7";
        QTest::newRow("host list naming another machine")
            << "" << QStringList{"172.17.0.2"} << ifs << "198.18.0.2";
        // A loopback route source counts as no route.
        QTest::newRow("route through loopback ignored")
            << "127.0.0.1" << QStringList{} << ifs << "198.18.0.2";
        QTest::newRow("unspecified ignored")
            << "0.0.0.0" << QStringList{"0.0.0.0"} << QStringList{"0.0.0.0", "198.18.1.2"}
            << "198.18.1.2";
        QTest::newRow("only loopback")
            << "" << QStringList{"127.0.1.1"} << QStringList{"127.0.0.1", "::1"} << "127.0.0.1";
        QTest::newRow("nothing at all") << "" << QStringList{} << QStringList{} << "127.0.0.1";
    }
    void ownAddressRule() {
        QFETCH(QString, route);
        QFETCH(QStringList, hostList);
        QFETCH(QStringList, interfaces);
        QList<QHostAddress> addresses;
        for (const QString& a : interfaces)
            addresses.append(QHostAddress(a));
        // An empty route string makes a null QHostAddress, which is how rows say "no route".
        QTEST(chooseOwnAddress(QHostAddress(route), hostList, addresses), "address");
    }
    // Whatever this machine has, the route's source is one of its own
    // addresses and the answer is an IPv4 address.
    void thisMachine() {
        // The route source may be null on a machine without a default route, so only a non-null
        // one is checked against the interfaces.
        const QHostAddress route = defaultRouteSource();
        if (!route.isNull())
            QVERIFY2(QNetworkInterface::allAddresses().contains(route),
                     qPrintable(route.toString()));
        const QHostAddress own(GetLocalAddress());
        QCOMPARE(own.protocol(), QAbstractSocket::IPv4Protocol);
    }
    void overrideWins() {
        // The override is cleared again afterwards so that it does not carry into later tests.
        setLocalAddressOverride(QStringLiteral("127.0.0.3"));
        QCOMPARE(GetLocalAddress(), QStringLiteral("127.0.0.3"));
        setLocalAddressOverride({});
    }
};

QTEST_GUILESS_MAIN(TestLocalAddress)
#include "test_localaddress.moc"
