// The cost of the secure call path on this machine:
//  - sealing and opening one voice datagram (a 65-byte GSM block, as a call
//    sends every 40 ms) and one of the largest size, in microseconds;
//  - ICE set-up between two sessions in this process, from setRemote to both
//    connected, direct and through a real TURN relay (coturn, started here),
//    in milliseconds. Gathering is not counted: calls hide it behind the
//    look-up and the ringing.
//
//   bench_callpath [ICE rounds, default 10]   (or BRIVOX_BENCH_ROUNDS)
//
// Prints medians (and the worst round for ICE).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "net/callcrypto.h"
#include "net/icesession.h"
#include "support/turnrelay.h"

namespace {

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double sealOpenMicros(int payloadBytes) {
    secure::Transcript t;
    t.callId = "bench";
    t.callerNti = 1;
    t.calleeNti = 2;
    const secure::KeyPair caller = secure::KeyPair::generate();
    const secure::KeyPair callee = secure::KeyPair::generate();
    t.callerPublic = caller.publicKey;
    t.calleePublic = callee.publicKey;
    secure::SealedChannel out(*secure::deriveKeys(true, caller, t));
    secure::SealedChannel in(*secure::deriveKeys(false, callee, t));
    const QByteArray payload(payloadBytes, 'g');
    constexpr int kBatch = 2000;
    std::vector<double> perDatagram;
    for (int round = 0; round < 25; ++round) {
        const auto start = std::chrono::steady_clock::now();
        int opened = 0;
        for (int i = 0; i < kBatch; ++i)
            opened += in.open(out.seal(secure::Kind::Voice, payload)).has_value();
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        if (opened != kBatch)
            std::fprintf(stderr, "only %d of %d opened\n", opened, kBatch);
        perDatagram.push_back(took.count() / kBatch);
    }
    return median(perDatagram);
}

// Runs the event loop until `done` or the limit; false on the limit. The
// sessions' signals are posted events, so each one wakes the loop at once.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(100);
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Milliseconds from setRemote to both sides connected; negative on failure.
double iceSetupMs(const ice::RelayConfig& callerRelay, const ice::RelayConfig& calleeRelay,
                  bool relayedOnly) {
    IceSession caller(true, callerRelay), callee(false, calleeRelay);
    std::optional<ice::Credentials> callerLocal, calleeLocal;
    int connected = 0, failed = 0;
    QObject::connect(&caller, &IceSession::gathered,
                     [&](const ice::Credentials& c) { callerLocal = c; });
    QObject::connect(&callee, &IceSession::gathered,
                     [&](const ice::Credentials& c) { calleeLocal = c; });
    for (IceSession* s : {&caller, &callee}) {
        QObject::connect(s, &IceSession::connected, [&] { ++connected; });
        QObject::connect(s, &IceSession::failed, [&] { ++failed; });
    }
    caller.gather();
    callee.gather();
    if (!waitFor([&] { return (callerLocal && calleeLocal) || failed; }, 20000) || failed)
        return -1;
    const auto pass = [relayedOnly](ice::Credentials c) {
        if (relayedOnly)
            c.candidates = c.candidates.filter(" typ relay");
        return c;
    };
    QElapsedTimer clock;
    clock.start();
    callee.setRemote(pass(*callerLocal));
    caller.setRemote(pass(*calleeLocal));
    if (!waitFor([&] { return connected == 2 || failed; }, 20000) || failed)
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

void reportIce(const char* name, const std::function<double()>& round, int rounds) {
    std::vector<double> ms;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        const double took = round();
        if (took < 0)
            ++failures;
        else
            ms.push_back(took);
    }
    const double worst = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    std::printf("ICE set-up, %-8s  median %7.1f ms   worst %7.1f ms   (%zu rounds, %d failed)\n",
                name, median(ms), worst, ms.size(), failures);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = qEnvironmentVariableIntValue("BRIVOX_BENCH_ROUNDS");
    if (argc > 1)
        rounds = QByteArray(argv[1]).toInt();
    if (rounds <= 0)
        rounds = 10;

    std::printf("seal+open, 65-byte voice block   median %6.2f us per datagram\n",
                sealOpenMicros(65));
    std::printf("seal+open, %d-byte payload     median %6.2f us per datagram\n",
                secure::kMaxPayload, sealOpenMicros(secure::kMaxPayload));
    std::fflush(stdout);

    reportIce(
        "direct", [] { return iceSetupMs({}, {}, false); }, rounds);

    if (!turnrelay::TurnRelay::available()) {
        std::printf("ICE set-up, relayed: skipped (turnserver is not installed)\n");
        return 0;
    }
    turnrelay::TurnRelay relay;
    if (!relay.start()) {
        std::printf("ICE set-up, relayed: no relay (%s)\n", qPrintable(relay.error()));
        return 1;
    }
    const auto config = [&](qint32 nti) {
        const QString user = turnrelay::username(nti);
        return ice::RelayConfig{relay.address().toString(), relay.port(), user,
                                turnrelay::password(relay.secret(), user)};
    };
    reportIce(
        "relayed", [&] { return iceSetupMs(config(1), config(2), true); }, rounds);
    return 0;
}
