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
    // A log-on ends the polls its subscriber no longer holds (a client that
    // says no hello after it is not reachable by rendezvous); a log-off ends
    // the rendezvous sessions and their waiting messages.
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

    // A poll of a session: whose it is, and which of the session's polls.
    struct PollMark {
        qint32 nti = 0;
        qint64 seq = 0;
    };
    // Starts a poll of the session active after activeSince: deletes its
    // subscriber's messages up to after and those created before since, reads
    // up to limit of the rest, and marks the session polling until heldUntil,
    // or until now when messages were read (they answer the poll at once).
    // *mark empty when there is no such session.
    bool startPoll(const QByteArray& tokenHash, qint64 activeSince, qint64 now, qint64 heldUntil,
                   qint64 after, qint64 since, int limit, std::optional<PollMark>* mark,
                   QList<MailboxMessage>* out);
    // Reads the poll's messages as startPoll does, without deleting; when any
    // are read the poll ends now.
    bool pollMessages(const QByteArray& tokenHash, const PollMark& mark, qint64 after, qint64 since,
                      int limit, qint64 now, QList<MailboxMessage>* out);
    // The poll ended now (unless a newer poll of the session started since).
    bool endPoll(const QByteArray& tokenHash, const PollMark& mark, qint64 now);

    // The caller's look-up of a callee, which allows an offer to it for a while.
    bool recordLookUp(qint32 caller, qint32 callee, qint64 now);
    // An offer's call between two subscribers; later messages of the call
    // must name it.
    bool recordCall(const QString& call, qint32 caller, qint32 callee, qint64 now);

    // What decides a send, read at once. sender empty: no session with the
    // token active after activeSince. allowed: for an offer, the sender looked
    // the recipient up after lookUpSince; else both share the call, offered
    // after callSince. capable: the recipient polls, or did after pollSince.
    // waiting: the recipient's messages created after messagesSince.
    struct SendCheck {
        std::optional<qint32> sender;
        bool allowed = false;
        bool capable = false;
        int waiting = 0;
    };
    bool checkSend(const QByteArray& tokenHash, qint64 activeSince, qint32 to, bool offer,
                   const QString& call, qint64 lookUpSince, qint64 callSince, qint64 pollSince,
                   qint64 messagesSince, SendCheck* out);

    // Messages of nti created after since.
    bool mailboxCount(qint32 nti, qint64 since, int* count);
    // Stores the message and assigns its id; on PostgreSQL, notifies
    // kMailboxChannel with the recipient's NTI.
    bool addMailboxMessage(MailboxMessage* message);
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
    // Mailbox rows from column first on, as startPoll and pollMessages read them.
    static void readMailbox(QSqlQuery& q, int first, qint32 nti, QList<MailboxMessage>* out);
    // SQLite's poll: one statement at a time.
    bool takeMailbox(qint32 nti, qint64 after, qint64 since, int limit, QList<MailboxMessage>* out);
    // The messages waiting after id `after`, not older than since (appended to out).
    bool readMailboxAfter(qint32 nti, qint64 after, qint64 since, int limit,
                          QList<MailboxMessage>* out);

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
