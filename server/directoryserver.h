#pragma once
// brivox-directory's HTTP side: N worker threads, each with its own Qt HTTP
// server and database connection, all accepting on one listening socket.
//
// Bounds per connection: a request (head and body) of at most
// ServerLimits::maxRequestBytes, an idle time-out, and a cap on live
// connections per worker beyond which new ones are closed at once.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

#include "directoryservice.h"

class QThread;

namespace directory {

struct ServerLimits {
    int threads = 2;
    int maxConnectionsPerThread = 512;
    int idleTimeoutMs = 30000;
    qint64 maxRequestBytes = 64 * 1024;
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
    void stop();
    quint16 port() const { return m_port; }
    QString errorString() const { return m_error; }
    DirectoryShared& shared() { return *m_shared; }

private:
    std::unique_ptr<DirectoryShared> m_shared;
    QString m_dbSpec;
    ServerLimits m_limits;
    QString m_error;
    quint16 m_port = 0;
    int m_listenFd = -1;
    QList<QThread*> m_threads;
    QList<ServerWorker*> m_workers;
};

}  // namespace directory
