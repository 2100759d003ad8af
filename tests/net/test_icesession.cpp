#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "net/icesession.h"
#include "support/turnrelay.h"

namespace {

// Generous: the session keeps its own bounds; these only stop a hung test.
constexpr int kGatherWaitMs = ice::kGatherBoundMs + 10000;
constexpr int kCheckWaitMs = ice::kCheckBoundMs + 10000;

constexpr quint16 kBinding = 0x0001, kAllocate = 0x0003;

struct Peer {
    IceSession session;
    QSignalSpy gathered{&session, &IceSession::gathered};
    QSignalSpy connected{&session, &IceSession::connected};
    QSignalSpy failed{&session, &IceSession::failed};
    QSignalSpy received{&session, &IceSession::received};

    Peer(bool controlling, const ice::RelayConfig& relay = {}) : session(controlling, relay) {}

    ice::Credentials local() const { return gathered.at(0).at(0).value<ice::Credentials>(); }
    ice::Route route() const { return connected.at(0).at(0).value<ice::Route>(); }
    QList<QByteArray> datagrams() const {
        QList<QByteArray> all;
        for (const QList<QVariant>& args : received)
            all << args.at(0).toByteArray();
        return all;
    }
};

QStringList ofType(const QStringList& candidates, const QString& type) {
    QStringList kept;
    for (const QString& c : candidates) {
        if (c.contains(" typ " + type))
            kept << c;
    }
    return kept;
}

ice::Credentials onlyRelayed(ice::Credentials c) {
    c.candidates = ofType(c.candidates, "relay");
    return c;
}

// A UDP socket that takes everything and answers nothing.
struct SilentPort {
    QUdpSocket socket;
    SilentPort() { socket.bind(turnrelay::testAddress(), 0); }
    quint16 port() const { return socket.localPort(); }
    // Datagrams received since the last call.
    int drain() {
        int n = 0;
        while (socket.hasPendingDatagrams()) {
            socket.receiveDatagram();
            ++n;
        }
        return n;
    }
    QString address() const { return socket.localAddress().toString(); }
    QString candidate() const {
        return QStringLiteral("a=candidate:1 1 UDP 2013266431 %1 %2 typ host")
            .arg(address())
            .arg(port());
    }
};

}  // namespace

class TestIceSession : public QObject {
    Q_OBJECT

    static void gatherPair(Peer& caller, Peer& callee) {
        caller.session.gather();
        callee.session.gather();
        QTRY_COMPARE_WITH_TIMEOUT(caller.gathered.count() + callee.gathered.count(), 2,
                                  kGatherWaitMs);
        QCOMPARE(caller.failed.count() + callee.failed.count(), 0);
    }

    // Hands each side's credentials (through `pass`) to the other and waits
    // until both are connected.
    static void checkPair(Peer& caller, Peer& callee,
                          const std::function<ice::Credentials(ice::Credentials)>& pass) {
        // Nothing goes out before the checks succeed.
        QVERIFY(!caller.session.send("early"));
        QVERIFY(!caller.session.route());
        callee.session.setRemote(pass(caller.local()));
        caller.session.setRemote(pass(callee.local()));
        QTRY_COMPARE_WITH_TIMEOUT(caller.connected.count() + callee.connected.count() +
                                      caller.failed.count() + callee.failed.count(),
                                  2, kCheckWaitMs);
        QCOMPARE(caller.failed.count() + callee.failed.count(), 0);
    }

    // Datagrams of every size up to the largest, both ways, in order.
    static void exchange(Peer& a, Peer& b) {
        QList<QByteArray> sent;
        for (int size : {1, 160, 1199, ice::kMaxDatagram})
            sent << QByteArray(size, static_cast<char>('a' + sent.size()));
        for (const QByteArray& d : sent) {
            QVERIFY(a.session.send(d));
            QVERIFY(b.session.send(d + ""));
        }
        QVERIFY(!a.session.send(QByteArray(ice::kMaxDatagram + 1, 'x')));
        QVERIFY(!a.session.send(QByteArray()));
        QTRY_COMPARE_WITH_TIMEOUT(a.received.count() + b.received.count(), 2 * sent.size(), 10000);
        QCOMPARE(b.datagrams(), sent);
        QCOMPARE(a.datagrams(), sent);
    }

    static bool glibDispatcher() {
        return QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib");
    }

private slots:
    void initTestCase() {
        qInfo() << "event dispatcher:"
                << QAbstractEventDispatcher::instance()->metaObject()->className();
        // The agent runs in the session's thread when Qt iterates GLib's
        // context there, else on a thread of its own.
        const IceSession probe(true, {});
        qInfo() << "ICE agent:" << (probe.ownThread() ? "own thread" : "session's thread");
        QCOMPARE(probe.ownThread(), !glibDispatcher());
    }

    void direct() {
        Peer caller(true), callee(false);
        gatherPair(caller, callee);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!ofType(caller.local().candidates, "host").isEmpty());
        checkPair(caller, callee, [](ice::Credentials c) { return c; });
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(caller.route(), ice::Route::Direct);
        QCOMPARE(callee.route(), ice::Route::Direct);
        QCOMPARE(caller.session.route(), ice::Route::Direct);
        exchange(caller, callee);
    }

    void relayed() {
        if (!turnrelay::TurnRelay::available())
            QSKIP("turnserver is not installed");
        turnrelay::TurnRelay relay;
        QVERIFY2(relay.start(), qPrintable(relay.error()));
        const auto config = [&](qint32 nti) {
            const QString user = turnrelay::username(nti);
            return ice::RelayConfig{relay.address().toString(), relay.port(), user,
                                    turnrelay::password(relay.secret(), user)};
        };
        Peer caller(true, config(1001)), callee(false, config(2002));
        gatherPair(caller, callee);
        if (QTest::currentTestFailed())
            return;
        for (const Peer* p : {&caller, &callee})
            QVERIFY2(!ofType(p->local().candidates, "relay").isEmpty(),
                     qPrintable(p->local().candidates.join('\n') + '\n' + relay.log()));
        // Only relayed candidates reach the peer: the pair in use must go
        // through the relay.
        checkPair(caller, callee, &onlyRelayed);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(caller.route(), ice::Route::Relay);
        QCOMPARE(callee.route(), ice::Route::Relay);
        QCOMPARE(callee.session.route(), ice::Route::Relay);
        exchange(caller, callee);
        // The relay goes first: the sessions then close with no answer to
        // their release of the allocation.
        relay.stop();
    }

    // Sessions living in a worker thread: their agents run in that thread's
    // context (its own, not the main one), or on threads of their own.
    void workerThread() {
        QThread worker;
        worker.start();
        QObject inWorker;
        inWorker.moveToThread(&worker);
        std::unique_ptr<IceSession> caller, callee;
        int up = 0;  // worker thread only
        std::atomic<int> heard{0}, failed{0}, elsewhere{0};
        std::atomic<bool> ownThread{false};
        QMetaObject::invokeMethod(
            &inWorker,
            [&] {
                caller = std::make_unique<IceSession>(true, ice::RelayConfig{});
                callee = std::make_unique<IceSession>(false, ice::RelayConfig{});
                ownThread = caller->ownThread();
                const auto wire = [&](IceSession* self, IceSession* other) {
                    connect(self, &IceSession::gathered, self,
                            [other](const ice::Credentials& c) { other->setRemote(c); });
                    connect(self, &IceSession::connected, self, [&] {
                        if (++up == 2) {
                            caller->send("from caller");
                            callee->send("from callee");
                        }
                    });
                    connect(self, &IceSession::failed, self, [&] { ++failed; });
                    connect(self, &IceSession::received, self, [&](const QByteArray& d) {
                        if (QThread::currentThread() != &worker || !d.startsWith("from "))
                            ++elsewhere;
                        ++heard;
                    });
                };
                wire(caller.get(), callee.get());
                wire(callee.get(), caller.get());
                caller->gather();
                callee->gather();
            },
            Qt::BlockingQueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(heard == 2 || failed > 0, kGatherWaitMs + kCheckWaitMs);
        QMetaObject::invokeMethod(
            &inWorker,
            [&] {
                caller.reset();
                callee.reset();
            },
            Qt::BlockingQueuedConnection);
        worker.quit();
        worker.wait();
        QCOMPARE(failed.load(), 0);
        QCOMPARE(heard.load(), 2);
        QCOMPARE(elsewhere.load(), 0);
        QCOMPARE(ownThread.load(), !glibDispatcher());
    }

    // A callee behind a router lets nothing in until it sends: the caller's
    // checks to its candidates are lost, and the callee's own checks, coming
    // late, must still make the pair.
    void calleeReachableOnlyOutwards() {
        Peer caller(true), callee(false);
        gatherPair(caller, callee);
        if (QTest::currentTestFailed())
            return;
        SilentPort router;
        ice::Credentials hidden = callee.local();
        hidden.candidates = QStringList{router.candidate()};
        caller.session.setRemote(hidden);
        // The callee hears of the caller only after a few lost checks.
        int lost = 0;
        QTRY_VERIFY_WITH_TIMEOUT((lost += router.drain()) >= 3, kCheckWaitMs);
        callee.session.setRemote(caller.local());
        QTRY_COMPARE_WITH_TIMEOUT(caller.connected.count() + callee.connected.count() +
                                      caller.failed.count() + callee.failed.count(),
                                  2, kCheckWaitMs);
        QCOMPARE(caller.connected.count(), 1);
        QCOMPARE(callee.connected.count(), 1);
        QCOMPARE(caller.route(), ice::Route::Direct);
        exchange(caller, callee);
    }

    // A relay that never answers or does not exist costs its candidates,
    // not the call: the host ones still come, within the bound.
    void missingRelay_data() {
        QTest::addColumn<bool>("named");
        QTest::newRow("silent address") << false;
        QTest::newRow("unknown name") << true;
    }
    void missingRelay() {
        QFETCH(bool, named);
        SilentPort silent;
        const ice::RelayConfig relay{named ? "relay.brivox.invalid" : silent.address(),
                                     silent.port(), "1:1", "secret"};
        Peer peer(true, relay);
        peer.session.gather();
        QTRY_COMPARE_WITH_TIMEOUT(peer.gathered.count() + peer.failed.count(), 1, kGatherWaitMs);
        QCOMPARE(peer.gathered.count(), 1);
        const QStringList candidates = peer.local().candidates;
        QVERIFY(!ofType(candidates, "host").isEmpty());
        QVERIFY(ofType(candidates, "relay").isEmpty());
        QVERIFY(!peer.local().ufrag.isEmpty() && !peer.local().pwd.isEmpty());
        // The silent relay was asked, so it was given to the agent.
        if (!named)
            QVERIFY(silent.socket.hasPendingDatagrams());
    }

    // A relay with credentials is asked only for an allocation: a binding
    // request beside it goes out on the allocation's socket, whose answer
    // the agent drops, so gathering would wait for it to give up. Without
    // credentials the server serves as a plain STUN server.
    void relayRequests_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QSet<quint16>>("methods");  // STUN message types the server receives
        QTest::newRow("with credentials") << "1:1" << QSet<quint16>{kAllocate};
        QTest::newRow("without credentials") << "" << QSet<quint16>{kBinding};
    }
    void relayRequests() {
        QFETCH(QString, username);
        QFETCH(QSet<quint16>, methods);
        SilentPort silent;
        Peer peer(true, {silent.address(), silent.port(), username, "secret"});
        peer.session.gather();
        QTRY_COMPARE_WITH_TIMEOUT(peer.gathered.count() + peer.failed.count(), 1, kGatherWaitMs);
        QSet<quint16> seen;
        while (silent.socket.hasPendingDatagrams()) {
            const QByteArray d = silent.socket.receiveDatagram().data();
            QVERIFY(d.size() >= 20);
            seen << static_cast<quint16>((quint8(d[0]) << 8) | quint8(d[1]));
        }
        QCOMPARE(seen, methods);
    }

    void unusableRemote_data() {
        QTest::addColumn<QString>("ufrag");
        QTest::addColumn<QStringList>("candidates");  // "SILENT" stands for a silent peer
        QTest::newRow("peer never answers") << "abcd" << QStringList{"SILENT"};
        QTest::newRow("no candidate") << "abcd" << QStringList{};
        QTest::newRow("garbage candidates")
            << "abcd" << QStringList{"candidate:nonsense", "a=candidate:1 1 UDP x y z typ host"};
        QTest::newRow("other component")
            << "abcd" << QStringList{"a=candidate:1 2 UDP 2013266431 127.0.0.1 9 typ host"};
        QTest::newRow("no ufrag") << "" << QStringList{"SILENT"};
    }
    void unusableRemote() {
        QFETCH(QString, ufrag);
        QFETCH(QStringList, candidates);
        SilentPort silent;
        candidates.replaceInStrings("SILENT", silent.candidate());
        Peer peer(true);
        peer.session.gather();
        QTRY_COMPARE_WITH_TIMEOUT(peer.gathered.count(), 1, kGatherWaitMs);
        peer.session.setRemote({ufrag, "abcdefghijklmnopqrstuvwxyz", candidates});
        QTRY_COMPARE_WITH_TIMEOUT(peer.failed.count(), 1, kCheckWaitMs);
        QCOMPARE(peer.connected.count(), 0);
        QVERIFY(!peer.failed.at(0).at(0).toString().isEmpty());
        QVERIFY(!peer.session.send("after failure"));
        QVERIFY(!peer.session.route());
    }

    // A handler may run a nested event loop (a modal box) in which the call
    // ends: the session goes while its delivery is still on the stack, and
    // the agent's close must not pull the engine from under it.
    void destroyedInsideItsOwnDelivery_data() {
        QTest::addColumn<bool>("whileReceiving");
        // The engine reads its own state after telling of the gathering.
        QTest::newRow("its gathering") << false;
        QTest::newRow("a datagram") << true;
    }
    void destroyedInsideItsOwnDelivery() {
        QFETCH(bool, whileReceiving);
        auto caller = std::make_unique<Peer>(true);
        Peer callee(false);
        bool gone = false;
        int nested = 0;
        const auto endInside = [&] {
            if (nested++)
                return;
            QObject::connect(&caller->session, &QObject::destroyed, [&] { gone = true; });
            QTimer::singleShot(0, [&] { caller.reset(); });
            // Long enough for the agent's close and its clean-up to run
            // inside this delivery.
            for (int i = 0; i < 100 && (!gone || i < 50); ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        };
        if (whileReceiving) {
            gatherPair(*caller, callee);
            if (QTest::currentTestFailed())
                return;
            checkPair(*caller, callee, [](ice::Credentials c) { return c; });
            if (QTest::currentTestFailed())
                return;
            connect(&caller->session, &IceSession::received, &caller->session, endInside);
            for (int i = 0; i < 20; ++i)
                QVERIFY(callee.session.send("voice"));
        } else {
            connect(&caller->session, &IceSession::gathered, &caller->session, endInside);
            caller->session.gather();
        }
        QTRY_VERIFY_WITH_TIMEOUT(gone, kGatherWaitMs);
        QVERIFY(nested > 0);
        // The other side goes on; nothing is left half-closed in between.
        if (whileReceiving)
            QVERIFY(callee.session.send("after"));
    }

    // The session can go at any step: its destructor returns, and nothing it
    // queued is delivered afterwards.
    void destroyAnyTime_data() {
        QTest::addColumn<int>("step");
        QTest::newRow("before gathering") << 0;
        QTest::newRow("while gathering") << 1;
        QTest::newRow("while checking") << 2;
        QTest::newRow("while receiving") << 3;
    }
    void destroyAnyTime() {
        QFETCH(int, step);
        SilentPort silentRelay;
        const ice::RelayConfig relay{silentRelay.address(), silentRelay.port(), "1:1", "secret"};
        auto peer = std::make_unique<IceSession>(true, relay);
        auto other = std::make_unique<Peer>(false);
        int delivered = 0;
        QObject observer;
        connect(peer.get(), &IceSession::gathered, &observer, [&] { ++delivered; });
        connect(peer.get(), &IceSession::connected, &observer, [&] { ++delivered; });
        connect(peer.get(), &IceSession::failed, &observer, [&] { ++delivered; });
        connect(peer.get(), &IceSession::received, &observer, [&] { ++delivered; });
        QSignalSpy gathered(peer.get(), &IceSession::gathered);
        QSignalSpy connected(peer.get(), &IceSession::connected);
        if (step >= 1)
            peer->gather();
        if (step >= 2) {
            QTRY_COMPARE_WITH_TIMEOUT(gathered.count(), 1, kGatherWaitMs);
            other->session.gather();
            QTRY_COMPARE_WITH_TIMEOUT(other->gathered.count(), 1, kGatherWaitMs);
            other->session.setRemote(gathered.at(0).at(0).value<ice::Credentials>());
            peer->setRemote(other->local());
        }
        if (step >= 3) {
            QTRY_COMPARE_WITH_TIMEOUT(connected.count() + other->connected.count(), 2,
                                      kCheckWaitMs);
            for (int i = 0; i < 50; ++i)
                other->session.send("voice");
            QTRY_VERIFY(delivered > 2);
        }
        const int before = delivered;
        peer.reset();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(delivered, before);
    }
};

QTEST_GUILESS_MAIN(TestIceSession)
#include "test_icesession.moc"
