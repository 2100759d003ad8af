/*
 * Runs one call at a time as a phase machine kept in m_facts. Placing goes LookingUp, Offering,
 * AwaitingAnswer; receiving goes LookingUp, Ringing, Answering; both may reach Conversation, then
 * HangingUp, and toIdle returns to Idle. Signals go through the rendezvous route when
 * onRendezvous() holds, else to the peer address; replies come through MsgServMSG or
 * rendezvousSignal. Four timers drive the waits. m_attempt is bumped whenever an attempt is
 * dropped; asynchronous callbacks capture it and return on a mismatch, so a stale look-up or send
 * cannot act on a newer call.
 */
#include "core/callcontrol.h"

#include <utility>

#include "core/log.h"
#include "core/prompts.h"
#include "core/rendezvouscall.h"

namespace {

// Case-insensitive, so a peer's "ok" or "Ok" counts as "OK".
bool same(const QString& a, const char* b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

const QString kPeerTechnicalProblem = QStringLiteral(
    "La communication n'a pas pu être établie suite\rà un problème technique de votre "
    "interlocuteur.\r\rSouhaitez-vous lui envoyer un R-Uzer ?");
const QString kServerTechnicalProblem = QStringLiteral(
    "La communication n'a pas pu être établie suite\rà un problème technique de notre "
    "serveur.\rVeuillez essayer à nouveau plus tard.");

}  // namespace

// Only the duration timer is created with true. It must fire again each second for durationTick to
// count the conversation's length.
CallControl::CallControl(RingSettings& ring, CallServices& services, TimerSource& timers,
                         QObject* parent)
    : QObject(parent),
      m_ring(ring),
      m_services(services),
      m_ringDelay(timers.create("ring delay", false, [this] { ringDelayOver(); })),
      m_answerStep(timers.create("answer step", false, [this] { answerStepOver(); })),
      m_answerWait(timers.create("answer wait", false, [this] { answerWaitOver(); })),
      m_duration(timers.create("duration", true, [this] { durationTick(); })) {}

CallControl::~CallControl() = default;

// Returns on the same phase, so phaseChanged marks only real changes.
void CallControl::setPhase(Phase phase) {
    if (phase == m_facts.phase)
        return;
    m_facts.phase = phase;
    // Mute belongs to the conversation: the next call starts with the
    // microphone on.
    if (phase != Phase::Conversation && m_facts.muted) {
        m_facts.muted = false;
        m_services.setMuted(false);
    }
    emit phaseChanged(phase);
}

// Outside a conversation a mute request does nothing. setPhase clears mute when the conversation
// ends.
void CallControl::setMuted(bool on) {
    if (m_facts.phase != Phase::Conversation || on == m_facts.muted)
        return;
    m_facts.muted = on;
    m_services.setMuted(on);
    emit changed();
}

void CallControl::setTMail(TMail tmail) {
    m_tmail = tmail;
    m_facts.tmailQuestion = tmail == TMail::Asking;
}

// Clears the route and its security facts but not the timers, the peer name or the peer address.
// Callers stop whatever else they need.
void CallControl::toIdle() {
    m_facts.outgoing = false;
    m_facts.route = call::Route::None;
    m_facts.secure = false;
    m_facts.sas.clear();
    m_facts.sealedCodec.reset();
    setPhase(Phase::Idle);
    if (m_route)
        m_route->end();
}

void CallControl::setRendezvous(RendezvousCall* route) {
    m_route = route;
    if (!route)
        return;
    connect(route, &RendezvousCall::offered, this, &CallControl::rendezvousOffered);
    // Agreed keys mark the call secure and record the sas and the route's codec. StartConversation
    // then uses that codec for sealed voice.
    connect(route, &RendezvousCall::keysAgreed, this, [this](const QString& sas) {
        m_facts.secure = true;
        m_facts.sas = sas;
        m_facts.sealedCodec = m_route->codec();
        emit changed();
    });
    // Any route found other than Relay is shown as Direct.
    connect(route, &RendezvousCall::routeFound, this, [this](rv::IceRoute found) {
        m_facts.route = found == rv::IceRoute::Relay ? call::Route::Relay : call::Route::Direct;
        emit changed();
    });
    connect(route, &RendezvousCall::signalReceived, this, &CallControl::rendezvousSignal);
    connect(route, &RendezvousCall::cancelled, this, &CallControl::rendezvousCancelled);
    connect(route, &RendezvousCall::failed, this, &CallControl::rendezvousFailed);
}

// True only with a route object and a route fact of Rendezvous, Direct or Relay. None and
// Compatible mean the original route.
bool CallControl::onRendezvous() const {
    const call::Route r = m_facts.route;
    return m_route &&
           (r == call::Route::Rendezvous || r == call::Route::Direct || r == call::Route::Relay);
}

bool CallControl::isPeerAddress(const QString& peerAddress, const QHostAddress& from) {
    const QHostAddress peer(peerAddress);
    return !peer.isNull() && peer.isEqual(from, QHostAddress::ConvertV4MappedToIPv4);
}

bool CallControl::isUsableAddress(const QString& lookedUp) {
    const QHostAddress a(lookedUp);
    return lookedUp.size() <= 15 && a.protocol() == QAbstractSocket::IPv4Protocol &&
           a != QHostAddress(QHostAddress::AnyIPv4);
}

bool CallControl::hearsVoiceFrom(const QHostAddress& from) const {
    // A sealed call hears nothing on port 9555.
    return !onRendezvous() && isPeerAddress(m_peerAddress, from);
}

void CallControl::blink(const QString& text) {
    m_facts.result = text;
    // Each result blinks its whole time, from the same phase.
    m_facts.animation.blinking = true;
    m_facts.animation.showsResult = true;
    m_facts.animation.blinkTicks = 0;
    m_facts.animation.blinkPhase = false;
}

void CallControl::animate(bool loadingAddressBook) {
    m_facts.animation = call::animate(m_facts, loadingAddressBook);
    emit changed();
}

void CallControl::setOffline(bool offline) {
    m_facts.offline = offline;
    emit changed();
}

void CallControl::clearMissedCall() {
    m_facts.missedCall = false;
    emit changed();
}

// Each entry carries the call's start time and the peer NTI set when the call began.
void CallControl::log(const QString& result, qint32 seconds, qint32 volumeKo) {
    m_services.addCallLogEntry(CallLogEntry{m_facts.outgoing, result, m_callStart, m_facts.peerName,
                                            seconds, volumeKo, m_peerNti});
}

// m_signalsInFlight counts sends between this call and their finish callback. The written callback
// runs MsgMessageSent as soon as the text has gone out, before done sees the result; callers treat
// an empty result as success.
void CallControl::sendSignal(const QString& text, std::function<void(const QString&)> done) {
    ++m_signalsInFlight;
    auto written = [this] {
        MsgMessageSent();
        emit changed();
    };
    auto finished = [this, done = std::move(done)](const QString& error) {
        --m_signalsInFlight;  // MsgDisconnect
        done(error);
        emit changed();
    };
    if (onRendezvous())
        m_route->sendSignal(text, std::move(written), std::move(finished));
    else
        m_services.sendSignal(m_peerAddress, text, std::move(written), std::move(finished));
}

void CallControl::offerTMailAfterFailure() {
    if (m_services.prompts().ask(Prompts::Kind::Error, kPeerTechnicalProblem,
                                 Prompts::Buttons::YesNo) == Prompts::Answer::Yes)
        m_services.openTMailPage();
}

// One button: during a conversation it hangs up, otherwise it places a call.
void CallControl::Label38Click() {
    if (talking())
        hangUp();
    else
        placeCall();
    emit changed();
}

void CallControl::placeCall() {
    m_callStart = QDateTime::currentDateTime();
    const QString nti = m_view ? m_view->ntiField() : QString();
    const bool own = nti == m_services.ownNti();
    // Calling oneself, a malformed NTI or being offline refuses the call. An outgoing attempt
    // under way is abandoned and its number bumped, so its callbacks drop.
    if (own || !isValidNti(nti) || m_facts.offline) {
        // A wrong number abandons the call being placed.
        if (m_facts.outgoing) {
            ++m_attempt;
            m_answerWait->stop();
            if (m_route)
                m_route->end(true);
            toIdle();
        }
        blink(m_facts.offline ? QStringLiteral("Appel impossible hors ligne")
              : own           ? QStringLiteral("Vous ne pouvez pas vous appeler.")
                              : QStringLiteral("Veuillez saisir un NTI valide."));
        return;
    }
    // Placing a call ends whatever rang or waited for an answer here.
    stopRinging();
    m_answerStep->stop();
    m_answerWait->stop();
    m_peerAddress.clear();  // nobody may answer before the look-up names the callee
    setTMail(TMail::None);
    m_facts.animation.blinking = m_facts.animation.showsResult = false;
    m_facts.outgoing = true;
    m_peerNti = directory::toNti(nti);
    clearLastCall();
    if (m_route) {
        // The last call given up; the new route's set-up runs with the look-up.
        m_route->end(true);
        const auto ownNti = directory::toNti(m_services.ownNti());
        if (ownNti && m_route->available())
            m_route->prepare(*ownNti, *m_peerNti);
    }
    m_facts.route = call::Route::None;
    m_facts.secure = false;
    m_facts.sas.clear();
    m_facts.sealedCodec.reset();
    setPhase(Phase::LookingUp);
    // The number is taken after the phase change and captured, so only the answer to this look-up
    // reaches placeCallAnswered.
    const int attempt = ++m_attempt;
    m_services.lookUp(directory::LookUpPage::Caller, nti,
                      [this, attempt](const directory::LookUpAnswer& answer) {
                          if (attempt != m_attempt)
                              return;
                          placeCallAnswered(answer);
                          emit changed();
                      });
}

// The address is stored before the checks, so a later "OK" can start a conversation with it.
// Server errors are checked first, then the presence. Only a callee who is known, connected and
// not in a call gets an offer.
void CallControl::placeCallAnswered(const directory::LookUpAnswer& answer) {
    using directory::Presence;
    m_peerAddress = answer.value;
    if (answer.hasName)
        m_facts.peerName = answer.name;
    if (answer.serverError) {
        toIdle();
        m_services.prompts().ask(Prompts::Kind::Error, kServerTechnicalProblem,
                                 Prompts::Buttons::Ok);
        m_services.reportCallEnd();
    } else if (answer.presence == Presence::UnknownNti) {
        blink(QStringLiteral("NTI inexistant"));
        m_services.reportCallEnd();
        toIdle();
    } else if (answer.presence == Presence::NotConnected) {
        // Unlike the other outcomes this one does not blink. The result stays up with the TMail
        // question, which Label18Click or Label19Click answers.
        m_facts.result = QStringLiteral("Utilisateur non connecté");
        setTMail(TMail::Asking);
        log(QStringLiteral("Utilisateur non connecté"));
        m_services.reportCallEnd();
        toIdle();
    } else if (answer.presence == Presence::InCall) {
        blink(QStringLiteral("Utilisateur déjà en communication"));
        log(QStringLiteral("Utilisateur déjà en communication"));
        m_services.reportCallEnd();
        toIdle();
    } else if (m_route && m_route->active()) {
        m_facts.route = call::Route::Rendezvous;
        setPhase(Phase::Offering);
        const int attempt = m_attempt;
        // The callback also checks the phase, since a cancel or failure may already have left
        // Offering.
        m_route->offer([this, attempt](bool delivered) {
            if (attempt != m_attempt || m_facts.phase != Phase::Offering)
                return;
            if (!delivered) {
                // The callee or the directory cannot: the original route, as ever.
                m_facts.route = call::Route::Compatible;
                offerOnOriginalRoute();
            } else {
                setPhase(Phase::AwaitingAnswer);
                m_answerWait->start(kAnswerWaitMs);
            }
            emit changed();
        });
    } else {
        m_facts.route = call::Route::Compatible;
        setPhase(Phase::Offering);
        offerOnOriginalRoute();
    }
}

// The offer's text is our own NTI. The callee's MsgServMSG passes it to incomingCall as the
// caller's number.
void CallControl::offerOnOriginalRoute() {
    const int attempt = m_attempt;
    sendSignal(m_services.ownNti(), [this, attempt](const QString& error) {
        if (attempt != m_attempt)
            return;
        // A failed send asks whether to open the TMail page instead, then ends the attempt.
        if (!error.isEmpty()) {
            offerTMailAfterFailure();
            m_services.reportCallEnd();
            toIdle();
            return;
        }
        // Offer delivered: wait for the answer, though not forever.
        if (m_facts.phase == Phase::Offering) {
            setPhase(Phase::AwaitingAnswer);
            m_answerWait->start(kAnswerWaitMs);
        }
    });
}

// Fires kAnswerWaitMs after an offer was delivered. Any other phase means an answer or a cancel
// came first.
void CallControl::answerWaitOver() {
    if (m_facts.phase != Phase::AwaitingAnswer)
        return;
    if (m_route)
        m_route->end(true);
    blink(QStringLiteral("Votre interlocuteur n'a pas décroché"));
    log(QStringLiteral("Pas de décrochage"));
    m_services.reportCallEnd();
    toIdle();
    emit changed();
}

void CallControl::hangUp() {
    if (m_facts.phase != Phase::Conversation)
        return;  // hanging up already
    // Cleared before RAC goes out, so MsgMessageSent, which runs once the RAC is written, only
    // reports the end and does not start a conversation again.
    m_accepted = false;
    setPhase(Phase::HangingUp);
    // The hang-up ends here whether or not "RAC" reached the peer.
    sendSignal(QStringLiteral("RAC"), [this](const QString&) { finishHangUp(); });
}

void CallControl::finishHangUp() {
    // The volume is the bytes sent in KiB, truncated to 32 bits first: 3145728 bytes log as 3072.
    log(QStringLiteral("Appel accepté"), m_facts.seconds,
        static_cast<qint32>(static_cast<quint32>(m_statistics.sentBytes()) / 1024));
    m_duration->stop();
    toIdle();
    m_services.closeDevices();
    m_facts.animation.roundLit = false;
    m_facts.peerName.clear();
    m_services.reportCallEnd();
    // Taken out before it runs, so a close that waits on this hang-up runs only once.
    if (auto done = std::exchange(m_afterHangUp, nullptr))
        done();
}

// A close during a hang-up waits for that hang-up. Outside a conversation it runs at once, unless
// an outgoing sealed offer must first be withdrawn. In a conversation it sends RAC and runs once
// that send ends, without writing a log entry.
void CallControl::hangUpForClose(std::function<void()> done) {
    if (m_facts.phase == Phase::HangingUp) {
        m_afterHangUp = std::move(done);
        return;
    }
    if (m_facts.phase != Phase::Conversation) {
        // A sealed offer still ringing there stops: the program may end only
        // once the directory has the cancel, or it rings on there.
        if (placingCall() && m_route) {
            m_route->end(true, std::move(done));
            return;
        }
        done();
        return;
    }
    m_accepted = false;
    setPhase(Phase::HangingUp);
    sendSignal(QStringLiteral("RAC"), [this, done = std::move(done)](const QString&) {
        m_duration->stop();
        m_services.closeDevices();
        toIdle();
        done();
    });
}

void CallControl::MsgServMSG(const QString& text, const QHostAddress& from) {
    const Phase phase = m_facts.phase;
    if (phase == Phase::HangingUp)
        return;  // the conversation is ending already
    if (phase != Phase::Idle && onRendezvous())
        return;  // the sealed call's peer says nothing on port 6711
    // Placing, ringing, answering or talking counts as a call under way, and only then must the
    // sender be the known peer. An incoming look-up still running is not yet a call, so a new
    // offer then goes to incomingCall and replaces it.
    const bool inCall = placingCall() || phase == Phase::Ringing || phase == Phase::Answering ||
                        phase == Phase::Conversation;
    if (inCall && !isPeerAddress(m_peerAddress, from))
        return;  // a stranger cannot end, answer or replace the call
    if (phase == Phase::Conversation) {
        // The peer hung up; its message is not answered.
        m_accepted = false;
        finishHangUp();
    } else if (placingCall()) {
        answerFromCallee(text);
    } else {
        incomingCall(text, from);
    }
    emit changed();
}

void CallControl::answerFromCallee(const QString& text) {
    m_answerWait->stop();
    ++m_attempt;  // a look-up or send still pending belongs to the past
    // Any reply other than OK or NOK, such as the callee's NODEC, reads as not answered.
    m_accepted = same(text, "OK");
    if (m_accepted) {
        if (!StartConversation())
            endAttemptWithoutConversation();
        return;
    }
    if (same(text, "NOK")) {
        blink(QStringLiteral("Votre interlocuteur a refusé l'appel"));
        log(QStringLiteral("Appel refusé"));
    } else {
        blink(QStringLiteral("Votre interlocuteur n'a pas décroché"));
        log(QStringLiteral("Pas de décrochage"));
    }
    m_services.reportCallEnd();
    toIdle();
}

void CallControl::endAttemptWithoutConversation() {
    // An "OK" with no usable peer address cannot start a conversation.
    m_accepted = false;
    toIdle();
    m_services.reportCallEnd();
}

void CallControl::incomingCall(const QString& nti, const QHostAddress& from, bool rendezvous) {
    setTMail(TMail::None);
    m_callStart = QDateTime::currentDateTime();
    // The NTI field is saved only at the first offer of a chain. ignoreOffer then restores what
    // the user had typed, not an earlier caller's number.
    if (!m_offerLookUpPending)
        m_ntiBeforeOffer = m_view ? m_view->ntiField() : QString();
    if (m_view)
        m_view->setNtiField(nti);
    if (m_facts.phase == Phase::Idle)
        setPhase(Phase::LookingUp);
    // While a look-up runs, only the latest offer is kept. It is looked up once the running
    // look-up answers.
    if (m_offerLookUpPending) {
        m_nextOffer = nti;
        m_nextOfferFrom = from;
        m_nextOfferRendezvous = rendezvous;
        return;
    }
    m_offerRendezvous = rendezvous;
    lookUpOffer(nti, from);
}

void CallControl::lookUpOffer(const QString& nti, const QHostAddress& from) {
    m_offerLookUpPending = true;
    m_services.lookUp(directory::LookUpPage::Callee, nti,
                      [this, nti, from](const directory::LookUpAnswer& answer) {
                          m_offerLookUpPending = false;
                          if (!m_nextOffer.isNull()) {
                              // A newer offer came meanwhile: this answer is of the past.
                              const QString next = std::exchange(m_nextOffer, QString());
                              // A superseded sealed offer whose replacement is not sealed leaves
                              // the route nothing to answer, so the route is ended.
                              if (m_offerRendezvous && !m_nextOfferRendezvous && m_route)
                                  m_route->end();
                              m_offerRendezvous = std::exchange(m_nextOfferRendezvous, false);
                              lookUpOffer(next, m_nextOfferFrom);
                              return;
                          }
                          // A call placed or an answer given meanwhile: the offer is of the past.
                          if (m_facts.outgoing || (m_facts.phase != Phase::LookingUp &&
                                                   m_facts.phase != Phase::Ringing))
                              return;
                          incomingLookedUp(nti, from, answer);
                          emit changed();
                      });
}

void CallControl::ignoreOffer(const QString& nti, const QHostAddress& from,
                              const directory::LookUpAnswer& answer) {
    qCWarning(lcCore).noquote() << "offer of" << nti << "from" << from.toString()
                                << "ignored: the directory gives" << answer.value;
    if (m_view)
        m_view->setNtiField(m_ntiBeforeOffer);
    if (m_facts.phase != Phase::LookingUp)
        return;  // a call that rings already goes on
    toIdle();
    // The look-up that gave an address counted a call here.
    if (answer.presence == directory::Presence::Connected)
        m_services.reportCallEnd();
}

// Only a ringing call has a ring delay and a ringer to stop; in other phases this does nothing.
void CallControl::stopRinging() {
    if (m_facts.phase != Phase::Ringing)
        return;
    m_ringDelay->stop();
    m_services.setRinging(false);
}

void CallControl::incomingLookedUp(const QString& nti, const QHostAddress& from,
                                   const directory::LookUpAnswer& answer) {
    using directory::Presence;
    // A server error or an unknown or disconnected caller does not ring. A caller that is in a
    // call does ring.
    const bool rings = !answer.serverError && answer.presence != Presence::UnknownNti &&
                       answer.presence != Presence::NotConnected;
    // An offer through the mailbox comes from the subscriber the directory
    // checked; one on port 6711 must come from where the directory says.
    if (rings && !m_offerRendezvous && !isOfferFromCaller(answer.value, from)) {
        ignoreOffer(nti, from, answer);
        return;
    }
    m_peerAddress = answer.value;
    // Before the window comes back: whoever listens may want to know it was hidden.
    if (rings)
        emit ringing(answer.name.isEmpty() ? nti : answer.name);
    if (m_view)
        m_view->bringToFront();
    if (!rings)
        stopRinging();
    if (!answer.serverError && answer.presence == Presence::UnknownNti) {
        blink(QStringLiteral("NTI inexistant"));
        toIdle();
        m_services.reportCallEnd();
    } else if (!answer.serverError && answer.presence == Presence::NotConnected) {
        blink(QStringLiteral("Utilisateur non connecté"));
        toIdle();
        m_services.reportCallEnd();
    } else if (answer.serverError) {
        toIdle();
        m_services.prompts().ask(
            Prompts::Kind::Error,
            QStringLiteral("L'utilisateur ") + nti +
                QStringLiteral(" a souhaité vous contacter.\rLa communication n'a pas pu être "
                               "établie suite\rà un problème technique de notre serveur."),
            Prompts::Buttons::Ok);
        m_services.reportCallEnd();
    } else {
        // Without name lines the caller is shown by the NTI it sent; an offer from a subscriber
        // the directory says is in a call rings like any other.
        m_facts.peerName = answer.name.isEmpty() ? nti : answer.name;
        m_peerNti = directory::toNti(nti);
        m_accepted = false;
        m_ringTimedOut = false;
        m_answerStep->stop();
        // An incoming call ends an old result, as placing one does: it would
        // otherwise stay up into the conversation.
        m_facts.animation.blinking = m_facts.animation.showsResult = false;
        clearLastCall();
        // RingDelay is in seconds: 30 gives a 30000 ms wait before ringDelayOver answers no.
        m_ringDelay->start(m_ring.RingDelay * 1000);
        if (m_ring.SpeakerEnabled)
            m_services.playSpeakerTune();
        if (m_ring.RingEnabled)
            m_services.setRinging(true);
        // The call stays sealed only if the offer came by rendezvous and the route is still
        // active. Otherwise replies go back on the original route.
        m_facts.route = m_offerRendezvous && m_route && m_route->active() ? call::Route::Rendezvous
                                                                          : call::Route::Compatible;
        setPhase(Phase::Ringing);
        // Sent while it rings: the keys and the code are there before "Oui".
        if (m_facts.route == call::Route::Rendezvous)
            m_route->answer(directory::toNti(m_services.ownNti()).value_or(0));
    }
}

// The yes button first answers a pending TMail question by opening the page; otherwise it accepts
// a ringing call.
void CallControl::Label18Click() {
    if (m_tmail == TMail::Asking) {
        setTMail(TMail::None);
        m_services.openTMailPage();
    } else if (m_facts.phase == Phase::Ringing) {
        startAnswerStep(true);
    }
    emit changed();
}

// The no button declines the TMail offer, or refuses a ringing call.
void CallControl::Label19Click() {
    if (m_tmail == TMail::Asking)
        setTMail(TMail::Declined);
    else if (m_facts.phase == Phase::Ringing)
        startAnswerStep(false);
    emit changed();
}

// The answer goes out only when the answer step runs out, kAnswerStepMs later. The ring delay is
// stopped so it cannot answer a second time.
void CallControl::startAnswerStep(bool accepted) {
    m_ringDelay->stop();
    m_accepted = accepted;
    m_answerStep->start(kAnswerStepMs);
    setPhase(Phase::Answering);
}

void CallControl::ringDelayOver() {
    m_services.setRinging(false);
    // The ring delay ran out: answer "no" one second from now.
    m_ringTimedOut = true;
    startAnswerStep(false);
    emit changed();
}

void CallControl::answerStepOver() {
    m_services.setRinging(false);
    QString text;
    // A time-out takes precedence over m_accepted. It logs a missed call and tells the caller
    // NODEC, which the caller's answerFromCallee reads as not answered.
    if (m_ringTimedOut) {
        m_ringTimedOut = false;
        log(QStringLiteral("Pas de décrochage"));
        m_facts.missedCall = true;
        emit missedCall(m_facts.peerName);
        text = QStringLiteral("NODEC");
    } else if (m_accepted) {
        text = QStringLiteral("OK");
    } else {
        log(QStringLiteral("Appel refusé"));
        text = QStringLiteral("NOK");
    }
    sendSignal(text, [this](const QString& error) {
        // The phase tests leave alone a call that MsgMessageSent has already turned into a
        // conversation.
        if (!error.isEmpty() && m_facts.phase == Phase::Answering) {
            offerTMailAfterFailure();
            m_services.reportCallEnd();
        }
        // A refusal, or an answer that could not go: the attempt is over.
        if (m_facts.phase == Phase::Answering)
            toIdle();
    });
    emit changed();
}

// Runs each time a signal is written. A caller's own sends are ignored here. On the callee's side,
// a signal sent without acceptance (NOK, NODEC, RAC) only reports the end, while a written OK
// starts the conversation.
void CallControl::MsgMessageSent() {
    if (placingCall())
        return;
    if (!m_accepted) {
        m_services.reportCallEnd();
        return;
    }
    if (!talking() && !StartConversation())
        endAttemptWithoutConversation();
}

void CallControl::rendezvousOffered(qint32 from) {
    // Busy here: the caller's wait for an answer runs out, as for an offer
    // on port 6711 during a call.
    if (m_facts.phase != Phase::Idle) {
        m_route->end();
        return;
    }
    // The NTI comes as a number, with no sender address; the look-up's address becomes the peer's.
    incomingCall(QString::number(from), QHostAddress(), true);
    emit changed();
}

void CallControl::rendezvousSignal(const QString& text) {
    if (!onRendezvous())
        return;
    if (m_facts.phase == Phase::Conversation) {
        m_accepted = false;
        finishHangUp();
    } else if (placingCall() && m_facts.phase != Phase::LookingUp) {
        answerFromCallee(text);
    }
    emit changed();
}

void CallControl::rendezvousCancelled() {
    // When placing a call, or when nothing rings, a cancel changes nothing, except that an
    // incoming look-up still running simply ends.
    if (m_facts.outgoing ||
        (m_facts.phase != Phase::Ringing && m_facts.phase != Phase::Answering)) {
        if (!m_facts.outgoing && m_facts.phase == Phase::LookingUp)
            toIdle();  // not rung yet: nothing to tell
        emit changed();
        return;
    }
    // The caller gave up: a call not answered, as when the ring delay runs out.
    endRingingAsMissed();
    emit changed();
}

// Used both when a caller cancels and when the route is lost. It stops the ring and answer timers
// and the ringer, then logs the missed call.
void CallControl::endRingingAsMissed() {
    m_ringDelay->stop();
    m_answerStep->stop();
    m_services.setRinging(false);
    m_ringTimedOut = false;
    m_accepted = false;
    log(QStringLiteral("Pas de décrochage"));
    m_facts.missedCall = true;
    emit missedCall(m_facts.peerName);
    m_services.reportCallEnd();
    toIdle();
}

void CallControl::rendezvousFailed(const QString& text) {
    // Idle and HangingUp ignore the failure. A conversation hangs up, an incoming ringing call
    // counts as missed, and an incoming look-up just ends. Every other case, outgoing phases
    // included, drops the attempt and stops all waits. The text blinks in every case except Idle,
    // HangingUp and the incoming look-up.
    switch (m_facts.phase) {
        case Phase::Idle:
        case Phase::HangingUp:  // its "RAC" ends with an error, and the hang-up with it
            return;
        case Phase::Conversation:
            m_accepted = false;
            finishHangUp();
            break;
        case Phase::Ringing:
        case Phase::Answering:
            if (!m_facts.outgoing) {
                // The caller is gone with the path (cut off, or its program
                // ended): a call not answered, as when it gives up.
                ++m_attempt;
                endRingingAsMissed();
                break;
            }
            [[fallthrough]];
        case Phase::LookingUp:
            if (!m_facts.outgoing) {
                toIdle();  // an offer not rung yet
                emit changed();
                return;
            }
            [[fallthrough]];
        default:
            ++m_attempt;
            m_ringDelay->stop();
            m_answerStep->stop();
            m_answerWait->stop();
            if (!m_facts.outgoing)
                m_services.setRinging(false);
            m_accepted = false;
            m_ringTimedOut = false;
            m_services.reportCallEnd();
            toIdle();
            break;
    }
    blink(text);
    emit changed();
}

bool CallControl::StartConversation() {
    // Fifteen characters is the longest dotted IPv4 text. An empty or longer address starts
    // nothing, and the caller then ends the attempt.
    if (m_peerAddress.isEmpty() || m_peerAddress.size() > 15)
        return false;
    setPhase(Phase::Conversation);
    // Voice is sealed only on the rendezvous route, with the agreed codec, or GSM when none was
    // agreed.
    m_services.useSealedVoice(onRendezvous(), m_facts.sealedCodec.value_or(CallCodec::Gsm));
    m_services.openDevices(m_peerAddress);
    clearLastCall();
    m_duration->start(1000);
    return true;
}

// Called at each new call and again when the conversation starts, so seconds and statistics count
// only talk time.
void CallControl::clearLastCall() {
    m_facts.seconds = 0;
    m_statistics.reset();
}

// Fires each second of a conversation. The count feeds the statistics and the logged duration.
void CallControl::durationTick() {
    ++m_facts.seconds;
    m_statistics.setSeconds(m_facts.seconds);
    emit changed();
}
