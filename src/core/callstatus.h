#pragma once
// What the main window shows of the call, as data: a pure function from the
// call's phase and facts to the status lines, the answer buttons and the
// indicators, and the 500 ms animation step (blinking result, cycling dots,
// flashing call-log round).

#include <QMetaType>
#include <QObject>
#include <QString>
#include <optional>

#include "voice/callcodec.h"

namespace call {
Q_NAMESPACE

// Caller: Idle -> LookingUp -> Offering -> AwaitingAnswer -> Conversation.
// Callee: Idle -> LookingUp -> Ringing -> Answering -> Conversation.
// Either: Conversation -> HangingUp ("RAC" on its way) -> Idle.
enum class Phase {
    Idle,
    LookingUp,       // the directory is asked for the other side
    Offering,        // the caller's offer (its NTI) is on its way
    AwaitingAnswer,  // the offer was delivered; the callee's answer is awaited
    Ringing,         // an offer rings here: "Oui" or "Non"
    Answering,       // the answer step: "OK", "NOK" or "NODEC" leaves in a second
    Conversation,
    HangingUp,
};
Q_ENUM_NS(Phase)

// How the call's sound and signals travel. Compatible: the original route
// (6711 and 9555, in clear). Rendezvous: the new route chosen, its path not
// found yet; Direct or Relay once it is, sealed end to end.
enum class Route { None, Compatible, Rendezvous, Direct, Relay };
Q_ENUM_NS(Route)

struct Animation {
    bool blinking = false;     // the result blinks (StatusBlink)
    bool showsResult = false;  // the result shows: while blinking and one step more
    bool blinkPhase = false;
    int blinkTicks = 0;
    int dotCount = 0;
    bool roundLit = false;  // the call-log round flashes: lit this step
};

struct Facts {
    Phase phase = Phase::Idle;
    bool outgoing = false;  // the call was placed here
    QString peerName;
    QString result;              // what the last attempt came to
    bool tmailQuestion = false;  // "Envoyer un R-Uzer ?" waits for "Oui" or "Non"
    bool missedCall = false;
    bool offline = false;  // the directory is out of reach: calls are refused
    int seconds = 0;
    bool muted = false;                    // the microphone sends silence; only in a conversation
    Route route = Route::None;             // None when idle
    bool secure = false;                   // the call's keys are agreed: everything is sealed
    QString sas;                           // the 4-digit code both users compare; empty in clear
    std::optional<CallCodec> sealedCodec;  // the rendezvous route's, once the keys are agreed
    Animation animation;
};

struct Status {
    enum class Round { Pale, White, Red };
    QString statusLine;          // Label8
    QString peerLine;            // Label7
    bool statusGrey = false;     // Label8 in its blink's grey phase
    bool answerButtons = false;  // Label18/19 shown, Image2/4 hidden
    bool talking = false;        // send and receive lights on, the call button hangs up
    Round round = Round::Pale;   // Shape14
    QString duration;            // LDuree
    QString callButton;          // Label38: places a call, or hangs up
    bool callButtonLive = true;  // Label38 reacts: drawn dark, not greyed out
    QString baseText;            // the status without a call event: StatusText
    bool muteShown = false;      // Muet: offered during a conversation
    bool muted = false;          // Muet shows the microphone off
    QString security;            // Securite: encrypted with its code, or not encrypted
};

bool dialling(const Facts& facts);
bool talking(Phase phase);
QString durationText(int seconds);
// "compatible", "direct", "relay"; empty when idle or while the path is sought.
QString routeName(Route route);
// "GSM" on the original route, the agreed codec's name on the new one; empty
// when idle or while the new route is being set up.
QString codecName(const Facts& facts);
Status status(const Facts& facts, bool loadingAddressBook);
// One 500 ms step of the animation.
Animation animate(const Facts& facts, bool loadingAddressBook);

}  // namespace call
