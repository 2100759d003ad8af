#pragma once
// Changes the rate of a whole recording held in memory (mono 16-bit PCM),
// as the file backend needs when its file and the call differ: a windowed
// sinc, low-passed below the lower of the two rates' halves so that going
// down does not fold the top of the band back into the voice.

#include <QByteArray>
#include <QByteArrayView>

namespace audio {
QByteArray resample(QByteArrayView pcm, int fromRate, int toRate);
}
