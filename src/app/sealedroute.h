#pragma once
// The rendezvous route's parts as the call's route uses them: the directory's
// mailbox through the rendezvous client, and one ICE session per call through
// the relay the directory named at hello.

#include <memory>

#include "core/rendezvousclient.h"
#include "core/rendezvousports.h"

class ClientMailbox : public RendezvousMailbox {
public:
    explicit ClientMailbox(RendezvousClient& client) : m_client(client) {}
    bool ready() const override { return m_client.ready(); }
    void send(qint32 to, const QString& kind, const QString& call, const QJsonObject& body,
              std::function<void(rv::Delivery)> done) override;
    static rv::Message message(const rendezvous::Message& m);

private:
    RendezvousClient& m_client;
};

// Paths over IceSession, with the client's relay of the moment.
IcePathFactory iceSessionPaths(const RendezvousClient& client);
