#pragma once
// Helpers for the voice tests: make sound with sox and espeak-ng at test time,
// read WAV files, and measure sound by its properties (GSM is lossy).

#include "platform/wavfile.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtEndian>
#include <cmath>
#include <numbers>
#include <vector>

namespace audiotest {

inline bool haveTool(const QString& name) {
    return !QStandardPaths::findExecutable(name).isEmpty();
}

// Runs a tool to completion; the error text is empty on success.
inline QString run(const QString& program, const QStringList& args, int timeoutMs = 30000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return program + QStringLiteral(" did not start");
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return program + QStringLiteral(" timed out");
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
    return {};
}

// A sine tone, mono 16-bit at 8000 Hz unless told, the same every run: sox dithers by
// default, which would make each run's fixture a little different.
inline QString makeTone(const QString& path, double seconds, int hz, double gainDb = -6,
                        int rate = 8000) {
    return run(QStringLiteral("sox"),
               {"-D", "-n", "-r", QString::number(rate), "-c", "1", "-b", "16", "-e",
                "signed-integer", path, "synth", QString::number(seconds), "sine",
                QString::number(hz), "gain", QString::number(gainDb)});
}

// Speech from espeak-ng, resampled to the voice format (8000 Hz unless
// told); the dither is seeded (-R), so each run hears the same speech.
inline QString makeSpeech(const QString& path, const QString& text, int rate = 8000) {
    const QString raw = path + QStringLiteral(".espeak.wav");
    if (QString e = run(QStringLiteral("espeak-ng"), {"-v", "fr", "-w", raw, text}); !e.isEmpty())
        return e;
    QString e = run(QStringLiteral("sox"), {"-R", raw, "-r", QString::number(rate), "-c", "1", "-b",
                                            "16", "-e", "signed-integer", path});
    QFile::remove(raw);
    return e;
}

inline std::vector<int16_t> samplesOf(const QByteArray& pcm) {
    std::vector<int16_t> s(size_t(pcm.size() / 2));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = qFromLittleEndian<int16_t>(pcm.constData() + 2 * i);
    return s;
}

inline QByteArray pcmOf(const std::vector<int16_t>& s) {
    QByteArray b(qsizetype(s.size() * 2), Qt::Uninitialized);
    for (size_t i = 0; i < s.size(); ++i)
        qToLittleEndian<int16_t>(s[i], b.data() + 2 * i);
    return b;
}

// The data chunk of a WAV file and its info; empty on failure.
inline QByteArray readWavData(const QString& path, WavInfo* infoOut = nullptr) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    WavInfo info;
    if (!wav::readInfo(f, &info, nullptr) || !f.seek(info.dataOffset))
        return {};
    if (infoOut)
        *infoOut = info;
    return f.read(info.dataSize);
}

inline double rms(const std::vector<int16_t>& s, size_t from = 0, size_t count = size_t(-1)) {
    const size_t end = std::min(s.size(), count == size_t(-1) ? s.size() : from + count);
    if (from >= end)
        return 0;
    double sum = 0;
    for (size_t i = from; i < end; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(end - from));
}

// Power at one frequency (Goertzel) over the samples.
inline double powerAt(const std::vector<int16_t>& s, double hz, size_t from, size_t count,
                      int rate = 8000) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    const size_t end = std::min(s.size(), from + count);
    for (size_t i = from; i < end; ++i) {
        const double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency between 50 and 3950 Hz, in steps of 10 Hz.
inline int dominantHz(const std::vector<int16_t>& s, size_t from = 0, size_t count = 8000) {
    int best = 0;
    double bestPower = -1;
    for (int hz = 50; hz < 3950; hz += 10) {
        const double p = powerAt(s, hz, from, count);
        if (p > bestPower) {
            bestPower = p;
            best = hz;
        }
    }
    return best;
}

// Normalised cross-correlation of b against a at lag (b shifted right by lag).
inline double correlationAt(const std::vector<int16_t>& a, const std::vector<int16_t>& b,
                            long lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const long j = long(i) + lag;
        if (j < 0 || j >= long(b.size()))
            continue;
        ab += double(a[i]) * b[size_t(j)];
        aa += double(a[i]) * a[i];
        bb += double(b[size_t(j)]) * b[size_t(j)];
    }
    return (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0;
}

// Best correlation over lags in [minLag, maxLag]; the lag found goes to lagOut.
inline double bestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b,
                              long minLag, long maxLag, long* lagOut = nullptr) {
    double best = -2;
    for (long lag = minLag; lag <= maxLag; ++lag) {
        const double c = correlationAt(a, b, lag);
        if (c > best) {
            best = c;
            if (lagOut)
                *lagOut = lag;
        }
    }
    return best;
}

}  // namespace audiotest
