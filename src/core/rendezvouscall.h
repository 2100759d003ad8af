#pragma once
// One call on the rendezvous route, either side: the offer and answer through
// the directory's mailbox, the key agreement with the caller's key committed
// first, the ICE path, the key check, and the call's signals and voice sealed
// over that path. The call (callcontrol.h) drives it and hears of it.
//
// Mailbox messages of a call (JSON bodies, keys and commitments in hex):
//   offer   caller -> callee  {v:1, codecs:["Opus","GSM"], commit, ice:{ufrag, pwd, candidates}}
//   answer  callee -> caller  {v:1, codecs:[the one chosen], pub, ice:{...}}
//   reveal  caller -> callee  {pub}
//   signal  either            {seal: base64 of the sealed Signal datagram also sent over ICE}
//   cancel  caller -> callee  {}
// The callee chooses Opus when the offer lists it, else GSM; an offer with
// neither is not answered, an answer naming neither fails the call.
// Sealed datagrams over ICE: Voice (WAV49 blocks, or one Opus packet behind
// its 16-bit sequence number), Signal ("OK", "NOK",
// "NODEC", "RAC"), Ack (the signal's seq, 8 bytes big-endian), Confirm (one
// byte: 0 "not heard you yet", 1 "heard you", 2 the reply to either).
// Once a side has heard its peer it says "heard you" every kPathWatchMs,
// so that a path that carries nothing of the peer's for kPathLostMs (no
// voice, no keep-alive) is known dead and the call ends: the route has no
// other way to tell a silent peer from a lost one.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/calltimers.h"
#include "core/rendezvousports.h"
#include "net/callcrypto.h"
#include "voice/callcodec.h"

class RendezvousCall : public QObject {
    Q_OBJECT
public:
    static constexpr int kResendMs = 300;
    static constexpr int kResends = 10;
    static constexpr int kKeyCheckMs = 10000;
    // Callee: from its answer to the caller's key, which the caller sends
    // as soon as the answer reaches it; a caller gone meanwhile never does.
    static constexpr int kRevealWaitMs = 15000;
    static constexpr int kPathWatchMs = 2000;
    static constexpr int kPathLostMs = 10000;
    static constexpr int kMaxCandidates = 32;

    RendezvousCall(RendezvousMailbox& mailbox, IcePathFactory ice,
                   TimerSource& timers = systemTimers(), QObject* parent = nullptr);
    ~RendezvousCall() override;

    // The directory takes the new route: a call may try it.
    bool available() const { return m_mailbox.ready(); }
    // A call on this route is under way (prepared, offered or answered).
    bool active() const { return m_state != State::Idle; }
    // The voice codec: chosen by the callee from the offer, read by the
    // caller from the answer; GSM before that.
    CallCodec codec() const { return m_codec; }
    // What this client takes, best first (the default: both, Opus first).
    // An empty list is ignored.
    void setCodecs(const QList<CallCodec>& codecs) {
        if (!codecs.isEmpty())
            m_codecs = codecs;
    }

    // Caller: while the look-up runs, a call id, a key pair and the ICE
    // gathering.
    void prepare(qint32 ownNti, qint32 calleeNti);
    // Caller, once the look-up named the callee: the offer, as soon as the
    // gathering is over. done(false) when it cannot be delivered (the callee
    // or the directory cannot take this route): nothing of it remains, the
    // call takes the original route.
    void offer(std::function<void(bool delivered)> done);
    // Callee, once the offer rings here: the answer, as soon as the gathering
    // is over.
    void answer(qint32 ownNti);
    // "OK", "NOK", "NODEC", "RAC": sealed, over ICE and through the mailbox.
    // A signal given before the keys are agreed waits for them. written runs
    // when it first leaves, done (empty error) once the peer or the directory
    // has it.
    void sendSignal(const QString& text, std::function<void()> written,
                    std::function<void(const QString& error)> done);
    // One datagram of voice; false when the path is not there (yet).
    bool sendVoice(const QByteArray& blocks);
    // The call is over here. cancel: the caller tells the callee through the
    // mailbox (it may still ring). Signals still on their way end with an
    // error. left runs once the cancel has left (taken or refused by the
    // directory), at once when there is none to send.
    void end(bool cancel = false, std::function<void()> left = nullptr);

    // Every message the mailbox delivers.
    void received(const rv::Message& message);

Q_SIGNALS:
    // Callee: an offer, to be looked up like one on port 6711.
    void offered(qint32 from);
    void keysAgreed(const QString& sas);
    void routeFound(rv::IceRoute route);
    void signalReceived(const QString& text);
    void voiceReceived(const QByteArray& blocks);
    // Callee: the caller gave up before the conversation.
    void cancelled();
    // The route failed once chosen; text is what the window says. The call
    // must end: there is no way back to clear.
    void failed(const QString& text);

private:
    enum class State { Idle, Preparing, Offering, AwaitingAnswer, Offered, Answered, Keyed };
    struct Pending {
        quint64 seq = 0;
        QByteArray sealed;
        int resends = 0;
        bool mailboxFailed = false;
        bool mailboxPending = true;
        std::function<void(const QString&)> done;
    };
    struct Queued {
        QString text;
        std::function<void()> written;
        std::function<void(const QString&)> done;
    };

    void reset();
    void fail(const QString& text);
    void dropPending(const QString& error);
    IcePath::Handlers handlers();
    void gathered(const rv::IceCredentials& local);
    void connected(rv::IceRoute route);
    void iceFailed(const QString& why);
    void sendOffer();
    void sendAnswer();
    void answerReceived(const rv::Message& m);
    void revealReceived(const rv::Message& m);
    bool agreeKeys(const QByteArray& peerPublic);
    void datagram(const QByteArray& bytes);
    void seal(const QString& text, std::function<void()> written,
              std::function<void(const QString&)> done);
    void finishSignal(quint64 seq, const QString& error);
    void tick();
    void sendConfirm(quint8 heard);
    void watchPath();
    bool checksDone() const { return m_heard && m_peerHeard; }

    RendezvousMailbox& m_mailbox;
    IcePathFactory m_iceFactory;
    std::unique_ptr<CallTimer> m_resend;
    std::unique_ptr<CallTimer> m_keyCheck;
    std::unique_ptr<CallTimer> m_revealWait;
    std::unique_ptr<CallTimer> m_pathWatch;

    State m_state = State::Idle;
    int m_generation = 0;  // callbacks of an ended call change nothing
    bool m_caller = false;
    qint32 m_ownNti = 0;
    qint32 m_peerNti = 0;
    QString m_callId;
    secure::KeyPair m_pair;
    QByteArray m_peerCommit;
    QByteArray m_peerPublic;
    CallCodec m_codec = CallCodec::Gsm;
    QList<CallCodec> m_codecs{CallCodec::Opus, CallCodec::Gsm};
    std::unique_ptr<IcePath> m_ice;
    // Paths of ended calls, freed from the event loop: an end may come from
    // inside one of their own events.
    std::vector<std::unique_ptr<IcePath>> m_retired;
    std::optional<rv::IceCredentials> m_local;
    std::optional<rv::IceCredentials> m_remote;
    std::function<void(bool)> m_offerDone;
    bool m_answerWanted = false;
    std::unique_ptr<secure::SealedChannel> m_channel;
    bool m_connected = false;
    bool m_heard = false;      // a datagram of the peer opened: our keys match
    bool m_peerHeard = false;  // the peer said it opened ours
    int m_silentMs = 0;        // since the peer's last datagram, by path watch steps
    QList<Pending> m_pending;
    QList<Queued> m_queued;  // signals given before the keys
};
