#pragma once
// What a call on the rendezvous route uses around it: the directory's
// mailbox (the rendezvous client's sends and polls) and one ICE path per
// call. The program gives the real ones; tests give fakes.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace rv {
// A mailbox send: delivered to the directory, refused because the callee
// cannot take the new route, or lost for any other reason.
enum class Delivery { Sent, NotCapable, Failed };
struct Message {
    qint32 from = 0;
    QString kind;  // offer, answer, reveal, signal, cancel
    QString call;  // 32 hex digits
    QJsonObject body;
};
struct IceCredentials {
    QString ufrag, pwd;
    QStringList candidates;
};
enum class IceRoute { Direct, Relay };
}  // namespace rv

class RendezvousMailbox {
public:
    virtual ~RendezvousMailbox() = default;
    // The directory said hello back: the new route may be tried.
    virtual bool ready() const = 0;
    virtual void send(qint32 to, const QString& kind, const QString& call, const QJsonObject& body,
                      std::function<void(rv::Delivery)> done) = 0;
};

// One call's ICE agent. Its events come back through the handlers given when
// it was made, on the caller's thread; none after it is destroyed.
class IcePath {
public:
    struct Handlers {
        std::function<void(const rv::IceCredentials&)> gathered;
        std::function<void(rv::IceRoute)> connected;
        std::function<void(const QString& why)> failed;  // gathering or checks
        std::function<void(const QByteArray&)> received;
    };
    virtual ~IcePath() = default;
    virtual void gather() = 0;
    virtual void setRemote(const rv::IceCredentials& remote) = 0;
    // False before connected.
    virtual bool send(const QByteArray& datagram) = 0;
};
// controlling: the caller's side.
using IcePathFactory =
    std::function<std::unique_ptr<IcePath>(bool controlling, IcePath::Handlers handlers)>;
