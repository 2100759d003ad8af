#pragma once
// The greeting and goodbye: an 8000 Hz mono 16-bit PCM WAV file, encoded
// once at start-up to WAV49 blocks (a last part block is padded with
// silence).

#include <QByteArray>
#include <QString>
#include <optional>

namespace echosound {
// Longest recording accepted: a greeting is a few seconds.
inline constexpr int kMaxSeconds = 30;
// Reads a file (a resource path such as ":/echo-greeting.wav" works too).
std::optional<QByteArray> loadWav49(const QString& path, QString* error);
// The same from the file's bytes.
std::optional<QByteArray> encodeWav(const QByteArray& file, QString* error);
}  // namespace echosound
