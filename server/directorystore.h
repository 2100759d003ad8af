#pragma once
// Storage of the directory: subscribers with their presence, written
// messages, and the operator's settings. One DirectoryStore is one database
// connection and belongs to the thread that made it; several stores (threads,
// processes, server instances) may share one database.
//
// A database is named by "--db": a file name for SQLite, or
// "postgresql://[user[:password]@][host][:port]/dbname[?host=/socket/dir]".
// The schema is created and migrated on open.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <QMutex>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace directory {

inline constexpr const char* kMailboxChannel = "brivox_mailbox";

struct Subscriber {
    qint32 nti = 0;
    QByteArray passwordHash;
    QString lastName;
    QString firstName;
    QString company;
    QString address;         // empty: not connected
    qint64 lastSeen = 0;     // seconds since the epoch of the last request
    qint64 inCallSince = 0;  // 0: no in-call mark
    QString logonFrom;       // the address the accepted log-on came from
    // A service (the echo test) takes up to maxCalls calls at once; 0: an
    // ordinary subscriber, in one call or none.
    int maxCalls = 0;
    int calls = 0;  // a service's calls in progress, as its look-ups and reports count them
};

struct Message {
    qint64 id = 0;
    qint32 sender = 0;
    QString senderName;
    QString body;
    qint64 createdAt = 0;
    bool read = false;
};

// A message waiting in a subscriber's rendezvous mailbox.
struct MailboxMessage {
    qint64 id = 0;
    qint32 recipient = 0;
    qint32 sender = 0;
    QString kind;
    QString call;
    QByteArray body;  // a JSON object, compact
    qint64 createdAt = 0;
};

class DirectoryStore {
public:
    // connectionName must be unique per live store in the process.
    DirectoryStore(const QString& dbSpec, const QString& connectionName);
    ~DirectoryStore();
    DirectoryStore(const DirectoryStore&) = delete;
    DirectoryStore& operator=(const DirectoryStore&) = delete;

    // Opens the connection and brings the schema to the current version.
    bool open();
    QString lastError() const { return m_error; }

    // Found: true and *out filled; not found: true and *found false.
    bool subscriber(qint32 nti, std::optional<Subscriber>* out);
    bool subscribers(const QList<qint32>& ntis, QHash<qint32, Subscriber>* out);
    bool allSubscribers(QList<Subscriber>* out);
    bool search(const QString& text, int limit, QList<Subscriber>* out);

    enum class AddResult { Added, Exists, Failed };
    AddResult addSubscriber(const Subscriber& s, qint64 now);
    // Assigns the next free NTI (above every existing one, at least firstNti).
    bool signUp(Subscriber s, qint64 now, qint32 firstNti, qint32* assigned);
    // *found false when there is no such NTI.
    bool setPasswordHash(qint32 nti, const QByteArray& hash, bool* found);

    // address: where peers call; from: where the request came from.
    bool logOn(qint32 nti, const QString& address, const QString& from, qint64 now);
    bool logOff(qint32 nti, qint64 now);
    // countCall: the callee's look-up of a service, one more call for it.
    bool setInCall(qint32 nti, qint64 now, bool countCall = false);
    // One call less for a service; the in-call mark goes with the last.
    bool clearInCall(qint32 nti, qint64 now);
    // *found false when there is no such NTI.
    bool setMaxCalls(qint32 nti, int maxCalls, bool* found);
    bool touch(qint32 nti, qint64 now);

    bool unreadCount(qint32 nti, int* count);
    bool addMessage(qint32 recipient, qint32 sender, const QString& senderName, const QString& body,
                    qint64 now);
    // The newest messages, all marked read in the same transaction.
    bool takeMessages(qint32 nti, int limit, QList<Message>* out);

    // Failed authentications per key (an NTI at an address, an address), in
    // windows that start at the first failure: counts of windows started
    // after since.
    bool failureCounts(const QString& a, const QString& b, qint64 since, int* countA, int* countB);
    bool recordFailure(const QString& key, qint64 now, qint64 windowSeconds);

    // Rendezvous sessions, keyed by the hash of their token. A subscriber
    // keeps at most keepPerNti of them, the most recently active.
    bool addRendezvousSession(const QByteArray& tokenHash, qint32 nti, qint64 now, int keepPerNti);
    // *nti empty when no session with this hash was active after since;
    // *lastPoll: when its latest poll was due to be answered.
    bool rendezvousSession(const QByteArray& tokenHash, qint64 since, std::optional<qint32>* nti,
                           qint64* lastPoll = nullptr);
    // A poll of the session started, to be answered by answeredBy at the
    // latest: the session counts as polling until then.
    bool touchRendezvousPoll(const QByteArray& tokenHash, qint64 now, qint64 answeredBy);
    bool polledSince(qint32 nti, qint64 since, bool* polled);

    // The caller's look-up of a callee, which allows an offer to it for a while.
    bool recordLookUp(qint32 caller, qint32 callee, qint64 now);
    bool lookedUpSince(qint32 caller, qint32 callee, qint64 since, bool* found);
    // An offer's call between two subscribers; later messages of the call
    // must name it.
    bool recordCall(const QString& call, qint32 caller, qint32 callee, qint64 now);
    bool callBetween(const QString& call, qint32 a, qint32 b, qint64 since, bool* found);

    // Messages of nti created after since.
    bool mailboxCount(qint32 nti, qint64 since, int* count);
    // Stores the message and assigns its id; on PostgreSQL, notifies
    // kMailboxChannel with the recipient's NTI.
    bool addMailboxMessage(MailboxMessage* message);
    // Deletes nti's messages up to after and those created before since, then
    // reads up to limit of the rest in id order.
    bool takeMailbox(qint32 nti, qint64 after, qint64 since, int limit, QList<MailboxMessage>* out);
    // Forgets what ran out: messages created before messagesBefore, look-ups
    // and calls before linksBefore, sessions inactive since sessionsBefore.
    bool sweepRendezvous(qint64 messagesBefore, qint64 linksBefore, qint64 sessionsBefore);
    bool isPostgres() const { return m_postgres; }
    // PostgreSQL only: calls onNotify(nti) in this thread for every mailbox
    // notification, whichever instance sent it. Use a connection that runs no
    // queries meanwhile.
    bool listenMailbox(QObject* context, std::function<void(qint32)> onNotify);

    bool setting(const QString& name, QString* value);
    bool setSetting(const QString& name, const QString& value);

private:
    // Inserts one subscriber inside the caller's transaction.
    bool insertSubscriber(const Subscriber& s, qint64 now);
    QSqlQuery& prepared(const char* sql);
    bool exec(QSqlQuery& q);
    bool execSql(const QString& sql);
    std::unique_lock<QMutex> writeGuard();
    bool begin();
    bool commit();
    void rollback();
    bool migrate();
    bool fail(const QString& what, const QString& detail);
    static Subscriber readSubscriber(const QSqlQuery& q);

    QString m_spec;
    QString m_connectionName;
    bool m_postgres = false;
    QString m_error;
    quint64 m_failuresRecorded = 0;
    std::unique_lock<QMutex> m_transactionLock;
    QHash<const char*, std::shared_ptr<QSqlQuery>> m_queries;
    QHash<qsizetype, std::shared_ptr<QSqlQuery>> m_batchQueries;
};

}  // namespace directory
