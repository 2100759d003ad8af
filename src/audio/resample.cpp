#include "audio/resample.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio {

namespace {
constexpr int kZeros = 16;  // zero crossings of the sinc on each side
}

Resampler::Resampler(QByteArrayView pcm, int fromRate, int toRate) {
    const qsizetype n = pcm.size() / 2;
    m_in.resize(size_t(n));
    for (qsizetype i = 0; i < n; ++i)
        m_in[size_t(i)] = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
    if (fromRate <= 0 || toRate <= 0) {
        m_outCount = 0;
        return;
    }
    m_from = fromRate;
    m_to = toRate;
    // Cut-off as a fraction of the input's Nyquist frequency, a little
    // below the lower rate's so that the window's slope lies outside.
    m_cutoff = 0.95 * std::min(1.0, double(toRate) / fromRate);
    m_half = kZeros / m_cutoff;
    m_outCount = qsizetype(qint64(n) * toRate / fromRate);
}

const Resampler::Kernel& Resampler::kernel(qint64 phase) const {
    auto found = m_kernels.constFind(phase);
    if (found != m_kernels.constEnd())
        return *found;
    // The output sample lies at offset phase / m_to after an input sample.
    const double at = double(phase) / double(m_to);
    Kernel k;
    k.firstTap = qint64(std::ceil(at - m_half));
    const auto lastTap = qint64(std::floor(at + m_half));
    for (qint64 tap = k.firstTap; tap <= lastTap; ++tap) {
        const double d = double(tap) - at;
        const double x = d * m_cutoff;
        const double sinc =
            x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        // Blackman window over the sinc's span.
        const double w = 0.5 + 0.5 * d / m_half;
        const double blackman = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * w) +
                                0.08 * std::cos(4 * std::numbers::pi * w);
        k.weights.push_back(m_cutoff * sinc * blackman);
    }
    return *m_kernels.insert(phase, std::move(k));
}

QByteArray Resampler::piece(qsizetype first, qsizetype count) const {
    first = std::clamp<qsizetype>(first, 0, m_outCount);
    count = std::clamp<qsizetype>(count, 0, m_outCount - first);
    QByteArray out(count * 2, Qt::Uninitialized);
    const auto n = qint64(m_in.size());
    for (qsizetype i = 0; i < count; ++i) {
        // Output sample j lies at input position j * from / to.
        const qint64 position = qint64(first + i) * m_from;
        const Kernel& k = kernel(position % m_to);
        const qint64 base = position / m_to + k.firstTap;
        const auto from = std::max<qint64>(0, -base);
        const auto to = std::min<qint64>(qint64(k.weights.size()), n - base);
        double sum = 0.0;
        for (qint64 tap = from; tap < to; ++tap)
            sum += m_in[size_t(base + tap)] * k.weights[size_t(tap)];
        const auto v = qint16(std::clamp(std::lround(sum), -32768L, 32767L));
        qToLittleEndian<qint16>(v, out.data() + 2 * i);
    }
    return out;
}

QByteArray resample(QByteArrayView pcm, int fromRate, int toRate) {
    const qsizetype n = pcm.size() / 2;
    if (fromRate == toRate || fromRate <= 0 || toRate <= 0 || n == 0)
        return pcm.first(n * 2).toByteArray();
    const Resampler r(pcm, fromRate, toRate);
    return r.piece(0, r.size());
}

}  // namespace audio
