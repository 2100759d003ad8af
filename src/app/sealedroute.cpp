/*
 * Adapters from the rendezvous client and IceSession to the call route's abstract ports.
 * ClientMailbox forwards sends and maps each send result onto rv::Delivery. iceSessionPaths()
 * builds a factory whose IcePath objects each wrap one IceSession and translate credentials,
 * routes and datagrams between the ice and rv types.
 */
#include "app/sealedroute.h"

#include "net/icesession.h"

void ClientMailbox::send(qint32 to, const QString& kind, const QString& call,
                         const QJsonObject& body, std::function<void(rv::Delivery)> done) {
    m_client.send(to, kind, call, body, [done = std::move(done)](rendezvous::SendResult r) {
        // Any result other than Sent or NotCapable counts as Failed.
        done(r == rendezvous::SendResult::Sent         ? rv::Delivery::Sent
             : r == rendezvous::SendResult::NotCapable ? rv::Delivery::NotCapable
                                                       : rv::Delivery::Failed);
    });
}

rv::Message ClientMailbox::message(const rendezvous::Message& m) {
    return rv::Message{m.from, m.kind, m.call, m.body};
}

namespace {

class IceSessionPath : public IcePath {
public:
    // The session is the context object of every connection, so the lambdas are disconnected when
    // the session, and with it this path, is destroyed.
    IceSessionPath(bool controlling, const ice::RelayConfig& relay, Handlers on)
        : m_on(std::move(on)), m_session(controlling, relay) {
        // Each handler is copied before it runs: the call may end this path
        // from inside it.
        QObject::connect(&m_session, &IceSession::gathered, &m_session,
                         [this](const ice::Credentials& c) {
                             const auto h = m_on.gathered;
                             h(rv::IceCredentials{c.ufrag, c.pwd, c.candidates});
                         });
        QObject::connect(&m_session, &IceSession::connected, &m_session, [this](ice::Route r) {
            const auto h = m_on.connected;
            h(r == ice::Route::Relay ? rv::IceRoute::Relay : rv::IceRoute::Direct);
        });
        QObject::connect(&m_session, &IceSession::failed, &m_session, [this](const QString& why) {
            const auto h = m_on.failed;
            h(why);
        });
        QObject::connect(&m_session, &IceSession::received, &m_session,
                         [this](const QByteArray& d) {
                             const auto h = m_on.received;
                             h(d);
                         });
    }
    void gather() override { m_session.gather(); }
    void setRemote(const rv::IceCredentials& r) override {
        m_session.setRemote(ice::Credentials{r.ufrag, r.pwd, r.candidates});
    }
    bool send(const QByteArray& datagram) override { return m_session.send(datagram); }

private:
    // Declared before m_session, so the session and its connections are destroyed first and no
    // handler runs after m_on is gone.
    Handlers m_on;
    IceSession m_session;
};

}  // namespace

IcePathFactory iceSessionPaths(const RendezvousClient& client) {
    // The factory holds the client by reference, so the client must outlive it and every path it
    // makes. The relay is read again for each new path.
    return [&client](bool controlling, IcePath::Handlers on) -> std::unique_ptr<IcePath> {
        ice::RelayConfig relay;
        // With no relay, or with an empty host, the path gets a default RelayConfig.
        if (const auto r = client.relay(); r && !r->host.isEmpty())
            relay = ice::RelayConfig{r->host, r->port, r->username, r->password};
        return std::make_unique<IceSessionPath>(controlling, relay, std::move(on));
    };
}
