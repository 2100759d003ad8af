/*
 * Implements the TCP client session on a raw nonblocking POSIX socket driven by Qt socket
 * notifiers and the event loop. Connect resolves the host (a dotted address needs no lookup), then
 * connects, with one timer bounding each stage; Read collects exactly n bytes; SendBuffer writes
 * at once and queues what the socket cannot take yet. m_op holds the single pending operation and
 * m_opGen is bumped whenever one starts or ends, so queued continuations of an overtaken operation
 * see that they are stale and do nothing. Cancel, the timer and a close do not end an operation
 * themselves: they queue settle, which ends it from the event loop. Each completion callback is
 * moved out before it is called, and error numbers become Winsock-style codes through sockerr.
 */
#include "net/socketsession.h"

#include "net/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QHostInfo>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>

#include "text/ansi.h"

namespace {

// The largest buffer SendBuffer accepts and the largest count Read takes; Write cuts its text to
// this size.
constexpr int kMaxSend = 65535;

QString tr8(const char* utf8) {
    return QString::fromUtf8(utf8);
}

}  // namespace

TSocketSession::TSocketSession(QObject* parent)
    : QObject(parent), m_timer(new TThreadTimer(this)), m_readDeadline(this) {
    ReportStatus(8, tr8("Créer"));
    m_timer->setEnabled(false);
    connect(m_timer, &TThreadTimer::OnTimer, this, [this] { TimeoutFired(); });
    m_readDeadline.setSingleShot(true);
    // A separate single-shot deadline bounds only a Read; it ends the read with the time-out code
    // and does nothing once the read has finished.
    connect(&m_readDeadline, &QTimer::timeout, this, [this] {
        if (m_op != Op::Reading)
            return;
        m_lastErrorNo = sockerr::TimedOut;
        finishRead(TSockFailure::sock(sockerr::errorText(sockerr::TimedOut), sockerr::TimedOut));
    });
    ReportStatus(8, tr8("Initialisation de Winsock"));
}

// The callbacks are dropped and the lookup aborted first, so closing the socket cannot call back
// into receivers that are being destroyed.
TSocketSession::~TSocketSession() {
    // Nothing is reported or raised from here: the receivers may be half gone.
    m_destroying = true;
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    m_connectDone = nullptr;
    m_readDone = nullptr;
    m_connected = false;
    closeFd();
}

void TSocketSession::setPort(int port) {
    // E.g. 70000 becomes 65535 and -1 becomes 0.
    m_port = std::clamp(port, 0, 65535);
}

void TSocketSession::setTimeOut(int ms) {
    // A negative time-out becomes 0.
    m_timeOut = std::max(ms, 0);
}

void TSocketSession::ReportStatus(int level, const QString& text) {
    // Every status is logged; only statuses whose level is within m_reportLevel are recorded and
    // emitted, and exceptions thrown by receivers are swallowed so a report never breaks off an
    // operation.
    qCDebug(lcNet).noquote() << "session" << m_host << ":" << text;
    if (m_destroying || m_reportLevel < level)
        return;
    m_lastStatus = text;
    try {
        emit OnStatus(this, text);
    } catch (...) {
    }
}

QString TSocketSession::ErrorText(int code) {
    ReportStatus(8, tr8("Recherche du message d'erreur"));
    return sockerr::errorText(code);
}

void TSocketSession::CheckError(int err, int tolerated) {
    // m_lastErrorNo is updated even when nothing is thrown; 0 maps to 0 and never throws, while an
    // errno with no Winsock counterpart maps to 20000 + errno and does throw.
    m_lastErrorNo = sockerr::fromErrno(err);
    if (m_lastErrorNo != tolerated && m_lastErrorNo > 10000)
        throw ESockError(ErrorText(m_lastErrorNo), m_lastErrorNo);
}

void TSocketSession::StartTimer() {
    ReportStatus(8, tr8("Timer activé"));
    // Cleared here so a time-out from an earlier stage does not count for this one.
    m_timedOut = false;
    m_timer->setInterval(static_cast<quint32>(m_timeOut));
    m_timer->setEnabled(true);
}

void TSocketSession::StopTimer() {
    ReportStatus(8, tr8("Timer désactivé"));
    m_timer->setEnabled(false);
}

void TSocketSession::TimeoutFired() {
    ReportStatus(8, tr8("Timer déclenché"));
    // Stopped first so the timer fires once per stage; settle then turns m_timedOut into the
    // stage's own time-out failure, and Abort is virtual, so a subclass may add its own steps.
    StopTimer();
    m_timedOut = true;
    Abort();
    settleLater();
}

// ---- Connect -------------------------------------------------------------

void TSocketSession::Connect(ConnectDone done) {
    ReportStatus(8, tr8("Connexion"));
    // A refusal is still delivered from the event loop, like every other result of Connect.
    if (m_connected || m_op != Op::None) {
        // Refused without touching the operation in progress.
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done)] {
                if (done)
                    done(TSockFailure::sock(tr8(sockerr::kAlreadyConnected)));
            },
            Qt::QueuedConnection);
        return;
    }
    // Clears a cancel left over from an earlier operation, so it cannot end this one.
    m_canceled = false;
    m_connectDone = std::move(done);
    m_op = Op::Resolving;
    // Makes queued settle calls and continuations from the previous operation stale.
    ++m_opGen;
    m_timedOut = false;
    // OnInvalidHost is asked at most once per Connect.
    m_invalidHostAsked = false;
    m_lastErrorNo = 0;
    resolve();
}

void TSocketSession::resolve() {
    ReportStatus(8, tr8("Résolution de l'hôte"));
    in_addr dotted{};
    const QByteArray host = m_host.toLatin1();
    if (!m_host.isEmpty() && inet_aton(host.constData(), &dotted) != 0) {
        // A dotted address needs no lookup and no timer; continue from the
        // event loop like every other path.
        const QHostAddress address(ntohl(dotted.s_addr));
        QMetaObject::invokeMethod(
            this,
            [this, gen = m_opGen, address] {
                // Dropped if a cancel, a time-out or another Connect has moved on in the meantime.
                if (gen == m_opGen && m_op == Op::Resolving)
                    startConnect(address);
            },
            Qt::QueuedConnection);
        return;
    }
    // The timer bounds the lookup; when it fires, settle aborts the lookup and fails with the
    // lookup time-out text.
    StartTimer();
    m_lookupId = QHostInfo::lookupHost(m_host, this, [this](const QHostInfo& info) {
        QHostAddress found;
        if (info.error() == QHostInfo::NoError) {
            // Only the first IPv4 address is used, because the socket is AF_INET; none at all
            // leaves the address null, which takes the failure path.
            for (const QHostAddress& a : info.addresses()) {
                if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                    found = a;
                    break;
                }
            }
        }
        lookupFinished(info.lookupId(), found);
    });
}

void TSocketSession::lookupFinished(int id, const QHostAddress& address) {
    // A result of an older lookup, or one arriving after the operation ended, is ignored.
    if (id != m_lookupId || m_op != Op::Resolving)
        return;
    m_lookupId = -1;
    StopTimer();
    if (!address.isNull()) {
        m_remoteAddress = address;
        emit OnHostResolved(this);
        // A handler of OnHostResolved may have cancelled or restarted the session, so the state is
        // checked again.
        if (m_op == Op::Resolving)
            startConnect(address);
        return;
    }
    // "Echec de la recherche de l'hôte" is swallowed; the host stays unresolved.
    m_lastErrorNo = sockerr::HostNotFound;
    if (!m_invalidHostAsked) {
        m_invalidHostAsked = true;
        // A handler can set handled, e.g. after changing the host, to try the lookup once more.
        bool handled = false;
        emit OnInvalidHost(handled);
        // The handler may itself have ended the operation.
        if (m_op != Op::Resolving)
            return;
        if (handled) {
            // A second failure lands on the null-address failure, since m_invalidHostAsked is now
            // set.
            resolve();
            return;
        }
    }
    finishConnect(TSockFailure::sock(tr8(sockerr::kNullAddress)));
}

void TSocketSession::startConnect(const QHostAddress& address) {
    m_remoteAddress = address;
    m_remotePort = static_cast<quint16>(m_port);
    m_op = Op::Connecting;
    // Drops any socket left from an earlier exchange before opening a new one.
    closeFd();
    // Nonblocking, so connect returns EINPROGRESS and completion is reported by the write
    // notifier.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Creation failures carry the kInitFailed text with the mapped errno as their code.
    if (m_fd < 0) {
        m_lastErrorNo = sockerr::fromErrno(errno);
        finishConnect(TSockFailure::sock(tr8(sockerr::kInitFailed), m_lastErrorNo));
        return;
    }
    if (!m_localAddress.isNull()) {
        // The port is then chosen by connect, which may reuse one of a
        // finished exchange.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(m_localAddress.toIPv4Address());
        // A bind failure is turned into the connect's failure through the exception CheckError
        // throws.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            const int err = errno;
            closeFd();
            try {
                CheckError(err);
            } catch (const ESockError& e) {
                finishConnect(TSockFailure::fromException(e));
            }
            return;
        }
    }
    // Messages are short and answered at once: send each write right away
    // instead of holding the second one back until the first is acknowledged.
    const int noDelay = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<quint16>(m_port));
    remote.sin_addr.s_addr = htonl(address.toIPv4Address());
    int rc;
    // connect is retried when a signal interrupts it.
    do {
        rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    } while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    // Started before the result is checked, so it bounds the wait for the write notifier.
    StartTimer();
    if (err != 0 && err != EINPROGRESS) {
        // Refused at once (loopback does that): the same path as a refusal
        // reported later, so callers see one behaviour.
        m_lastErrorNo = sockerr::fromErrno(err);
        QMetaObject::invokeMethod(
            this,
            [this, gen = m_opGen] {
                if (gen == m_opGen && m_op == Op::Connecting)
                    failConnect(tr8(sockerr::kConnectFailed), true);
            },
            Qt::QueuedConnection);
        return;
    }
    // The write notifier first reports that the connect finished, then drains m_outBuf once
    // connected.
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, [this] {
        if (m_op == Op::Connecting)
            connectReady();
        else
            writeReady();
    });
    m_readNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    // Created disabled; updateNotifiers turns it on once the connect has succeeded.
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] { readReady(); });
}

void TSocketSession::connectReady() {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the nonblocking connect, e.g. ECONNREFUSED becomes the refused
    // code with the kConnectFailed text.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        m_lastErrorNo = sockerr::fromErrno(err);
        failConnect(tr8(sockerr::kConnectFailed), true);
        return;
    }
    StopTimer();
    m_connected = true;
    m_lastErrorNo = 0;
    m_op = Op::None;
    // With the buffer empty and the connect over, the write notifier goes off while the read
    // notifier starts watching for the peer's close.
    updateNotifiers();
    // OnConnect comes before the callback.
    emit OnConnect(this);
    finishConnect({});
}

void TSocketSession::failConnect(const QString& text, bool connectionFailed) {
    qCDebug(lcNet).noquote() << "connect to" << m_host << "failed:" << text;
    StopTimer();
    // A failed connect leaves no half-open socket behind: the next Connect
    // starts afresh.
    closeFd();
    // Every caller shown passes true, so each failed connect emits OnConnectionFailed.
    if (connectionFailed)
        emit OnConnectionFailed(this);
    finishConnect(TSockFailure::sock(text, m_lastErrorNo));
}

void TSocketSession::finishConnect(const TSockFailure& failure) {
    // The timer is stopped only while a connect stage is still pending; other callers have already
    // left those stages.
    if (m_op == Op::Resolving || m_op == Op::Connecting) {
        StopTimer();
        m_op = Op::None;
    }
    // Bumped on every outcome, so queued settle calls for this connect find nothing to do.
    ++m_opGen;
    // Moved out before the call, so the callback may start a new Connect.
    ConnectDone done = std::move(m_connectDone);
    m_connectDone = nullptr;
    if (done)
        done(failure);
}

// ---- Cancel / timer ------------------------------------------------------

void TSocketSession::Cancel() {
    ReportStatus(8, tr8("Annulation"));
    // The flag stays set until settle ends a read, the next SendBuffer or Read consumes it, or
    // Connect clears it.
    m_canceled = true;
    settleLater();
}

void TSocketSession::Abort() {
    ReportStatus(8, tr8("Abandonner"));
    Cancel();
}

void TSocketSession::settleLater() {
    // With no pending operation nothing is queued, but m_canceled stays set for the next
    // SendBuffer or Read.
    if (m_op == Op::None)
        return;
    QMetaObject::invokeMethod(
        this, [this, gen = m_opGen] { settle(gen); }, Qt::QueuedConnection);
}

// Ends a pending operation that a cancel, a time-out or a close has overtaken.
void TSocketSession::settle(quint64 gen) {
    if (gen != m_opGen)
        return;
    switch (m_op) {
        case Op::None:
            return;
        case Op::Resolving:
            // A close during the lookup does not end it; only a time-out or a cancel does.
            if (!m_timedOut && !m_canceled)
                return;
            if (m_lookupId >= 0)
                QHostInfo::abortHostLookup(m_lookupId);
            m_lookupId = -1;
            finishConnect(TSockFailure::sock(
                tr8(m_timedOut ? sockerr::kLookupTimedOut : sockerr::kLookupCanceled)));
            return;
        case Op::Connecting:
            // A time-out wins over a cancel, and a cancel wins over a closed socket.
            if (m_timedOut) {
                m_lastErrorNo = sockerr::TimedOut;
                failConnect(tr8(sockerr::kConnectTimedOut), true);
            } else if (m_canceled) {
                failConnect(tr8(sockerr::kConnectCanceled), true);
            } else if (m_fd < 0) {
                m_lastErrorNo = sockerr::NotConnected;
                failConnect(tr8(sockerr::kConnectFailed), true);
            }
            return;
        case Op::Reading:
            // The flag is consumed here so the next Read is not aborted as well; a read's time-out
            // is handled by m_readDeadline, not here.
            if (m_canceled) {
                m_canceled = false;
                finishRead(TSockFailure::abort(tr8(sockerr::kSendAborted)));
            } else if (m_fd < 0) {
                m_lastErrorNo = sockerr::NotConnected;
                finishRead(TSockFailure::sock(sockerr::errorText(m_lastErrorNo), m_lastErrorNo));
            }
            return;
    }
}

// ---- Disconnect / close --------------------------------------------------

void TSocketSession::Disconnect() {
    ReportStatus(8, tr8("Déconnection"));
    CloseSession();
}

void TSocketSession::CloseSession() {
    ReportStatus(4, tr8("Demande de fermeture de socket"));
    // m_connected is cleared even when there is no socket left.
    m_connected = false;
    // Without a socket there is no OnDisconnect, so repeated calls emit it only once.
    if (m_fd < 0)
        return;
    closeFd();
    if (!m_destroying)
        emit OnDisconnect(this);
    // settle then ends a pending read with the not-connected code, or a pending connect with
    // kConnectFailed.
    settleLater();
}

void TSocketSession::closeFd() {
    // The notifiers go before the descriptor is closed so they never watch a closed or reused
    // descriptor; unsent bytes and a saved write error are dropped too.
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_outBuf.clear();
    m_pendingError = 0;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void TSocketSession::updateNotifiers() {
    if (m_readNotifier) {
        // Idle, the read notifier watches for the peer's close; it is muted
        // while unread data waits for the next Read.
        m_readNotifier->setEnabled(m_connected);
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(m_op == Op::Connecting || !m_outBuf.isEmpty());
}

bool TSocketSession::DataAvailable() {
    ReportStatus(8, tr8("Données disponibles"));
    if (m_fd < 0)
        return false;
    char c;
    // Peeks one byte without waiting; the peer's close, an error or no data all give false.
    return ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 1;
}

// ---- Write ---------------------------------------------------------------

void TSocketSession::Write(const QString& text) {
    ReportStatus(8, tr8("Ecriture"));
    // The text becomes Windows-1252 and is cut at its first zero byte, so only the part before an
    // embedded "\0" is sent.
    QByteArray bytes = ansi::fromUnicode(text);
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    // Capped so SendBuffer never throws the message-too-long error for a Write.
    if (bytes.size() > kMaxSend)
        bytes.truncate(kMaxSend);
    SendBuffer(bytes);
}

void TSocketSession::SendBuffer(const QByteArray& data) {
    ReportStatus(4, tr8("Envoi du tampon"));
    // A pending cancel fails this one send and is consumed.
    if (m_canceled) {
        m_canceled = false;
        throw EAbortError(tr8(sockerr::kSendAborted));
    }
    if (data.size() > kMaxSend) {
        m_lastErrorNo = sockerr::MessageTooLong;
        throw ESockError(sockerr::errorText(m_lastErrorNo), m_lastErrorNo);
    }
    // Not connected throws the mapped ENOTCONN code.
    if (m_fd < 0 || !m_connected)
        CheckError(ENOTCONN);
    // Bytes already waiting go first, so new data is only queued behind them to keep the order.
    if (!m_outBuf.isEmpty()) {
        m_outBuf.append(data);
        return;
    }
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n =
            ::send(m_fd, data.constData() + sent, static_cast<size_t>(data.size() - sent),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        // Partial sends loop until all is taken or the socket is full.
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The rest waits for writeReady, e.g. 40000 bytes of which the socket took 32768 leave
            // 7232 queued.
            m_outBuf = data.mid(sent);
            updateNotifiers();
            return;
        } else {
            // A send that returns 0 is treated as a reset.
            CheckError(n == 0 ? ECONNRESET : errno);
        }
    }
}

void TSocketSession::writeReady() {
    // Sends until the buffer is empty or the socket is full again.
    while (!m_outBuf.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_outBuf.constData(), static_cast<size_t>(m_outBuf.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outBuf.remove(0, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // The error is kept for the next Read; a Read already pending ends with it at once.
            m_pendingError = sockerr::fromErrno(n == 0 ? ECONNRESET : errno);
            m_outBuf.clear();
            if (m_op == Op::Reading) {
                m_lastErrorNo = m_pendingError;
                finishRead(TSockFailure::sock(sockerr::errorText(m_lastErrorNo), m_lastErrorNo));
                return;
            }
        }
    }
    // Turns the write notifier off once the buffer is empty.
    updateNotifiers();
}

// ---- Read ----------------------------------------------------------------

void TSocketSession::Read(int n, ReadDone done) {
    ReportStatus(8, QStringLiteral("Read( ") + QString::number(n) + QStringLiteral(" )"));
    // Like SendMsg's failLater: done is moved into the queued call, so every refusal reaches the
    // callback from the event loop.
    auto failLater = [this, &done](const TSockFailure& failure) {
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done), failure] {
                if (done)
                    done({}, failure);
            },
            Qt::QueuedConnection);
    };
    // Only one operation at a time: a Read during a connect or another read is refused with code
    // 10037.
    if (m_op != Op::None) {
        failLater(TSockFailure::sock(sockerr::errorText(10037), 10037));
        return;
    }
    if (m_canceled) {
        m_canceled = false;
        failLater(TSockFailure::abort(tr8(sockerr::kSendAborted)));
        return;
    }
    // A count outside 1..kMaxSend is refused with code 10022.
    if (n < 1 || n > kMaxSend) {
        failLater(TSockFailure::sock(sockerr::errorText(10022), 10022));
        return;
    }
    // A closed socket reports the not-connected code; an error saved by writeReady is reported
    // instead when there is one.
    if (m_fd < 0 || m_pendingError != 0) {
        m_lastErrorNo = m_fd < 0 ? int(sockerr::NotConnected) : m_pendingError;
        failLater(TSockFailure::sock(sockerr::errorText(m_lastErrorNo), m_lastErrorNo));
        return;
    }
    m_op = Op::Reading;
    // Makes queued settle calls from before this read stale.
    ++m_opGen;
    m_readDone = std::move(done);
    m_readWant = n;
    m_readBuf.clear();
    // A read time-out of 0 means the read waits without a deadline.
    if (m_readTimeOut > 0)
        m_readDeadline.start(m_readTimeOut);
    // The notifier fires from the event loop even when the bytes are there
    // already, so the continuation never runs inside Read.
    if (m_readNotifier)
        m_readNotifier->setEnabled(true);
}

void TSocketSession::readReady() {
    // The descriptor may already be closed when a queued activation arrives.
    if (m_fd < 0)
        return;
    if (m_op != Op::Reading) {
        // Idle: either the peer closed or data came early for a later Read.
        char c;
        const ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            // Data that came before a Read is left in the socket; muting the notifier keeps it
            // from firing again and again until Read turns it back on.
            m_readNotifier->setEnabled(false);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            CloseSession();
        }
        return;
    }
    for (;;) {
        const qsizetype have = m_readBuf.size();
        // The buffer is grown to the full count for recv and shrunk back to what arrived, e.g.
        // want 16 with 10 held and 4 received leaves 14, and the loop reads again.
        m_readBuf.resize(m_readWant);
        const ssize_t n = ::recv(m_fd, m_readBuf.data() + have,
                                 static_cast<size_t>(m_readWant - have), MSG_DONTWAIT);
        m_readBuf.resize(have + std::max<ssize_t>(n, 0));
        if (n > 0) {
            if (m_readBuf.size() == m_readWant) {
                finishRead({});
                return;
            }
            continue;
        }
        if (n == 0) {
            // The peer closed: what came is all there will be.
            finishRead({});
            return;
        }
        if (errno == EINTR)
            continue;
        // The rest has not come yet; the notifier brings the loop back.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        m_lastErrorNo = sockerr::fromErrno(errno);
        finishRead(TSockFailure::sock(sockerr::errorText(m_lastErrorNo), m_lastErrorNo));
        return;
    }
}

void TSocketSession::finishRead(const TSockFailure& failure) {
    // Only the first of the deadline, settle, writeReady or the data ends a read; later ones
    // return here.
    if (m_op != Op::Reading)
        return;
    m_op = Op::None;
    ++m_opGen;
    m_readDeadline.stop();
    // A failed read hands over no data, even what had partly arrived.
    QByteArray data = failure ? QByteArray() : std::move(m_readBuf);
    m_readBuf = QByteArray();
    // Back to watching for the peer's close while still connected.
    if (m_readNotifier)
        m_readNotifier->setEnabled(m_connected);
    // Moved out before the call, so the callback may start the next Read.
    ReadDone done = std::move(m_readDone);
    m_readDone = nullptr;
    if (done)
        done(data, failure);
}
