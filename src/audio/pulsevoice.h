#pragma once
// The voice path's devices on the sound server, straight through libpulse.
// Each device has its own connection and libpulse thread: the speaker asks
// its feed for sound on that thread when the server wants more, so between
// datagrams nothing wakes the UI thread; the microphone hands its sound to
// the UI thread in 40 ms pieces.

#include "audio/audiodevice.h"

#include <memory>

namespace pulsevoice {
// What the speaker holds on the server and the microphone's piece: the
// least time between our writing a sound and reading its echo back.
inline constexpr int kPlaybackTargetMs = 30;
inline constexpr int kCaptureFragmentMs = 10;
inline constexpr int kEchoDelayMs = kPlaybackTargetMs + kCaptureFragmentMs;
std::unique_ptr<AudioCapture> createCapture();
std::unique_ptr<AudioPlayback> createPlayback();
}  // namespace pulsevoice
