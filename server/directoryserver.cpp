#include "directoryserver.h"

#include <QAbstractHttpServer>
#include <QAtomicInteger>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "requestframing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace directory {
namespace {

QHostAddress plainAddress(const QHostAddress& a) {
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : a;
}

QByteArray badRequestAnswer() {
    const QByteArray body =
        "<html><head><title>Brivox</title></head><body>\r\nerror: bad request\r\n"
        "</body></html>\r\n";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=windows-1252\r\n"
           "Connection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Said once and closed: nothing after an oversize head can be framed.
QByteArray headTooLargeAnswer() {
    const QByteArray body =
        "<html><head><title>Brivox</title></head><body>\r\nerror: request header too large\r\n"
        "</body></html>\r\n";
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/html; "
           "charset=windows-1252\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

constexpr int kDrainMs = 1000;

QByteArray pollsBusyAnswer() {
    const QByteArray body = R"({"error":"busy"})";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
           "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

constexpr const char* kHttp10Property = "brivoxHttp10";

// One accepted connection as the bounds see it.
struct Connection {
    QTcpSocket* socket = nullptr;
    RequestFraming framing;
    QString source;            // the address counted against the per-address cap
    quint64 lastActivity = 0;  // in order of activity: the longest idle goes first
    QTimer* deadline = nullptr;
    bool draining = false;  // answered and closing: what still arrives is dropped
    bool poll = false;      // its latest request is a poll: counted in the poll budget
    explicit Connection(qint64 maxBytes) : framing(maxBytes) {}
};

// Accepts on a shared listening socket and holds every connection to the
// limits before Qt's HTTP server sees it.
class BoundedTcpServer : public QTcpServer {
public:
    BoundedTcpServer(const ServerLimits& limits, SourceCounter& sources, PollHub& polls,
                     QList<QHostAddress> trustedProxies, std::shared_ptr<QSslConfiguration> tls,
                     QObject* parent)
        : QTcpServer(parent),
          m_limits(limits),
          m_sources(sources),
          m_polls(polls),
          m_trustedProxies(std::move(trustedProxies)),
          m_tls(std::move(tls)) {}

protected:
    void incomingConnection(qintptr fd) override {
        std::unique_ptr<QTcpSocket> owned;
        if (m_tls) {
            auto ssl = std::make_unique<QSslSocket>();
            ssl->setSslConfiguration(*m_tls);
            owned = std::move(ssl);
        } else {
            owned = std::make_unique<QTcpSocket>();
        }
        if (!owned->setSocketDescriptor(fd)) {
            ::close(int(fd));
            return;
        }
        QTcpSocket* socket = owned.release();
        socket->setParent(this);
        const QHostAddress peer = plainAddress(socket->peerAddress());
        // Behind a trusted proxy the client's address is known from each
        // request's head; until then the connection counts for nobody.
        const QString source = m_trustedProxies.contains(peer) ? QString() : peer.toString();
        if (!source.isEmpty() && !m_sources.acquire(source, m_limits.maxConnectionsPerAddress)) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        // Full: the connection that has waited longest makes room.
        if (m_connections.size() - m_pollConnections >= m_limits.maxConnectionsPerThread)
            evictOne();

        auto* conn = new Connection(m_limits.maxRequestBytes);
        conn->socket = socket;
        conn->source = source;
        conn->lastActivity = ++m_activity;
        m_connections.insert(socket, conn);
        connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });

        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(m_limits.idleTimeoutMs);
        // Qt's server may have dropped its own hold on the socket (a parse
        // error disconnects every signal), so the timers also free it.
        connect(idle, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        // A request (and a TLS handshake) must be complete within the
        // deadline from its first byte, however slowly its bytes trickle in.
        conn->deadline = new QTimer(socket);
        conn->deadline->setSingleShot(true);
        conn->deadline->setInterval(m_limits.requestDeadlineMs);
        connect(conn->deadline, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        // Connected before the HTTP server's own slot, so this runs first.
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, idle] {
            Connection* c = m_connections.value(socket);
            if (!c)
                return;
            if (c->draining) {
                socket->readAll();
                return;
            }
            idle->start();
            c->lastActivity = ++m_activity;
            if (!c->framing.midRequest())
                c->deadline->start();
            QList<RequestHead> heads;
            switch (c->framing.feed(socket->peek(socket->bytesAvailable()), &heads)) {
                case RequestFraming::Result::TooLarge:
                    // Qt's own slot runs next: leave it nothing to read, close after.
                    socket->readAll();
                    QTimer::singleShot(0, socket, &QTcpSocket::abort);
                    return;
                case RequestFraming::Result::HeadTooLarge:
                    // Qt's parser has seen at most the start of this head: it answers
                    // nothing. The rest of the head, still on its way, is
                    // read and dropped for a moment, so that the close does
                    // not reset the connection before the client reads why.
                    socket->readAll();
                    socket->write(headTooLargeAnswer());
                    c->draining = true;
                    QTimer::singleShot(kDrainMs, socket, &QTcpSocket::disconnectFromHost);
                    return;
                case RequestFraming::Result::Bad:
                    // Qt's parser would drop some of these without a word and
                    // read others differently from a proxy: a 400, then close.
                    socket->readAll();
                    socket->write(badRequestAnswer());
                    socket->disconnectFromHost();
                    return;
                case RequestFraming::Result::Ok:
                    break;
            }
            for (const RequestHead& head : heads) {
                // Qt 6.4 does not tell the handler the HTTP version; an HTTP/1.0
                // client expects the connection closed after the answer.
                socket->setProperty(kHttp10Property, head.http10);
                if (!switchPoll(c, head.poll)) {
                    socket->readAll();
                    socket->write(head.poll ? pollsBusyAnswer() : busyAnswer());
                    socket->disconnectFromHost();
                    return;
                }
                if (!head.poll && !recount(c, head)) {
                    socket->readAll();
                    socket->write(busyAnswer());
                    socket->disconnectFromHost();
                    return;
                }
            }
            if (!c->framing.midRequest())
                c->deadline->stop();
            // A held poll is quiet by design; its answer restarts the count.
            if (c->poll && !c->framing.midRequest())
                idle->stop();
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket, idle] {
            idle->start();
            if (Connection* c = m_connections.value(socket)) {
                c->lastActivity = ++m_activity;
                c->framing.answered();
                if (!c->framing.midRequest())
                    c->deadline->stop();
            }
        });
        idle->start();
        if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
            conn->deadline->start();
            connect(ssl, &QSslSocket::encrypted, this, [this, ssl] {
                if (Connection* c = m_connections.value(ssl))
                    c->deadline->stop();
                addPendingConnection(ssl);
                emit newConnection();
            });
            connect(ssl, &QSslSocket::sslErrors, ssl, [ssl] { ssl->abort(); });
            connect(ssl, &QAbstractSocket::errorOccurred, ssl, [ssl] {
                if (!ssl->isEncrypted())
                    ssl->deleteLater();
            });
            ssl->startServerEncryption();
            return;
        }
        addPendingConnection(socket);
    }

private:
    static QByteArray busyAnswer() {
        const QByteArray body =
            "<html><head><title>Brivox</title></head><body>\r\nerror: too many connections\r\n"
            "</body></html>\r\n";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; "
               "charset=windows-1252\r\nConnection: close\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    // Behind a trusted proxy, each request counts for the address it forwards.
    bool recount(Connection* c, const RequestHead& head) {
        const QHostAddress peer = plainAddress(c->socket->peerAddress());
        if (!m_trustedProxies.contains(peer))
            return true;
        QString source = peer.toString();
        if (!head.forwardedFor.isEmpty()) {
            const QHostAddress forwarded(
                QString::fromLatin1(head.forwardedFor.split(',').last().trimmed()));
            if (!forwarded.isNull())
                source = plainAddress(forwarded).toString();
        }
        if (source == c->source)
            return true;
        if (!c->source.isEmpty())
            m_sources.release(c->source);
        c->source.clear();
        if (!m_sources.acquire(source, m_limits.maxConnectionsPerAddress))
            return false;
        c->source = source;
        return true;
    }

    // A connection's request turns it into a poll connection (out of the
    // per-address count, into the poll budget) or back. False: the budget or
    // the address's cap refuses it.
    bool switchPoll(Connection* c, bool poll) {
        if (c->poll == poll)
            return true;
        if (poll) {
            if (!m_polls.acquireSlot(m_limits.maxPolls))
                return false;
            if (!c->source.isEmpty())
                m_sources.release(c->source);
            c->source.clear();
            c->poll = true;
            ++m_pollConnections;
            return true;
        }
        m_polls.releaseSlot();
        c->poll = false;
        --m_pollConnections;
        const QHostAddress peer = plainAddress(c->socket->peerAddress());
        if (m_trustedProxies.contains(peer))
            return true;  // recount() places it by its forwarded address
        if (!m_sources.acquire(peer.toString(), m_limits.maxConnectionsPerAddress))
            return false;
        c->source = peer.toString();
        return true;
    }

    // The connection that has gone longest without a byte either way: a
    // trickling head counts as idle between its bytes. Polls are not in line.
    // A connection whose bytes wait unread in the kernel is not idle: it was
    // accepted in a burst and its turn to be read has not come yet (clients
    // coming back together after a restart); the next oldest goes instead.
    // After a few such, nobody does.
    void evictOne() {
        for (int attempt = 0; attempt < 8; ++attempt) {
            Connection* oldest = nullptr;
            for (Connection* c : std::as_const(m_connections)) {
                if (c->poll)
                    continue;
                if (!oldest || c->lastActivity < oldest->lastActivity)
                    oldest = c;
            }
            if (!oldest)
                return;
            QTcpSocket* socket = oldest->socket;
            int waiting = 0;
            if (socket->bytesAvailable() > 0 ||
                (::ioctl(int(socket->socketDescriptor()), FIONREAD, &waiting) == 0 &&
                 waiting > 0)) {
                oldest->lastActivity = ++m_activity;
                continue;
            }
            forget(socket);
            socket->abort();
            socket->deleteLater();
            return;
        }
    }

    void forget(QTcpSocket* socket) {
        Connection* c = m_connections.take(socket);
        if (!c)
            return;
        if (!c->source.isEmpty())
            m_sources.release(c->source);
        if (c->poll) {
            m_polls.releaseSlot();
            --m_pollConnections;
        }
        delete c;
    }

    ServerLimits m_limits;
    SourceCounter& m_sources;
    PollHub& m_polls;
    qsizetype m_pollConnections = 0;
    QList<QHostAddress> m_trustedProxies;
    std::shared_ptr<QSslConfiguration> m_tls;
    quint64 m_activity = 0;
    QHash<QTcpSocket*, Connection*> m_connections;
};

QByteArray headerValue(const QHttpServerRequest& request, QByteArrayView name) {
    for (const auto& [key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray methodName(QHttpServerRequest::Method m) {
    switch (m) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        case QHttpServerRequest::Method::Options:
            return "OPTIONS";
        default:
            return "OTHER";
    }
}

class HttpFront : public QAbstractHttpServer, public PollOwner {
public:
    HttpFront(DirectoryService& service, QObject* parent)
        : QAbstractHttpServer(parent), m_service(service) {
        m_clock.start();
        m_dueTimer.setSingleShot(true);
        m_dueTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_dueTimer, &QTimer::timeout, this, &HttpFront::endDuePolls);
    }

    ~HttpFront() override {
        for (const auto& [id, held] : m_held)
            m_service.shared().polls.remove(id);
    }

    QObject* pollContext() override { return this; }

    void pollWake(quint64 id) override {
        const auto it = m_held.find(id);
        if (it == m_held.end())
            return;
        if (auto answer = m_service.pollAnswer(it->second->start, false))
            finish(id, *answer);
    }

    void pollReplaced(quint64 id) override {
        const auto it = m_held.find(id);
        if (it == m_held.end())
            return;
        m_service.endPoll(it->second->start);
        finish(id, DirectoryService::replacedPollAnswer(it->second->start.after), false);
    }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        HttpRequest r;
        r.method = methodName(request.method());
        const QUrl url = request.url();
        r.path = url.path(QUrl::FullyEncoded).toLatin1();
        r.query = url.query(QUrl::FullyEncoded).toLatin1();
        r.contentType = headerValue(request, "content-type");
        r.body = request.body();
        r.peer = request.remoteAddress();
        r.forwardedFor = headerValue(request, "x-forwarded-for");
        const QByteArray connection = headerValue(request, "connection").trimmed().toLower();
        const bool close = connection == "close" || (socket->property(kHttp10Property).toBool() &&
                                                     connection != "keep-alive");
        // Exactly as the connection's bounds recognise a poll.
        if (r.method == "GET" && r.path == "/rv/poll") {
            hold(r, makeResponder(request, socket), socket, close);
            return true;
        }
        const HttpResponse response = m_service.handle(r);
        QHttpServerResponder responder = makeResponder(request, socket);
        write(responder, socket, response, close, r.method == "HEAD");
        return true;
    }

    void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override { socket->abort(); }

private:
    struct HeldPoll {
        explicit HeldPoll(QHttpServerResponder&& r) : responder(std::move(r)) {}
        QHttpServerResponder responder;
        QPointer<QTcpSocket> socket;
        DirectoryService::PollStart start;
        bool close = false;
        qint64 due = 0;  // on m_clock
        QMetaObject::Connection disconnected, destroyed;
    };

    static void write(QHttpServerResponder& responder, QTcpSocket* socket,
                      const HttpResponse& response, bool close, bool head) {
        responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
        responder.writeHeader("Content-Type", response.contentType);
        responder.writeHeader("Cache-Control", "no-store");
        responder.writeHeader("X-Content-Type-Options", "nosniff");
        for (const auto& [key, value] : response.headers)
            responder.writeHeader(key, value);
        // Served over TLS: browsers are to come back only that way.
        if (qobject_cast<QSslSocket*>(socket))
            responder.writeHeader("Strict-Transport-Security", "max-age=31536000");
        if (close)
            responder.writeHeader("Connection", "close");
        responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
        if (!head)
            responder.writeBody(response.body);
        else
            responder.writeBody(QByteArray());
        if (close)
            socket->disconnectFromHost();
    }

    // Answers at once when something waits (or the poll is refused), else
    // keeps the responder until a message, the poll time or a newer poll.
    void hold(const HttpRequest& r, QHttpServerResponder&& responder, QTcpSocket* socket,
              bool close) {
        const quint64 wakes = m_service.shared().polls.wakes();
        const DirectoryService::PollStart start = m_service.beginPoll(r);
        if (start.answer) {
            write(responder, socket, *start.answer, close, false);
            return;
        }
        auto held = std::make_unique<HeldPoll>(std::move(responder));
        held->socket = socket;
        held->start = start;
        held->close = close;
        const quint64 id = m_service.shared().polls.add(start.nti, this);
        // Between 80 and 100 percent of the poll time: clients that came back
        // together (after a restart) spread out instead of polling in waves.
        const int pollMs = m_service.shared().config().pollSeconds * 1000;
        held->due = m_clock.elapsed() + pollMs -
                    qint64(QRandomGenerator::global()->bounded(pollMs / 5 + 1));
        m_due.emplace(held->due, id);
        // A client that goes away takes its poll with it.
        held->disconnected =
            connect(socket, &QTcpSocket::disconnected, this, [this, id] { drop(id); });
        held->destroyed = connect(socket, &QObject::destroyed, this, [this, id] { drop(id); });
        m_held.emplace(id, std::move(held));
        armDueTimer();
        // A message sent between the first read and the registration woke
        // nobody: read again.
        if (m_service.shared().polls.wokenSince(start.nti, wakes)) {
            if (auto answer = m_service.pollAnswer(start, false))
                finish(id, *answer);
        }
    }

    void finish(quint64 id, const HttpResponse& answer, bool unregister = true) {
        const auto it = m_held.find(id);
        if (it == m_held.end())
            return;
        std::unique_ptr<HeldPoll> held = std::move(it->second);
        m_held.erase(it);
        m_due.erase({held->due, id});
        if (unregister)
            m_service.shared().polls.remove(id);
        disconnect(held->disconnected);
        disconnect(held->destroyed);
        if (held->socket && held->socket->state() == QAbstractSocket::ConnectedState) {
            write(held->responder, held->socket, answer, held->close, false);
        }
    }

    void drop(quint64 id) {
        const auto it = m_held.find(id);
        if (it == m_held.end())
            return;
        m_service.shared().polls.remove(id);
        m_service.endPoll(it->second->start);
        m_due.erase({it->second->due, id});
        m_held.erase(it);
    }

    // The held polls end from one clock rather than a timer each: Qt would
    // round a timer of 20 s or more to a whole second, so that every poll
    // due within that second ended in one burst and a message arriving
    // meanwhile waited behind all of them; and a precise timer each would
    // wake the thread once per poll, each wake-up looking at every socket
    // it holds. Polls due within a few milliseconds end together.
    void endDuePolls() {
        const qint64 until = m_clock.elapsed() + kPollBatchMs;
        while (!m_due.empty() && m_due.begin()->first <= until) {
            const quint64 id = m_due.begin()->second;
            const auto it = m_held.find(id);
            if (it == m_held.end()) {
                m_due.erase(m_due.begin());
                continue;
            }
            finish(id, *m_service.pollAnswer(it->second->start, true));
        }
        armDueTimer();
    }

    void armDueTimer() {
        if (m_due.empty()) {
            m_dueTimer.stop();
            m_armedFor = -1;
            return;
        }
        const qint64 next = m_due.begin()->first;
        if (m_dueTimer.isActive() && m_armedFor <= next)
            return;
        m_armedFor = next;
        m_dueTimer.start(int(std::max<qint64>(0, next - m_clock.elapsed())));
    }

    static constexpr qint64 kPollBatchMs = 20;

    DirectoryService& m_service;
    std::map<quint64, std::unique_ptr<HeldPoll>> m_held;
    QElapsedTimer m_clock;
    std::set<std::pair<qint64, quint64>> m_due;  // (due, poll id)
    QTimer m_dueTimer;
    qint64 m_armedFor = -1;
};

}  // namespace

// Lives in its own thread: that thread's database connection and HTTP server.
class ServerWorker : public QObject {
public:
    ServerWorker(DirectoryShared& shared, SourceCounter& sources,
                 std::shared_ptr<QSslConfiguration> tls, QString dbSpec, QString name,
                 ServerLimits limits)
        : m_shared(shared),
          m_sources(sources),
          m_tls(std::move(tls)),
          m_dbSpec(std::move(dbSpec)),
          m_name(std::move(name)),
          m_limits(limits) {}

    // Runs in the worker thread.
    // listenMailbox: this worker hears the other instances' mailbox sends.
    QString init(int listenFd, bool listenMailbox) {
        m_service = std::make_unique<DirectoryService>(m_shared, m_dbSpec, m_name);
        if (!m_service->open())
            return m_service->lastError();
        m_http = std::make_unique<HttpFront>(*m_service, nullptr);
        if (listenMailbox) {
            // A connection of its own that runs no queries, so that no
            // notification waits unread behind one.
            m_listener =
                std::make_unique<DirectoryStore>(m_dbSpec, m_name + QLatin1String("-listen"));
            if (m_listener->isPostgres()) {
                DirectoryShared& shared = m_shared;
                if (!m_listener->open() ||
                    !m_listener->listenMailbox(m_http.get(),
                                               [&shared](qint32 nti) { shared.polls.wake(nti); }))
                    return m_listener->lastError();
            }
        }
        auto* tcp = new BoundedTcpServer(m_limits, m_sources, m_shared.polls,
                                         m_shared.config().trustedProxies, m_tls, nullptr);
        const int fd = ::dup(listenFd);
        if (fd < 0 || !tcp->setSocketDescriptor(fd)) {
            if (fd >= 0)
                ::close(fd);
            delete tcp;
            return QStringLiteral("cannot use the listening socket");
        }
        m_http->bind(tcp);  // takes ownership
        return {};
    }

    void shutdown() {
        m_listener.reset();
        m_http.reset();
        m_service.reset();
    }

private:
    DirectoryShared& m_shared;
    SourceCounter& m_sources;
    std::shared_ptr<QSslConfiguration> m_tls;
    QString m_dbSpec;
    QString m_name;
    ServerLimits m_limits;
    std::unique_ptr<DirectoryService> m_service;
    std::unique_ptr<HttpFront> m_http;
    std::unique_ptr<DirectoryStore> m_listener;
};

bool SourceCounter::acquire(const QString& source, int cap) {
    QMutexLocker lock(&m_mutex);
    int& count = m_counts[source];
    if (count >= cap)
        return false;
    ++count;
    return true;
}

void SourceCounter::release(const QString& source) {
    QMutexLocker lock(&m_mutex);
    const auto it = m_counts.find(source);
    if (it != m_counts.end() && --*it <= 0)
        m_counts.erase(it);
}

bool DirectoryServer::setTls(const QString& certificateFile, const QString& keyFile) {
    QFile certFile(certificateFile);
    QFile keyIn(keyFile);
    if (!certFile.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1").arg(certificateFile);
        return false;
    }
    if (!keyIn.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1").arg(keyFile);
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    const QByteArray keyPem = keyIn.readAll();
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        m_error = chain.isEmpty() ? QStringLiteral("no PEM certificate in %1").arg(certificateFile)
                                  : QStringLiteral("no PEM private key in %1").arg(keyFile);
        return false;
    }
    // The file as opened, not the name, which could change in between.
    struct stat keyStat {};
    if (::fstat(keyIn.handle(), &keyStat) != 0) {
        m_error = QStringLiteral("cannot read %1: %2")
                      .arg(keyFile, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if ((keyStat.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        m_error = QStringLiteral(
                      "the TLS key %1 is open to other users (mode %2): refused; "
                      "make it private with chmod 600 %1")
                      .arg(keyFile)
                      .arg(keyStat.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return false;
    }
    if (!QSslSocket::supportsSsl()) {
        m_error = QStringLiteral("this Qt has no TLS support");
        return false;
    }
    auto config = std::make_shared<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
    config->setLocalCertificateChain(chain);
    config->setPrivateKey(key);
    config->setPeerVerifyMode(QSslSocket::VerifyNone);
    config->setProtocol(QSsl::TlsV1_2OrLater);
    m_tls = std::move(config);
    return true;
}

DirectoryServer::DirectoryServer(ServiceConfig config, QString dbSpec, ServerLimits limits,
                                 QObject* parent)
    : QObject(parent),
      m_shared(std::make_unique<DirectoryShared>(std::move(config))),
      m_dbSpec(std::move(dbSpec)),
      m_limits(limits) {}

DirectoryServer::~DirectoryServer() {
    stop();
}

bool DirectoryServer::start(const QHostAddress& address, quint16 port) {
    static QAtomicInteger<int> serial;
    const QString prefix = QStringLiteral("directory-%1-").arg(serial.fetchAndAddRelaxed(1));
    {
        // Creates and migrates the schema once, before any worker runs.
        DirectoryService probe(*m_shared, m_dbSpec, prefix + QStringLiteral("probe"));
        if (!probe.open()) {
            m_error = probe.lastError();
            return false;
        }
    }

    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        std::memcpy(&a6->sin6_addr, &v6, sizeof v6);
        length = sizeof *a6;
        family = AF_INET6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *a4;
    }
    m_listenFd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (m_listenFd < 0 ||
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(m_listenFd, 1024) != 0) {
        m_error = QStringLiteral("cannot listen on %1:%2: %3")
                      .arg(address.toString(), QString::number(port),
                           QString::fromLocal8Bit(std::strerror(errno)));
        stop();
        return false;
    }
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&storage), &length);
    m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);

    for (int i = 0; i < std::max(1, m_limits.threads); ++i) {
        auto* thread = new QThread(this);
        thread->setObjectName(QStringLiteral("directory-worker-%1").arg(i));
        auto* worker = new ServerWorker(*m_shared, m_sources, m_tls, m_dbSpec,
                                        prefix + QString::number(i), m_limits);
        worker->moveToThread(thread);
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        thread->start();
        m_threads.append(thread);
        m_workers.append(worker);
        QString error;
        const int fd = m_listenFd;
        QMetaObject::invokeMethod(
            worker, [worker, fd, i, &error] { error = worker->init(fd, i == 0); },
            Qt::BlockingQueuedConnection);
        if (!error.isEmpty()) {
            m_error = error;
            stop();
            return false;
        }
    }
    return true;
}

void DirectoryServer::stop() {
    for (qsizetype i = 0; i < m_threads.size(); ++i) {
        ServerWorker* worker = m_workers[i];
        QMetaObject::invokeMethod(
            worker, [worker] { worker->shutdown(); }, Qt::BlockingQueuedConnection);
        m_threads[i]->quit();
        m_threads[i]->wait();
        delete m_threads[i];
    }
    m_threads.clear();
    m_workers.clear();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

}  // namespace directory
