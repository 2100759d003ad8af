#pragma once
// Gathers the microphone's sound as the sound server hands it over, in its
// own blocks, and tells when the reader's next frame is whole. The server
// resamples its device's blocks to our rate, and its resampler's own delay
// leaves the first of them a few samples short (at 44.1 kHz: 8 samples at
// 16 kHz); when the stream stays just short of each frame's end, every frame
// of the call waits for one more block. Early in the stream the gatherer puts in the few samples
// of silence that move the frames' ends to the blocks' ends instead.

#include <QByteArray>
#include <QByteArrayView>

namespace audio {

class FrameGatherer {
public:
    // frameBytes: the reader's frame (0: every block goes at once);
    // alignBytes: how far into the stream silence may be put in;
    // marginBytes: what a frame's end keeps from its block's end, against
    // blocks a few samples shorter than the others.
    void reset(qsizetype frameBytes, qsizetype alignBytes, qsizetype marginBytes);
    // Takes a block; returns what is to be handed over now (empty: wait for
    // more): everything gathered, once the next frame is whole.
    QByteArray add(QByteArrayView block);
    // Silence put in so far.
    qsizetype paddedBytes() const { return m_padded; }

private:
    qsizetype m_frame = 0, m_alignUntil = 0, m_margin = 0;
    qsizetype m_total = 0;   // the stream so far, silence included
    qsizetype m_handed = 0;  // frames whole in what was handed over
    qsizetype m_padded = 0;
    QByteArray m_pending;
};

}  // namespace audio
