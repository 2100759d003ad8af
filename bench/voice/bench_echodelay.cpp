// How late the echo canceller's output is against its input: a click every
// two seconds over faint noise, the speaker silent, through the canceller as
// the call runs it (10 ms frames, 8000 Hz). The canceller's filter and the
// noise suppressor each work on overlapping blocks, which the mouth-to-ear
// delay of a call pays once.

#include "audio/echocanceller.h"

#include <QtEndian>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main() {
    constexpr int kRate = 8000;
    constexpr int kFrame = kRate / 100;
    constexpr int kClicks = 8;
    std::vector<int16_t> in(size_t(kRate) * 2 * (kClicks + 1));
    std::srand(1);
    for (auto& s : in)
        s = int16_t(std::rand() % 200 - 100);
    for (int k = 0; k < kClicks; ++k)
        for (int i = 0; i < kFrame; ++i)  // 10 ms of 1 kHz
            in[size_t(kRate / 2 + 2 * kRate * k + i)] = (i / 4) % 2 ? -20000 : 20000;
    EchoCanceller ec(kRate);
    if (!ec.isValid()) {
        std::fprintf(stderr, "%s\n", qPrintable(ec.errorString()));
        return 1;
    }
    std::vector<int16_t> out;
    for (size_t at = 0; at + kFrame <= in.size(); at += kFrame) {
        QByteArray pcm(2 * kFrame, '\0');
        ec.playback(pcm);
        for (int i = 0; i < kFrame; ++i)
            qToLittleEndian<int16_t>(in[at + size_t(i)], pcm.data() + 2 * i);
        const QByteArray cleaned = ec.capture(pcm);
        for (int i = 0; i < int(cleaned.size() / 2); ++i)
            out.push_back(qFromLittleEndian<int16_t>(cleaned.constData() + 2 * i));
    }
    std::printf("| click | delay through the canceller (first sample above 8000) |\n|---|---|\n");
    for (int k = 0; k < kClicks; ++k) {
        const size_t sent = size_t(kRate / 2 + 2 * kRate * k);
        size_t i = sent;
        while (i < out.size() && std::abs(out[i]) <= 8000)
            ++i;
        std::printf("| %d | %.1f ms |\n", k + 1, (double(i) - double(sent)) * 1000.0 / kRate);
    }
    return 0;
}
