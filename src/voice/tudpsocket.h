#pragma once
// Voice datagrams between two clients, UDP port 9555 at both ends.
//   datagram := capture-buffer    ; one second of sound in CodecFormat, byte
//                                 ; for byte: no header, no sequence number
// The receiver reads at most 2048 bytes; a longer datagram is dropped whole.
// Any sender is accepted unless a source filter is set.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <stdexcept>

class QTimer;
class QUdpSocket;

// A failure of the datagram component, with the text the user is shown.
class UDPSockError : public std::runtime_error {
public:
    explicit UDPSockError(const QString& text)
        : std::runtime_error(text.toStdString()), m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

class TUDPSocket : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString RemoteHost READ RemoteHost WRITE setRemoteHost)
    Q_PROPERTY(int RemotePort READ RemotePort WRITE setRemotePort)
    Q_PROPERTY(int LocalPort READ LocalPort WRITE setLocalPort)
    Q_PROPERTY(int ReportLevel READ ReportLevel WRITE setReportLevel)
public:
    static constexpr int kVoicePort = 9555;
    static constexpr int kReceiveLimit = 2048;
    // Datagrams waiting for a host-name lookup; older ones are dropped.
    static constexpr int kMaxPendingSends = 8;

    // handled: set to true to try the lookup once more.
    using THandlerEvent = std::function<void(bool& handled)>;
    // An empty buffer was given to send: set handled, buff and length to
    // send something else instead.
    using TBuffInvalid = std::function<void(bool& handled, QByteArray& buff, int& length)>;

    explicit TUDPSocket(QObject* parent = nullptr);
    ~TUDPSocket() override;

    QString RemoteHost() const { return m_remoteHost; }
    void setRemoteHost(const QString& host) { m_remoteHost = host; }
    int RemotePort() const { return m_remotePort; }
    void setRemotePort(int port) { m_remotePort = port; }
    int LocalPort() const { return m_localPort; }
    // Rebinds at once once Bind() has been called; throws UDPSockError on failure.
    void setLocalPort(int port);
    int ReportLevel() const { return m_reportLevel; }
    void setReportLevel(int level) { m_reportLevel = level; }
    // The address bound (any IPv4 address unless --address gives one).
    QHostAddress localAddress() const { return m_localAddress; }
    void setLocalAddress(const QHostAddress& address) { m_localAddress = address; }
    // The port actually bound (differs from LocalPort only when that is 0).
    int boundPort() const;

    // Creates the socket and binds it to localAddress():LocalPort; throws
    // UDPSockError ("N° d'erreur inconnu. " and the error number) on failure.
    void Bind();
    // Bind without the exception: false with the error's text on failure.
    bool tryBind(QString* error);
    bool isBound() const { return m_socket != nullptr; }
    int lastError() const { return m_lastError; }

    // Sends length bytes as one datagram to RemoteHost:RemotePort. A dotted
    // address is sent at once; a name is looked up first (asynchronously)
    // and the datagram follows the answer; a failed lookup is reported by
    // SendError. Throws std::runtime_error "Tampon incorrect" for an empty
    // buffer, UDPSockError "Adresse distante nulle" for 0.0.0.0 or no host.
    void SendDatagram(const char* buffer, int length);
    // SendDatagram without the exception: the error's text, empty when sent.
    QString trySendDatagram(const char* buffer, int length);
    // Ends the lookup in progress: its datagrams are dropped and SendError
    // reports "Recherche de l'hôte annulée".
    void CancelLookup();
    // Copies the datagram just received (valid inside OnDataReceived) into
    // buffer, at most bufferSize bytes; length is the count copied.
    void ReadDatagram(char* buffer, int bufferSize, int& length) const;
    QByteArray lastDatagram() const { return m_received; }

    // Which senders are heard: a datagram from a source the predicate
    // refuses is read and dropped unseen. Unset, every sender is heard.
    using SourceFilter = std::function<bool(const QHostAddress& from, quint16 port)>;
    void setSourceFilter(SourceFilter accept) { m_acceptSource = std::move(accept); }

    THandlerEvent OnInvalidHost;
    TBuffInvalid OnBufferInvalid;

signals:
    void OnDataReceived(TUDPSocket* sender, int numberBytes, const QString& fromIP, int port);
    void OnDataSend(TUDPSocket* sender);
    void OnStatus(TUDPSocket* sender, const QString& status);
    // A send that could not be completed after SendDatagram returned.
    void SendError(const QString& text);

private:
    void status(const QString& text, int level);
    [[noreturn]] void raiseSocketError(int code);
    void readPending();
    void sendTo(const QHostAddress& address, const QByteArray& data);
    void startLookup(bool retry = false);
    void lookupDone(int id, const QHostAddress& address, bool ok);
    void failPending(const QString& text);

    QUdpSocket* m_socket = nullptr;
    QString m_remoteHost;
    int m_remotePort = kVoicePort;
    int m_localPort = kVoicePort;
    int m_reportLevel = 1;
    QHostAddress m_localAddress = QHostAddress(QHostAddress::AnyIPv4);
    int m_lastError = 0;
    bool m_bindRequested = false;
    QByteArray m_received;
    SourceFilter m_acceptSource;
    QHostAddress m_lastFrom;  // the text of the last sender, kept for the next
    QString m_lastFromText;
    QString m_parsedHost;  // RemoteHost as last parsed, and its address
    QHostAddress m_parsedAddress;

    struct Pending {
        QString host;
        QByteArray data;
    };
    std::deque<Pending> m_pending;
    int m_lookupId = -1;
    QString m_lookupHost;
    bool m_lookupRetried = false;
    // How long a host-name lookup may take before it counts as failed.
    static constexpr int kLookupTimeoutMs = 10000;
    QTimer* m_lookupTimer = nullptr;
};
