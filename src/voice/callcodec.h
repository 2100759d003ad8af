#pragma once
// The codec of a call's voice. The original route always carries GSM 6.10
// at 8000 Hz; two Brivox clients on the rendezvous route may agree on Opus
// at 16000 Hz instead.

#include <QString>
#include <optional>

enum class CallCodec { Gsm, Opus };

namespace callcodec {
// As the offer and the answer name them.
inline QString name(CallCodec c) {
    return c == CallCodec::Opus ? QStringLiteral("Opus") : QStringLiteral("GSM");
}
inline std::optional<CallCodec> fromName(const QString& name) {
    if (name == QLatin1String("Opus"))
        return CallCodec::Opus;
    if (name == QLatin1String("GSM"))
        return CallCodec::Gsm;
    return std::nullopt;
}
// The rate the devices, the canceller and the jitter buffer run at.
inline int sampleRate(CallCodec c) {
    return c == CallCodec::Opus ? 16000 : 8000;
}
}  // namespace callcodec
