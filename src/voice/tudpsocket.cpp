/*
 * Sends and receives voice datagrams over one QUdpSocket and resolves the remote host name in the
 * background. Bind creates the socket and connects readyRead to readPending, which reads datagrams
 * in bounded batches, filters them and emits OnDataReceived; receivers copy the datagram with
 * ReadDatagram during that signal. SendDatagram sends to dotted IPv4 text at once, and otherwise
 * queues the datagram in m_pending. startLookup resolves the host of the front entry, and
 * lookupDone sends or drops every entry for that host, then starts the next lookup. m_lookupId
 * names the lookup in progress (-1 when none), and a single-shot timer bounds each lookup.
 */
#include "voice/tudpsocket.h"

#include "net/sockerror.h"
#include "voice/log.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

namespace {
const QString kLookupCancelled = sockerr::text(sockerr::kLookupCanceled);
const QString kNullAddress = sockerr::text(sockerr::kNullAddress);
constexpr int kMaxDatagramsPerEvent = 64;

// Dotted IPv4 text, or a null address when the text is a name.
QHostAddress parseDotted(const QString& host) {
    // setAddress also accepts IPv6 text; that still returns a null address here, so it is treated
    // as a name and looked up.
    QHostAddress a;
    if (a.setAddress(host) && a.protocol() == QAbstractSocket::IPv4Protocol)
        return a;
    return {};
}
}  // namespace

TUDPSocket::TUDPSocket(QObject* parent) : QObject(parent), m_lookupTimer(new QTimer(this)) {
    m_lookupTimer->setSingleShot(true);
    // A timeout goes through lookupDone as a failed answer, so OnInvalidHost and failPending run
    // just as for a lookup error.
    connect(m_lookupTimer, &QTimer::timeout, this, [this] {
        if (m_lookupId >= 0)
            lookupDone(m_lookupId, {}, false);
    });
}

TUDPSocket::~TUDPSocket() {
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
}

// Emitted only when ReportLevel is at least level: with ReportLevel 8, level 2 and 8 messages pass
// but level 16 does not; the default 1 passes none of them.
void TUDPSocket::status(const QString& text, int level) {
    if (m_reportLevel >= level)
        emit OnStatus(this, text);
}

// Records the code in m_lastError and never returns; for code 10035 the thrown text is empty.
void TUDPSocket::raiseSocketError(int code) {
    status(QStringLiteral("Vérification de l'erreur dans le Gestionnaire d'erreurs"), 16);
    m_lastError = code;
    qCDebug(lcVoice) << "voice socket error" << code;
    QString text;
    if (code != 10035)
        text = QStringLiteral("N° d'erreur inconnu. ") + QString::number(code);
    status(QStringLiteral("Recherche du message d'erreur") + text, 8);
    throw UDPSockError(text);
}

void TUDPSocket::setLocalPort(int port) {
    // Stored before any rebind, so the new value stays even when Bind throws.
    m_localPort = port;
    if (m_bindRequested)
        Bind();
}

int TUDPSocket::boundPort() const {
    return m_socket ? m_socket->localPort() : 0;
}

void TUDPSocket::Bind() {
    // Set first, so a later setLocalPort rebinds even if this bind throws; on failure m_socket
    // stays null and isBound is false.
    m_bindRequested = true;
    if (m_socket) {
        m_socket->close();
        // deleteLater, not delete: Bind can run from inside readPending through an OnDataReceived
        // receiver, while that socket is still in use.
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    status(QStringLiteral("Initialisation de Winsock"), 8);
    auto* socket = new QUdpSocket(this);
    // Not shared: a second client on the same address and port must fail
    // loudly instead of taking half of the other's datagrams.
    if (!socket->bind(m_localAddress, quint16(m_localPort), QAbstractSocket::DontShareAddress)) {
        const int code = sockerr::fromQt(socket->error());
        // Freed here because raiseSocketError throws and m_socket was never assigned.
        delete socket;
        raiseSocketError(code);
    }
    m_socket = socket;
    connect(m_socket, &QUdpSocket::readyRead, this, &TUDPSocket::readPending);
}

// Only UDPSockError is caught; any other exception still propagates.
bool TUDPSocket::tryBind(QString* error) {
    try {
        Bind();
        return true;
    } catch (const UDPSockError& e) {
        if (error)
            *error = e.text();
        return false;
    }
}

// Catches every std::exception, including the "Tampon incorrect" runtime_error; an empty result
// also covers a datagram queued for a lookup.
QString TUDPSocket::trySendDatagram(const char* buffer, int length) {
    try {
        SendDatagram(buffer, length);
        return {};
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

void TUDPSocket::readPending() {
    if (!m_socket)
        return;
    // A bounded batch per notification, so a flood cannot hold the UI
    // thread. What is left is announced again by the socket's own read
    // notification on the next pass of the event loop: a re-read of our own
    // could find the queue empty, and a readyRead in which nothing is read
    // makes Qt switch that notification off for good.
    int read = 0;
    for (; read < kMaxDatagramsPerEvent && m_socket->hasPendingDatagrams(); ++read) {
        // One byte more than the limit tells a longer datagram, which is
        // dropped whole, without asking its size first.
        QByteArray buf(kReceiveLimit + 1, Qt::Uninitialized);
        QHostAddress from;
        quint16 port = 0;
        const qint64 got = m_socket->readDatagram(buf.data(), buf.size(), &from, &port);
        if (got < 0 || got > kReceiveLimit)
            continue;
        if (m_acceptSource && !m_acceptSource(from, port))
            continue;
        buf.truncate(got);
        // Only the latest datagram is kept, so ReadDatagram sees the one just announced.
        m_received = buf;
        if (from != m_lastFrom) {
            bool ok = false;
            const quint32 v4 = from.toIPv4Address(&ok);
            m_lastFromText = ok ? QStringLiteral("%1.%2.%3.%4")
                                      .arg(v4 >> 24)
                                      .arg((v4 >> 16) & 0xff)
                                      .arg((v4 >> 8) & 0xff)
                                      .arg(v4 & 0xff)
                                : from.toString();
            m_lastFrom = from;
        }
        emit OnDataReceived(this, int(got), m_lastFromText, port);
        if (!m_socket)
            return;  // a receiver rebound or closed us
    }
    if (read == 0) {
        // Announced but already gone: an empty read re-arms the notification.
        char none = 0;
        m_socket->readDatagram(&none, 0);
    }
}

void TUDPSocket::ReadDatagram(char* buffer, int bufferSize, int& length) const {
    // A negative bufferSize copies nothing; a 300-byte datagram read with bufferSize 256 gives
    // length 256, and the rest is not returned.
    length = int(std::min<qsizetype>(m_received.size(), std::max(bufferSize, 0)));
    if (length > 0)
        std::copy_n(m_received.constData(), length, buffer);
}

void TUDPSocket::SendDatagram(const char* buffer, int length) {
    QByteArray data;
    if (length <= 0 || !buffer) {
        bool handled = false;
        QByteArray replacement;
        int replacementLength = 0;
        if (OnBufferInvalid)
            OnBufferInvalid(handled, replacement, replacementLength);
        if (!handled || replacementLength <= 0)
            throw std::runtime_error("Tampon incorrect");
        // left() stops at the replacement's size, so a length of 100 with 40 bytes sends 40.
        data = replacement.left(replacementLength);
    } else {
        data = QByteArray(buffer, length);
    }
    // Whitespace-only text counts as no host.
    if (m_remoteHost.trimmed().isEmpty())
        throw UDPSockError(kNullAddress);
    // Parses only when the text changed since the last send.
    if (m_remoteHost != m_parsedHost) {
        m_parsedHost = m_remoteHost;
        m_parsedAddress = parseDotted(m_remoteHost);
    }
    const QHostAddress dotted = m_parsedAddress;
    if (dotted.isNull()) {
        // A name: the datagram waits for the answer.
        if (int(m_pending.size()) >= kMaxPendingSends)
            m_pending.pop_front();
        m_pending.push_back({m_remoteHost, data});
        // Only one lookup runs at a time; later hosts wait behind the front entry.
        if (m_lookupId < 0)
            startLookup();
        return;
    }
    if (dotted == QHostAddress(QHostAddress::AnyIPv4))
        throw UDPSockError(kNullAddress);
    sendTo(dotted, data);
}

void TUDPSocket::sendTo(const QHostAddress& address, const QByteArray& data) {
    status(QStringLiteral("Envoi de données"), 2);
    // A datagram the network refuses is lost, as UDP loses it.
    if (m_socket)
        m_socket->writeDatagram(data, address, quint16(m_remotePort));
    emit OnDataSend(this);
}

void TUDPSocket::startLookup(bool retry) {
    if (m_pending.empty())
        return;
    m_lookupHost = m_pending.front().host;
    // Remembered so OnInvalidHost is asked at most once per host.
    m_lookupRetried = retry;
    const int id = QHostInfo::lookupHost(m_lookupHost, this, [this](const QHostInfo& info) {
        QHostAddress first;
        for (const QHostAddress& a : info.addresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                first = a;
                break;
            }
        // An answer with no IPv4 address counts as a failure.
        lookupDone(info.lookupId(), first, info.error() == QHostInfo::NoError && !first.isNull());
    });
    m_lookupId = id;
    m_lookupTimer->start(kLookupTimeoutMs);
}

void TUDPSocket::lookupDone(int id, const QHostAddress& address, bool ok) {
    // Answers from a timed-out, cancelled or replaced lookup arrive with another id and are
    // ignored.
    if (id != m_lookupId)
        return;
    m_lookupTimer->stop();
    if (!ok) {
        QHostInfo::abortHostLookup(m_lookupId);
        if (!m_lookupRetried && OnInvalidHost) {
            bool handled = false;
            OnInvalidHost(handled);
            // The id is checked again because the handler may have called CancelLookup, which
            // already failed the entries.
            if (handled && m_lookupId == id) {
                startLookup(true);
                return;
            }
        }
        if (m_lookupId == id)
            failPending(kLookupCancelled);
        return;
    }
    m_lookupId = -1;
    const QString host = m_lookupHost;
    std::deque<Pending> rest;
    bool nullAddress = false;
    // Every entry for the resolved host goes out, including entries queued while it was being
    // looked up; entries for other hosts keep their order.
    for (Pending& p : m_pending) {
        if (p.host != host)
            rest.push_back(std::move(p));
        else if (address == QHostAddress(QHostAddress::AnyIPv4))
            nullAddress = true;
        else
            sendTo(address, p.data);
    }
    m_pending = std::move(rest);
    if (nullAddress)
        emit SendError(kNullAddress);
    // Moves on to the next host still queued, if any.
    startLookup();
}

void TUDPSocket::failPending(const QString& text) {
    m_lookupTimer->stop();
    m_lookupId = -1;
    const QString host = m_lookupHost;
    // Drops every datagram for the failed host and reports the failure once.
    std::erase_if(m_pending, [&](const Pending& p) { return p.host == host; });
    emit SendError(text);
    startLookup();
}

void TUDPSocket::CancelLookup() {
    if (m_lookupId < 0)
        return;
    QHostInfo::abortHostLookup(m_lookupId);
    failPending(kLookupCancelled);
}
