#pragma once
// TSocketSession: one IPv4 TCP stream, connected to Host:Port, written and
// read through, then closed. Everything runs on the thread that owns the
// object (the UI thread) and never blocks it: Connect and Read start the
// operation and return at once; their continuation runs from the event loop
// with the outcome (a TSockFailure standing for the ESockError / EAbortError
// the operation would raise). Writes are non-blocking. Events are signals
// whose first argument is the sender; OnStatus carries the step texts whose
// level is at most ReportLevel.
//
// Handlers may call Cancel, Abort or Disconnect; they must not delete the
// component (use deleteLater).

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "net/sockerror.h"
#include "net/threadtimer.h"

class QSocketNotifier;

class TSocketSession : public QObject {
    Q_OBJECT
public:
    using ConnectDone = std::function<void(const TSockFailure&)>;
    // Exactly n bytes, or fewer (possibly none) when the peer closed first.
    using ReadDone = std::function<void(const QByteArray&, const TSockFailure&)>;

    explicit TSocketSession(QObject* parent = nullptr);
    ~TSocketSession() override;

    // Dotted address or host name of the peer.
    const QString& Host() const { return m_host; }
    void setHost(const QString& host) { m_host = host; }
    // Remote port for Connect, local port for a listening server; clamped
    // to 0..65535.
    int Port() const { return m_port; }
    void setPort(int port);
    // Milliseconds for the name lookup and for the connect; 0 means no bound
    // (a negative value counts as 0).
    int TimeOut() const { return m_timeOut; }
    void setTimeOut(int ms);
    // Bound on one Read, in milliseconds (0 = none); 10000 by default.
    int ReadTimeOut() const { return m_readTimeOut; }
    void setReadTimeOut(int ms) { m_readTimeOut = ms < 0 ? 0 : ms; }
    int ReportLevel() const { return m_reportLevel; }
    void setReportLevel(int level) { m_reportLevel = level; }
    // Source address of outgoing connections; null (the default) lets the
    // system choose.
    void setLocalAddress(const QHostAddress& address) { m_localAddress = address; }

    bool Connected() const { return m_connected; }
    bool Canceled() const { return m_canceled; }
    bool TimedOut() const { return m_timedOut; }
    // Winsock code of the last socket failure.
    int LastErrorNo() const { return m_lastErrorNo; }
    const QString& LastStatus() const { return m_lastStatus; }
    // The peer of the last Connect (or, on a served connection, of the accept).
    QHostAddress RemoteAddress() const { return m_remoteAddress; }
    quint16 RemotePort() const { return m_remotePort; }

    // Resolves Host and connects to Host:Port; `done` runs once, from the event
    // loop, with no failure when connected. Failures: "Déjà connecté",
    // "Adresse distante nulle", "Temps dépassé pour la recherche de l'hôte",
    // "Recherche de l'hôte annulée", "Temps dépassé pour la connexion",
    // "Connexion annulée", "La connection a échoué" (the last three after
    // OnConnectionFailed; LastErrorNo then holds the platform's reason, e.g.
    // 10061 for a refused connection).
    virtual void Connect(ConnectDone done);
    // Reports "Déconnection", then CloseSession.
    virtual void Disconnect();
    // Ends a pending lookup, connect or read with its "cancelled" failure.
    virtual void Cancel();
    // Reports "Abandonner", then Cancel.
    virtual void Abort();

    // Sends the text's Windows-1252 bytes up to its first zero byte, at most
    // 65535 of them. Throws ESockError or EAbortError.
    void Write(const QString& text);
    // Sends all of `data` (at most 65535 bytes) without blocking; what the
    // kernel cannot take at once leaves from the event loop. Throws like Write.
    void SendBuffer(const QByteArray& data);
    // Waits, from the event loop, for exactly n bytes (1..65535; another n
    // fails with "10022:Invalid argument"). Bounded by ReadTimeOut.
    void Read(int n, ReadDone done);
    // Closes the socket; raises OnDisconnect when one was open.
    void CloseSession();
    bool DataAvailable();
    // Records the Winsock code for errno `err` and throws ESockError with its
    // text unless it is `tolerated` or not above 10000.
    void CheckError(int err, int tolerated = sockerr::WouldBlock);
    // The table's text for a Winsock code (see sockerr::errorText).
    QString ErrorText(int code);
    void ReportStatus(int level, const QString& text);

signals:
    void OnConnect(QObject* Sender);
    void OnDisconnect(QObject* Sender);
    // Asked once per Connect when Host gives no address; a handler may change
    // Host and set Handled to try again. Connect it directly.
    void OnInvalidHost(bool& Handled);
    void OnHostResolved(QObject* Sender);
    void OnStatus(QObject* Sender, const QString& Status);
    void OnConnectionFailed(QObject* Sender);

protected:
    void StartTimer();
    void StopTimer();
    void TimeoutFired();
    void setRemote(const QHostAddress& address, quint16 port) {
        m_remoteAddress = address;
        m_remotePort = port;
    }

private:
    enum class Op { None, Resolving, Connecting, Reading };

    void resolve();
    void lookupFinished(int id, const QHostAddress& address);
    void startConnect(const QHostAddress& address);
    void connectReady();
    void readReady();
    void writeReady();
    void settleLater();
    void settle(quint64 gen);
    void failConnect(const QString& text, bool connectionFailed);
    void finishConnect(const TSockFailure& failure);
    void finishRead(const TSockFailure& failure);
    void closeFd();
    void updateNotifiers();

    QString m_host;
    int m_port = 0;
    int m_timeOut = 0;
    int m_readTimeOut = 10000;
    int m_reportLevel = 0;
    QHostAddress m_localAddress;
    QHostAddress m_remoteAddress;
    quint16 m_remotePort = 0;
    bool m_connected = false;
    bool m_canceled = false;
    bool m_timedOut = false;
    bool m_destroying = false;
    int m_lastErrorNo = 0;
    QString m_lastStatus;

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QByteArray m_outBuf;     // bytes the kernel has not taken yet
    int m_pendingError = 0;  // a failure of a background send, for the next Read

    Op m_op = Op::None;
    quint64 m_opGen = 0;
    int m_lookupId = -1;
    bool m_invalidHostAsked = false;
    ConnectDone m_connectDone;
    ReadDone m_readDone;
    int m_readWant = 0;
    QByteArray m_readBuf;

    TThreadTimer* m_timer;
    QTimer m_readDeadline;
};
