#pragma once
// The backends the registry (audiobackends.cpp) names. Each takes the whole
// --audio value and what follows "NAME:", already accepted by the registry's check;
// on failure it returns null with a reason.

#include "audio/audiodevice.h"

namespace audio {
// systembackend.cpp: every device on the sound server.
std::unique_ptr<AudioBackend> createSystemBackend(const QString& spec, const QString& argument,
                                                  QString* error);
// pacedbackend.cpp: devices paced by the clock, silent or on WAV files.
std::unique_ptr<AudioBackend> createNullBackend(const QString& spec, const QString& argument,
                                                QString* error);
std::unique_ptr<AudioBackend> createFileBackend(const QString& spec, const QString& argument,
                                                QString* error);
}  // namespace audio
