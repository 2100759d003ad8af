#include "directoryserver.h"

#include <QAbstractHttpServer>
#include <QAtomicInteger>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace directory {
namespace {

QByteArray badRequestAnswer() {
    const QByteArray body =
        "<html><head><title>Brivox</title></head><body>\r\nerror: bad request\r\n"
        "</body></html>\r\n";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=windows-1252\r\n"
           "Connection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The first bytes of a request line: a method token of capitals, one space,
// then "/" (or "*" for OPTIONS). Only what has arrived so far is judged.
bool plausibleRequestStart(const QByteArray& head) {
    qsizetype i = 0;
    while (i < head.size() && head[i] >= 'A' && head[i] <= 'Z')
        ++i;
    if (i == head.size())
        return i <= 16;
    if (i == 0 || i > 16 || head[i] != ' ')
        return false;
    return i + 1 == head.size() || head[i + 1] == '/' || head[i + 1] == '*';
}

constexpr const char* kHttp10Property = "brivoxHttp10";

struct RequestStart {
    qint64 received = 0;    // bytes of the current request so far
    bool lineSeen = false;  // its request line has been read
};

// Accepts on a shared listening socket and holds every connection to the
// limits before Qt's HTTP server sees it.
class BoundedTcpServer : public QTcpServer {
public:
    BoundedTcpServer(const ServerLimits& limits, QObject* parent)
        : QTcpServer(parent), m_limits(limits) {}

protected:
    void incomingConnection(qintptr fd) override {
        if (m_live >= m_limits.maxConnectionsPerThread) {
            ::close(int(fd));
            return;
        }
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            ::close(int(fd));
            return;
        }
        ++m_live;
        connect(socket, &QObject::destroyed, this, [this] { --m_live; });
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(m_limits.idleTimeoutMs);
        // Qt's server may have dropped its own hold on the socket (a parse
        // error disconnects every signal), so the timer also frees it.
        connect(idle, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        auto request = std::make_shared<RequestStart>();
        const qint64 maxBytes = m_limits.maxRequestBytes;
        // Connected before the HTTP server's own slot, so this runs first.
        connect(socket, &QTcpSocket::readyRead, socket, [socket, idle, request, maxBytes] {
            idle->start();
            const bool startOfRequest = request->received == 0;
            request->received += socket->bytesAvailable();
            if (request->received > maxBytes) {
                // Qt's own slot runs next: leave it nothing to read, close after.
                socket->readAll();
                QTimer::singleShot(0, socket, &QTcpSocket::abort);
                return;
            }
            // Qt's parser drops a connection whose request line it cannot read
            // without a word; answer it with a 400 first.
            if (startOfRequest && !plausibleRequestStart(socket->peek(64))) {
                socket->readAll();
                request->received = 0;
                socket->write(badRequestAnswer());
                socket->disconnectFromHost();
                return;
            }
            // Qt 6.4 does not tell the handler the HTTP version; an HTTP/1.0
            // client expects the connection closed after the answer.
            if (!request->lineSeen) {
                const QByteArray head = socket->peek(maxBytes);
                const qsizetype end = head.indexOf("\r\n");
                if (end >= 0) {
                    request->lineSeen = true;
                    socket->setProperty(kHttp10Property, head.first(end).endsWith(" HTTP/1.0"));
                }
            }
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [idle, request] {
            idle->start();
            request->received = 0;
            request->lineSeen = false;
        });
        idle->start();
        addPendingConnection(socket);
    }

private:
    ServerLimits m_limits;
    int m_live = 0;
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

class HttpFront : public QAbstractHttpServer {
public:
    HttpFront(DirectoryService& service, QObject* parent)
        : QAbstractHttpServer(parent), m_service(service) {}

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
        const HttpResponse response = m_service.handle(r);

        QHttpServerResponder responder = makeResponder(request, socket);
        responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
        responder.writeHeader("Content-Type", response.contentType);
        responder.writeHeader("Cache-Control", "no-store");
        responder.writeHeader("X-Content-Type-Options", "nosniff");
        for (const auto& [key, value] : response.headers)
            responder.writeHeader(key, value);
        const QByteArray connection = headerValue(request, "connection").trimmed().toLower();
        const bool close = connection == "close" || (socket->property(kHttp10Property).toBool() &&
                                                     connection != "keep-alive");
        if (close)
            responder.writeHeader("Connection", "close");
        const bool head = r.method == "HEAD";
        responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
        if (!head)
            responder.writeBody(response.body);
        else
            responder.writeBody(QByteArray());
        if (close)
            socket->disconnectFromHost();
        return true;
    }

    void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override { socket->abort(); }

private:
    DirectoryService& m_service;
};

}  // namespace

// Lives in its own thread: that thread's database connection and HTTP server.
class ServerWorker : public QObject {
public:
    ServerWorker(DirectoryShared& shared, QString dbSpec, QString name, ServerLimits limits)
        : m_shared(shared),
          m_dbSpec(std::move(dbSpec)),
          m_name(std::move(name)),
          m_limits(limits) {}

    // Runs in the worker thread.
    QString init(int listenFd) {
        m_service = std::make_unique<DirectoryService>(m_shared, m_dbSpec, m_name);
        if (!m_service->open())
            return m_service->lastError();
        m_http = std::make_unique<HttpFront>(*m_service, nullptr);
        auto* tcp = new BoundedTcpServer(m_limits, nullptr);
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
        m_http.reset();
        m_service.reset();
    }

private:
    DirectoryShared& m_shared;
    QString m_dbSpec;
    QString m_name;
    ServerLimits m_limits;
    std::unique_ptr<DirectoryService> m_service;
    std::unique_ptr<HttpFront> m_http;
};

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
        auto* worker = new ServerWorker(*m_shared, m_dbSpec, prefix + QString::number(i), m_limits);
        worker->moveToThread(thread);
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        thread->start();
        m_threads.append(thread);
        m_workers.append(worker);
        QString error;
        const int fd = m_listenFd;
        QMetaObject::invokeMethod(
            worker, [worker, fd, &error] { error = worker->init(fd); },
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
