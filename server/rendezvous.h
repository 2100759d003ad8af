#pragma once
// The rendezvous pages' shared parts: held polls and their budget, tokens,
// relay credentials.
//
//   POST /rv/hello          NTI=&pass= (form)  -> {"v":1,"token":T,"poll":S,"turn":{...}|null}
//   GET  /rv/poll?token=T&after=N              -> {"messages":[...],"last":N[,"replaced":true]}
//   POST /rv/send?token=T   {"to","kind","call","body"} (JSON, <= 4096 bytes) -> {"id":N}
//
// A poll with nothing waiting is held until a message for its subscriber
// arrives or the poll time runs out. Held polls are registered here so that
// a send on any worker thread wakes them on their own thread.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

namespace directory {

inline constexpr int kHeldPollsPerSubscriber = 2;

// What holds polls: a worker's HTTP front. Called on pollContext()'s thread.
class PollOwner {
public:
    virtual ~PollOwner() = default;
    virtual QObject* pollContext() = 0;
    virtual void pollWake(quint64 id) = 0;
    virtual void pollReplaced(quint64 id) = 0;
};

// Thread-safe. An owner removes its polls before it goes away.
class PollHub {
public:
    // Registers a held poll of nti; the oldest beyond kHeldPollsPerSubscriber
    // are told they are replaced (and leave the register).
    quint64 add(qint32 nti, PollOwner* owner);
    void remove(quint64 id);
    // Tells each held poll of nti to look at its mailbox.
    void wake(qint32 nti);
    int held() const;
    // A poll reads its mailbox before it is registered: a wake-up in between
    // would find nobody. Taken before the read, wakes() tells afterwards
    // whether nti may have been woken since (a second read is then due).
    quint64 wakes() const;
    bool wokenSince(qint32 nti, quint64 wakes) const;

    // Connections that carry polls, within a budget.
    bool acquireSlot(int max);
    void releaseSlot();
    int slotsTaken() const;

private:
    struct Entry {
        quint64 id;
        PollOwner* owner;
    };
    mutable QMutex m_mutex;
    QHash<qint32, QList<Entry>> m_byNti;
    QHash<quint64, qint32> m_ntiOf;
    quint64 m_next = 0;
    int m_slots = 0;
    // The latest wake-ups, by their count modulo the size.
    static constexpr int kRecentWakes = 1024;
    qint32 m_recent[kRecentWakes] = {};
    quint64 m_wakes = 0;
};

// 32 random bytes as 64 lower-case hex digits.
QByteArray newRendezvousToken();
// What the database keeps of a token: SHA-256, hex.
QByteArray rendezvousTokenHash(const QByteArray& token);
// The relay's shared-secret form: base64 of HMAC-SHA1(secret, username).
QByteArray relayPassword(const QByteArray& secret, const QByteArray& username);
// "turn:HOST:PORT" with a host and a port 1..65535.
bool validTurnUri(const QString& uri);

}  // namespace directory
