// The echo canceller on a made-up room, outside any sound server: reads the
// speaker's sound and the microphone's (raw mono 16-bit at 8000 Hz), runs
// them through the canceller as a call does (20 ms played, then 20 ms
// recorded), writes the cleaned microphone sound. bench/voice/doubletalk.py
// builds the room and scores what comes out.

#include "audio/echocanceller.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace {

QByteArray readAll(const char* path) {
    QFile f(QString::fromLocal8Bit(path));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    return f.readAll();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s speaker.raw microphone.raw out.raw [delay-ms]\n", argv[0]);
        return 2;
    }
    constexpr int kRate = 8000;
    constexpr qsizetype kChunk = 2 * kRate / 50;  // 20 ms
    const QByteArray speaker = readAll(argv[1]);
    const QByteArray mic = readAll(argv[2]);
    EchoCanceller ec(kRate);
    if (!ec.isValid()) {
        std::fprintf(stderr, "%s\n", qPrintable(ec.errorString()));
        return 1;
    }
    ec.setDelayMs(argc > 4 ? std::atoi(argv[4]) : 50);
    QFile out(QString::fromLocal8Bit(argv[3]));
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    for (qsizetype at = 0; at + kChunk <= mic.size(); at += kChunk) {
        ec.playback(at + kChunk <= speaker.size() ? speaker.mid(at, kChunk)
                                                  : QByteArray(kChunk, '\0'));
        out.write(ec.capture(mic.mid(at, kChunk)));
    }
    std::printf("echo in %lld of %lld frames\n", ec.echoFrames(), ec.capturedFrames());
    return out.error() == QFile::NoError ? 0 : 1;
}
