/*
 * Runs the echo subscriber on its own message port and voice socket. Messages and datagrams are
 * routed by sender address through m_byCaller to the EchoCall that owns that address. Any other
 * message that is a valid NTI becomes an offer to a reused or new call picked by idleCall, and
 * that call reaches back through the EchoServices methods for look-ups, signals, voice and end
 * reports. Log-ons repeat on the single-shot m_refresh timer, but only while every call is idle.
 * start must succeed before offers can arrive, and stop hangs up every call before logging off.
 */
#include "echo/echoservice.h"

#include <algorithm>
#include <memory>

#include "core/callcontrol.h"
#include "platform/localaddress.h"

Q_LOGGING_CATEGORY(lcEcho, "brivox.echo", QtInfoMsg)

Prompts::Answer LogPrompts::ask(Kind, const QString& text, Buttons buttons) {
    // The service logs its own summary of a failed log-on.
    qCDebug(lcEcho).noquote() << QString(text).replace(u'\r', u' ');
    switch (buttons) {
        case Buttons::YesNo:
        case Buttons::YesNoCancel:
            return Answer::No;
        case Buttons::Abort:
            return Answer::Abort;
        case Buttons::RetryOfflineQuit:
            return Answer::Quit;  // the service retries on its own
        case Buttons::Cancel:
        case Buttons::OkCancel:
            return Answer::Cancel;
        case Buttons::Ok:
            break;
    }
    return Answer::Ok;
}

EchoService::EchoService(EchoOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_directory(m_session, m_prompts) {
    m_identity = Identity{m_options.nti, m_options.password};
    m_directory.setIdentity(&m_identity);
    m_directory.setTimeoutMs(10000);
    m_refresh.setSingleShot(true);
    connect(&m_refresh, &QTimer::timeout, this, &EchoService::logOn);
    // Raised to at least 1, so a zero or negative option still allows one conversation and
    // idleCall's bound never rejects every offer.
    m_options.maxCalls = std::max(m_options.maxCalls, 1);
    connect(&m_msgServer, &TMsgServer::OnMSG, this,
            [this](QObject*, const QString&, const QString& text, const QHostAddress& peer) {
                // Once stop has begun, every message is dropped, including hang-ups from callers
                // of calls that are already shutting down.
                if (!m_stopping)
                    message(text, peer);
            });
    connect(&m_udp, &TUDPSocket::OnDataReceived, this,
            [this](TUDPSocket*, int, const QString& fromIP, int) {
                // A datagram from an address with no registered call is dropped without a trace.
                const QHostAddress from(fromIP);
                if (EchoCall* call = callFrom(from))
                    call->datagram(m_udp.lastDatagram(), from);
            });
}

// Busy calls are left out, so calls that only answer "NOK" never use up conversation room.
int EchoService::activeCalls() const {
    return int(std::count_if(m_calls.cbegin(), m_calls.cend(),
                             [](const EchoCall* c) { return !c->idle() && !c->busy(); }));
}

bool EchoService::allIdle() const {
    return std::all_of(m_calls.cbegin(), m_calls.cend(),
                       [](const EchoCall* c) { return c->idle(); });
}

EchoCall* EchoService::callFrom(const QHostAddress& from) const {
    bool ok = false;
    // An address with no IPv4 form never matches, because m_byCaller is keyed by IPv4 only.
    const quint32 v4 = from.toIPv4Address(&ok);
    return ok ? m_byCaller.value(v4) : nullptr;
}

EchoCall* EchoService::idleCall(bool busy) {
    // Busy answers are bounded too: a flood of offers costs at most as many
    // look-ups at once as there are conversations.
    const int sameKind =
        int(std::count_if(m_calls.cbegin(), m_calls.cend(),
                          [busy](const EchoCall* c) { return !c->idle() && c->busy() == busy; }));
    if (sameKind >= m_options.maxCalls)
        return nullptr;
    for (EchoCall* c : std::as_const(m_calls)) {
        if (c->idle()) {
            c->setBusy(busy);
            return c;
        }
    }
    // Calls are only ever appended, never removed, so the list stays within twice maxCalls.
    auto* call = new EchoCall(*this, m_options.call, this);
    connect(call, &EchoCall::callEnded, this, &EchoService::logCall);
    connect(call, &EchoCall::stateChanged, this, [this, call](EchoCall::State state) {
        // Removing the entry when a call returns to Idle lets the same address make a fresh offer
        // later, and stops a reused call from being reached through an old address.
        if (state == EchoCall::State::Idle)
            m_byCaller.removeIf([call](const auto& entry) { return entry.value() == call; });
    });
    connect(call, &EchoCall::ignored, this, [](const QString& what, const QHostAddress& from) {
        qCDebug(lcEcho).noquote() << "ignored" << what << "from" << from.toString();
    });
    m_calls.append(call);
    call->setBusy(busy);
    return call;
}

void EchoService::message(const QString& text, const QHostAddress& from) {
    // The caller's own call takes it (a hang-up, or nothing); one address,
    // one call.
    if (EchoCall* call = callFrom(from)) {
        call->message(text, from);
        return;
    }
    if (!CallControl::isValidNti(text)) {
        qCDebug(lcEcho).noquote() << "ignored message" << text.left(40) << "from"
                                  << from.toString();
        return;
    }
    // Once conversations fill maxCalls, the offer goes to a busy call, which answers "NOK".
    EchoCall* call = idleCall(activeCalls() >= m_options.maxCalls);
    if (!call) {
        qCWarning(lcEcho).noquote()
            << "offer from" << from.toString() << "dropped: too many calls at once";
        return;
    }
    call->message(text, from);
    // The call is registered only if it actually left Idle after the offer and the caller has an
    // IPv4 form. A refused offer therefore leaves no entry.
    bool ok = false;
    const quint32 v4 = call->caller().toIPv4Address(&ok);
    if (!call->idle() && ok)
        m_byCaller.insert(v4, call);
}

EchoService::~EchoService() = default;

bool EchoService::start(QString* error) {
    const auto server = directory::parseServerAddress(m_options.directory);
    if (!server) {
        *error = QStringLiteral("bad directory address \"%1\"").arg(m_options.directory);
        return false;
    }
    m_directory.setServer(*server);
    if (!CallControl::isValidNti(m_options.nti)) {
        *error = QStringLiteral("bad NTI \"%1\"").arg(m_options.nti);
        return false;
    }
    // Only IPv4 is accepted, which matches the IPv4 keys used for routing. When no address is
    // given, the detected one is stored and is later used for log-on and outgoing signals.
    if (!m_options.address.isEmpty()) {
        const QHostAddress own(m_options.address);
        if (own.protocol() != QAbstractSocket::IPv4Protocol) {
            *error = QStringLiteral("bad address \"%1\"").arg(m_options.address);
            return false;
        }
        setLocalAddressOverride(m_options.address);
        m_msgServer.setAddress(own);
        m_udp.setLocalAddress(own);
    } else {
        m_options.address = GetLocalAddress();
        if (m_options.address.isEmpty()) {
            *error = QStringLiteral("no own IPv4 address found; give one with --address");
            return false;
        }
    }
    m_msgServer.setTimeOut(10000);
    // Each caller's offer and hang-up, and ours to it, at once.
    m_msgServer.setMaxConnections(
        std::clamp(4 * m_options.maxCalls, int(TGeneralServer::kMaxConnections), 1024));
    m_udp.setReportLevel(0);
    QString why;
    if (!m_msgServer.tryListen(&why)) {
        *error = QStringLiteral("port 6711: ") + why;
        return false;
    }
    if (!m_udp.tryBind(&why)) {
        *error = QStringLiteral("port 9555: ") + why;
        return false;
    }
    qCInfo(lcEcho).noquote() << "NTI" << m_options.nti << "answering at" << m_options.address
                             << "through the directory" << m_directory.server().base();
    logOn();
    return true;
}

void EchoService::logOn() {
    // m_logOnPending keeps at most one request outstanding. The refresh timer calls this method
    // again, so a log-on put off while calls are in progress simply retries after retryMs.
    if (m_stopping || m_logOnPending)
        return;
    // A log-on clears the directory's count of our calls: never during one.
    if (!allIdle()) {
        m_refresh.start(m_options.retryMs);
        return;
    }
    m_logOnPending = true;
    m_directory.Logon(m_options.nti, m_options.password, m_options.address,
                      [this](DirectoryClient::LogonResult result) {
                          m_logOnPending = false;
                          const bool ok = result == DirectoryClient::LogonResult::Accepted;
                          // One line per change, not one per retry.
                          if (!m_lastLogOn || *m_lastLogOn != result) {
                              if (ok)
                                  qCInfo(lcEcho).noquote() << "logged on as" << m_options.nti;
                              else if (result == DirectoryClient::LogonResult::Refused)
                                  qCWarning(lcEcho).noquote()
                                      << "log-on refused for NTI" << m_options.nti
                                      << "(no such subscriber, or a wrong password); trying "
                                         "again";
                              else
                                  qCWarning(lcEcho) << "directory unreachable; trying again";
                          }
                          // Each answer starts exactly one next attempt on the single-shot timer:
                          // after refreshMs on success, after retryMs on failure.
                          m_lastLogOn = result;
                          m_loggedOn = ok;
                          if (!m_stopping)
                              m_refresh.start(ok ? m_options.refreshMs : m_options.retryMs);
                      });
}

void EchoService::stop(std::function<void()> done) {
    // A second stop returns without running its done.
    if (m_stopping)
        return;
    m_stopping = true;
    m_refresh.stop();
    // The shared flag makes done run once, whether the log-off answer or the 15 s timer comes
    // first.
    auto finished = std::make_shared<bool>(false);
    auto finish = [finished, done] {
        if (*finished)
            return;
        *finished = true;
        done();
    };
    // Whatever the peer or the directory do, the program ends.
    QTimer::singleShot(15000, this, finish);
    auto logOff = [this, finish] {
        m_directory.Logoff(m_options.nti, m_options.password, [this, finish] {
            qCInfo(lcEcho).noquote() << (m_loggedOn ? "logged off" : "stopped");
            m_loggedOn = false;
            finish();
        });
    };
    // Every call hangs up; the last one to be done logs off.
    auto left = std::make_shared<int>(int(m_calls.size()) + 1);
    auto oneDone = [left, logOff] {
        if (--*left == 0)
            logOff();
    };
    for (EchoCall* c : std::as_const(m_calls))
        c->shutdown(oneDone);
    oneDone();
}

void EchoService::lookUp(directory::LookUpPage page, const QString& nti,
                         std::function<void(const directory::LookUpAnswer&)> done) {
    m_directory.LookUpNti(page, nti, std::move(done));
}

void EchoService::reportCallEnd() {
    m_directory.ReportCallEnd();
}

void EchoService::sendSignal(const QString& host, const QString& text,
                             std::function<void()> written,
                             std::function<void(const QString&)> done) {
    // One client per message: an exchange never waits for another.
    auto* msg = new TMsgClient(this);
    msg->setTimeOut(5000);
    msg->setLocalAddress(QHostAddress(m_options.address));
    msg->setHost(host);
    msg->setFromName(m_options.address);
    if (written)
        connect(msg, &TMsgClient::OnMessageSent, this, [written](QObject*) { written(); });
    msg->SendMsg(text, [msg, done](const QString&, const TSockFailure& failure) {
        msg->deleteLater();
        if (done)
            done(failure ? failure.text() : QString());
    });
}

void EchoService::sendDatagram(const QString& host, const QByteArray& bytes) {
    // The one socket is re-aimed before each send. A failed send is only logged; the calling
    // EchoCall is not told.
    m_udp.setRemoteHost(host);
    const QString error = m_udp.trySendDatagram(bytes.constData(), static_cast<int>(bytes.size()));
    if (!error.isEmpty())
        qCWarning(lcEcho).noquote() << "datagram not sent:" << error;
}

void EchoService::logCall(const EchoCall::Summary& s) {
    const QString who =
        s.peerName.isEmpty() ? s.callerNti : s.callerNti + QStringLiteral(" (") + s.peerName + u')';
    const QString where =
        s.peerAddress.isEmpty() ? QString() : QStringLiteral(" at ") + s.peerAddress;
    if (!s.answered) {
        qCInfo(lcEcho).noquote() << "call from" << who + where << "not answered:" << s.end;
        return;
    }
    qCInfo(lcEcho).noquote() << "call from" << who + where << "answered," << s.seconds
                             << "s; datagrams received" << s.voice.received << "returned"
                             << s.voice.returned << "dropped" << s.voice.dropped << "greeting"
                             << s.voice.greetingSent << "goodbye" << s.voice.goodbyeSent
                             << "; ended:" << s.end;
}
