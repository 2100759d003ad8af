#pragma once
// What the user is told about the sound devices: the line under the main
// window's "Volumes" title (EtatAudio) and the one message shown when a call
// first finds a device it cannot open. Widget-free; the main window shows
// what these say.

#include <QString>

namespace audiostatus {

struct State {
    // The last opening of the call's devices failed.
    bool microphoneFailed = false;
    bool speakerFailed = false;
    // A chosen device is not there: the server's default is used instead.
    bool microphoneFellBack = false;
    bool speakerFellBack = false;
    bool operator==(const State&) const = default;
};

// The indicator's text: empty when all is well; a failure before a fallback.
QString line(const State& state);
// Its tooltip: what to do about it.
QString tip(const State& state);

// The message for devices that could not be opened (at least one);
// noServer: the sound server itself did not answer.
QString failureMessage(bool microphone, bool speaker, bool noServer);

}  // namespace audiostatus
