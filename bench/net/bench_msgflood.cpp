// A real message through a flood of peers that connect and stall: how long
// until it is delivered, and the process's thread peak sampled every 20 ms
// meanwhile. Goals: delivery under 1 s, no more threads than the server's
// connection cap and its eviction slack (plus a few of Qt's own).
//
//   bench_msgflood [stalling peers, default 500]
//
// Exits 1 when a goal is missed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "net/msgprotocol.h"
#include "net/netfixture.h"

using netfixture::stallingPeer;
using netfixture::threadCount;

namespace {

// Runs the event loop for ms milliseconds.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int stallers = argc > 1 ? std::max(1, atoi(argv[1])) : 500;

    TMsgServer server;
    server.setAddress(QHostAddress(QHostAddress::LocalHost));
    server.setPort(0);
    server.setTimeOut(10000);
    server.Listen();
    const quint16 port = server.ListeningPort();

    const int baseThreads = threadCount();
    int maxThreads = baseThreads;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { maxThreads = std::max(maxThreads, threadCount()); });
    sampler.start(20);

    std::vector<int> fds;
    for (int i = 0; i < stallers; ++i) {
        fds.push_back(stallingPeer((127u << 24) + 3 + quint32(i % 8), port));
        if (i % 32 == 31)
            runFor(2);
    }
    runFor(50);
    for (size_t i = 1; i < fds.size(); i += 2)
        (void)::send(fds[i], "0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    runFor(50);

    QElapsedTimer clock;
    double deliveryMs = -1;
    QEventLoop loop;
    QObject::connect(&server, &TMsgServer::OnMSG, &server,
                     [&](QObject*, const QString&, const QString& msg, const QHostAddress&) {
                         if (msg == QLatin1String("RAC")) {
                             deliveryMs = clock.nsecsElapsed() / 1e6;
                             loop.quit();
                         }
                     });
    TMsgClient client;
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(port);
    client.setTimeOut(5000);
    client.setFromName(QStringLiteral("10.0.0.7"));
    clock.start();
    client.SendMsg(QStringLiteral("RAC"), [](const QString&, const TSockFailure&) {});
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    runFor(100);
    sampler.stop();
    for (int fd : fds)
        ::close(fd);

    const int allowed = TGeneralServer::kMaxConnections + TGeneralServer::kEvictSlack + 4;
    const int extra = maxThreads - baseThreads;
    std::printf(
        "stalling peers %d: message delivered after %.2f ms (goal < 1000), "
        "thread peak %d over %d (goal <= %d)\n",
        stallers, deliveryMs, extra, baseThreads, allowed);
    const bool ok = deliveryMs >= 0 && deliveryMs < 1000 && extra <= allowed;
    return ok ? 0 : 1;
}
