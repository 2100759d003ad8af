#pragma once
// The call: one phase (callstatus.h), the facts of the call, its timers (the
// ring delay, the answer step, the caller's wait for an answer, the
// duration), its statistics, and what the main window shows of it. The
// network, the directory, the sound devices and the log are behind
// CallServices; the window only gives the NTI field and comes to the front.
//
// Signalling texts between the two clients (compared without regard to
// case): the caller's NTI (an offer), "OK", "NOK", "NODEC" (the callee's
// answer), "RAC" (hang-up during a conversation).
//
// Two routes: the original one (the offer and the signals on port 6711, the
// voice on 9555, in clear), and, when the directory and both sides can, the
// rendezvous route (rendezvouscall.h): the same phases and texts, sealed.
// Once that route is chosen a failure ends the call; it never falls back to
// clear.

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/callnetwork.h"
#include "core/callstatistics.h"
#include "core/callstatus.h"
#include "core/calltimers.h"
#include "core/clientsession.h"
#include "core/directoryrequests.h"

class Prompts;
class RendezvousCall;

struct CallLogEntry {
    bool Outgoing = false;
    QString ResultText;
    QDateTime When;
    QString Interlocutor;
    qint32 DurationSeconds = 0;
    qint32 VolumeKo = 0;
    std::optional<qint32> PeerNti;  // the number called, or the caller's
};

// What a window does for the call.
class CallView {
public:
    virtual ~CallView() = default;
    virtual QString ntiField() const = 0;  // Edit1
    virtual void setNtiField(const QString& text) = 0;
    virtual void bringToFront() = 0;
};

// The call network, and what only the client's calls use besides.
class CallServices : public CallNetwork {
public:
    virtual void openTMailPage() = 0;  // for the own NTI
    virtual QString ownNti() const = 0;
    virtual void openDevices(const QString& peerAddress) = 0;  // playback, then capture
    virtual void closeDevices() = 0;                           // capture, then playback
    // The capture sends silence instead of the microphone, datagrams still
    // flowing at their pace.
    virtual void setMuted(bool /*on*/) {}
    // The voice of the next devices goes sealed over the rendezvous route
    // instead of port 9555, in the codec agreed there; the original route's
    // is always GSM.
    virtual void useSealedVoice(bool /*on*/, CallCodec /*codec*/) {}
    virtual void setRinging(bool on) = 0;
    virtual void playSpeakerTune() = 0;
    virtual void addCallLogEntry(const CallLogEntry& entry) = 0;
    virtual Prompts& prompts() = 0;
};

class CallControl : public QObject {
    Q_OBJECT
public:
    using Phase = call::Phase;
    // A caller whose offer was delivered waits at most this long for the
    // answer: the longest ring delay, the answer step and a margin.
    static constexpr int kAnswerWaitMs = 60000;
    static constexpr int kAnswerStepMs = 1000;

    CallControl(RingSettings& ring, CallServices& services, TimerSource& timers = systemTimers(),
                QObject* parent = nullptr);
    ~CallControl() override;

    // The window that shows the call; none: the NTI field reads empty.
    void setView(CallView* view) { m_view = view; }
    // The rendezvous route, where the directory offers it; none: the
    // original route only.
    void setRendezvous(RendezvousCall* route);

    // The call button: places a call to the NTI field's number, or hangs up
    // during a conversation.
    void Label38Click();
    void Label18Click();  // "Oui"
    void Label19Click();  // "Non"
    // A message that reached port 6711 from the address from. While a call
    // is placed, rings or is in conversation, only the peer's address
    // touches it: anyone else's message (acknowledged on the wire already)
    // changes nothing. An offer rings only when it comes from the address
    // the directory gives for the NTI it names; else it changes nothing.
    void MsgServMSG(const QString& text, const QHostAddress& from);
    // Voice is heard only from the peer's address, from any of its ports.
    bool hearsVoiceFrom(const QHostAddress& from) const;
    // Closing the window during a conversation: "RAC" to the peer, then the
    // devices close; nothing is logged. A "RAC" that cannot be delivered
    // does not stop the close. done runs at the end.
    void hangUpForClose(std::function<void()> done);
    // Without the directory no call can be placed: the button says so.
    void setOffline(bool offline);
    // Muet and Ctrl+M: the microphone off or on again. Only in a
    // conversation; its end turns it on again.
    void setMuted(bool on);
    void toggleMute() { setMuted(!m_facts.muted); }
    bool muted() const { return m_facts.muted; }
    // The call log was looked at: the missed-call mark goes.
    void clearMissedCall();
    // One 500 ms step of what blinks, cycles and flashes.
    void animate(bool loadingAddressBook);

    Phase phase() const { return m_facts.phase; }
    // A conversation runs (or is hanging up): the call button hangs up.
    bool talking() const { return call::talking(m_facts.phase); }
    const call::Facts& facts() const { return m_facts; }
    call::Status status(bool loadingAddressBook) const {
        return call::status(m_facts, loadingAddressBook);
    }
    CallStatistics& statistics() { return m_statistics; }
    const CallStatistics& statistics() const { return m_statistics; }

    // The values the client state shows of the call.
    bool placingCall() const { return m_facts.outgoing && m_facts.phase != Phase::Idle; }
    bool dialling() const { return call::dialling(m_facts); }
    bool callAccepted() const { return m_accepted; }
    bool ringTimedOut() const { return m_ringTimedOut; }
    bool messageInFlight() const { return m_signalsInFlight > 0; }
    bool hasMissedCall() const { return m_facts.missedCall; }
    bool offeringTMail() const { return m_tmail != TMail::None; }
    QString peerAddress() const { return m_peerAddress; }
    QString peerName() const { return m_facts.peerName; }
    QDateTime callStart() const { return m_callStart; }
    int callSeconds() const { return m_facts.seconds; }

    // A whole decimal number that fits a signed 32-bit integer.
    static bool isValidNti(const QString& text) { return directory::toNti(text).has_value(); }
    // from is the address peerAddress names (an IPv4-mapped form too).
    static bool isPeerAddress(const QString& peerAddress, const QHostAddress& from);
    // A look-up value a call can reach: a dotted IPv4 address, not "any".
    static bool isUsableAddress(const QString& lookedUp);
    // An offer is taken only from the address the directory gives for the NTI
    // it names: anyone else could make us ring under another's name.
    static bool isOfferFromCaller(const QString& lookedUp, const QHostAddress& from) {
        return isUsableAddress(lookedUp) && isPeerAddress(lookedUp, from);
    }

Q_SIGNALS:
    void phaseChanged(call::Phase phase);
    // Anything the window shows of the call changed.
    void changed();
    // An offer starts ringing, before the window is brought to the front.
    void ringing(const QString& caller);
    // The ring delay ran out without an answer.
    void missedCall(const QString& caller);

private:
    // The R-Uzer offer after "Utilisateur non connecté": asked, or declined with "Non".
    enum class TMail { None, Asking, Declined };

    void setPhase(Phase phase);
    void setTMail(TMail tmail);
    void toIdle();
    void placeCall();
    void placeCallAnswered(const directory::LookUpAnswer& answer);
    void offerOnOriginalRoute();
    // The call goes, or is about to go, the rendezvous route.
    bool onRendezvous() const;
    void rendezvousOffered(qint32 from);
    void rendezvousSignal(const QString& text);
    void rendezvousCancelled();
    void endRingingAsMissed();
    void rendezvousFailed(const QString& text);
    void answerWaitOver();
    void hangUp();
    void finishHangUp();
    void answerFromCallee(const QString& text);
    // from: the offer's source on port 6711; rendezvous: it came through the mailbox.
    void incomingCall(const QString& nti, const QHostAddress& from, bool rendezvous = false);
    void lookUpOffer(const QString& nti, const QHostAddress& from);
    void incomingLookedUp(const QString& nti, const QHostAddress& from,
                          const directory::LookUpAnswer& answer);
    void ignoreOffer(const QString& nti, const QHostAddress& from,
                     const directory::LookUpAnswer& answer);
    void stopRinging();
    void ringDelayOver();
    void startAnswerStep(bool accepted);
    void answerStepOver();
    bool StartConversation();
    void MsgMessageSent();
    void endAttemptWithoutConversation();
    // A new call (placed or ringing) shows no duration or traffic of the last one.
    void clearLastCall();
    void durationTick();
    void blink(const QString& text);
    void log(const QString& result, qint32 seconds = 0, qint32 volumeKo = 0);
    void offerTMailAfterFailure();
    void sendSignal(const QString& text, std::function<void(const QString&)> done);

    RingSettings& m_ring;
    CallServices& m_services;
    CallView* m_view = nullptr;
    RendezvousCall* m_route = nullptr;
    std::unique_ptr<CallTimer> m_ringDelay;
    std::unique_ptr<CallTimer> m_answerStep;
    std::unique_ptr<CallTimer> m_answerWait;
    std::unique_ptr<CallTimer> m_duration;
    CallStatistics m_statistics;

    call::Facts m_facts;
    QString m_peerAddress;
    std::optional<qint32> m_peerNti;  // what the log keeps to call back
    QDateTime m_callStart;
    bool m_accepted = false;      // CallAccepted
    bool m_ringTimedOut = false;  // the answer step answers "NODEC"
    int m_signalsInFlight = 0;
    TMail m_tmail = TMail::None;
    int m_attempt = 0;  // a newer call button press supersedes a pending look-up
    // Offers arriving while one is being looked up: only the newest is looked
    // up next, so a flood of offers cannot queue a flood of requests.
    bool m_offerLookUpPending = false;
    QString m_nextOffer;
    QHostAddress m_nextOfferFrom;
    // The NTI field before the offers being looked up: an ignored offer leaves it so.
    QString m_ntiBeforeOffer;
    // The offer looked up, and the next one, came through the directory's mailbox.
    bool m_offerRendezvous = false;
    bool m_nextOfferRendezvous = false;
    std::function<void()> m_afterHangUp;  // a close waiting for a hang-up in progress
};
