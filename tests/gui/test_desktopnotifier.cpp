// Notifications through the session bus, against a notification server of
// our own on a private bus: what is sent, and which clicks count.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "app/desktopnotifier.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// Records Notify calls and answers each with the next id.
class FakeServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app, icon, summary, body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
        uint replaces;
    };
    QList<Call> calls;
    QList<uint> closed;
    uint nextId = 41;

public Q_SLOTS:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        calls.append({app, icon, summary, body, actions, hints, timeout, replaces});
        return ++nextId;
    }
    void CloseNotification(uint id) { closed.append(id); }
};

}  // namespace

class TestDesktopNotifier : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        m_daemon.setProgram(QStringLiteral("dbus-daemon"));
        m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                               QStringLiteral("--print-address=1")});
        m_daemon.start();
        if (!m_daemon.waitForStarted())
            QSKIP("dbus-daemon is not installed");
        QVERIFY(m_daemon.waitForReadyRead(10000));
        const QByteArray address = m_daemon.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // Before anything asks for the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        m_server = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("fake")));
        QVERIFY(m_server->isConnected());
    }
    void cleanupTestCase() {
        if (m_server)
            QDBusConnection::disconnectFromBus(QStringLiteral("fake"));
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    void availableOnlyWithAServer() {
        QVERIFY(!DesktopNotifier::available());
        QVERIFY(m_server->registerObject(kPath, &m_fake, QDBusConnection::ExportAllSlots));
        QVERIFY(m_server->registerService(kService));
        QVERIFY(DesktopNotifier::available());
    }

    void notifySendsTheTextAndAClickAction() {
        DesktopNotifier notifier;
        notifier.show(QStringLiteral("Brivox"), QStringLiteral("Appel manqué de Zoé Martin"));
        QTRY_COMPARE(m_fake.calls.size(), 1);
        const FakeServer::Call& c = m_fake.calls.first();
        QCOMPARE(c.app, QStringLiteral("Brivox"));
        QCOMPARE(c.icon, QStringLiteral("brivox"));
        QCOMPARE(c.summary, QStringLiteral("Brivox"));
        QCOMPARE(c.body, QStringLiteral("Appel manqué de Zoé Martin"));
        QVERIFY(c.actions.size() == 2 && c.actions.first() == QLatin1String("default"));
        QCOMPARE(c.hints.value(QStringLiteral("desktop-entry")).toString(),
                 QStringLiteral("brivox"));
        QVERIFY(c.timeout > 0);
    }

    // Only the click on one of ours counts: another program's notification,
    // or another of our actions, does not restore the window. Two notifiers
    // stand for two programs on one bus, which delivers in order.
    void onlyClicksOnOursCount() {
        DesktopNotifier a, b;
        QSignalSpy deliveredA(&a, &DesktopNotifier::delivered);
        QSignalSpy deliveredB(&b, &DesktopNotifier::delivered);
        QSignalSpy clickedA(&a, &DesktopNotifier::clicked);
        QSignalSpy clickedB(&b, &DesktopNotifier::clicked);
        a.show(QStringLiteral("Brivox"), QStringLiteral("Appel de 2002"));
        QTRY_COMPARE(deliveredA.size(), 1);
        const uint idA = m_fake.nextId;
        b.show(QStringLiteral("Brivox"), QStringLiteral("Appel de 3003"));
        QTRY_COMPARE(deliveredB.size(), 1);
        const uint idB = m_fake.nextId;

        invoke(idA + 100, QStringLiteral("default"));  // nobody's
        invoke(idA, QStringLiteral("Ouvrir"));         // not the click
        invoke(idB, QStringLiteral("default"));        // b's
        QTRY_COMPARE(clickedB.size(), 1);
        QCOMPARE(clickedA.size(), 0);
        invoke(idA, QStringLiteral("default"));
        QTRY_COMPARE(clickedA.size(), 1);
        QCOMPARE(clickedB.size(), 1);
    }

    // The incoming call's notification answers and refuses the call, until
    // the call rings no more; its click restores the window like any other.
    void callNotificationAnswersWhileItRings() {
        DesktopNotifier n;
        QSignalSpy delivered(&n, &DesktopNotifier::delivered);
        QSignalSpy clicked(&n, &DesktopNotifier::clicked);
        QSignalSpy answered(&n, &DesktopNotifier::answerChosen);
        QSignalSpy refused(&n, &DesktopNotifier::refuseChosen);
        n.show(QStringLiteral("Brivox"), QStringLiteral("Appel manqué de 3003"));
        QTRY_COMPARE(delivered.size(), 1);
        const uint plain = m_fake.nextId;
        QCOMPARE(m_fake.calls.last().actions.size(), 2);  // no answer on a plain one
        n.showCall(QStringLiteral("Brivox"), QStringLiteral("Appel de Zoé Martin"));
        QTRY_COMPARE(delivered.size(), 2);
        const uint ringing = m_fake.nextId;
        const FakeServer::Call& c = m_fake.calls.last();
        QCOMPARE(c.body, QStringLiteral("Appel de Zoé Martin"));
        QCOMPARE(c.actions,
                 (QStringList{"default", "Ouvrir", "answer", "Répondre", "refuse", "Refuser"}));
        QCOMPARE(c.hints.value(QStringLiteral("urgency")).value<uchar>(), uchar(2));

        invoke(plain, QStringLiteral("answer"));  // not the call's
        invoke(ringing, QStringLiteral("refuse"));
        QTRY_COMPARE(refused.size(), 1);
        QCOMPARE(answered.size(), 0);
        invoke(ringing, QStringLiteral("answer"));
        QTRY_COMPARE(answered.size(), 1);
        invoke(ringing, QStringLiteral("default"));
        QTRY_COMPARE(clicked.size(), 1);

        n.closeCall();
        QTRY_COMPARE(m_fake.closed, QList<uint>{ringing});
        invoke(ringing, QStringLiteral("answer"));  // a late click on a stale notification
        invoke(ringing, QStringLiteral("default"));
        QTRY_COMPARE(clicked.size(), 2);
        QCOMPARE(answered.size(), 1);
        n.closeCall();  // nothing more to close
        QCOMPARE(m_fake.closed.size(), 1);
    }

    // A newer call replaces the older call's notification; a ring that ends
    // before the server has named the notification still takes it away.
    void callNotificationIsReplacedAndClosedEvenIfLate() {
        DesktopNotifier n;
        QSignalSpy delivered(&n, &DesktopNotifier::delivered);
        QSignalSpy answered(&n, &DesktopNotifier::answerChosen);
        m_fake.closed.clear();
        n.showCall(QStringLiteral("Brivox"), QStringLiteral("Appel de 2002"));
        QTRY_COMPARE(delivered.size(), 1);
        const uint first = m_fake.nextId;
        n.showCall(QStringLiteral("Brivox"), QStringLiteral("Appel de 3003"));
        QTRY_COMPARE(delivered.size(), 2);
        QCOMPARE(m_fake.calls.last().replaces, first);
        const uint second = m_fake.nextId;

        n.closeCall();
        n.showCall(QStringLiteral("Brivox"), QStringLiteral("Appel de 4004"));
        n.closeCall();  // before the answer
        QTRY_COMPARE(delivered.size(), 3);
        const uint third = m_fake.nextId;
        QCOMPARE(m_fake.calls.last().replaces, 0u);
        QTRY_COMPARE(m_fake.closed, (QList<uint>{second, third}));
        invoke(third, QStringLiteral("answer"));
        invoke(first, QStringLiteral("answer"));
        n.showCall(QStringLiteral("Brivox"), QStringLiteral("Appel de 5005"));
        QTRY_COMPARE(delivered.size(), 4);
        invoke(m_fake.nextId, QStringLiteral("answer"));
        QTRY_COMPARE(answered.size(), 1);  // the last one's only
    }

private:
    void invoke(uint id, const QString& action) {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, kService, QStringLiteral("ActionInvoked"));
        signal << id << action;
        QVERIFY(m_server->send(signal));
    }

    QProcess m_daemon;
    std::unique_ptr<QDBusConnection> m_server;
    FakeServer m_fake;
};

QTEST_MAIN(TestDesktopNotifier)
#include "test_desktopnotifier.moc"
