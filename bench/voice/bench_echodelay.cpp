// How late the voice path's processing is against its input, devices and
// network left out: a click every two seconds over faint noise, the speaker
// silent, through the echo canceller as the call runs it (10 ms frames) and,
// for a wideband call, through the Opus encoder and decoder too (20 ms
// frames). The canceller's filter and the noise suppressor each work on
// overlapping blocks, and the encoder looks ahead: a call's mouth to ear
// pays each once.
//
//   bench_echodelay [RATE] [opus] [bare]   (8000 by default; 16000 for
//   wideband; bare: without the canceller)

#include "audio/echocanceller.h"
#include "voice/opuscodec.h"

#include <QtEndian>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

std::vector<int16_t> samplesOf(const QByteArray& pcm) {
    std::vector<int16_t> out(size_t(pcm.size() / 2));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = qFromLittleEndian<int16_t>(pcm.constData() + 2 * i);
    return out;
}

QByteArray pcmOf(const int16_t* s, int n) {
    QByteArray pcm(2 * n, '\0');
    for (int i = 0; i < n; ++i)
        qToLittleEndian<int16_t>(s[i], pcm.data() + 2 * i);
    return pcm;
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::atoi(argv[1]) : 8000;
    bool opus = false, bare = false;
    for (int i = 2; i < argc; ++i) {
        opus = opus || std::strcmp(argv[i], "opus") == 0;
        bare = bare || std::strcmp(argv[i], "bare") == 0;
    }
    if (opus && rate != opuscodec::kSampleRate) {
        std::fprintf(stderr, "Opus runs at %d Hz\n", opuscodec::kSampleRate);
        return 2;
    }
    const int frame = rate / 100;
    constexpr int kClicks = 8;
    std::vector<int16_t> in(size_t(rate) * 2 * (kClicks + 1));
    std::srand(1);
    for (auto& s : in)
        s = int16_t(std::rand() % 200 - 100);
    // 10 ms of 1 kHz, as the mouth-to-ear benches send.
    for (int k = 0; k < kClicks; ++k)
        for (int i = 0; i < frame; ++i)
            in[size_t(rate / 2 + 2 * rate * k + i)] = (i / (rate / 2000)) % 2 ? -20000 : 20000;
    EchoCanceller ec(rate);
    if (!ec.isValid()) {
        std::fprintf(stderr, "%s\n", qPrintable(ec.errorString()));
        return 1;
    }
    OpusVoiceEncoder encoder;
    OpusVoiceDecoder decoder;
    std::vector<int16_t> out;
    QByteArray cleaned;
    for (size_t at = 0; at + size_t(frame) <= in.size(); at += size_t(frame)) {
        ec.playback(QByteArray(2 * frame, '\0'));
        const QByteArray pcm = pcmOf(in.data() + at, frame);
        cleaned += bare ? pcm : ec.capture(pcm);
        if (!opus) {
            for (int16_t s : samplesOf(std::exchange(cleaned, {})))
                out.push_back(s);
            continue;
        }
        while (cleaned.size() >= opuscodec::kFramePcmBytes) {
            const QByteArray packet = encoder.encode(cleaned.left(opuscodec::kFramePcmBytes));
            cleaned.remove(0, opuscodec::kFramePcmBytes);
            for (int16_t s : samplesOf(decoder.decode(packet)))
                out.push_back(s);
        }
    }
    std::printf("| click | delay at %d Hz through%s%s (first sample above 8000) |\n|---|---|\n",
                rate, bare ? "" : " the canceller", opus ? " Opus" : "");
    for (int k = 0; k < kClicks; ++k) {
        const size_t sent = size_t(rate / 2 + 2 * rate * k);
        size_t i = sent;
        while (i < out.size() && std::abs(out[i]) <= 8000)
            ++i;
        std::printf("| %d | %.1f ms |\n", k + 1, (double(i) - double(sent)) * 1000.0 / rate);
    }
    return 0;
}
