#pragma once
// Loopback peers for the network tests: a scripted raw server, a port that
// refuses connections and a host that never answers a connection attempt.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

namespace netfixture {

inline const QHostAddress kLoopback(QHostAddress::LocalHost);

// Threads of this process now (from /proc), -1 when unreadable.
inline int threadCount() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// A non-blocking connection from `source` to 127.0.0.1:port that never
// sends a byte.
inline int stallingPeer(quint32 source, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    return fd;
}

// Accepts on 127.0.0.1 (ephemeral port) and hands every chunk of received
// bytes, with everything received so far on that connection, to onData.
class RawServer : public QObject {
public:
    std::function<void(QTcpSocket*, const QByteArray& all)> onData;
    QByteArray received;  // all bytes, all connections
    QList<QTcpSocket*> sockets;
    int connections = 0;
    int closedByPeer = 0;

    RawServer() {
        m_server.listen(kLoopback, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++connections;
                sockets.append(s);
                s->setParent(this);
                auto* buffer = new QByteArray;
                QObject::connect(s, &QObject::destroyed, [buffer] { delete buffer; });
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s, buffer] {
                    const QByteArray chunk = s->readAll();
                    received += chunk;
                    buffer->append(chunk);
                    if (onData)
                        onData(s, *buffer);
                });
                QObject::connect(s, &QTcpSocket::disconnected, this, [this] { ++closedByPeer; });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    // Closes with a reset instead of a normal close.
    static void reset(QTcpSocket* s) {
        const linger l{1, 0};
        ::setsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        s->abort();
    }

private:
    QTcpServer m_server;
};

// A port on 127.0.0.1 that is bound but not listening: connections to it
// are refused. Held until destruction so nobody else takes it.
class RefusingPort {
public:
    RefusingPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    quint16 port() const { return m_port; }

private:
    int m_fd;
    quint16 m_port;
};

// A listener whose accept queue is full and never drained: the kernel
// drops further connection attempts, which then hang like a silent host.
class SilentHost {
public:
    SilentHost() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 0);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_fillers.append(fd);
        }
    }
    ~SilentHost() {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_listen);
    }
    quint16 port() const { return m_port; }

private:
    int m_listen;
    quint16 m_port;
    QList<int> m_fillers;
};

}  // namespace netfixture
