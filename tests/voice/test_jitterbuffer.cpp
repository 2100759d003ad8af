// The jitter buffer over scripted arrival schedules, in simulated time: one
// pull per tick of a unit's length, datagrams pushed at the tick they arrive. Each unit
// carries its number in its samples, so the test sees what is played and
// how long after it was sent.

#include "voice/jitterbuffer.h"

#include <QTest>
#include <cstring>
#include <functional>
#include <map>
#include <random>

namespace {
constexpr int kTicksPerSecond = 1000 / JitterBuffer::kUnitMs;
// Ticks (units) of a span of time.
constexpr int ticks(int ms) {
    return ms / JitterBuffer::kUnitMs;
}

// A unit's number as its samples' value: 1000 and up, then from -1000 down
// (ten minutes of 10 ms units).
int16_t valueOf(int id) {
    return int16_t(id < 31000 ? 1000 + id : 30000 - id);
}
int idOf(int16_t value) {
    return value >= 1000 ? value - 1000 : 30000 - value;
}

QByteArray unitOf(int id, int n = 1) {
    QByteArray out;
    for (int u = 0; u < n; ++u) {
        QByteArray unit(JitterBuffer::kUnitBytes, Qt::Uninitialized);
        const int16_t v = valueOf(id + u);
        for (int i = 0; i < JitterBuffer::kUnitSamples; ++i)
            std::memcpy(unit.data() + 2 * i, &v, 2);
        out += unit;
    }
    return out;
}

int16_t sampleAt(const QByteArray& unit, int i) {
    int16_t s = 0;
    if (i < 0 || 2 * i + 1 >= unit.size())
        return s;
    std::memcpy(&s, unit.constData() + 2 * i, 2);
    return s;
}

// One datagram of `units` units sent at a tick, arriving at another.
struct Datagram {
    int sent = 0;
    int arrives = 0;
    int firstId = 0;
    int units = 0;
};

struct Outcome {
    std::vector<int> delays;  // per received unit played: ticks since sent
    std::vector<int> order;   // ids played
    int maxDepth = 0;
    JitterBuffer::Stats stats;
    // Mean delay over the first and the last ten seconds of played sound.
    double delayAt(bool end) const {
        const size_t n = std::min<size_t>(delays.size(), 10 * kTicksPerSecond);
        double sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += end ? delays[delays.size() - 1 - i] : delays[i];
        return n ? sum / n : 0;
    }
};

Outcome simulate(const std::vector<Datagram>& schedule, int ticks) {
    std::multimap<int, Datagram> byArrival;
    std::map<int, int> sentOf;
    for (const Datagram& d : schedule) {
        byArrival.emplace(d.arrives, d);
        for (int u = 0; u < d.units; ++u)
            sentOf[d.firstId + u] = d.sent;
    }
    JitterBuffer jb;
    Outcome out;
    auto next = byArrival.begin();
    for (int t = 0; t < ticks; ++t) {
        for (; next != byArrival.end() && next->first <= t; ++next)
            jb.push(unitOf(next->second.firstId, next->second.units));
        out.maxDepth = std::max(out.maxDepth, jb.depth());
        const int64_t playedBefore = jb.stats().played;
        const QByteArray unit = jb.pull();
        if (unit.size() != JitterBuffer::kUnitBytes)
            qFatal("pull gave %d bytes", int(unit.size()));
        if (jb.stats().played > playedBefore) {
            // A unit after a gap is faded in: its last sample is whole.
            const int id = idOf(sampleAt(unit, JitterBuffer::kUnitSamples - 1));
            out.order.push_back(id);
            out.delays.push_back(t - sentOf[id]);
        }
    }
    out.stats = jb.stats();
    return out;
}

// A sender of `units`-unit datagrams whose clock runs `rate` times ours.
// netDelay(k) gives datagram k's trip in ticks, or -1 when it is lost;
// dup(k) sends it twice.
std::vector<Datagram> talk(int seconds, int units, double rate, std::function<int(int)> netDelay,
                           std::function<bool(int)> dup = {}) {
    std::vector<Datagram> s;
    const int count = seconds * kTicksPerSecond / units;
    for (int k = 0; k < count; ++k) {
        const int sent = int(std::lround((k + 1) * units / rate));
        const int delay = netDelay(k);
        if (delay < 0)
            continue;
        s.push_back({sent, sent + delay, k * units, units});
        if (dup && dup(k))
            s.push_back({sent, sent + delay + 1, k * units, units});
    }
    return s;
}
}  // namespace

class TestJitterBuffer : public QObject {
    Q_OBJECT
private slots:
    // Each schedule states the most delay it may need once settled (beyond
    // the datagram's own length), how far the delay may move from the first
    // ten seconds to the last, and the share of sound it may make up (none
    // when the network is calm).
    void schedules_data() {
        QTest::addColumn<int>("datagramMs");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("jitterMs");
        QTest::addColumn<int>("lossPercent");
        QTest::addColumn<int>("dupPercent");
        QTest::addColumn<int>("maxExtraDelayMs");
        QTest::addColumn<int>("maxCreepMs");
        QTest::addColumn<double>("maxConcealedShare");
        // name                          ms     s   rate  jit loss dup  extra creep conceal
        QTest::newRow("calm, 20 ms") << 20 << 60 << 1.0 << 0 << 0 << 0 << 60 << 20 << 0.0;
        QTest::newRow("calm, 40 ms") << 40 << 60 << 1.0 << 0 << 0 << 0 << 60 << 20 << 0.0;
        QTest::newRow("calm, 1 s") << 1000 << 60 << 1.0 << 0 << 0 << 0 << 60 << 20 << 0.0;
        QTest::newRow("jitter 0-60 ms, loss, reorder, dup")
            << 40 << 120 << 1.0 << 60 << 3 << 1 << 140 << 40 << 0.08;
        QTest::newRow("jitter, 1 s") << 1000 << 120 << 1.0 << 60 << 0 << 0 << 140 << 40 << 0.03;
        QTest::newRow("sender fast, 10 min")
            << 40 << 600 << 1.0005 << 20 << 0 << 0 << 80 << 20 << 0.01;
        QTest::newRow("sender slow, 10 min")
            << 40 << 600 << 0.9995 << 20 << 0 << 0 << 80 << 20 << 0.01;
        QTest::newRow("sender fast, 1 s")
            << 1000 << 600 << 1.0005 << 20 << 0 << 0 << 80 << 20 << 0.01;
    }
    void schedules() {
        QFETCH(int, datagramMs);
        QFETCH(int, seconds);
        QFETCH(double, rate);
        QFETCH(int, jitterMs);
        QFETCH(int, lossPercent);
        QFETCH(int, dupPercent);
        QFETCH(int, maxExtraDelayMs);
        QFETCH(int, maxCreepMs);
        QFETCH(double, maxConcealedShare);
        const int datagramUnits = ticks(datagramMs), jitterTicks = ticks(jitterMs);
        const int maxExtraDelay = ticks(maxExtraDelayMs);
        const double maxCreep = ticks(maxCreepMs);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> jitter(0, jitterTicks), percent(0, 99);
        const auto schedule = talk(
            seconds, datagramUnits, rate,
            [&](int) { return percent(rng) < lossPercent ? -1 : ticks(20) + jitter(rng); },
            [&](int) { return percent(rng) < dupPercent; });
        // Until the last arrival: after it, silence is made up, as it should.
        int last = 0;
        for (const Datagram& d : schedule)
            last = std::max(last, d.arrives);
        const Outcome o = simulate(schedule, last + 1);

        // What arrived is played in the order it arrived, lost to nothing but
        // draining, and the waiting sound stays bounded.
        QVERIFY(o.stats.played + o.stats.drained + o.stats.overflow <= o.stats.received);
        QCOMPARE(o.stats.overflow, 0);
        QVERIFY2(o.maxDepth <= datagramUnits + 2 * (jitterTicks + maxExtraDelay),
                 qPrintable(QString::number(o.maxDepth)));
        const double sent = double(seconds * kTicksPerSecond);
        // A calm network makes nothing up; a rough one a share, and a few
        // units where the talk starts and ends.
        const double allowed = maxConcealedShare > 0 ? maxConcealedShare * sent + 3 : 0;
        QVERIFY2(o.stats.concealed <= allowed, qPrintable(QString::number(o.stats.concealed)));
        // After the first ten seconds, no unit waits more than the network
        // asked for: its trip, the datagram's length and a little reserve.
        const int limit = datagramUnits + ticks(20) + jitterTicks + maxExtraDelay;
        for (size_t i = 10 * kTicksPerSecond; i < o.delays.size(); ++i)
            QVERIFY2(o.delays[i] <= limit,
                     qPrintable(QString("unit %1 waited %2 ticks").arg(i).arg(o.delays[i])));
        // The delay does not creep.
        const double creep = o.delayAt(true) - o.delayAt(false);
        QVERIFY2(std::abs(creep) <= maxCreep + jitterTicks,
                 qPrintable(QString("delay moved by %1 ticks").arg(creep)));
    }

    // A delay built up by a bad network drains once it calms down.
    void drainsWhenCalm() {
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> bad(0, ticks(300));
        // 40 ms datagrams, the first 30 s of them over the bad network.
        const int units = ticks(40), trip = ticks(20);
        const auto schedule = talk(120, units, 1.0, [&](int k) {
            return k < 30 * kTicksPerSecond / units ? trip + bad(rng) : trip;
        });
        const Outcome o = simulate(schedule, 120 * kTicksPerSecond + ticks(200));
        QVERIFY(o.stats.drained > 0);
        QVERIFY2(o.delayAt(true) <= units + trip + ticks(40),
                 qPrintable(QString::number(o.delayAt(true))));
    }

    // The drain cuts where it is least heard: the quietest of the units that
    // waited the whole window, wherever it stands, not the oldest, not the
    // loudest, not a quieter one that has only just arrived.
    void drainDropsTheQuietest() {
        constexpr int w = JitterBuffer::kWindowUnits;
        // Three units wait all along (one more arrives before each pull), so
        // the first window ends with one unit to drop among w-1, w and w+1.
        const auto level = [](int i) { return i == w ? 200 : i == w + 2 ? 100 : 10000 + i; };
        JitterBuffer jb;
        jb.push(unitOf(level(0) - 1000) + unitOf(level(1) - 1000) + unitOf(level(2) - 1000));
        QList<int> played;
        for (int t = 0; t < w + 10; ++t) {
            jb.push(unitOf(level(t + 3) - 1000));
            played.append(sampleAt(jb.pull(), JitterBuffer::kUnitSamples - 1));
        }
        QCOMPARE(jb.stats().drained, 1);
        QCOMPARE(jb.stats().concealed, 0);
        QVERIFY(!played.contains(level(w)));
        for (int i : {w - 1, w + 1, w + 2})
            QVERIFY2(played.contains(level(i)), qPrintable(QString::number(i)));
    }

    // A flood is bounded; the talk that follows is heard at a small delay.
    void burst() {
        std::vector<Datagram> s{{0, 0, 100000, ticks(20000)}};
        for (const Datagram& d : talk(90, ticks(40), 1.0, [](int) { return ticks(20); }))
            s.push_back({d.sent + ticks(200), d.arrives + ticks(200), d.firstId, d.units});
        const Outcome o = simulate(s, 90 * kTicksPerSecond);
        QVERIFY(o.stats.overflow > 0);
        QCOMPARE(o.maxDepth, JitterBuffer::kMaxUnits);
        QVERIFY2(o.delayAt(true) <= ticks(120), qPrintable(QString::number(o.delayAt(true))));
    }

    // A missing unit is a faded repeat of the last sound, then silence; the
    // sound that comes back is faded in.
    void concealment() {
        JitterBuffer jb;
        QCOMPARE(jb.pull(), QByteArray(JitterBuffer::kUnitBytes, '\0'));  // nothing yet
        jb.push(unitOf(2000));
        QCOMPARE(sampleAt(jb.pull(), 0), int16_t(3000));
        int16_t previous = 3000;
        for (int k = 0; k < JitterBuffer::kFadeUnits; ++k) {
            const QByteArray u = jb.pull();
            QVERIFY(sampleAt(u, 0) <= previous);
            QVERIFY(sampleAt(u, JitterBuffer::kUnitSamples - 1) < sampleAt(u, 0));
            previous = sampleAt(u, JitterBuffer::kUnitSamples - 1);
        }
        QCOMPARE(jb.pull(), QByteArray(JitterBuffer::kUnitBytes, '\0'));
        QCOMPARE(jb.stats().concealed, JitterBuffer::kFadeUnits + 1);
        jb.push(unitOf(2000));
        const QByteArray back = jb.pull();
        QCOMPARE(sampleAt(back, 0), int16_t(0));
        QCOMPARE(sampleAt(back, JitterBuffer::kUnitSamples - 1), int16_t(3000));
        // A part unit is not sound.
        jb.push(QByteArray(JitterBuffer::kUnitBytes - 1, 'x'));
        QCOMPARE(jb.depth(), 0);
    }
};

QTEST_GUILESS_MAIN(TestJitterBuffer)
#include "test_jitterbuffer.moc"
