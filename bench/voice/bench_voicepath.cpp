// CPU time of the voice path per call-second, both directions: a one-second
// capture buffer is encoded, sent as one datagram over loopback, received,
// decoded and queued for playback. Beside it, in the same run, bare libgsm
// encoding and decoding of the same audio, and the ratio of the two.
//
//   bench_voicepath [SECONDS]   (default 300 call-seconds)
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

extern "C" {
#include <gsm.h>
}

#include "audio/audiodevice.h"
#include "audio/tacmwave.h"
#include "voice/gsmcodec.h"
#include "voice/tudpsocket.h"

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One second of a voiced, changing signal (vowel-like harmonics, gliding).
QByteArray secondOfAudio(int second) {
    QByteArray pcm(8000 * 2, '\0');
    auto* s = reinterpret_cast<int16_t*>(pcm.data());
    for (int i = 0; i < 8000; ++i) {
        const double t = (second * 8000 + i) / 8000.0;
        const double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        double v = 0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin(2 * M_PI * f0 * h * t) / h;
        s[i] = int16_t(6000 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return pcm;
}

double bareLibgsm(const std::vector<QByteArray>& audio) {
    gsm enc = gsm_create(), dec = gsm_create();
    int one = 1;
    gsm_option(enc, GSM_OPT_WAV49, &one);
    gsm_option(dec, GSM_OPT_WAV49, &one);
    std::vector<int16_t> out(320);
    gsm_byte block[65];
    const double start = cpuSeconds();
    for (int direction = 0; direction < 2; ++direction) {
        for (const QByteArray& second : audio) {
            const auto* pcm = reinterpret_cast<const gsm_signal*>(second.constData());
            for (int b = 0; b < 25; ++b) {
                gsm_encode(enc, const_cast<gsm_signal*>(pcm + b * 320), block);
                gsm_encode(enc, const_cast<gsm_signal*>(pcm + b * 320 + 160), block + 32);
                gsm_decode(dec, block, out.data());
                gsm_decode(dec, block + 33, out.data() + 160);
            }
        }
    }
    const double spent = cpuSeconds() - start;
    gsm_destroy(enc);
    gsm_destroy(dec);
    return spent;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, atoi(argv[1])) : 300;
    std::vector<QByteArray> audio;
    for (int i = 0; i < 20; ++i)
        audio.push_back(secondOfAudio(i));
    std::vector<QByteArray> calls;
    for (int i = 0; i < seconds; ++i)
        calls.push_back(audio[i % audio.size()]);

    QString error;
    std::shared_ptr<AudioBackend> null = AudioBackend::fromSpec(QStringLiteral("null"), &error);
    CodecFormat format;

    // Two ends on two loopback addresses, as two clients are.
    TUDPSocket udpA, udpB;
    udpA.setLocalAddress(QHostAddress(QStringLiteral("127.0.0.2")));
    udpB.setLocalAddress(QHostAddress(QStringLiteral("127.0.0.3")));
    udpA.setLocalPort(0);
    udpB.setLocalPort(0);
    udpA.setReportLevel(0);
    udpB.setReportLevel(0);
    udpA.Bind();
    udpB.Bind();
    udpA.setRemoteHost(QStringLiteral("127.0.0.3"));
    udpA.setRemotePort(udpB.boundPort());
    udpB.setRemoteHost(QStringLiteral("127.0.0.2"));
    udpB.setRemotePort(udpA.boundPort());
    TACMWaveOut outA, outB;
    outA.setAudioBackend(null);
    outB.setAudioBackend(null);
    outA.Open(&format);
    outB.Open(&format);
    int received = 0;
    QEventLoop loop;
    auto onReceive = [&](TUDPSocket* sock, TACMWaveOut& out) {
        const QByteArray d = sock->lastDatagram();
        out.Play(d.constData(), int(d.size()));
        if (++received % 2 == 0)
            loop.quit();
    };
    QObject::connect(&udpA, &TUDPSocket::OnDataReceived,
                     [&](TUDPSocket* s, int, const QString&, int) { onReceive(s, outA); });
    QObject::connect(&udpB, &TUDPSocket::OnDataReceived,
                     [&](TUDPSocket* s, int, const QString&, int) { onReceive(s, outB); });
    GsmEncoder encA, encB;

    const double start = cpuSeconds();
    for (int i = 0; i < seconds; ++i) {
        // The playback queues hold five seconds: start them afresh now and then,
        // as a listener that keeps up would drain them.
        if (i % 4 == 0) {
            outA.Close();
            outB.Close();
            outA.Open(&format);
            outB.Open(&format);
        }
        const QByteArray blocksA = encA.encode(calls[i]);
        const QByteArray blocksB = encB.encode(calls[(i + 7) % seconds]);
        udpA.SendDatagram(blocksA.constData(), int(blocksA.size()));
        udpB.SendDatagram(blocksB.constData(), int(blocksB.size()));
        loop.exec();  // both datagrams received, decoded and queued
    }
    const double path = cpuSeconds() - start;
    const double bare = bareLibgsm(calls);
    std::printf("call-seconds: %d (both directions each)\n", seconds);
    std::printf("voice path : %.3f ms CPU per call-second\n", path * 1000 / seconds);
    std::printf("bare libgsm: %.3f ms CPU per call-second (encode + decode, both directions)\n",
                bare * 1000 / seconds);
    std::printf("ratio      : %.2f (goal <= 1.5)\n", path / bare);
    std::printf("dropped    : %lld %lld\n", static_cast<long long>(outA.droppedBlocks()),
                static_cast<long long>(outB.droppedBlocks()));
    return received == 2 * seconds ? 0 : 1;
}
