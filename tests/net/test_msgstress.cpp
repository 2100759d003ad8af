// A flood of peers that connect and stall must not keep a real message out,
// must all be cut off by their deadline, and must not multiply threads.

#include <fcntl.h>
#include <poll.h>
#include <QFile>
#include <QTest>
#include <cerrno>

#include "net/msgprotocol.h"
#include "netfixture.h"

using namespace netfixture;

namespace {

// Connections waiting in the accept queue of the loopback listener on
// `port` (the rx_queue column of a LISTEN line of /proc/net/tcp); -1 when
// the line is missing.
int acceptQueue(quint16 port) {
    QFile tcp("/proc/net/tcp");
    if (!tcp.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local =
        "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : tcp.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() > 4 && cols[1] == local && cols[3] == "0A")
            return cols[4].mid(cols[4].indexOf(':') + 1).toInt(nullptr, 16);
    }
    return -1;
}

// The server has closed this connection (or never took it).
bool cutOff(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

class TestMsgStress : public QObject {
    Q_OBJECT
private slots:
    // How fast the message gets through and the sampled thread peak are
    // measured by bench_msgflood; here the outcome and the bounds that hold
    // whatever the machine's load.
    void stallingFloodDoesNotDelayARealMessage() {
        constexpr int kStallers = 500;
        constexpr int kSources = 8;  // 127.0.0.3 .. 127.0.0.10
        TMsgServer server;
        server.setAddress(kLoopback);
        server.setPort(0);
        server.setTimeOut(10000);
        server.Listen();
        const quint16 port = server.ListeningPort();

        // Threads are counted whenever the flood is at its fullest: after
        // each batch of connections, after the half-sent requests, and when
        // the real message arrives.
        const int baseThreads = threadCount();
        int maxThreads = baseThreads;
        int maxServeThreads = 0;
        auto sample = [&] {
            maxThreads = std::max(maxThreads, threadCount());
            maxServeThreads = std::max(maxServeThreads, server.ThreadCount());
        };

        bool delivered = false;
        connect(&server, &TMsgServer::OnMSG, &server,
                [&](QObject*, const QString&, const QString& msg, const QHostAddress&) {
                    if (msg == "RAC")
                        delivered = true;
                    sample();
                });

        QList<int> stallers;
        for (int i = 0; i < kStallers; ++i) {
            const quint32 source = (127u << 24) + 3 + static_cast<quint32>(i % kSources);
            stallers.append(stallingPeer(source, port));
            if (i % 32 == 31) {
                // The listener drains its accept queue before the next batch.
                QVERIFY(QTest::qWaitFor([&] { return acceptQueue(port) == 0; }));
                sample();
            }
        }
        // The listener has taken the whole flood before the real message
        // comes: its accept queue is empty and it serves stallers.
        QTRY_VERIFY(server.ClientCount() > 0 && acceptQueue(port) == 0);
        for (int i = 1; i < kStallers; i += 2)
            (void)::send(stallers[i], "0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        sample();

        TMsgClient client;
        client.setHost("127.0.0.1");
        client.setPort(port);
        client.setTimeOut(5000);
        client.setFromName("10.0.0.7");
        bool done = false;
        TSockFailure failure;
        QString reply;
        client.SendMsg("RAC", [&](const QString& r, const TSockFailure& f) {
            done = true;
            reply = r;
            failure = f;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QVERIFY2(!failure, qPrintable(failure.text()));
        QCOMPARE(reply, QStringLiteral("OK              "));
        QTRY_VERIFY(delivered);
        sample();

        // Every staller is closed by its deadline (10 s after its accept;
        // a few were accepted late after the kernel dropped their first SYN).
        auto stillOpen = [&] {
            int open = 0;
            for (int fd : std::as_const(stallers))
                open += cutOff(fd) ? 0 : 1;
            return open;
        };
        QTRY_COMPARE_WITH_TIMEOUT(stillOpen(), 0, 40000);
        QTRY_COMPARE(server.ClientCount(), 0);
        for (int fd : std::as_const(stallers))
            ::close(fd);

        const int allowed = TGeneralServer::kMaxConnections + TGeneralServer::kEvictSlack;
        QVERIFY2(maxServeThreads <= allowed, qPrintable(QString::number(maxServeThreads)));
        QVERIFY2(maxThreads - baseThreads <= allowed + 4,
                 qPrintable(QStringLiteral("%1 threads over %2")
                                .arg(maxThreads - baseThreads)
                                .arg(baseThreads)));
    }
};

QTEST_GUILESS_MAIN(TestMsgStress)
#include "test_msgstress.moc"
