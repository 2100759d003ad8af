#pragma once
// The voice path's devices on the sound server, straight through libpulse.
// Each device has its own connection and libpulse thread: the speaker asks
// its feed for sound on that thread when the server wants more, so between
// datagrams nothing wakes the UI thread; the microphone hands its sound to
// the UI thread in 40 ms pieces.

#include "audio/audiodevice.h"

#include <memory>

namespace pulsevoice {
// What the speaker holds on the server and the microphone's piece. The
// speaker's target is the stream's own buffer; the server adds its device's
// latency on top, which it keeps small because we adjust to it.
inline constexpr int kPlaybackTargetMs = 20;
inline constexpr int kCaptureFragmentMs = 10;
// Between our handing a sound to the speaker and the canceller seeing its
// echo, without the room: the speaker's buffer, the microphone's piece and
// about 10 ms in the server (the canceller pairs each microphone frame with
// what was handed over before it was recorded, so the wait for a whole
// datagram does not count). The canceller searches from there; a figure far
// off (40 ms) cost it 6 dB on a private server.
inline constexpr int kEchoDelayMs = kPlaybackTargetMs + kCaptureFragmentMs + 10;
std::unique_ptr<AudioCapture> createCapture();
std::unique_ptr<AudioPlayback> createPlayback();
}  // namespace pulsevoice
