// One-message exchanges per second and round-trip times of SendMsg on
// loopback, with 1, 8 and 32 concurrent clients, beside the same exchange
// written with plain blocking POSIX sockets (a thread per connection on the
// server, a thread per client) in the same run.
//
//   bench_msg [seconds per run, default 3]   (or BRIVOX_BENCH_SECONDS)
//
// Client i sends from 127.0.0.(10 + i), as distinct peers would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "net/msgprotocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds one run's exchange rate, its median and 99th-percentile round trips in milliseconds, its
// failure count and, for our run only, the first failure's text.
struct Result {
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    qint64 failures = 0;
    QString firstFailure;
};

// Sorts the caller's vector in place. The p99 index is min(size - 1, size * 99 / 100): 250 samples
// give index 247, and 1 sample gives 0. With no samples, only the failure count is set.
Result summarise(std::vector<double>& rtts, double seconds, qint64 failures) {
    Result r;
    r.failures = failures;
    if (rtts.empty())
        return r;
    std::sort(rtts.begin(), rtts.end());
    r.perSecond = double(rtts.size()) / seconds;
    r.p50Ms = rtts[rtts.size() / 2];
    r.p99Ms = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    return r;
}

quint32 clientAddress(int i) {
    return (127u << 24) + 10u + static_cast<quint32>(i);
}

// ---- ours ----------------------------------------------------------------

Result runOurs(int clients, double seconds) {
    TMsgServer server;
    server.setAddress(QHostAddress(QHostAddress::LocalHost));
    // Port 0 lets the system choose; the clients read it back with ListeningPort().
    server.setPort(0);
    server.setTimeOut(10000);
    server.Listen();
    qint64 delivered = 0;
    QObject::connect(&server, &TMsgServer::OnMSG, &server, [&delivered] { ++delivered; });

    std::vector<std::unique_ptr<TMsgClient>> pool;
    std::vector<double> rtts;
    rtts.reserve(1 << 20);
    qint64 failures = 0;
    QString firstFailure;
    bool running = true;
    int inFlight = 0;
    QElapsedTimer wall;

    // Keeps exactly one request in flight per client: each reply's callback sends the next. A
    // reply counts only when it is 16 characters long, and only the first failure's text is kept.
    std::function<void(TMsgClient*)> sendNext = [&](TMsgClient* c) {
        if (!running)
            return;
        ++inFlight;
        const auto start = Clock::now();
        c->SendMsg("RAC", [&, c, start](const QString& reply, const TSockFailure& failure) {
            --inFlight;
            if (failure || reply.size() != 16) {
                if (failures++ == 0)
                    firstFailure =
                        failure ? failure.text() : QStringLiteral("reply '%1'").arg(reply);
            } else
                rtts.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // The restart is guarded by running at the top of sendNext, so the chain ends once the
            // timer fires.
            sendNext(c);
        });
    };
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<TMsgClient>();
        c->setHost("127.0.0.1");
        c->setPort(server.ListeningPort());
        c->setTimeOut(5000);
        c->setFromName("10.0.0.7");
        c->setLocalAddress(QHostAddress(clientAddress(i)));
        pool.push_back(std::move(c));
    }
    // After this fires, no new request starts, but the loop below keeps running until inFlight
    // reaches 0. That way late replies are counted, and no callback outlives the locals it
    // references.
    QTimer::singleShot(int(seconds * 1000), [&] { running = false; });
    wall.start();
    for (auto& c : pool)
        sendNext(c.get());
    while (running || inFlight > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Includes the time spent draining requests still in flight after the deadline.
    const double took = wall.elapsed() / 1000.0;
    Result r = summarise(rtts, took, failures);
    r.firstFailure = firstFailure;
    return r;
}

// ---- baseline ------------------------------------------------------------

bool readAll(int fd, char* buf, int n) {
    // Loops until n bytes have arrived; end of stream or an error (r <= 0) returns false.
    int have = 0;
    while (have < n) {
        const ssize_t r = ::recv(fd, buf + have, size_t(n - have), 0);
        if (r <= 0)
            return false;
        have += int(r);
    }
    return true;
}

void serveOne(int fd) {
    // The fifth byte stays zero, so atoi sees a terminated 4-digit length.
    char len[5] = {};
    char field[10000];
    bool ok = true;
    // Two length-prefixed fields, the sender name then the text, in the order the clients send
    // them.
    for (int i = 0; i < 2 && ok; ++i) {
        ok = readAll(fd, len, 4);
        const int n = ok ? std::atoi(len) : 0;
        if (ok && n > 0)
            ok = readAll(fd, field, n);
    }
    if (ok) {
        ::send(fd, msgwire::kReply, 16, MSG_NOSIGNAL);
        // Drains until the client closes its end, so the client, not the server, closes first.
        while (::recv(fd, field, sizeof field, 0) > 0) {
        }
    }
    ::close(fd);
}

Result runBaseline(int clients, double seconds) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 128);
    // The listener was bound to port 0; this writes the assigned port into addr, which every
    // client connects to.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    std::atomic<bool> stop{false};
    // Spawns one detached thread per accepted connection.
    std::thread acceptor([&] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            // Returns once shutdown makes accept fail, or when stop is set; a connection accepted
            // at that moment is closed.
            if (fd < 0 || stop.load()) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            std::thread(serveOne, fd).detach();
        }
    });

    std::mutex lock;
    std::vector<double> rtts;
    std::atomic<qint64> failures{0};
    // A client starts no new exchange after this instant; one already under way still finishes.
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    const QByteArray wire = msgwire::encodeField("10.0.0.7");
    const QByteArray text = msgwire::encodeField("RAC");
    std::vector<std::thread> pool;
    const auto begin = Clock::now();
    for (int i = 0; i < clients; ++i) {
        // Each exchange opens a new connection, and its time includes socket creation, bind and
        // connect. Samples are gathered in mine and merged under the lock only once, at the end.
        pool.emplace_back([&, i] {
            std::vector<double> mine;
            while (Clock::now() < until) {
                const auto start = Clock::now();
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
                sockaddr_in local{};
                local.sin_family = AF_INET;
                local.sin_addr.s_addr = htonl(clientAddress(i));
                ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
                char reply[16];
                const bool ok =
                    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::send(fd, wire.constData(), size_t(wire.size()), MSG_NOSIGNAL) > 0 &&
                    ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL) > 0 &&
                    readAll(fd, reply, 16);
                ::close(fd);
                if (ok)
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                else
                    ++failures;
            }
            std::lock_guard<std::mutex> guard(lock);
            rtts.insert(rtts.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : pool)
        t.join();
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    // stop must be set before shutdown wakes the blocked accept, so the acceptor returns instead
    // of serving.
    stop.store(true);
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    return summarise(rtts, took, failures.load());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // qEnvironmentVariableIntValue gives 0 when the variable is unset or invalid, which falls
    // through to the default of 3 seconds. A command-line argument overrides it.
    double seconds = qEnvironmentVariableIntValue("BRIVOX_BENCH_SECONDS");
    if (argc > 1)
        seconds = std::atof(argv[1]);
    if (seconds <= 0)
        seconds = 3;

    std::printf("SendMsg on loopback, %.1f s per run (%u cores)\n", seconds,
                std::thread::hardware_concurrency());
    std::printf("%7s | %10s %8s %8s %5s | %10s %8s %8s %5s | %6s\n", "clients", "ours/s", "p50 ms",
                "p99 ms", "fail", "posix/s", "p50 ms", "p99 ms", "fail", "ratio");
    // The two implementations run one after the other, never at the same time, for each client
    // count.
    for (int clients : {1, 8, 32}) {
        const Result ours = runOurs(clients, seconds);
        const Result base = runBaseline(clients, seconds);
        std::printf("%7d | %10.0f %8.3f %8.3f %5lld | %10.0f %8.3f %8.3f %5lld | %6.2f\n", clients,
                    ours.perSecond, ours.p50Ms, ours.p99Ms, static_cast<long long>(ours.failures),
                    base.perSecond, base.p50Ms, base.p99Ms, static_cast<long long>(base.failures),
                    base.perSecond > 0 ? ours.perSecond / base.perSecond : 0.0);
        if (!ours.firstFailure.isEmpty())
            std::printf("        first failure: %s\n", qPrintable(ours.firstFailure));
        std::fflush(stdout);
    }
    return 0;
}
