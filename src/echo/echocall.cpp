/*
 * Runs one echo-service call at a time as a state machine fed by text messages and datagrams. An
 * NTI sent while Idle starts a directory look-up. A usable address that matches the sender leads
 * to Ringing, then after ringMs to Answering, which sends "OK"; once it is sent, Talking begins
 * with an EchoVoice that takes the peer's datagrams and is asked every 10 ms for datagrams to send
 * back. end() resets everything, reports the call's end only when the look-up counted it, and
 * emits the summary. m_attempt is bumped at each start and end so callbacks of an earlier call
 * ignore themselves.
 */
#include "echo/echocall.h"

#include <QTimer>
#include <utility>

#include "core/callcontrol.h"

namespace {
// Both sides as plain IPv4, so an IPv4-mapped address matches its dotted form.
QHostAddress plain(const QHostAddress& a) {
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : a;
}
// The voice timer's period in ms; the precise timer type keeps sends close to their due times.
constexpr int kTickMs = 10;
}  // namespace

EchoCall::EchoCall(EchoServices& services, EchoSettings settings, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_settings(std::move(settings)),
      m_ringTimer(new QTimer(this)),
      m_voiceTimer(new QTimer(this)),
      m_limitTimer(new QTimer(this)) {
    // Every time in a call is in milliseconds of m_clock, started below. The ring and limit timers
    // fire once, and the voice timer repeats each tick.
    m_ringTimer->setSingleShot(true);
    m_limitTimer->setSingleShot(true);
    m_voiceTimer->setTimerType(Qt::PreciseTimer);
    m_voiceTimer->setInterval(kTickMs);
    connect(m_ringTimer, &QTimer::timeout, this, &EchoCall::answer);
    connect(m_voiceTimer, &QTimer::timeout, this, &EchoCall::tick);
    connect(m_limitTimer, &QTimer::timeout, this, [this] {
        if (m_voice)
            m_voice->finish(m_clock.elapsed());
    });
    m_clock.start();
}

EchoCall::~EchoCall() = default;

void EchoCall::setState(State state) {
    // Emits only on a real change.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

bool EchoCall::fromPeer(const QHostAddress& from) const {
    // False until the look-up has confirmed the peer, so nothing counts as the peer's before then.
    return !m_peer.isEmpty() && plain(from) == QHostAddress(m_peer);
}

void EchoCall::message(const QString& text, const QHostAddress& from) {
    switch (m_state) {
        case State::Idle:
            if (!CallControl::isValidNti(text)) {
                emit ignored(QStringLiteral("message \"%1\" while idle").arg(text.left(40)), from);
                return;
            }
            // Bumping the attempt makes callbacks from any earlier call return without effect.
            ++m_attempt;
            m_offerFrom = plain(from);
            m_peer.clear();
            m_summary = Summary{};
            m_summary.callerNti = text;
            m_summary.start = QDateTime::currentDateTime();
            setState(State::LookingUp);
            // Until the answer tells, the look-up may have counted.
            m_counted = true;
            m_services.lookUp(directory::LookUpPage::Callee, text,
                              [this, attempt = m_attempt](const directory::LookUpAnswer& a) {
                                  // A look-up answer arriving after end() or after a new call has
                                  // started is dropped.
                                  if (attempt != m_attempt || m_state != State::LookingUp)
                                      return;
                                  // The directory counts a call at the look-up that gives us an
                                  // address; a code (unknown, not connected, busy) counted none,
                                  // and reporting its end would free a line still in use.
                                  m_counted =
                                      a.serverError || a.presence == directory::Presence::Connected;
                                  lookedUp(a);
                              });
            return;
        case State::Talking:
            if (fromPeer(from)) {
                // The caller hung up: a message from the peer ends the
                // conversation and is not answered.
                end(QStringLiteral("caller hung up"));
                return;
            }
            break;
        case State::LookingUp:
        case State::Ringing:
        case State::Answering:
        case State::HangingUp:
            break;
    }
    // Messages from anyone but the peer while Talking, and any message in the other busy states,
    // are only reported.
    emit ignored(QStringLiteral("message \"%1\" during a call").arg(text.left(40)), from);
}

void EchoCall::lookedUp(const directory::LookUpAnswer& answer) {
    const QString& nti = m_summary.callerNti;
    const QString& result = answer.value;
    // A look-up that gives a code instead of an address ends here, with m_counted already set from
    // the answer.
    if (!CallControl::isUsableAddress(result)) {
        end(QStringLiteral("look-up of %1 gave \"%2\"").arg(nti, result));
        return;
    }
    m_summary.peerAddress = result;
    if (!CallControl::isOfferFromCaller(result, m_offerFrom)) {
        // Answering would send the greeting to someone who did not call.
        end(QStringLiteral("offer from %1, but %2 is at %3")
                .arg(m_offerFrom.toString(), nti, result));
        return;
    }
    m_peer = result;
    m_summary.peerName = answer.name.isEmpty() ? nti : answer.name;
    if (m_busy) {
        // Past the service's own bound (the directory let one more through):
        // a clear refusal beats a ring nobody answers.
        setState(State::HangingUp);
        // The reply to "NOK" ends the call whatever its error text.
        m_services.sendSignal(m_peer, QStringLiteral("NOK"), {},
                              [this, attempt = m_attempt](const QString&) {
                                  if (attempt == m_attempt)
                                      end(QStringLiteral("busy"));
                              });
        return;
    }
    setState(State::Ringing);
    m_ringTimer->start(m_settings.ringMs);
}

void EchoCall::answer() {
    // Only a call that is still ringing is answered.
    if (m_state != State::Ringing)
        return;
    setState(State::Answering);
    // As a callee: the conversation begins once "OK" is on the wire.
    m_services.sendSignal(
        m_peer, QStringLiteral("OK"),
        [this, attempt = m_attempt] {
            if (attempt == m_attempt && m_state == State::Answering)
                startConversation();
        },
        [this, attempt = m_attempt](const QString& error) {
            // An empty error leaves the call to the delivery callback above. A real error ends the
            // call unless the conversation has already begun.
            if (attempt == m_attempt && m_state == State::Answering && !error.isEmpty())
                end(QStringLiteral("\"OK\" not delivered: ") + error);
        });
}

void EchoCall::startConversation() {
    setState(State::Talking);
    m_summary.answered = true;
    m_voice =
        std::make_unique<EchoVoice>(m_settings.greeting, m_settings.goodbye, m_settings.delayMs);
    // Kept so end() can work out the conversation's length in seconds.
    m_talkStartMs = m_clock.elapsed();
    m_voice->start(m_talkStartMs);
    m_voiceTimer->start();
    // The limit timer only tells the voice to finish; tick() hangs up once the voice reports done.
    m_limitTimer->start(m_settings.callMs);
}

void EchoCall::datagram(const QByteArray& bytes, const QHostAddress& from) {
    if (m_state != State::Talking || !m_voice || !fromPeer(from))
        return;  // strangers are not heard, nor anything outside a conversation
    m_voice->received(bytes, m_clock.elapsed());
}

void EchoCall::tick() {
    if (!m_voice)
        return;
    const qint64 now = m_clock.elapsed();
    // Each tick sends the peer every datagram the voice has made due by now.
    for (const QByteArray& d : m_voice->due(now))
        m_services.sendDatagram(m_peer, d);
    if (m_state == State::Talking && m_voice->done(now))
        hangUp(QStringLiteral("time limit"));
}

void EchoCall::hangUp(const QString& why) {
    // Stopping the timers first means no voice is sent after "RAC". The voice itself stays until
    // end() so that its counters reach the summary.
    m_voiceTimer->stop();
    m_limitTimer->stop();
    setState(State::HangingUp);
    // The call ends whether or not "RAC" reaches the caller.
    m_services.sendSignal(m_peer, QStringLiteral("RAC"), {},
                          [this, why, attempt = m_attempt](const QString& error) {
                              if (attempt != m_attempt)
                                  return;
                              end(error.isEmpty() ? why
                                                  : why +
                                                        QStringLiteral(", \"RAC\" not "
                                                                       "delivered: ") +
                                                        error);
                          });
}

void EchoCall::end(const QString& why) {
    m_ringTimer->stop();
    m_voiceTimer->stop();
    m_limitTimer->stop();
    m_summary.end = why;
    if (m_voice) {
        m_summary.voice = m_voice->counters();
        // For example, talking from 2000 ms to 63500 ms on the clock gives 61 s, rounded down.
        m_summary.seconds = static_cast<int>((m_clock.elapsed() - m_talkStartMs) / 1000);
    }
    m_voice.reset();
    // Invalidates pending look-up and sendSignal callbacks of this call.
    ++m_attempt;
    m_peer.clear();
    // The flag is cleared in the same step, so the services hear of a call's end at most once, and
    // only when the look-up counted it.
    if (std::exchange(m_counted, false))
        m_services.reportCallEnd();
    setState(State::Idle);
    emit callEnded(m_summary);
    if (m_shutdownDone)
        std::exchange(m_shutdownDone, nullptr)();
}

void EchoCall::shutdown(std::function<void()> done) {
    // done runs once the call is Idle: at once when already idle, after the "RAC" reply when
    // hanging up or talking, and synchronously through end() in the other states.
    switch (m_state) {
        case State::Idle:
            done();
            return;
        case State::HangingUp:
            m_shutdownDone = std::move(done);
            return;
        case State::Talking:
            m_shutdownDone = std::move(done);
            hangUp(QStringLiteral("shutdown"));
            return;
        case State::LookingUp:
        case State::Ringing:
        case State::Answering:
            m_shutdownDone = std::move(done);
            end(QStringLiteral("shutdown"));
            return;
    }
}
