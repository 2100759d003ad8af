#include "audio/framegather.h"

#include <algorithm>
#include <utility>

namespace audio {

void FrameGatherer::reset(qsizetype frameBytes, qsizetype alignBytes, qsizetype marginBytes) {
    m_frame = frameBytes;
    m_alignUntil = alignBytes;
    m_margin = marginBytes & ~qsizetype(1);
    m_total = m_handed = m_padded = 0;
    m_pending.clear();
}

QByteArray FrameGatherer::add(QByteArrayView block) {
    if (block.isEmpty())
        return {};
    if (m_frame <= 0) {
        m_total += block.size();
        return block.toByteArray();
    }
    // Short of the next frame's end by less than half a block (a first read
    // may hold several: at most a frame counts): without silence, that end
    // would come with the next block, most of a block after its own sound.
    // Once, at the start: later the blocks keep their place against the
    // frames.
    const qsizetype after = m_total + block.size();
    const qsizetype rest = after % m_frame;
    const qsizetype shortBy = rest == 0 ? 0 : m_frame - rest;
    if (m_padded == 0 && shortBy > 0 && after <= m_alignUntil &&
        2 * shortBy < std::min(block.size(), m_frame)) {
        const qsizetype pad = (shortBy + m_margin) & ~qsizetype(1);
        // Before this block: what it brings stays in one piece.
        m_pending.append(QByteArray(pad, '\0'));
        m_total += pad;
        m_padded += pad;
    }
    m_pending.append(block.data(), block.size());
    m_total += block.size();
    if (m_total / m_frame <= m_handed)
        return {};
    m_handed = m_total / m_frame;
    return std::exchange(m_pending, {});
}

}  // namespace audio
