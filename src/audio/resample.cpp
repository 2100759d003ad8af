#include "audio/resample.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

QByteArray audio::resample(QByteArrayView pcm, int fromRate, int toRate) {
    const qsizetype n = pcm.size() / 2;
    if (fromRate == toRate || fromRate <= 0 || toRate <= 0 || n == 0)
        return pcm.first(n * 2).toByteArray();
    std::vector<double> in(size_t(n), 0.0);
    for (qsizetype i = 0; i < n; ++i)
        in[size_t(i)] = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
    // Cut-off as a fraction of the input's Nyquist frequency, a little
    // below the lower rate's so that the window's slope lies outside.
    const double cutoff = 0.95 * std::min(1.0, double(toRate) / fromRate);
    constexpr int kZeros = 16;  // zero crossings of the sinc on each side
    const double half = kZeros / cutoff;
    const qsizetype outCount = qsizetype(qint64(n) * toRate / fromRate);
    QByteArray out(outCount * 2, Qt::Uninitialized);
    for (qsizetype j = 0; j < outCount; ++j) {
        const double t = double(j) * fromRate / toRate;
        const auto first = std::max<qsizetype>(0, qsizetype(std::ceil(t - half)));
        const auto last = std::min<qsizetype>(n - 1, qsizetype(std::floor(t + half)));
        double sum = 0.0;
        for (qsizetype k = first; k <= last; ++k) {
            const double x = (double(k) - t) * cutoff;
            const double sinc =
                x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            // Blackman window over the sinc's span.
            const double w = 0.5 + 0.5 * (double(k) - t) / half;
            const double blackman = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * w) +
                                    0.08 * std::cos(4 * std::numbers::pi * w);
            sum += in[size_t(k)] * cutoff * sinc * blackman;
        }
        const auto v = qint16(std::clamp(std::lround(sum), -32768L, 32767L));
        qToLittleEndian<qint16>(v, out.data() + 2 * j);
    }
    return out;
}
