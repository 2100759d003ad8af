#include "core/callcontrol.h"

#include <QTimer>
#include <utility>

#include "core/prompts.h"

namespace {

bool same(const QString& a, const char* b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

const QString kPeerTechnicalProblem = QStringLiteral(
    "La communication n'a pas pu être établie suite\rà un problème technique de votre "
    "interlocuteur.\r\rSouhaitez-vous lui envoyer un R-Uzer ?");
const QString kServerTechnicalProblem = QStringLiteral(
    "La communication n'a pas pu être établie suite\rà un problème technique de notre "
    "serveur.\rMerci de relancer Brivox.");

}  // namespace

CallControl::CallControl(ClientSession& session, RingSettings& ring, CallView& view,
                         CallServices& services, QTimer* timer10s, QTimer* timerDuree,
                         QObject* parent)
    : QObject(parent),
      s(session),
      m_ring(ring),
      m_view(view),
      m_services(services),
      m_timer10s(timer10s),
      m_timerDuree(timerDuree),
      m_answerWait(new QTimer(this)) {
    m_answerWait->setSingleShot(true);
    m_answerWait->setInterval(kAnswerWaitMs);
    connect(m_answerWait, &QTimer::timeout, this, &CallControl::AnswerWaitTimeout);
    connect(m_timer10s, &QTimer::timeout, this, &CallControl::Timer10sTimer);
}

void CallControl::setState(State state) {
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged(state);
}

bool CallControl::isPeerAddress(const QString& peerAddress, const QHostAddress& from) {
    const QHostAddress peer(peerAddress);
    return !peer.isNull() && peer.isEqual(from, QHostAddress::ConvertV4MappedToIPv4);
}

bool CallControl::hearsVoiceFrom(const QHostAddress& from) const {
    return isPeerAddress(s.PeerAddress, from);
}

void CallControl::blink(const QString& text) {
    m_view.setStatusLine(text);
    s.StatusBlink = true;
}

void CallControl::log(const QString& result, qint32 seconds, qint32 volumeKo) {
    m_services.addCallLogEntry(
        CallLogEntry{s.PlacingCall, result, s.CallStart, s.PeerName, seconds, volumeKo});
}

void CallControl::sendSignal(const QString& text, std::function<void(const QString&)> done) {
    s.MessageInFlight = true;
    m_services.sendSignal(
        s.PeerAddress, text, [this] { MsgMessageSent(); },
        [this, done = std::move(done)](const QString& error) {
            s.MessageInFlight = false;  // MsgDisconnect
            done(error);
        });
}

void CallControl::offerTMailAfterFailure() {
    if (m_services.prompts().ask(Prompts::Kind::Error, kPeerTechnicalProblem,
                                 Prompts::Buttons::YesNo) == Prompts::Answer::Yes)
        m_services.openTMailPage();
}

void CallControl::Label38Click() {
    if (isIdle())
        placeCall();
    else
        hangUp();
}

void CallControl::placeCall() {
    s.CallStart = QDateTime::currentDateTime();
    const QString nti = m_view.ntiField();
    if (nti == m_view.ownNtiLabel()) {
        s.Dialling = false;
        blink(QStringLiteral("Vous ne pouvez pas vous appeler."));
        return;
    }
    if (!isValidNti(nti)) {
        s.Dialling = false;
        blink(QStringLiteral("Veuillez saisir un NTI valide."));
        return;
    }
    m_answerWait->stop();
    s.PeerAddress.clear();  // nobody may answer before the look-up names the callee
    s.Dialling = true;
    m_view.setStatusLine(QStringLiteral("Numérotation en cours"));
    s.PlacingCall = true;
    const int attempt = ++m_attempt;
    m_services.lookUp(directory::LookUpPage::Caller, nti,
                      [this, attempt](const directory::LookUpAnswer& answer) {
                          if (attempt == m_attempt)
                              placeCallAnswered(answer);
                      });
}

void CallControl::placeCallAnswered(const directory::LookUpAnswer& answer) {
    using directory::Presence;
    s.PeerAddress = answer.value;
    if (answer.hasName)
        s.PeerName = answer.name;
    if (answer.serverError) {
        s.Dialling = false;
        m_services.prompts().ask(Prompts::Kind::Error, kServerTechnicalProblem,
                                 Prompts::Buttons::Abort);
        m_services.reportCallEnd();
        m_services.terminate();
    } else if (answer.presence == Presence::UnknownNti) {
        s.Dialling = false;
        blink(QStringLiteral("NTI inexistant"));
        m_services.reportCallEnd();
        s.PlacingCall = false;
    } else if (answer.presence == Presence::NotConnected) {
        s.Dialling = false;
        m_view.setStatusLine(QStringLiteral("Utilisateur non connecté"));
        m_view.setPeerLine(QStringLiteral("Envoyer un R-Uzer ?"));
        m_view.showAnswerButtons(true);
        s.OfferingTMail = true;
        log(QStringLiteral("Utilisateur non connecté"));
        m_services.reportCallEnd();
        s.PlacingCall = false;
    } else if (answer.presence == Presence::InCall) {
        s.Dialling = false;
        blink(QStringLiteral("Utilisateur déjà en communication"));
        log(QStringLiteral("Utilisateur déjà en communication"));
        m_services.reportCallEnd();
        s.PlacingCall = false;
    } else {
        const int attempt = m_attempt;
        sendSignal(m_services.ownNti(), [this, attempt](const QString& error) {
            if (attempt != m_attempt)
                return;
            if (!error.isEmpty()) {
                offerTMailAfterFailure();
                m_services.reportCallEnd();
                s.Dialling = false;
                s.PlacingCall = false;
                return;
            }
            // Offer delivered: wait for the answer, though not forever.
            if (s.PlacingCall && s.Dialling)
                m_answerWait->start();
        });
    }
}

void CallControl::AnswerWaitTimeout() {
    if (!s.PlacingCall || !s.Dialling)
        return;
    s.Dialling = false;
    blink(QStringLiteral("Votre interlocuteur n'a pas décroché"));
    log(QStringLiteral("Pas de décrochage"));
    m_services.reportCallEnd();
    s.PlacingCall = false;
}

void CallControl::hangUp() {
    if (m_hangingUp)
        return;
    s.CallAccepted = false;
    if (!s.InConversation) {
        finishHangUp();
        return;
    }
    m_hangingUp = true;
    // The hang-up ends here whether or not "RAC" reached the peer.
    sendSignal(QStringLiteral("RAC"), [this](const QString&) {
        s.InConversation = false;
        finishHangUp();
    });
}

void CallControl::finishHangUp() {
    log(QStringLiteral("Appel accepté"), s.CallSeconds,
        static_cast<qint32>(static_cast<quint32>(s.SentBytes) / 1024));
    s.PlacingCall = false;
    m_timerDuree->stop();
    setState(State::Idle);
    m_services.closeDevices();
    m_view.resetRoundIndicator();
    s.InConversation = false;
    s.PeerName.clear();
    m_services.reportCallEnd();
    m_hangingUp = false;
}

void CallControl::hangUpForClose(std::function<void()> done) {
    if (m_state != State::Conversation) {
        done();
        return;
    }
    auto finish = [this, done = std::move(done)] {
        m_timerDuree->stop();
        m_services.closeDevices();
        done();
    };
    if (!s.InConversation) {
        finish();
        return;
    }
    s.CallAccepted = false;
    m_hangingUp = true;
    sendSignal(QStringLiteral("RAC"), [this, finish](const QString&) {
        s.InConversation = false;
        m_hangingUp = false;
        finish();
    });
}

void CallControl::MsgServMSG(const QString& text, const QHostAddress& from) {
    if (m_hangingUp)
        return;  // the conversation is ending already
    const bool inCall = s.InConversation || s.PlacingCall || m_ringing;
    if (inCall && !isPeerAddress(s.PeerAddress, from))
        return;  // a stranger cannot end, answer or replace the call
    if (s.InConversation) {
        s.InConversation = false;
        Label38Click();
        return;
    }
    if (s.PlacingCall) {
        answerFromCallee(text);
        return;
    }
    incomingCall(text);
}

void CallControl::answerFromCallee(const QString& text) {
    m_answerWait->stop();
    ++m_attempt;  // a look-up or send still pending belongs to the past
    s.Dialling = false;
    s.CallAccepted = same(text, "OK");
    if (s.CallAccepted) {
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
    s.PlacingCall = false;
}

void CallControl::endAttemptWithoutConversation() {
    // An "OK" with no usable peer address cannot start a conversation.
    s.CallAccepted = false;
    s.PlacingCall = false;
    s.Dialling = false;
    m_services.reportCallEnd();
}

void CallControl::incomingCall(const QString& nti) {
    s.OfferingTMail = false;
    s.CallStart = QDateTime::currentDateTime();
    m_view.setNtiField(nti);
    if (m_offerLookUpPending) {
        m_nextOffer = nti;
        return;
    }
    lookUpOffer(nti);
}

void CallControl::lookUpOffer(const QString& nti) {
    m_offerLookUpPending = true;
    m_services.lookUp(directory::LookUpPage::Callee, nti,
                      [this, nti](const directory::LookUpAnswer& answer) {
                          m_offerLookUpPending = false;
                          if (!m_nextOffer.isNull()) {
                              // A newer offer came meanwhile: this answer is of the past.
                              const QString next = std::exchange(m_nextOffer, QString());
                              lookUpOffer(next);
                              return;
                          }
                          incomingLookedUp(nti, answer);
                      });
}

void CallControl::incomingLookedUp(const QString& nti, const directory::LookUpAnswer& answer) {
    using directory::Presence;
    s.PeerAddress = answer.value;
    const bool rings = !answer.serverError && answer.presence != Presence::UnknownNti &&
                       answer.presence != Presence::NotConnected;
    // Before the window comes back: whoever listens may want to know it was hidden.
    if (rings)
        emit ringing(answer.name.isEmpty() ? nti : answer.name);
    m_view.bringToFront();
    if (!answer.serverError && answer.presence == Presence::UnknownNti) {
        s.Dialling = false;
        blink(QStringLiteral("NTI inexistant"));
        m_services.reportCallEnd();
    } else if (!answer.serverError && answer.presence == Presence::NotConnected) {
        s.Dialling = false;
        blink(QStringLiteral("Utilisateur non connecté"));
        m_services.reportCallEnd();
    } else if (answer.serverError) {
        s.Dialling = false;
        m_services.prompts().ask(
            Prompts::Kind::Error,
            QStringLiteral("L'utilisateur ") + nti +
                QStringLiteral(" a souhaité vous contacter.\rLa communication n'a pas pu être "
                               "établie suite\rà un problème technique de notre serveur.\r"
                               "Merci de relancer Brivox."),
            Prompts::Buttons::Abort);
        m_services.terminate();
        m_services.reportCallEnd();
    } else {
        // Without name lines the caller is shown by the NTI it sent; an offer from a subscriber
        // the directory says is in a call rings like any other.
        s.PeerName = answer.name.isEmpty() ? nti : answer.name;
        s.CallAccepted = false;
        s.RingTimedOut = false;
        m_answerStep = false;
        m_timer10s->stop();
        m_timer10s->setInterval(m_ring.RingDelay * 1000);
        m_timer10s->start();
        if (m_ring.SpeakerEnabled)
            m_services.playSpeakerTune();
        if (m_ring.RingEnabled)
            m_services.setRinging(true);
        m_view.setStatusLine(QStringLiteral("Acceptez-vous l'appel de"));
        m_view.setPeerLine(s.PeerName + QStringLiteral(" ?"));
        m_view.showAnswerButtons(true);
        m_ringing = true;
    }
}

void CallControl::Label18Click() {
    if (s.OfferingTMail) {
        s.OfferingTMail = false;
        m_services.openTMailPage();
    } else {
        m_timer10s->stop();
        s.CallAccepted = true;
        m_timer10s->setInterval(1000);
        m_answerStep = true;
        m_timer10s->start();
    }
    m_view.showAnswerButtons(false);
}

void CallControl::Label19Click() {
    if (!s.OfferingTMail) {
        m_timer10s->stop();
        s.CallAccepted = false;
        m_timer10s->setInterval(1000);
        m_answerStep = true;
        m_timer10s->start();
    }
    m_view.showAnswerButtons(false);
}

void CallControl::Timer10sTimer() {
    m_services.setRinging(false);
    m_timer10s->stop();
    if (!m_answerStep) {
        // The ring delay ran out: answer "no" one second from now.
        s.RingTimedOut = true;
        Label19Click();
        return;
    }
    m_answerStep = false;
    m_timer10s->setInterval(m_ring.RingDelay * 1000);
    QString text;
    if (s.RingTimedOut) {
        s.RingTimedOut = false;
        log(QStringLiteral("Pas de décrochage"));
        s.MissedCall = true;
        emit missedCall(s.PeerName);
        text = QStringLiteral("NODEC");
    } else if (s.CallAccepted) {
        text = QStringLiteral("OK");
    } else {
        log(QStringLiteral("Appel refusé"));
        text = QStringLiteral("NOK");
    }
    sendSignal(text, [this](const QString& error) {
        m_ringing = false;
        if (error.isEmpty())
            return;
        offerTMailAfterFailure();
        m_services.reportCallEnd();
        s.Dialling = false;
        s.PlacingCall = false;
    });
}

void CallControl::MsgMessageSent() {
    if (s.PlacingCall)
        return;
    if (!s.CallAccepted) {
        m_services.reportCallEnd();
        return;
    }
    if (!s.InConversation && !StartConversation())
        endAttemptWithoutConversation();
}

bool CallControl::StartConversation() {
    if (s.PeerAddress.isEmpty() || s.PeerAddress.size() > 15)
        return false;
    setState(State::Conversation);
    m_services.openDevices(s.PeerAddress);
    s.CallSeconds = 0;
    s.SentBytes = 0;
    s.ReceivedBytes = 0;
    s.SentPackets = 0;
    s.ReceivedPackets = 0;
    m_view.setDuration(QStringLiteral("00:00"));
    s.InConversation = true;
    m_timerDuree->start();
    return true;
}

TrafficTexts countDatagram(qint32& packets, qint32& bytes, int n, int callSeconds) {
    // Counters wrap like the 32-bit figures they are, without overflow.
    packets = static_cast<qint32>(static_cast<quint32>(packets) + 1u);
    bytes = static_cast<qint32>(static_cast<quint32>(bytes) + static_cast<quint32>(n));
    TrafficTexts t;
    t.packets = QString::number(packets);
    t.total = QString::number(bytes / 1024) + QStringLiteral(" Ko");
    if (callSeconds != 0)
        t.rate = QString::number(bytes / callSeconds) + QStringLiteral(" o/s");
    return t;
}
