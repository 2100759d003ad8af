#pragma once
// The process-wide record of the client's directory and call state. The main
// window owns it; the directory client, the call state machine and the
// statistics read and write it, all on the UI thread.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

#include "voice/codecformat.h"

struct ClientSession {
    QString OwnAddress;
    bool LoginAccepted = false;
    QStringList AnswerLines;
    int RequestKind = 0;   // 1 log-on, 2 look-up, 3 closing / end of call, 4 address book
    int RequestState = 0;  // 0 pending, 1 answered, -1 failed
    QString PeerAddress;
    QString PeerName;
    bool PlacingCall = false;
    bool CallAccepted = false;
    bool InConversation = false;
    int DatagramMs = 40;  // sound per voice datagram; the settings window sets it
    bool Dialling = false;
    bool MessageInFlight = false;
    bool LoadingAddressBook = false;
    bool RestoringFromTray = false;
    bool RingTimedOut = false;
    bool MissedCall = false;
    bool StatusBlink = false;
    bool BlinkPhase = false;
    int BlinkTicks = 0;
    bool OfferingTMail = false;
    int DotCount = 0;
    QDateTime CallStart;
    int CallSeconds = 0;
    QString StatusText;
    std::optional<CodecFormat> Codec;  // CodecFormat: absent until chosen
    bool FirstActivation = true;
    qint32 SentPackets = 0;
    qint32 SentBytes = 0;
    qint32 ReceivedPackets = 0;
    qint32 ReceivedBytes = 0;
};

// The four ring settings; the settings window is their only writer.
struct RingSettings {
    bool RingEnabled = true;
    QString RingFile;
    bool SpeakerEnabled = true;
    qint32 RingDelay = 15;

    // The delay's range, as the settings window's arrows allow it.
    static constexpr qint32 kMinRingDelay = 10;
    static constexpr qint32 kMaxRingDelay = 45;
};
