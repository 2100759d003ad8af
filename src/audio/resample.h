#pragma once
// Changes the rate of a recording held in memory (mono 16-bit PCM), as the
// file backend needs when its file and the call differ: a windowed sinc,
// low-passed below the lower of the two rates' halves so that going down
// does not fold the top of the band back into the voice.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>

#include <vector>

namespace audio {

// Converts on demand, a piece at a time: a long file starts playing at
// once instead of after its whole conversion.
class Resampler {
public:
    Resampler() = default;
    Resampler(QByteArrayView pcm, int fromRate, int toRate);
    // Samples of the whole recording at the new rate.
    qsizetype size() const { return m_outCount; }
    // Samples [first, first + count) of the recording at the new rate, as
    // 16-bit PCM; the range lies within size().
    QByteArray piece(qsizetype first, qsizetype count) const;

private:
    struct Kernel {
        qint64 firstTap = 0;  // of the input sample before the output one
        std::vector<double> weights;
    };
    const Kernel& kernel(qint64 phase) const;

    std::vector<double> m_in;
    qint64 m_from = 1, m_to = 1;
    qsizetype m_outCount = 0;
    double m_cutoff = 1.0, m_half = 0.0;
    // One kernel per position of an output sample between two input ones:
    // two for the calls' rates.
    mutable QHash<qint64, Kernel> m_kernels;
};

// The whole recording at once.
QByteArray resample(QByteArrayView pcm, int fromRate, int toRate);

}  // namespace audio
