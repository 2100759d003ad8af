#pragma once
// The message protocol: one short text with its sender's name per TCP
// connection, acknowledged by a fixed reply.
//
// Wire grammar (client to server, then server to client; no separators, no
// line ends, no terminating zero; text is Windows-1252, lengths count bytes):
//   exchange = namelen name textlen text reply
//   namelen  = 4 bytes: the name's length as "%.4d" ("0000".."9999")
//   name     = namelen bytes
//   textlen  = 4 bytes: the text's length as "%.4d"
//   text     = textlen bytes
//   reply    = "OK" followed by 14 spaces (16 bytes)
// Example: "000810.0.0.70003RAC" answered by "OK              ".
// The server reads a length with the run-time library's integer conversion
// (leading blanks, a sign, a "$" or "0x" hex prefix; nothing after the
// digits); a length that does not convert, or a field cut short by the
// peer's close, ends the exchange without a reply.

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "net/generalserver.h"
#include "net/socketsession.h"

namespace msgwire {

inline constexpr int kMaxField = 9999;
inline constexpr int kLengthSize = 4;
inline constexpr char kReply[] = "OK              ";
inline constexpr int kReplySize = 16;
inline constexpr quint16 kPort = 6711;

// "%.4d" of the byte count, then the bytes; the count must be <= kMaxField.
QByteArray encodeField(const QByteArray& bytes);
// The run-time library's integer conversion of a length field.
std::optional<int> strToInt(const QByteArray& text);

struct Fields {
    QByteArray from;
    QByteArray msg;
};
// Returns exactly n bytes, or fewer when the stream ended; may throw.
using ReadExact = std::function<QByteArray(int n)>;
// Reads one message; nullopt when it is malformed or cut short. Asks for
// exactly the announced counts, never more than kMaxField at a time.
std::optional<Fields> readFields(const ReadExact& read);

}  // namespace msgwire

// Use on the UI thread (the client's call link and the echo service use both
// sides):
//   Msg.setTimeOut(5000);
//   Msg.setHost(peerAddress);          // dotted: no name lookup
//   Msg.setFromName(ownAddress);
//   Msg.SendMsg("RAC", [this](const QString& reply, const TSockFailure& failure) {
//       if (failure) ...;              // failure.text() is what the user sees
//   });
//   MsgServ.setAddress(QHostAddress(ownAddress));   // optional; any address by default
//   MsgServ.setTimeOut(10000);
//   connect(&MsgServ, &TMsgServer::OnMSG, receiver, handler);  // queued, in arrival order
//   MsgServ.tryListen(&error);         // false with the text, e.g. port 6711 taken

// The client: each SendMsg is one exchange on a connection of its own.
// The client's is TMsgClient with Port 6711 and TimeOut 5000.
//
// Order of effects of one SendMsg: OnConnect; both fields written;
// OnMessageSent; the 16-byte reply awaited; Disconnect (OnDisconnect);
// then the completion (the callback given to SendMsg and OnMessageDone).
// A failed connect reports OnConnectionFailed and skips the Disconnect.
class TMsgClient : public TSocketSession {
    Q_OBJECT
public:
    // The reply text (normally "OK" and 14 spaces; empty when the server
    // closed without replying), or the failure that ended the exchange.
    using SendDone = std::function<void(const QString& reply, const TSockFailure& failure)>;

    explicit TMsgClient(QObject* parent = nullptr);

    // The sender name written in front of every message.
    const QString& FromName() const { return m_fromName; }
    void setFromName(const QString& name) { m_fromName = name; }

    // Starts sending `text` to Host:Port and returns at once. Completion
    // comes from the event loop, never from inside SendMsg. Failures: the
    // Connect texts (see TSocketSession::Connect), "Déjà connecté" while an
    // exchange is in progress (which goes on undisturbed), "10040:Message too
    // long" for a field over 9999 bytes, the table's text for a socket error
    // (e.g. "10054:Connection reset by peer"), "10060:Connection timed out"
    // when the reply takes longer than ReadTimeOut, and EAbortError "Envoi de
    // Socket abandonné" after Cancel or Abort.
    void SendMsg(const QString& text, SendDone done = {});
    // An exchange is in progress.
    bool Busy() const { return m_busy; }

    // While connected: Cancel, then Disconnect; otherwise nothing.
    void Abort() override;

signals:
    // Both fields have been written (not: received by the server).
    void OnMessageSent(QObject* Sender);
    // Every SendMsg ends here exactly once, after its OnDisconnect.
    void OnMessageDone(QObject* Sender, const QString& Reply, const TSockFailure& Failure);

private:
    void connected(const TSockFailure& failure);
    void finish(const QByteArray& reply, const TSockFailure& failure, bool disconnect);

    QString m_fromName;
    bool m_busy = false;
    QByteArray m_wireName;
    QByteArray m_wireText;
    SendDone m_done;
};

// The server: the client's is TMsgServer with Port 6711 and TimeOut 10000,
// listening from Listen()/Loaded() on.
class TMsgServer : public TGeneralServer {
    Q_OBJECT
public:
    explicit TMsgServer(QObject* parent = nullptr);
    ~TMsgServer() override;

signals:
    // One per well-formed message, after its reply was written, on the
    // listener's (UI) thread and in the order the messages were completed.
    // Sender is the listening instance (the connection component is gone by
    // then); Peer is the client's address.
    void OnMSG(QObject* Sender, const QString& sFrom, const QString& sMsg,
               const QHostAddress& Peer);

protected:
    TGeneralServer* CreateConnection() const override;
    void Serve() override;

private:
    explicit TMsgServer(ConnectionTag tag);
    void deliver(const QString& from, const QString& msg, const QHostAddress& peer);
};
