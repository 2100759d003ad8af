#pragma once
// The process-wide record of the client's directory and call state. The
// application owns it; the directory client, the call state machine and the
// statistics read and write it, all on the UI thread.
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

struct ClientSession {
    Q_GADGET
public:
    Q_PROPERTY(QString OwnAddress MEMBER OwnAddress)
    QString OwnAddress;
    Q_PROPERTY(bool LoginAccepted MEMBER LoginAccepted)
    bool LoginAccepted = false;
    Q_PROPERTY(QStringList AnswerLines MEMBER AnswerLines)
    QStringList AnswerLines;
    Q_PROPERTY(int RequestKind MEMBER RequestKind)
    int RequestKind = 0;  // 1 log-on, 2 look-up, 3 closing / end of call, 4 address book
    Q_PROPERTY(int RequestState MEMBER RequestState)
    int RequestState = 0;  // 0 pending, 1 answered, -1 failed
    Q_PROPERTY(QString PeerAddress MEMBER PeerAddress)
    QString PeerAddress;
    Q_PROPERTY(QString PeerName MEMBER PeerName)
    QString PeerName;
    Q_PROPERTY(bool PlacingCall MEMBER PlacingCall)
    bool PlacingCall = false;
    Q_PROPERTY(bool CallAccepted MEMBER CallAccepted)
    bool CallAccepted = false;
    Q_PROPERTY(bool InConversation MEMBER InConversation)
    bool InConversation = false;
    Q_PROPERTY(int DatagramMs MEMBER DatagramMs)
    int DatagramMs = 40;  // sound per voice datagram; the settings window sets it
    Q_PROPERTY(bool Dialling MEMBER Dialling)
    bool Dialling = false;
    Q_PROPERTY(bool MessageInFlight MEMBER MessageInFlight)
    bool MessageInFlight = false;
    Q_PROPERTY(bool LoadingAddressBook MEMBER LoadingAddressBook)
    bool LoadingAddressBook = false;
    Q_PROPERTY(bool RestoringFromTray MEMBER RestoringFromTray)
    bool RestoringFromTray = false;
    Q_PROPERTY(bool RingTimedOut MEMBER RingTimedOut)
    bool RingTimedOut = false;
    Q_PROPERTY(bool MissedCall MEMBER MissedCall)
    bool MissedCall = false;
    Q_PROPERTY(bool StatusBlink MEMBER StatusBlink)
    bool StatusBlink = false;
    Q_PROPERTY(bool BlinkPhase MEMBER BlinkPhase)
    bool BlinkPhase = false;
    Q_PROPERTY(int BlinkTicks MEMBER BlinkTicks)
    int BlinkTicks = 0;
    Q_PROPERTY(bool OfferingTMail MEMBER OfferingTMail)
    bool OfferingTMail = false;
    Q_PROPERTY(int DotCount MEMBER DotCount)
    int DotCount = 0;
    Q_PROPERTY(QDateTime CallStart MEMBER CallStart)
    QDateTime CallStart;
    Q_PROPERTY(int CallSeconds MEMBER CallSeconds)
    int CallSeconds = 0;
    Q_PROPERTY(QString StatusText MEMBER StatusText)
    QString StatusText;
    // CodecFormat: absent until chosen; read as the format's bytes in hex.
    Q_PROPERTY(QString CodecFormat READ codecHex)
    std::optional<CodecFormat> Codec;
    QString codecHex() const;

    Q_PROPERTY(bool FirstActivation MEMBER FirstActivation)
    bool FirstActivation = true;
    Q_PROPERTY(qint32 SentPackets MEMBER SentPackets)
    qint32 SentPackets = 0;
    Q_PROPERTY(qint32 SentBytes MEMBER SentBytes)
    qint32 SentBytes = 0;
    Q_PROPERTY(qint32 ReceivedPackets MEMBER ReceivedPackets)
    qint32 ReceivedPackets = 0;
    Q_PROPERTY(qint32 ReceivedBytes MEMBER ReceivedBytes)
    qint32 ReceivedBytes = 0;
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
