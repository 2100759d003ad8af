#include "echo/echoservice.h"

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
        case Buttons::Cancel:
        case Buttons::OkCancel:
            return Answer::Cancel;
        case Buttons::Ok:
            break;
    }
    return Answer::Ok;
}

EchoService::EchoService(EchoOptions options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_directory(m_session, m_prompts),
      m_call(new EchoCall(*this, m_options.call, this)) {
    m_identity = Identity{m_options.nti, m_options.password};
    m_directory.setIdentity(&m_identity);
    m_directory.setTimeoutMs(10000);
    m_refresh.setSingleShot(true);
    connect(&m_refresh, &QTimer::timeout, this, &EchoService::logOn);
    connect(m_call, &EchoCall::callEnded, this, &EchoService::logCall);
    connect(m_call, &EchoCall::ignored, this, [](const QString& what, const QHostAddress& from) {
        qCDebug(lcEcho).noquote() << "ignored" << what << "from" << from.toString();
    });
    connect(&m_msgServer, &TMsgServer::OnMSG, this,
            [this](QObject*, const QString&, const QString& text, const QHostAddress& peer) {
                if (!m_stopping)
                    m_call->message(text, peer);
            });
    connect(&m_udp, &TUDPSocket::OnDataReceived, this,
            [this](TUDPSocket*, int, const QString& fromIP, int) {
                m_call->datagram(m_udp.lastDatagram(), QHostAddress(fromIP));
            });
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
    m_udp.setReportLevel(0);
    try {
        m_msgServer.Listen();
    } catch (const ESockError& e) {
        *error = QStringLiteral("port 6711: ") + e.text();
        return false;
    }
    try {
        m_udp.Bind();
    } catch (const UDPSockError& e) {
        *error = QStringLiteral("port 9555: ") + e.text();
        return false;
    }
    qCInfo(lcEcho).noquote() << "NTI" << m_options.nti << "answering at" << m_options.address
                             << "through the directory" << m_directory.server().base();
    logOn();
    return true;
}

void EchoService::logOn() {
    if (m_stopping || m_logOnPending)
        return;
    // A log-on clears the directory's in-call mark: never during a call.
    if (!m_call->idle()) {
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
                          m_lastLogOn = result;
                          m_loggedOn = ok;
                          if (!m_stopping)
                              m_refresh.start(ok ? m_options.refreshMs : m_options.retryMs);
                      });
}

void EchoService::stop(std::function<void()> done) {
    if (m_stopping)
        return;
    m_stopping = true;
    m_refresh.stop();
    auto finished = std::make_shared<bool>(false);
    auto finish = [finished, done] {
        if (*finished)
            return;
        *finished = true;
        done();
    };
    // Whatever the peer or the directory do, the program ends.
    QTimer::singleShot(15000, this, finish);
    m_call->shutdown([this, finish] {
        m_directory.Logoff(m_options.nti, m_options.password, [this, finish] {
            qCInfo(lcEcho).noquote() << (m_loggedOn ? "logged off" : "stopped");
            m_loggedOn = false;
            finish();
        });
    });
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
    m_udp.setRemoteHost(host);
    try {
        m_udp.SendDatagram(bytes.constData(), static_cast<int>(bytes.size()));
    } catch (const std::exception& e) {
        qCWarning(lcEcho) << "datagram not sent:" << e.what();
    }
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
