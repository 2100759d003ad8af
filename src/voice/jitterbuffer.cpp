#include "voice/jitterbuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// Scales a unit by a gain falling linearly from g0 to g1 across it.
QByteArray faded(const QByteArray& unit, double g0, double g1) {
    QByteArray out(unit.size(), Qt::Uninitialized);
    const int n = int(unit.size() / 2);
    for (int i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, unit.constData() + 2 * i, 2);
        const double g = n > 1 ? g0 + (g1 - g0) * i / (n - 1) : g1;
        const auto v = int16_t(std::lround(s * g));
        std::memcpy(out.data() + 2 * i, &v, 2);
    }
    return out;
}
}  // namespace

void JitterBuffer::push(QByteArrayView pcm) {
    for (qsizetype at = 0; at + m_unitBytes <= pcm.size(); at += m_unitBytes) {
        m_units.emplace_back(pcm.constData() + at, m_unitBytes);
        ++m_stats.received;
    }
    while (int(m_units.size()) > kMaxUnits) {
        m_units.pop_front();
        ++m_stats.overflow;
    }
    if (!m_units.empty() && !m_started) {
        m_started = true;
        m_windowPulls = 0;
        m_windowMin = depth();
    }
}

QByteArray JitterBuffer::pull() {
    if (m_started) {
        m_windowMin = std::min(m_windowMin, depth());
        if (++m_windowPulls >= kWindowUnits)
            endOfWindow();
    }
    if (m_units.empty())
        return conceal();
    m_last = std::move(m_units.front());
    m_units.pop_front();
    ++m_stats.played;
    if (m_missing > 0) {
        // Back from a gap: fade the sound in rather than start on a step.
        const double from = m_missing >= kFadeUnits ? 0.0 : 1.0 - double(m_missing) / kFadeUnits;
        m_missing = 0;
        return faded(m_last, from, 1.0);
    }
    return m_last;
}

QByteArray JitterBuffer::conceal() {
    if (!m_started)
        return QByteArray(m_unitBytes, '\0');  // nobody has spoken yet
    ++m_stats.concealed;
    const int k = m_missing++;
    if (m_last.isEmpty() || k >= kFadeUnits)
        return QByteArray(m_unitBytes, '\0');
    const double g0 = 1.0 - double(k) / kFadeUnits;
    const double g1 = 1.0 - double(k + 1) / kFadeUnits;
    return faded(m_last, g0, g1);
}

void JitterBuffer::endOfWindow() {
    // Sound that waited all window long is delay nobody needed: drop units,
    // the quietest of those waiting, where a cut is least heard.
    // Half the excess goes per window, so a long delay drains in a few
    // windows and a short one a unit at a time.
    for (int n = std::max(1, (m_windowMin - kSpareUnits) / 2);
         n > 0 && m_windowMin > kSpareUnits && !m_units.empty(); --n, --m_windowMin) {
        const auto energy = [](const QByteArray& u) {
            int64_t e = 0;
            for (int i = 0; i + 1 < int(u.size()); i += 2) {
                int16_t s;
                std::memcpy(&s, u.constData() + i, 2);
                e += int64_t(s) * s;
            }
            return e;
        };
        const auto span = std::min<qsizetype>(qsizetype(m_units.size()), m_windowMin);
        auto quietest = std::min_element(
            m_units.begin(), m_units.begin() + span,
            [&](const QByteArray& a, const QByteArray& b) { return energy(a) < energy(b); });
        m_units.erase(quietest);
        ++m_stats.drained;
    }
    m_windowPulls = 0;
    m_windowMin = depth();
}

void JitterBuffer::reset(int sampleRate) {
    m_unitBytes = sampleRate * kUnitMs / 1000 * 2;
    reset();
}

void JitterBuffer::reset() {
    m_units.clear();
    m_last.clear();
    m_missing = 0;
    m_windowPulls = 0;
    m_windowMin = 0;
    m_started = false;
    m_stats = {};
}
