#pragma once
// TGeneralServer: a listening TCP server with one TServeThread per accepted
// connection (Qt's threaded server pattern). The listening instance lives on
// the UI thread; for each connection it makes a connection component (a new
// instance of its own class, see CreateConnection) that owns the accepted
// descriptor and runs Serve() on its own thread, with blocking reads bounded
// by a deadline. Abort cancels every live connection; the listener keeps
// listening.
//
// Bounds: at most MaxConnections (64) connections are served at once and at
// most MaxPerPeer (16) from one peer address. When all slots are taken, a new
// connection takes the slot of the oldest one that has not yet delivered its
// message (see MarkEngaged), so silent peers cannot lock others out; when
// there is none, or too many threads are still winding down, the new
// connection is closed as soon as it is accepted. Each connection has
// ServeTimeOut() ms (the listener's TimeOut, 10000 when that is 0) to deliver
// what Serve reads, and as long again for the rest of the exchange.

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QThread>
#include <atomic>

#include "net/socketsession.h"

class QTcpServer;
class TGeneralServer;

class TServeThread : public QThread {
    Q_OBJECT
public:
    TServeThread(TGeneralServer* server, TGeneralServer* connection);
    // The connection component; the thread frees it when Serve returns.
    TGeneralServer* Connection() const { return m_connection; }

protected:
    void run() override;

private:
    TGeneralServer* m_server;
    TGeneralServer* m_connection;
};

class TGeneralServer : public TSocketSession {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 64;
    static constexpr int kMaxPerPeer = 16;
    static constexpr int kDefaultServeTimeOut = 10000;
    // Threads that may still be winding down beyond MaxConnections.
    static constexpr int kEvictSlack = 8;

    // A listening instance; call Listen (or Loaded) to start.
    explicit TGeneralServer(QObject* parent = nullptr);
    ~TGeneralServer() override;

    // Local address to listen on; any IPv4 address by default.
    const QHostAddress& Address() const { return m_address; }
    void setAddress(const QHostAddress& address) { m_address = address; }
    // Binds Address:Port and listens; Port 0 picks a free port (see
    // ListeningPort). Throws ESockError with the table's text on failure
    // (e.g. "10048:Address already in use").
    void Listen();
    // Listen without the exception: false with the error's text on failure.
    bool tryListen(QString* error);
    // Starts listening, as when the component is placed on its window.
    void Loaded() { Listen(); }
    bool isListening() const;
    quint16 ListeningPort() const;

    int MaxConnections() const { return m_maxConnections; }
    void setMaxConnections(int n) { m_maxConnections = std::max(n, 1); }
    int MaxPerPeer() const { return m_maxPerPeer; }
    void setMaxPerPeer(int n) { m_maxPerPeer = std::max(n, 1); }
    int ServeTimeOut() const { return TimeOut() > 0 ? TimeOut() : kDefaultServeTimeOut; }
    // Connections being served (the size of ClientList).
    int ClientCount() const;
    // Serve threads not yet joined; at most MaxConnections + kEvictSlack.
    int ThreadCount() const { return m_running.load(); }

    // A server never connects: does nothing and reports success.
    void Connect(ConnectDone done) override;
    // On the listener: cancels every live connection. Safe from any thread.
    void Abort() override;
    // On a connection component: ends its blocking wait; safe from any thread.
    void Cancel() override;

    // On a connection component: the listening instance.
    TGeneralServer* Server() const { return m_server; }

    // Serialises making connection components with their destruction.
    static QMutex& ServeLock();

signals:
    // A connection was accepted and its serve thread started.
    void OnClientContact(QObject* Sender);

protected:
    struct ConnectionTag {};
    explicit TGeneralServer(ConnectionTag);

    // A new connection component of the listener's own class.
    virtual TGeneralServer* CreateConnection() const;
    // The server's side of one exchange; runs on the serve thread. Throws
    // ESockError / EAbortError to end the exchange.
    virtual void Serve();
    // Stops listening, cancels the connections and waits for their threads;
    // the destructor of the most derived class calls it first.
    void StopServing();

    // Serve-thread I/O on the accepted socket, bounded by the deadline and
    // ended by Cancel. ServeRead returns exactly n bytes, or fewer when the
    // peer closed; it never takes more than n bytes from the socket.
    QByteArray ServeRead(int n);
    void ServeWrite(const QByteArray& data);
    // Discards input until the peer closes or the deadline passes.
    void WaitForClose();
    void setServeDeadline(int ms) { m_deadline.setRemainingTime(ms); }
    // The peer has delivered what it came for; it is no longer a candidate
    // for giving up its slot to a newcomer.
    void MarkEngaged() { m_engaged.store(true); }

private:
    friend class TServeThread;
    class Listener;

    void incoming(qintptr fd);
    void threadEnded(TServeThread* thread);
    void throwIfCanceled();
    bool evictStalled();
    int connectionsFrom(const QHostAddress& peer) const;
    bool waitFd(short events);

    // Listener side (UI thread).
    QHostAddress m_address = QHostAddress::AnyIPv4;
    Listener* m_listener = nullptr;
    QList<TServeThread*> m_threads;
    std::atomic<int> m_running{0};
    int m_maxConnections = kMaxConnections;
    int m_maxPerPeer = kMaxPerPeer;
    bool m_stopped = false;
    // ClientList and its lock.
    mutable QMutex m_clientLock;
    QList<TGeneralServer*> m_clients;

    // Connection side (serve thread).
    TGeneralServer* m_server = nullptr;
    int m_serveFd = -1;
    std::atomic<bool> m_serveCanceled{false};
    std::atomic<bool> m_engaged{false};
    QDeadlineTimer m_deadline;
};
