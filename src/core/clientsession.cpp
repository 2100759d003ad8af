/*
 * Implements ClientSession's read-only call properties by reading through its Call pointer, and
 * turns a gadget's properties into JSON. Each getter goes through fromCall, so while no call is
 * attached it answers with its type's empty value instead of touching a null pointer. gadgetJson
 * reads every property through the meta-object, so these getters are evaluated at the moment the
 * JSON is built.
 */
#include "core/clientsession.h"

#include <QJsonValue>
#include <QMetaProperty>

#include "core/callcontrol.h"

// Empty while no codec is chosen; otherwise the format's bytes as lowercase hex.
QString ClientSession::codecHex() const {
    return Codec ? QString::fromLatin1(Codec->toBytes().toHex()) : QString();
}

namespace {
// none defaults to a value-initialised T, so each getter here answers an empty text, false, 0 or
// an invalid date when Call is null.
template <typename T, typename F>
T fromCall(const CallControl* call, F read, T none = T()) {
    return call ? read(*call) : none;
}
}  // namespace

QString ClientSession::peerAddress() const {
    return fromCall<QString>(Call, [](const CallControl& c) { return c.peerAddress(); });
}
QString ClientSession::peerName() const {
    return fromCall<QString>(Call, [](const CallControl& c) { return c.peerName(); });
}
bool ClientSession::placingCall() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.placingCall(); });
}
bool ClientSession::callAccepted() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.callAccepted(); });
}
bool ClientSession::inConversation() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.talking(); });
}
bool ClientSession::muted() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.muted(); });
}
// routeName makes the route read empty both with no route and while the rendezvous route still
// seeks its path.
QString ClientSession::callRoute() const {
    return fromCall<QString>(Call,
                             [](const CallControl& c) { return call::routeName(c.facts().route); });
}
bool ClientSession::callSecure() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.facts().secure; });
}
QString ClientSession::callSas() const {
    return fromCall<QString>(Call, [](const CallControl& c) { return c.facts().sas; });
}
QString ClientSession::callCodec() const {
    return fromCall<QString>(Call, [](const CallControl& c) { return call::codecName(c.facts()); });
}
bool ClientSession::dialling() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.dialling(); });
}
bool ClientSession::messageInFlight() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.messageInFlight(); });
}
bool ClientSession::ringTimedOut() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.ringTimedOut(); });
}
bool ClientSession::missedCall() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.hasMissedCall(); });
}
bool ClientSession::statusBlink() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.facts().animation.blinking; });
}
bool ClientSession::blinkPhase() const {
    return fromCall<bool>(Call,
                          [](const CallControl& c) { return c.facts().animation.blinkPhase; });
}
int ClientSession::blinkTicks() const {
    return fromCall<int>(Call, [](const CallControl& c) { return c.facts().animation.blinkTicks; });
}
bool ClientSession::offeringTMail() const {
    return fromCall<bool>(Call, [](const CallControl& c) { return c.offeringTMail(); });
}
int ClientSession::dotCount() const {
    return fromCall<int>(Call, [](const CallControl& c) { return c.facts().animation.dotCount; });
}
QDateTime ClientSession::callStart() const {
    return fromCall<QDateTime>(Call, [](const CallControl& c) { return c.callStart(); });
}
int ClientSession::callSeconds() const {
    return fromCall<int>(Call, [](const CallControl& c) { return c.callSeconds(); });
}
// The only getter that captures the session: it passes the session's LoadingAddressBook to the
// call's status and keeps only baseText from the result.
QString ClientSession::statusText() const {
    return fromCall<QString>(
        Call, [this](const CallControl& c) { return c.status(LoadingAddressBook).baseText; });
}
qint32 ClientSession::sentPackets() const {
    return fromCall<qint32>(Call,
                            [](const CallControl& c) { return c.statistics().sentPackets(); });
}
qint32 ClientSession::sentBytes() const {
    return fromCall<qint32>(Call, [](const CallControl& c) { return c.statistics().sentBytes(); });
}
qint32 ClientSession::receivedPackets() const {
    return fromCall<qint32>(Call,
                            [](const CallControl& c) { return c.statistics().receivedPackets(); });
}
qint32 ClientSession::receivedBytes() const {
    return fromCall<qint32>(Call,
                            [](const CallControl& c) { return c.statistics().receivedBytes(); });
}
// This is on the monotonic clock, so it can be compared with another process's reading of that
// clock; 0 means no voice has come in yet.
qint64 ClientSession::firstVoiceMs() const {
    return fromCall<qint64>(Call,
                            [](const CallControl& c) { return c.statistics().firstReceivedMs(); });
}

// Starting at propertyOffset lists only the gadget's own properties, not any inherited ones.
QJsonObject gadgetJson(const QMetaObject& meta, const void* gadget) {
    QJsonObject out;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        // For READ properties this calls the getter, so call values are taken live from the call.
        const QVariant v = p.readOnGadget(gadget);
        // Dates are written by hand as ISO text, with an invalid date as an empty string. Every
        // other value goes through QJsonValue::fromVariant, which turns a QStringList into an
        // array.
        if (v.metaType() == QMetaType::fromType<QDateTime>()) {
            const QDateTime t = v.toDateTime();
            out.insert(QLatin1String(p.name()), t.isValid() ? t.toString(Qt::ISODate) : QString());
        } else {
            out.insert(QLatin1String(p.name()), QJsonValue::fromVariant(v));
        }
    }
    return out;
}
