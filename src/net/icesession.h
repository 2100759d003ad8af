#pragma once
// One ICE connection (libnice, RFC 5245, full mode, one UDP component) for a
// call between two Brivox clients: host candidates from every interface,
// server-reflexive ones through the relay host as STUN server, relayed ones
// through TURN over UDP when a relay is given.
//
// When Qt's event dispatcher on the session's thread is GLib's, the agent runs
// in that thread's GLib main context: a received datagram wakes that thread
// alone and the signals are emitted directly from the agent's callbacks.
// Otherwise the agent lives on a thread of its own that runs its own GLib
// main context, and every signal reaches the session's thread queued. Either
// way none is delivered once the destructor has started, and the agent's
// close (the release of a relay allocation, seconds when the relay is gone)
// goes on after the session, with a bounded wait for it at exit.
//
// Order: gather() -> gathered(local) (or failed); the local credentials go to
// the peer, the peer's come back into setRemote() -> connected(route) or
// failed. failed() comes at most once, and only before connected(): a path
// lost later shows as silence.
//
// Candidates travel as the SDP lines libnice writes, e.g.
// "a=candidate:1 1 UDP 2013266431 192.0.2.7 40123 typ host"
// (the same text without "a=" is accepted too).

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace ice {
struct Credentials {
    QString ufrag, pwd;
    QStringList candidates;
};
struct RelayConfig {
    QString host;  // address or name; empty: no relay and no STUN server
    quint16 port = 0;
    QString username, password;
};
enum class Route { Direct, Relay };

inline constexpr int kMaxDatagram = 1200;
inline constexpr int kGatherBoundMs = 5000;
inline constexpr int kCheckBoundMs = 15000;
// Remote input from the network is bounded: candidates beyond this are ignored.
inline constexpr int kMaxRemoteCandidates = 32;
}  // namespace ice

class IceSession : public QObject {
    Q_OBJECT
public:
    IceSession(bool controlling, const ice::RelayConfig& relay, QObject* parent = nullptr);
    ~IceSession() override;  // stops the thread, frees the agent and its relay allocation

    // Gathers every candidate, then emits gathered: within kGatherBoundMs, with
    // fewer candidates when the relay is silent. Only the first call counts.
    void gather();
    // Starts the checks (once the local gathering is over) -> connected, or
    // failed within kCheckBoundMs. Only the first call counts.
    void setRemote(const ice::Credentials& remote);
    // From the session's thread. False before connected, after failed, or for a datagram
    // larger than ice::kMaxDatagram.
    bool send(const QByteArray& datagram);
    // The route of the pair in use, once connected.
    std::optional<ice::Route> route() const;
    // True when the agent runs on a thread of its own (Qt's event dispatcher
    // is not GLib's), false when it runs in the session's thread.
    bool ownThread() const;

Q_SIGNALS:
    void gathered(const ice::Credentials& local);
    void connected(ice::Route route);
    void failed(const QString& why);  // English, for the log
    void received(const QByteArray& datagram);

private:
    struct Engine;
    std::unique_ptr<Engine> m_engine;
};
