#pragma once
// brivox-directory's HTTP side: N worker threads, each with its own Qt HTTP
// server and database connection, all accepting on one listening socket.
//
// Bounds per connection: a request (head and body) of at most
// ServerLimits::maxRequestBytes, complete within a deadline from its first
// byte, an idle time-out between requests. Live connections are capped per
// source address (behind a trusted proxy, per forwarded address) and per
// worker; a full worker closes the connection longest without a byte to
// make room.
//
// Rendezvous polls are held open (up to the poll time) and answered later
// from their worker's thread. A connection whose request is a poll leaves
// the per-address count, the per-worker cap, the idle limit and the
// eviction: connections carrying polls have their own budget, maxPolls over
// every worker, beyond which a poll is answered 503 {"error":"busy"}.

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

#include "directoryservice.h"

class QSslConfiguration;
class QThread;

namespace directory {

struct ServerLimits {
    int threads = 2;
    int maxConnectionsPerThread = 512;
    int maxConnectionsPerAddress = 64;
    int idleTimeoutMs = 30000;
    int requestDeadlineMs = 10000;
    qint64 maxRequestBytes = 64 * 1024;
    int maxPolls = 20000;
};

// Live connections per source address, over every worker. Thread-safe.
class SourceCounter {
public:
    // False (and nothing counted) when the address has cap connections already.
    bool acquire(const QString& source, int cap);
    void release(const QString& source);

private:
    QMutex m_mutex;
    QHash<QString, int> m_counts;
};

class ServerWorker;

class DirectoryServer : public QObject {
    Q_OBJECT
public:
    DirectoryServer(ServiceConfig config, QString dbSpec, ServerLimits limits = {},
                    QObject* parent = nullptr);
    ~DirectoryServer() override;

    // Opens (and migrates) the database, binds, starts the workers. Port 0
    // picks a free port; port() tells which.
    bool start(const QHostAddress& address, quint16 port);
    // Serves HTTPS with this PEM certificate (chain) and key; before start().
    bool setTls(const QString& certificateFile, const QString& keyFile);
    void stop();
    quint16 port() const { return m_port; }
    QString errorString() const { return m_error; }
    DirectoryShared& shared() { return *m_shared; }

private:
    std::unique_ptr<DirectoryShared> m_shared;
    SourceCounter m_sources;
    std::shared_ptr<QSslConfiguration> m_tls;
    QString m_dbSpec;
    ServerLimits m_limits;
    QString m_error;
    quint16 m_port = 0;
    int m_listenFd = -1;
    QList<QThread*> m_threads;
    QList<ServerWorker*> m_workers;
};

}  // namespace directory
