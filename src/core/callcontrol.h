#pragma once
// The call state machine: placing, offering, ringing, answering, talking
// and hanging up, with the texts the user sees and the call-log entries.
// The main window shows its state through CallView; the network, the
// directory, the sound devices and the log are behind CallServices.
//
// Signalling texts between the two clients (compared without regard to
// case): the caller's NTI (an offer), "OK", "NOK", "NODEC" (the callee's
// answer), "RAC" (hang-up during a conversation).

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "core/callnetwork.h"
#include "core/clientsession.h"
#include "core/directoryrequests.h"

class Prompts;
class QTimer;

struct CallLogEntry {
    bool Outgoing = false;
    QString ResultText;
    QDateTime When;
    QString Interlocutor;
    qint32 DurationSeconds = 0;
    qint32 VolumeKo = 0;
};

class CallView {
public:
    virtual ~CallView() = default;
    virtual QString ntiField() const = 0;  // Edit1
    virtual void setNtiField(const QString& text) = 0;
    virtual QString ownNtiLabel() const = 0;              // Label63
    virtual void setStatusLine(const QString& text) = 0;  // Label8
    virtual void setPeerLine(const QString& text) = 0;    // Label7
    // Label18/Label19 shown and Image2/Image4 hidden, or the other way round.
    virtual void showAnswerButtons(bool shown) = 0;
    virtual void setDuration(const QString& text) = 0;  // LDuree
    virtual void resetRoundIndicator() = 0;             // Shape14 pale green
    virtual void bringToFront() = 0;
};

// The call network, and what only the client's calls use besides.
class CallServices : public CallNetwork {
public:
    virtual void openTMailPage() = 0;  // for the own NTI
    virtual QString ownNti() const = 0;
    virtual void openDevices(const QString& peerAddress) = 0;  // playback, then capture
    virtual void closeDevices() = 0;                           // capture, then playback
    virtual void setRinging(bool on) = 0;
    virtual void playSpeakerTune() = 0;
    virtual void addCallLogEntry(const CallLogEntry& entry) = 0;
    virtual Prompts& prompts() = 0;
    virtual void terminate() = 0;
};

class CallControl : public QObject {
    Q_OBJECT
public:
    // Idle: the call button places a call (dialling and ringing included). Conversation: from
    // the start of the conversation until its hang-up has finished; the call button hangs up.
    enum class State { Idle, Conversation };
    Q_ENUM(State)
    // A caller whose offer was delivered waits at most this long for the
    // answer: the longest ring delay, the answer step and a margin.
    static constexpr int kAnswerWaitMs = 60000;

    // timer10s and timerDuree are the main window's; timer10s's timeout is
    // connected here.
    CallControl(ClientSession& session, RingSettings& ring, CallView& view, CallServices& services,
                QTimer* timer10s, QTimer* timerDuree, QObject* parent = nullptr);

    void Label38Click();
    void Label18Click();
    void Label19Click();
    void Timer10sTimer();
    // A message that reached port 6711 from the address from. While a call
    // is placed, rings or is in conversation, only the peer's address
    // touches it: anyone else's message (acknowledged on the wire already)
    // changes nothing.
    void MsgServMSG(const QString& text, const QHostAddress& from);
    // Voice is heard only from the peer's address, from any of its ports.
    bool hearsVoiceFrom(const QHostAddress& from) const;
    // Closing the window during a conversation: "RAC" to the peer, then the
    // devices close; nothing is logged. A "RAC" that cannot be delivered
    // does not stop the close. done runs at the end.
    void hangUpForClose(std::function<void()> done);
    // The caller's wait for an answer ran out.
    void AnswerWaitTimeout();
    QTimer* answerWaitTimer() const { return m_answerWait; }

    State state() const { return m_state; }
    bool isIdle() const { return m_state == State::Idle; }

    // A whole decimal number that fits a signed 32-bit integer.
    static bool isValidNti(const QString& text) { return directory::toNti(text).has_value(); }
    // from is the address peerAddress names (an IPv4-mapped form too).
    static bool isPeerAddress(const QString& peerAddress, const QHostAddress& from);

Q_SIGNALS:
    void stateChanged(CallControl::State state);
    // An offer starts ringing, before the window is brought to the front.
    void ringing(const QString& caller);
    // The ring delay ran out without an answer.
    void missedCall(const QString& caller);

private:
    void setState(State state);
    void placeCall();
    void placeCallAnswered(const directory::LookUpAnswer& answer);
    void hangUp();
    void finishHangUp();
    void answerFromCallee(const QString& text);
    void incomingCall(const QString& nti);
    void lookUpOffer(const QString& nti);
    void incomingLookedUp(const QString& nti, const directory::LookUpAnswer& answer);
    bool StartConversation();
    void MsgMessageSent();
    void endAttemptWithoutConversation();
    void blink(const QString& text);
    void log(const QString& result, qint32 seconds = 0, qint32 volumeKo = 0);
    void offerTMailAfterFailure();
    void sendSignal(const QString& text, std::function<void(const QString&)> done);

    ClientSession& s;
    RingSettings& m_ring;
    CallView& m_view;
    CallServices& m_services;
    QTimer* m_timer10s;
    QTimer* m_timerDuree;
    QTimer* m_answerWait;
    State m_state = State::Idle;
    bool m_answerStep = false;
    bool m_hangingUp = false;
    bool m_ringing = false;  // from the ring until the answer has left
    int m_attempt = 0;       // a newer call button press supersedes a pending look-up
    // Offers arriving while one is being looked up: only the newest is looked
    // up next, so a flood of offers cannot queue a flood of requests.
    bool m_offerLookUpPending = false;
    QString m_nextOffer;
};

// Counting one voice datagram of n bytes (sent or received): the texts of
// its three statistics labels. The rate is the average since the
// conversation began and keeps its previous text during the first second.
struct TrafficTexts {
    QString packets;
    QString total;
    QString rate;  // empty: leave the label as it is
};
TrafficTexts countDatagram(qint32& packets, qint32& bytes, int n, int callSeconds);
