// CPU per call-second, one direction, of what each call route does to the
// sound inside the client, as shipped: the original route's GSM (one 65-byte
// block per 40 ms datagram) and the new route's Opus (one 20 ms packet per
// datagram) with its sealing and opening. The sockets, the ICE thread and
// the event loop are not in it: the route bench measures the whole client.
//
//   bench_routecodec SPEECH.wav [SECONDS]   (16000 Hz mono 16-bit; default 120)
#include <QByteArray>
#include <QFile>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "net/callcrypto.h"
#include "platform/wavfile.h"
#include "voice/gsmcodec.h"
#include "voice/opuscodec.h"

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ms of CPU per call-second for work done over `seconds` call-seconds.
double timed(int seconds, const std::function<void()>& work) {
    const double start = cpuSeconds();
    work();
    return (cpuSeconds() - start) * 1000 / seconds;
}

// The 16 kHz speech at 8 kHz, as the original route hears it (every other
// sample of a low-passed copy is enough for a codec's timing).
QByteArray narrowband(const QByteArray& wide) {
    const auto* s = reinterpret_cast<const int16_t*>(wide.constData());
    const qsizetype n = wide.size() / 4;
    QByteArray out(n * 2, Qt::Uninitialized);
    auto* o = reinterpret_cast<int16_t*>(out.data());
    for (qsizetype i = 0; i < n; ++i)
        o[i] = int16_t((int(s[2 * i]) + int(s[2 * i + 1])) / 2);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_routecodec SPEECH.wav [SECONDS]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::max(10, atoi(argv[2])) : 120;
    QFile file(QString::fromLocal8Bit(argv[1]));
    WavInfo info;
    QString error;
    if (!file.open(QIODevice::ReadOnly) || !wav::readInfo(file, &info, &error) ||
        info.sampleRate != opuscodec::kSampleRate || info.channels != 1 ||
        info.bitsPerSample != 16 || !file.seek(info.dataOffset)) {
        std::fprintf(stderr, "%s: needs 16000 Hz mono 16-bit PCM %s\n", argv[1], qPrintable(error));
        return 2;
    }
    const QByteArray speech = file.read(info.dataSize & ~qint64(1));
    if (speech.size() < opuscodec::kSampleRate * 2) {
        std::fprintf(stderr, "%s: less than a second of sound\n", argv[1]);
        return 2;
    }
    // The speech looped to the call's length.
    QByteArray wide;
    while (wide.size() < qsizetype(seconds) * opuscodec::kSampleRate * 2)
        wide += speech;
    wide.truncate(qsizetype(seconds) * opuscodec::kSampleRate * 2);
    const QByteArray narrow = narrowband(wide);

    // Original route: GSM, a 40 ms block per datagram.
    std::vector<QByteArray> blocks;
    GsmEncoder gsmEncoder;
    GsmDecoder gsmDecoder;
    const double gsmEncode = timed(seconds, [&] {
        for (qsizetype at = 0; at + gsmcodec::kBlockPcmBytes <= narrow.size();
             at += gsmcodec::kBlockPcmBytes)
            blocks.push_back(gsmEncoder.encode(
                QByteArrayView(narrow.constData() + at, gsmcodec::kBlockPcmBytes)));
    });
    qint64 gsmOut = 0;
    const double gsmDecode = timed(seconds, [&] {
        for (const QByteArray& b : blocks)
            gsmOut += gsmDecoder.decode(b).size();
    });

    // New route: Opus, a 20 ms packet per datagram, sealed.
    std::vector<QByteArray> packets;
    OpusVoiceEncoder opusEncoder;
    OpusVoiceDecoder opusDecoder;
    const double opusEncode = timed(seconds, [&] {
        for (qsizetype at = 0; at + opuscodec::kFramePcmBytes <= wide.size();
             at += opuscodec::kFramePcmBytes)
            packets.push_back(opusEncoder.encode(
                QByteArrayView(wide.constData() + at, opuscodec::kFramePcmBytes)));
    });
    secure::SessionKeys keys;
    keys.sendKey = QByteArray(secure::kKeyBytes, '\x11');
    keys.receiveKey = keys.sendKey;
    secure::SealedChannel sender(keys);
    secure::SealedChannel receiver(keys);
    std::vector<QByteArray> sealed;
    const double seal = timed(seconds, [&] {
        for (const QByteArray& p : packets)
            sealed.push_back(sender.seal(secure::Kind::Voice, p));
    });
    std::vector<QByteArray> opened;
    const double open = timed(seconds, [&] {
        for (const QByteArray& d : sealed)
            if (const auto o = receiver.open(d))
                opened.push_back(o->payload);
    });
    qint64 opusOut = 0;
    const double opusDecode = timed(seconds, [&] {
        for (const QByteArray& p : opened)
            opusOut += opusDecoder.decode(p).size();
    });

    std::printf("call-seconds: %d, one direction; ms of CPU per call-second\n", seconds);
    std::printf("original  GSM encode %.3f  decode %.3f  total %.3f  (%zu datagrams)\n", gsmEncode,
                gsmDecode, gsmEncode + gsmDecode, blocks.size());
    std::printf(
        "new       Opus encode %.3f  decode %.3f  seal %.3f  open %.3f  total %.3f"
        "  (%zu datagrams, complexity %d, %d bit/s)\n",
        opusEncode, opusDecode, seal, open, opusEncode + opusDecode + seal + open, packets.size(),
        opuscodec::kComplexity, opuscodec::kBitrate);
    const bool whole =
        gsmOut == qint64(narrow.size()) / gsmcodec::kBlockPcmBytes * gsmcodec::kBlockPcmBytes &&
        opened.size() == packets.size() &&
        opusOut == qint64(packets.size()) * opuscodec::kFramePcmBytes;
    if (!whole)
        std::fprintf(stderr, "some sound was lost on the way: the figures are not comparable\n");
    return whole ? 0 : 1;
}
