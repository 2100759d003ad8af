#pragma once
// The process-wide record of the client's directory and call state. The
// application owns it; the directory client and the windows read and write
// it, all on the UI thread. The call's fields are read-only views of the call.
//
// Each field is also a property of the gadget, next to its declaration, so
// that readers such as the automation endpoint list the fields from here.

#include <QDateTime>
#include <QJsonObject>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "voice/codecformat.h"

class CallControl;

struct ClientSession {
    Q_GADGET
public:
    Q_PROPERTY(QString OwnAddress MEMBER OwnAddress)
    QString OwnAddress;
    Q_PROPERTY(bool LoginAccepted MEMBER LoginAccepted)
    bool LoginAccepted = false;
    Q_PROPERTY(QStringList AnswerLines MEMBER AnswerLines)
    QStringList AnswerLines;
    // The directory's rendezvous pages said hello back: calls may take the new route.
    Q_PROPERTY(bool RendezvousReady MEMBER RendezvousReady)
    bool RendezvousReady = false;
    Q_PROPERTY(int RequestKind MEMBER RequestKind)
    int RequestKind = 0;  // 1 log-on, 2 look-up, 3 closing / end of call, 4 address book
    Q_PROPERTY(int RequestState MEMBER RequestState)
    int RequestState = 0;  // 0 pending, 1 answered, -1 failed
    // The call's values, read from the call (callcontrol.h) once the
    // application has made it; the call alone changes them.
    const CallControl* Call = nullptr;
    Q_PROPERTY(QString PeerAddress READ peerAddress)
    QString peerAddress() const;
    Q_PROPERTY(QString PeerName READ peerName)
    QString peerName() const;
    Q_PROPERTY(bool PlacingCall READ placingCall)
    bool placingCall() const;
    Q_PROPERTY(bool CallAccepted READ callAccepted)
    bool callAccepted() const;
    Q_PROPERTY(bool InConversation READ inConversation)
    bool inConversation() const;
    Q_PROPERTY(bool Muted READ muted)
    bool muted() const;
    // How the call travels: "compatible", "direct", "relay"; empty when idle
    // or while the new route still seeks its path.
    Q_PROPERTY(QString CallRoute READ callRoute)
    QString callRoute() const;
    Q_PROPERTY(bool CallSecure READ callSecure)
    bool callSecure() const;
    // The code both users compare; empty on a call in clear.
    Q_PROPERTY(QString CallSas READ callSas)
    QString callSas() const;
    // The voice codec: "GSM" or "Opus"; empty when idle or while the new
    // route still agrees on one.
    Q_PROPERTY(QString CallCodec READ callCodec)
    QString callCodec() const;
    Q_PROPERTY(int DatagramMs MEMBER DatagramMs)
    int DatagramMs = 40;  // sound per voice datagram; the settings window sets it
    // The microphone's echo cancellation, noise suppression and level
    // control, taken when a call opens the devices; the settings window sets it.
    Q_PROPERTY(bool EchoCancellation MEMBER EchoCancellation)
    bool EchoCancellation = true;
    Q_PROPERTY(bool Dialling READ dialling)
    bool dialling() const;
    Q_PROPERTY(bool MessageInFlight READ messageInFlight)
    bool messageInFlight() const;
    Q_PROPERTY(bool LoadingAddressBook MEMBER LoadingAddressBook)
    bool LoadingAddressBook = false;
    Q_PROPERTY(bool RestoringFromTray MEMBER RestoringFromTray)
    bool RestoringFromTray = false;
    Q_PROPERTY(bool RingTimedOut READ ringTimedOut)
    bool ringTimedOut() const;
    Q_PROPERTY(bool MissedCall READ missedCall)
    bool missedCall() const;
    Q_PROPERTY(bool StatusBlink READ statusBlink)
    bool statusBlink() const;
    Q_PROPERTY(bool BlinkPhase READ blinkPhase)
    bool blinkPhase() const;
    Q_PROPERTY(int BlinkTicks READ blinkTicks)
    int blinkTicks() const;
    Q_PROPERTY(bool OfferingTMail READ offeringTMail)
    bool offeringTMail() const;
    Q_PROPERTY(int DotCount READ dotCount)
    int dotCount() const;
    Q_PROPERTY(QDateTime CallStart READ callStart)
    QDateTime callStart() const;
    Q_PROPERTY(int CallSeconds READ callSeconds)
    int callSeconds() const;
    // The status line without a call event: "Pas de communication en cours" or, during a
    // conversation, "Communication avec".
    Q_PROPERTY(QString StatusText READ statusText)
    QString statusText() const;
    // CodecFormat: absent until chosen; read as the format's bytes in hex.
    Q_PROPERTY(QString CodecFormat READ codecHex)
    std::optional<CodecFormat> Codec;
    QString codecHex() const;

    Q_PROPERTY(bool FirstActivation MEMBER FirstActivation)
    bool FirstActivation = true;
    Q_PROPERTY(qint32 SentPackets READ sentPackets)
    qint32 sentPackets() const;
    Q_PROPERTY(qint32 SentBytes READ sentBytes)
    qint32 sentBytes() const;
    Q_PROPERTY(qint32 ReceivedPackets READ receivedPackets)
    qint32 receivedPackets() const;
    Q_PROPERTY(qint32 ReceivedBytes READ receivedBytes)
    qint32 receivedBytes() const;
    // The monotonic clock's milliseconds when this conversation's first
    // received voice went to the speaker; 0 until then.
    Q_PROPERTY(qint64 FirstVoiceMs READ firstVoiceMs)
    qint64 firstVoiceMs() const;
};

// The four ring settings; the settings window is their only writer.
struct RingSettings {
    Q_GADGET
public:
    Q_PROPERTY(bool RingEnabled MEMBER RingEnabled)
    bool RingEnabled = true;
    Q_PROPERTY(QString RingFile MEMBER RingFile)
    QString RingFile;
    Q_PROPERTY(bool SpeakerEnabled MEMBER SpeakerEnabled)
    bool SpeakerEnabled = true;
    Q_PROPERTY(qint32 RingDelay MEMBER RingDelay)
    qint32 RingDelay = 15;

    // The delay's range, as the settings window's arrows allow it.
    static constexpr qint32 kMinRingDelay = 10;
    static constexpr qint32 kMaxRingDelay = 45;
};

// Every property of a gadget as JSON, by its name: a date as ISO 8601 (empty
// when unset), a list of texts as an array.
QJsonObject gadgetJson(const QMetaObject& meta, const void* gadget);
template <typename Gadget>
QJsonObject gadgetJson(const Gadget& gadget) {
    return gadgetJson(Gadget::staticMetaObject, &gadget);
}
