/*
 * Turns a call's Facts into what the main window shows, and steps its 500 ms animation, keeping no
 * state of its own. status reads the phase, the route and the current Animation held in Facts to
 * fill a Status. animate reads that same Animation and returns the next one. dialling and talking
 * classify the phase for both, and routeName and codecName give the texts that readers of the
 * session expose.
 */
#include "core/callstatus.h"

namespace call {

namespace {
// With dotCount in 0..4, as animate keeps it, the line shows one to five dots.
QString dots(int count) {
    return QString(count + 1, QLatin1Char('.'));
}
}  // namespace

// Only an outgoing call before the conversation counts as dialling, so a callee that is still
// looking up gets no dialling dots.
bool dialling(const Facts& f) {
    return f.outgoing && (f.phase == Phase::LookingUp || f.phase == Phase::Offering ||
                          f.phase == Phase::AwaitingAnswer);
}

// HangingUp still counts as talking, so the hang-up button and the lights stay until the phase
// leaves it.
bool talking(Phase phase) {
    return phase == Phase::Conversation || phase == Phase::HangingUp;
}

// Minutes and seconds, each padded to two digits: 75 gives "01:15", and 3725 gives "62:05" because
// minutes never wrap into hours.
QString durationText(int seconds) {
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString routeName(Route route) {
    switch (route) {
        case Route::Compatible:
            return QStringLiteral("compatible");
        case Route::Direct:
            return QStringLiteral("direct");
        case Route::Relay:
            return QStringLiteral("relay");
        case Route::None:
        case Route::Rendezvous:
            break;
    }
    return {};
}

// The compatible route always names GSM. Any other route names its codec once sealedCodec holds
// one; until then, as with no route, the text is empty.
QString codecName(const Facts& facts) {
    if (facts.route == Route::Compatible)
        return callcodec::name(CallCodec::Gsm);
    if (facts.route != Route::None && facts.sealedCodec)
        return callcodec::name(*facts.sealedCodec);
    return {};
}

namespace {
// Checked in order: nothing while idle, looking up or without a route; the compatible route is
// always in clear; the code shows only when the keys are agreed and it is known; otherwise the
// keys are still being prepared.
QString securityText(const Facts& f) {
    if (f.phase == Phase::Idle || f.phase == Phase::LookingUp || f.route == Route::None)
        return {};
    if (f.route == Route::Compatible)
        return QStringLiteral("Appel non chiffré");
    if (f.secure && !f.sas.isEmpty())
        return QStringLiteral("Appel chiffré – code ") + f.sas;
    return QStringLiteral("Chiffrement en préparation");
}
}  // namespace

Status status(const Facts& f, bool loadingAddressBook) {
    Status s;
    s.talking = talking(f.phase);
    s.muteShown = f.phase == Phase::Conversation;
    s.muted = s.muteShown && f.muted;
    s.security = securityText(f);
    s.baseText = s.talking   ? QStringLiteral("Communication avec")
                 : f.offline ? QStringLiteral("Hors ligne : appels impossibles")
                             : QStringLiteral("Pas de communication en cours");
    s.duration = durationText(f.seconds);
    s.callButton = s.talking ? QStringLiteral("RACCROCHER") : QStringLiteral("APPELER LE :");
    // Only a hang-up on its way leaves the button nothing to do.
    s.callButtonLive = f.phase != Phase::HangingUp;
    s.answerButtons = f.phase == Phase::Ringing || f.tmailQuestion;
    if (f.animation.roundLit)
        s.round = s.talking      ? Status::Round::White
                  : f.missedCall ? Status::Round::Red
                                 : Status::Round::Pale;
    // The first matching case wins. Loading the address book hides even a ringing call's question,
    // and a finished attempt's result shows only when there is no ring, no question and no
    // dialling.
    if (loadingAddressBook) {
        s.statusLine = QStringLiteral("Chargement du répertoire");
        s.peerLine = dots(f.animation.dotCount);
    } else if (f.phase == Phase::Ringing) {
        s.statusLine = QStringLiteral("Acceptez-vous l'appel de");
        s.peerLine = f.peerName + QStringLiteral(" ?");
    } else if (f.tmailQuestion) {
        s.statusLine = f.result;
        s.peerLine = QStringLiteral("Envoyer un R-Uzer ?");
    } else if (dialling(f)) {
        s.statusLine = QStringLiteral("Numérotation en cours");
        s.peerLine = dots(f.animation.dotCount);
    } else if (f.animation.showsResult) {
        s.statusLine = f.result;
        s.statusGrey = f.animation.blinkPhase;
    } else {
        s.statusLine = s.baseText;
        if (s.talking)
            s.peerLine = f.peerName;
    }
    return s;
}

Animation animate(const Facts& f, bool loadingAddressBook) {
    Animation a = f.animation;
    // While dialling and loading the address book at once, the dots run twice as fast.
    if (dialling(f))
        a.dotCount = (a.dotCount + 1) % 5;
    if (loadingAddressBook)
        a.dotCount = (a.dotCount + 1) % 5;
    // The result stays up for the step in which its blinking ends.
    a.showsResult = a.blinking;
    // Blinking lasts eleven steps: blinkTicks climbs from 0 to 10, and the step that finds 10
    // clears blinking. Because showsResult was taken before this, it stays true for that last
    // step.
    if (a.blinking) {
        if (a.blinkTicks == 10) {
            a.blinkTicks = 0;
            a.blinking = false;
        } else {
            ++a.blinkTicks;
        }
        a.blinkPhase = !a.blinkPhase;
    }
    // While a call talks or is missed, the round toggles on every step, so it is lit every other
    // step; otherwise it goes dark.
    a.roundLit = (talking(f.phase) || f.missedCall) && !a.roundLit;
    return a;
}

}  // namespace call
