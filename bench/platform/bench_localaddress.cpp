// What asking for the own address costs the thread that asks (the UI
// thread, before every signalling message and log-on): GetLocalAddress
// beside a blocking look-up of the host name, the way it used to be found.
//
//   bench_localaddress [calls, default 2000]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/localaddress.h"

namespace {

void report(const char* name, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    std::printf("%-28s calls %6zu  p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", name, us.size(),
                us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

std::vector<double> measure(int calls, const std::function<void()>& f) {
    std::vector<double> us;
    us.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        us.push_back(double(t.nsecsElapsed()) / 1000.0);
        QCoreApplication::processEvents();  // lets the background look-up land
    }
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    QString last;
    std::vector<double> own = measure(calls, [&] { last = GetLocalAddress(); });
    report("GetLocalAddress", own);
    std::printf("  own address: %s\n", qPrintable(last));
    std::vector<double> lookup =
        measure(std::min(calls, 200), [] { QHostInfo::fromName(QHostInfo::localHostName()); });
    report("blocking host-name look-up", lookup);
    return 0;
}
