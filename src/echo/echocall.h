#pragma once
// One call at a time to the echo service, as an ordinary callee:
//   offer (the caller's NTI) -> look-up of the caller -> one ring period ->
//   "OK" -> conversation (greeting, echo, goodbye) -> "RAC" -> end of call
//   reported to the directory.
// Only the peer's address touches a call: an offer is taken only when it
// comes from the address the directory gives for the NTI it names; during a
// call, messages and datagrams from any other address change nothing. Any
// message from the peer during the conversation ends it, unanswered.
// A call set busy answers a confirmed offer "NOK" instead of ringing.

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "core/callnetwork.h"
#include "core/directoryrequests.h"
#include "echo/echovoice.h"

class QTimer;

// The client's call network, and the voice datagrams the service sends itself.
class EchoServices : public CallNetwork {
public:
    // Voice to the peer's port 9555.
    virtual void sendDatagram(const QString& host, const QByteArray& bytes) = 0;
};

struct EchoSettings {
    int ringMs = 2000;
    int callMs = 60000;  // conversation before the goodbye
    int delayMs = 1000;
    QByteArray greeting;  // WAV49 blocks
    QByteArray goodbye;
};

class EchoCall : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, LookingUp, Ringing, Answering, Talking, HangingUp };
    Q_ENUM(State)

    // How the last call ended, for its log line.
    struct Summary {
        QString callerNti;
        QString peerAddress;
        QString peerName;
        QDateTime start;
        bool answered = false;
        int seconds = 0;
        QString end;  // "time limit", "caller hung up", "shutdown", or why it failed
        EchoVoice::Counters voice;
    };

    EchoCall(EchoServices& services, EchoSettings settings, QObject* parent = nullptr);
    ~EchoCall() override;

    // A signalling message, with the address it came from.
    void message(const QString& text, const QHostAddress& from);
    // A voice datagram, with the address it came from.
    void datagram(const QByteArray& bytes, const QHostAddress& from);
    // Hangs up a call in progress ("RAC" during a conversation), reports its
    // end and then runs done; at once when idle.
    void shutdown(std::function<void()> done);

    State state() const { return m_state; }
    bool idle() const { return m_state == State::Idle; }
    QString peerAddress() const { return m_peer; }
    // Where the offer in progress came from (null when idle).
    QHostAddress caller() const { return idle() ? QHostAddress() : m_offerFrom; }
    // For the next offer: the service has no room for another conversation.
    void setBusy(bool busy) { m_busy = busy; }
    bool busy() const { return m_busy; }

signals:
    void stateChanged(EchoCall::State state);
    // Once per call attempt that got past the offer, when it is over.
    void callEnded(const EchoCall::Summary& summary);
    void ignored(const QString& what, const QHostAddress& from);

private:
    void setState(State state);
    void lookedUp(const directory::LookUpAnswer& answer);
    void answer();
    void startConversation();
    void tick();
    void hangUp(const QString& why);
    void end(const QString& why);
    bool fromPeer(const QHostAddress& from) const;

    EchoServices& m_services;
    EchoSettings m_settings;
    State m_state = State::Idle;
    int m_attempt = 0;  // callbacks of an attempt that has ended are ignored
    QHostAddress m_offerFrom;
    bool m_busy = false;
    // The directory counted this attempt among our calls: its end is reported.
    bool m_counted = false;
    QString m_peer;
    Summary m_summary;
    QTimer* m_ringTimer;
    QTimer* m_voiceTimer;
    QTimer* m_limitTimer;
    QElapsedTimer m_clock;
    qint64 m_talkStartMs = 0;
    std::unique_ptr<EchoVoice> m_voice;
    std::function<void()> m_shutdownDone;
};
Q_DECLARE_METATYPE(EchoCall::Summary)
