/*
 * Accepts TCP connections through a Qt listener and serves each one on its own TServeThread, which
 * runs Serve on a connection component made by CreateConnection. On the listener's thread,
 * incoming applies the thread, per-peer and total caps, possibly evicting a stalled connection. It
 * then registers the component in m_clients under ServeLock and m_clientLock before starting the
 * thread. The thread removes the component under the same locks before deleting it, so Cancel,
 * which shuts the descriptor down, only ever reaches live components. Serve-side I/O uses
 * nonblocking recv and send with poll, bounded by the component's deadline and checked against
 * m_serveCanceled on every pass.
 */
#include "net/generalserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <cerrno>

namespace {

// Every serve thread gets a fixed 256 KiB stack, so memory grows by a known amount per connection.
constexpr uint kServeStackSize = 256 * 1024;
// Delay before accepting again after Qt reports an accept error.
constexpr int kAcceptRetryMs = 100;

QString tr8(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Closes at once with a reset, so a refused connection leaves no TIME_WAIT.
void closeHard(int fd) {
    // With l_onoff 1 and l_linger 0, close discards unsent data and sends a reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

}  // namespace

class TGeneralServer::Listener : public QTcpServer {
public:
    explicit Listener(TGeneralServer* owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    // Hands the raw descriptor to the owner instead of letting QTcpServer wrap it in a QTcpSocket,
    // so the serve thread can drive it with plain system calls.
    void incomingConnection(qintptr fd) override { m_owner->incoming(fd); }

private:
    TGeneralServer* m_owner;
};

// ---- TServeThread --------------------------------------------------------

TServeThread::TServeThread(TGeneralServer* server, TGeneralServer* connection)
    : m_server(server), m_connection(connection) {
    setStackSize(kServeStackSize);
}

void TServeThread::run() {
    try {
        m_connection->Serve();
    } catch (...) {
        // Whatever ended the exchange, the connection is freed below.
    }
    {
        // Takes ServeLock before m_clientLock, the same order incoming and its failure path use,
        // so the two cannot deadlock.
        QMutexLocker serve(&TGeneralServer::ServeLock());
        QMutexLocker list(&m_server->m_clientLock);
        // After this no Cancel can reach the component, so its socket may go.
        m_server->m_clients.removeOne(m_connection);
    }
    // The component is deleted outside the locks, and its destructor closes m_serveFd. Clearing
    // m_connection stops Connection() from handing out the freed component.
    delete m_connection;
    m_connection = nullptr;
    // The thread leaves the count once joined (see incoming): until then it
    // is still a thread of the process.
}

// ---- TGeneralServer ------------------------------------------------------

QMutex& TGeneralServer::ServeLock() {
    // One process-wide mutex, shared by every server instance and all of its connections.
    static QMutex lock;
    return lock;
}

TGeneralServer::TGeneralServer(QObject* parent) : TSocketSession(parent) {}

TGeneralServer::TGeneralServer(ConnectionTag) : TSocketSession(nullptr) {}

TGeneralServer::~TGeneralServer() {
    // StopServing returns at once on a connection component, and only a component sets m_serveFd,
    // so the close below applies to connections alone.
    StopServing();
    if (m_serveFd >= 0)
        ::close(m_serveFd);
}

TGeneralServer* TGeneralServer::CreateConnection() const {
    return new TGeneralServer(ConnectionTag{});
}

// The default exchange does nothing, so the thread ends and the connection is freed straight away.
void TGeneralServer::Serve() {}

void TGeneralServer::Connect(ConnectDone done) {
    // Queued, so done runs after Connect has returned, with a default-constructed argument.
    QMetaObject::invokeMethod(
        this,
        [done = std::move(done)] {
            if (done)
                done({});
        },
        Qt::QueuedConnection);
}

void TGeneralServer::Listen() {
    ReportStatus(8, tr8("A l'écoute"));
    if (!m_listener) {
        m_listener = new Listener(this);
        // Qt stops accepting after a failed accept (out of descriptors, for
        // one); the listener must keep listening, so it tries again shortly.
        connect(m_listener, &QTcpServer::acceptError, this, [this] {
            QTimer::singleShot(kAcceptRetryMs, this, [this] {
                if (m_listener && !m_stopped)
                    m_listener->resumeAccepting();
            });
        });
    }
    // Closing first lets Listen be called again to rebind after Address or Port changed. The
    // backlog is set before listen, which is when it takes effect.
    m_listener->close();
    m_listener->setListenBacklogSize(128);
    if (!m_listener->listen(m_address, static_cast<quint16>(Port()))) {
        const int code = sockerr::fromQt(m_listener->serverError());
        throw ESockError(ErrorText(code), code);
    }
    // This runs only after a successful bind, and it re-enables incoming and the accept retry
    // after a StopServing.
    m_stopped = false;
}

bool TGeneralServer::tryListen(QString* error) {
    try {
        Listen();
        return true;
    } catch (const ESockError& e) {
        if (error)
            *error = e.text();
        return false;
    }
}

bool TGeneralServer::isListening() const {
    return m_listener && m_listener->isListening();
}

quint16 TGeneralServer::ListeningPort() const {
    // Returns 0 before the first Listen. After listening on Port 0, it gives the port the system
    // chose.
    return m_listener ? m_listener->serverPort() : 0;
}

int TGeneralServer::ClientCount() const {
    QMutexLocker lock(&m_clientLock);
    return static_cast<int>(m_clients.size());
}

int TGeneralServer::connectionsFrom(const QHostAddress& peer) const {
    QMutexLocker lock(&m_clientLock);
    return static_cast<int>(
        std::count_if(m_clients.cbegin(), m_clients.cend(),
                      [&peer](const TGeneralServer* c) { return c->RemoteAddress() == peer; }));
}

void TGeneralServer::incoming(qintptr descriptor) {
    ReportStatus(4, tr8("Acceptation"));
    const int fd = static_cast<int>(descriptor);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Refused without registering anything: after StopServing, when the peer address cannot be
    // read, or when the peer is not IPv4, because only sockaddr_in is read here.
    if (m_stopped || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
        closeHard(fd);
        return;
    }
    const QHostAddress peerAddress(ntohl(peer.sin_addr.s_addr));
    // Live connections are capped; threads still winding down after their
    // connection ended or gave up its slot get a little slack on top.
    const bool roomForThread = m_running.load() < m_maxConnections + kEvictSlack;
    // Eviction is tried last, and only when the total cap is reached, because it cancels a live
    // connection. The evicted component stays in m_clients until its thread ends, so m_running can
    // briefly exceed the cap; kEvictSlack absorbs that.
    const bool admit = roomForThread && connectionsFrom(peerAddress) < m_maxPerPeer &&
                       (ClientCount() < m_maxConnections || evictStalled());
    if (!admit) {
        closeHard(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    TServeThread* thread = nullptr;
    TGeneralServer* connection = nullptr;
    {
        QMutexLocker serve(&ServeLock());
        // The component is fully set up and added to m_clients before its thread starts, so Abort
        // and eviction can reach it from the first moment.
        connection = CreateConnection();
        connection->m_server = this;
        connection->m_serveFd = fd;
        connection->setRemote(peerAddress, ntohs(peer.sin_port));
        connection->setReportLevel(0);
        connection->setTimeOut(ServeTimeOut());
        thread = new TServeThread(this, connection);
        // The deadline starts at accept time, giving the peer ServeTimeOut ms (10000 by default)
        // counted from here.
        connection->m_deadline.setRemainingTime(ServeTimeOut());
        // Moved before start, so the component's events and timers belong to the serve thread.
        connection->moveToThread(thread);
        QMutexLocker list(&m_clientLock);
        m_clients.append(connection);
    }
    m_threads.append(thread);
    m_running.fetch_add(1);
    connect(thread, &QThread::finished, this, [this, thread] {
        // finished arrives queued on the listener's thread. removeOne fails for threads that
        // StopServing or the failure path already took out and joined, so none is joined or
        // deleted twice.
        if (!m_threads.removeOne(thread))
            return;
        thread->wait();
        delete thread;
        // Counted until joined, so that a flood finds the cap on the
        // process's threads, not on those still serving only.
        m_running.fetch_sub(1);
    });
    thread->start();
    // A thread that neither runs nor has finished was never created by the system.
    if (!thread->isRunning() && !thread->isFinished()) {
        // The system gave no thread: give the connection up (its destructor
        // closes the socket) rather than hold its slot for ever.
        {
            QMutexLocker serve(&ServeLock());
            QMutexLocker list(&m_clientLock);
            m_clients.removeOne(connection);
        }
        // Disconnected so the finished handler cannot run for a thread deleted here.
        thread->disconnect(this);
        m_threads.removeOne(thread);
        m_running.fetch_sub(1);
        delete connection;
        delete thread;
        return;
    }
    emit OnClientContact(this);
}

// Cancels the oldest live connection that has not delivered its message yet.
bool TGeneralServer::evictStalled() {
    // Holding m_clientLock keeps each component alive while it is inspected, because its thread
    // takes this lock before deleting it. m_clients is in arrival order, and already-cancelled
    // components are skipped, so each newcomer cancels a different connection.
    QMutexLocker list(&m_clientLock);
    for (TGeneralServer* connection : std::as_const(m_clients)) {
        if (!connection->m_engaged.load() && !connection->m_serveCanceled.load()) {
            connection->Cancel();
            return true;
        }
    }
    return false;
}

void TGeneralServer::Abort() {
    // On a component, Abort cancels only itself; on the listener, it cancels every live
    // connection.
    if (m_server) {
        Cancel();
        return;
    }
    QMutexLocker list(&m_clientLock);
    for (TGeneralServer* connection : std::as_const(m_clients))
        connection->Cancel();
}

void TGeneralServer::Cancel() {
    if (!m_server) {
        TSocketSession::Cancel();
        return;
    }
    // The flag is set before shutdown, so the woken serve loop sees it in throwIfCanceled.
    m_serveCanceled.store(true);
    // Wakes the serve thread's poll; the descriptor stays open until the
    // thread has left ClientList, so this never touches a reused one.
    ::shutdown(m_serveFd, SHUT_RDWR);
}

void TGeneralServer::StopServing() {
    if (m_server || m_stopped)
        return;
    // Set first, so incoming refuses new connections and the accept retry stays off while threads
    // are joined.
    m_stopped = true;
    if (m_listener)
        m_listener->close();
    Abort();
    // Emptying m_threads first makes any finished handlers still queued find nothing, and
    // disconnect stops further ones, so each thread is joined, deleted and uncounted here only.
    const QList<TServeThread*> threads = std::exchange(m_threads, {});
    for (TServeThread* thread : threads) {
        thread->disconnect(this);
        thread->wait();
        delete thread;
        m_running.fetch_sub(1);
    }
}

// ---- serve-thread I/O ----------------------------------------------------

void TGeneralServer::throwIfCanceled() {
    if (m_serveCanceled.load())
        throw EAbortError(tr8(sockerr::kSendAborted));
}

// Waits for `events` until the deadline; false when it passed.
bool TGeneralServer::waitFd(short events) {
    for (;;) {
        throwIfCanceled();
        // remainingTime is -1 for a deadline that never expires, and poll then waits without
        // limit. Otherwise each pass waits at most 60 s and then loops to check cancellation and
        // the time left again.
        const qint64 left = m_deadline.remainingTime();
        if (left == 0)
            return false;
        pollfd p{m_serveFd, events, 0};
        const int rc =
            ::poll(&p, 1, left < 0 ? -1 : static_cast<int>(std::min<qint64>(left, 60000)));
        // Any readiness returns true, including errors or hang-up reported in revents; the next
        // recv or send reports the condition.
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            throw ESockError(sockerr::errorText(sockerr::fromErrno(errno)),
                             sockerr::fromErrno(errno));
    }
}

QByteArray TGeneralServer::ServeRead(int n) {
    QByteArray buf;
    buf.resize(n);
    qsizetype have = 0;
    // recv is asked only for the missing bytes, so data beyond n stays in the socket for the next
    // call.
    while (have < n) {
        throwIfCanceled();
        const ssize_t r =
            ::recv(m_serveFd, buf.data() + have, static_cast<size_t>(n - have), MSG_DONTWAIT);
        if (r > 0) {
            have += r;
            continue;
        }
        if (r == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFd(POLLIN))
                throw ESockError(sockerr::errorText(sockerr::TimedOut), sockerr::TimedOut);
            continue;
        }
        const int code = sockerr::fromErrno(errno);
        throw ESockError(sockerr::errorText(code), code);
    }
    // A cancel that arrives during the last read still ends the exchange instead of returning the
    // data.
    throwIfCanceled();
    buf.truncate(have);
    return buf;
}

void TGeneralServer::ServeWrite(const QByteArray& data) {
    qsizetype sent = 0;
    while (sent < data.size()) {
        throwIfCanceled();
        const ssize_t r =
            ::send(m_serveFd, data.constData() + sent, static_cast<size_t>(data.size() - sent),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFd(POLLOUT))
                throw ESockError(sockerr::errorText(sockerr::TimedOut), sockerr::TimedOut);
            continue;
        }
        // A send that returns 0 while data is left is treated as a reset connection.
        const int code = sockerr::fromErrno(r == 0 ? ECONNRESET : errno);
        throw ESockError(sockerr::errorText(code), code);
    }
}

void TGeneralServer::WaitForClose() {
    // Unlike ServeRead, this returns instead of throwing on a recv error or a timeout. waitFd can
    // still throw on a cancel that arrives while it waits, or on a poll failure.
    char scratch[4096];
    for (;;) {
        if (m_serveCanceled.load())
            return;
        const ssize_t r = ::recv(m_serveFd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (r > 0)
            continue;
        if (r == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        if (!waitFd(POLLIN))
            return;
    }
}
