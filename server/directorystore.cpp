/*
 * Keeps one named Qt SQL connection to a SQLite file or a PostgreSQL URL and serves the
 * directory's data through it: subscriber records, stored messages, failed-authentication
 * counters, rendezvous sessions with their mailbox and links, and settings. open() must succeed
 * before any other call; it creates or migrates the schema to kSchemaVersion. Each statement is
 * prepared once per SQL text and reused, so callers rebind every marker before each exec. On
 * SQLite every write runs under the process-wide sqliteWriters mutex, taken through writeGuard()
 * or held by begin() until commit() or rollback(). Each method returns false after fail() has set
 * lastError and logged it.
 */
#include "directorystore.h"

#include "log.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace directory {
namespace {

// Equals the number of entries migrations() returns; migrate() runs steps[version] for each
// version below this, so a new migration entry needs this raised by one.
constexpr int kSchemaVersion = 5;

// The order here is the order readSubscriber reads by index 0 to 10; the single-subscriber,
// full-list and search queries spell out the same list literally.
const char* const kSubscriberColumns =
    "nti, password_hash, last_name, first_name, company, address, last_seen, in_call_since, "
    "logon_from, max_calls, calls";

// The id column's type is the only difference between the engines. Deleting a subscriber deletes
// its messages through ON DELETE CASCADE, which SQLite applies only because open() turns
// foreign_keys on.
QString messagesTable(bool postgres) {
    return QStringLiteral(
               "CREATE TABLE IF NOT EXISTS messages ("
               "id %1,"
               "recipient INTEGER NOT NULL REFERENCES subscribers(nti) ON DELETE CASCADE,"
               "sender INTEGER NOT NULL,"
               "sender_name TEXT NOT NULL,"
               "body TEXT NOT NULL,"
               "created_at BIGINT NOT NULL,"
               "is_read INTEGER NOT NULL DEFAULT 0)")
        .arg(postgres ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                      : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT"));
}

// Each entry brings the schema from version (index) to version (index + 1).
QList<QStringList> migrations(bool postgres) {
    // Indexed by the version a database is at: one at version 2 runs entries 2, 3 and 4 on open,
    // recording 3, 4 and then 5 as each finishes, all inside one transaction.
    return {{
                QStringLiteral("CREATE TABLE IF NOT EXISTS subscribers ("
                               "nti INTEGER PRIMARY KEY,"
                               "password_hash TEXT NOT NULL,"
                               "last_name TEXT NOT NULL,"
                               "first_name TEXT NOT NULL,"
                               "company TEXT NOT NULL,"
                               "created_at BIGINT NOT NULL,"
                               "address TEXT,"
                               "last_seen BIGINT NOT NULL DEFAULT 0,"
                               "in_call_since BIGINT)"),
                messagesTable(postgres),
                QStringLiteral("CREATE INDEX IF NOT EXISTS messages_recipient "
                               "ON messages (recipient, is_read)"),
                QStringLiteral("CREATE TABLE IF NOT EXISTS settings ("
                               "name TEXT PRIMARY KEY, value TEXT NOT NULL)"),
            },
            {
                // Where the client's log-on came from, and failed log-ons counted
                // in the database so that every instance sees the same limits.
                QStringLiteral("ALTER TABLE subscribers ADD COLUMN logon_from TEXT"),
                QStringLiteral("CREATE TABLE IF NOT EXISTS auth_failures ("
                               "key TEXT PRIMARY KEY,"
                               "window_start BIGINT NOT NULL,"
                               "failures INTEGER NOT NULL)"),
                QStringLiteral("CREATE INDEX IF NOT EXISTS auth_failures_window "
                               "ON auth_failures (window_start)"),
            },
            {
                // Services that take many calls at once, and their count.
                QStringLiteral("ALTER TABLE subscribers ADD COLUMN max_calls INTEGER NOT NULL "
                               "DEFAULT 0"),
                QStringLiteral("ALTER TABLE subscribers ADD COLUMN calls INTEGER NOT NULL "
                               "DEFAULT 0"),
                // The echo-test subscriber as add-service-echo made it (below
                // the NTIs sign-up hands out) becomes such a service.
                QStringLiteral("UPDATE subscribers SET max_calls = 50 WHERE nti = 1000 AND "
                               "last_name = 'd''écho' AND first_name = 'Test' AND "
                               "company = 'Brivox'"),
            },
            {
                // The rendezvous pages: sessions (token hashes), the mailbox,
                // and what allows a message (a look-up, an offer's call).
                QStringLiteral("CREATE TABLE IF NOT EXISTS rv_sessions ("
                               "token_hash TEXT PRIMARY KEY,"
                               "nti INTEGER NOT NULL,"
                               "created_at BIGINT NOT NULL,"
                               "last_active BIGINT NOT NULL,"
                               "last_poll BIGINT NOT NULL DEFAULT 0)"),
                QStringLiteral("CREATE INDEX IF NOT EXISTS rv_sessions_nti ON rv_sessions (nti)"),
                QStringLiteral("CREATE TABLE IF NOT EXISTS rv_mailbox ("
                               "id %1,"
                               "recipient INTEGER NOT NULL,"
                               "sender INTEGER NOT NULL,"
                               "kind TEXT NOT NULL,"
                               "call_id TEXT NOT NULL,"
                               "body TEXT NOT NULL,"
                               "created_at BIGINT NOT NULL)")
                    .arg(postgres ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                  : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")),
                QStringLiteral("CREATE INDEX IF NOT EXISTS rv_mailbox_recipient "
                               "ON rv_mailbox (recipient, id)"),
                QStringLiteral("CREATE TABLE IF NOT EXISTS rv_lookups ("
                               "caller INTEGER NOT NULL,"
                               "callee INTEGER NOT NULL,"
                               "at BIGINT NOT NULL,"
                               "PRIMARY KEY (caller, callee))"),
                QStringLiteral("CREATE TABLE IF NOT EXISTS rv_calls ("
                               "call_id TEXT NOT NULL,"
                               "caller INTEGER NOT NULL,"
                               "callee INTEGER NOT NULL,"
                               "created_at BIGINT NOT NULL,"
                               "PRIMARY KEY (call_id, caller, callee))"),
            },
            {
                // Which of a session's polls marked it, so that a poll that
                // ends leaves a newer one's mark alone.
                QStringLiteral("ALTER TABLE rv_sessions ADD COLUMN poll_seq BIGINT NOT NULL "
                               "DEFAULT 0"),
            }};
}

// "a%b_c\" as a LIKE pattern that matches it literally, anywhere.
QString likePattern(const QString& text) {
    // Escapes with a backslash, which the search query names as its ESCAPE character, so "50%_off"
    // yields "%50\%\_off%" and matches only that text.
    QString escaped;
    for (const QChar c : text) {
        if (c == u'%' || c == u'_' || c == u'\\')
            escaped.append(u'\\');
        escaped.append(c);
    }
    // The pattern is lowered because search() compares it against LOWER(column), so matching
    // ignores case; the surrounding "%" makes it a substring match.
    return u'%' + escaped.toLower() + u'%';
}

// The database holds password hashes, messages and everyone's addresses: only
// its owner may read it. SQLite gives its -wal and -shm files the mode of the
// main file, so creating that one 0600 (and tightening an older one) covers all.
bool privateFiles(const QString& path) {
    // In-memory databases and URI-style names have no plain file at this path to protect, so
    // nothing is checked or created for them.
    if (path.isEmpty() || path == QLatin1String(":memory:") ||
        path.startsWith(QLatin1String("file:")))
        return true;
    // Never open and close the file itself: closing any descriptor of it
    // drops the POSIX locks this process's other connections hold on it.
    const QByteArray name = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    struct stat st {};
    // A missing file is created below; any other stat error returns false, and open() reports
    // errno through strerror.
    if (::stat(name.constData(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        // O_EXCL with EEXIST accepted covers another thread or process creating the file between
        // stat and open; the descriptor closed below exists only when this call created the file,
        // which no connection holds yet.
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
        if (fd >= 0)
            ::close(fd);
    }
    // Only files that exist are touched; any group or other permission bit (mask 077) makes the
    // file 0600, so an older database made with a looser mode is tightened on the next open.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QByteArray file = name + suffix;
        if (::stat(file.constData(), &st) == 0 && (st.st_mode & 077) != 0)
            ::chmod(file.constData(), 0600);
    }
    return true;
}

// SQLite lets one writer in at a time and makes the others sleep and retry;
// this process's threads queue here instead, which keeps the tail short.
QMutex sqliteWriters;

// A null QString binds as SQL NULL; text columns hold "" instead.
QString text(const QString& value) {
    // Example: a null name binds as "" instead of NULL, so the NOT NULL text columns accept it and
    // setting() can tell a stored empty value from an absent one.
    return value.isNull() ? QStringLiteral("") : value;
}

}  // namespace

// Only records the spec; no connection exists until open(). A spec that does not begin with a
// PostgreSQL URL scheme is taken as a SQLite file path.
DirectoryStore::DirectoryStore(const QString& dbSpec, const QString& connectionName)
    : m_spec(dbSpec), m_connectionName(connectionName) {
    m_postgres = dbSpec.startsWith(QLatin1String("postgresql://")) ||
                 dbSpec.startsWith(QLatin1String("postgres://"));
}

// The cached queries go first: Qt warns when a connection is removed while queries made on it
// still exist.
DirectoryStore::~DirectoryStore() {
    m_queries.clear();
    m_batchQueries.clear();
    if (QSqlDatabase::contains(m_connectionName)) {
        QSqlDatabase::database(m_connectionName, false).close();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

// Always returns false so that callers can write "return fail(...)"; the message is what failed, a
// colon, then the driver's or system's detail.
bool DirectoryStore::fail(const QString& what, const QString& detail) {
    m_error = what + QLatin1String(": ") + detail;
    qCWarning(lcDirectory).noquote() << "store:" << m_error;
    return false;
}

bool DirectoryStore::open() {
    QSqlDatabase db;
    if (m_postgres) {
        const QUrl url(m_spec);
        if (!url.isValid() || url.path().size() < 2)
            return fail(QStringLiteral("bad database URL"), m_spec);
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
        const QUrlQuery query(url);
        // A "host" query item, such as "?host=/run/postgresql", takes precedence over the URL's
        // host, which lets a URL with no host reach a local socket directory.
        const QString socketDir = query.queryItemValue(QStringLiteral("host"));
        db.setHostName(!socketDir.isEmpty() ? socketDir : url.host());
        // Without a port in the URL the driver's default port applies.
        if (url.port() > 0)
            db.setPort(url.port());
        db.setDatabaseName(url.path().mid(1));
        db.setUserName(url.userName());
        db.setPassword(url.password());
        db.setConnectOptions(QStringLiteral("connect_timeout=10"));
    } else {
        // Runs before SQLite opens the file so that the file exists with mode 0600 first; errno
        // still holds the failing stat or open's error for the message.
        if (!privateFiles(m_spec))
            return fail(
                QStringLiteral("cannot open database"),
                m_spec + QLatin1String(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(m_spec);
        // The busy timeout, in milliseconds, covers writers in other processes; writers of this
        // process wait on sqliteWriters instead.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    }
    if (!db.isValid())
        return fail(QStringLiteral("no database driver"), db.lastError().text());
    if (!db.open())
        return fail(QStringLiteral("cannot open database"), db.lastError().text());
    // Keeps server notices, such as those for CREATE ... IF NOT EXISTS on objects already there,
    // out of the log.
    if (m_postgres && !execSql(QStringLiteral("SET client_min_messages = warning")))
        return false;
    if (!m_postgres) {
        // WAL lets readers run beside the one writer; NORMAL keeps the file
        // consistent on a crash while sparing a sync per commit.
        if (!execSql(QStringLiteral("PRAGMA journal_mode=WAL")) ||
            !execSql(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
            !execSql(QStringLiteral("PRAGMA foreign_keys=ON")))
            return false;
    }
    return migrate();
}

// Uses a fresh, unprepared query each time; it serves schema statements and transaction control,
// and on failure names only the first 60 characters of the SQL.
bool DirectoryStore::execSql(const QString& sql) {
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (!q.exec(sql))
        return fail(sql.left(60), q.lastError().text());
    return true;
}

// An empty lock on PostgreSQL, where the server orders writers; on SQLite the returned lock holds
// sqliteWriters until it goes out of scope. The mutex is not recursive, so a thread holding it
// must not call another method that takes it.
std::unique_lock<QMutex> DirectoryStore::writeGuard() {
    return m_postgres ? std::unique_lock<QMutex>() : std::unique_lock<QMutex>(sqliteWriters);
}

bool DirectoryStore::begin() {
    // Kept in m_transactionLock, the lock spans every statement until commit() or rollback();
    // methods called inside a transaction therefore use prepared() and exec() directly and take no
    // guard of their own.
    m_transactionLock = writeGuard();
    // IMMEDIATE takes SQLite's write lock up front, so two writers wait for
    // each other instead of failing on the upgrade from a read.
    if (execSql(m_postgres ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE")))
        return true;
    m_transactionLock = {};
    return false;
}

// A failed COMMIT is rolled back here, so callers never have to end a transaction after commit()
// returns false.
bool DirectoryStore::commit() {
    if (execSql(QStringLiteral("COMMIT"))) {
        m_transactionLock = {};
        return true;
    }
    rollback();
    return false;
}

// The error that caused the rollback is kept: a failing ROLLBACK would otherwise replace it in
// m_error.
void DirectoryStore::rollback() {
    const QString error = m_error;
    execSql(QStringLiteral("ROLLBACK"));
    m_error = error;
    m_transactionLock = {};
}

// schema_version is created outside the transaction so that its version can be read; every
// migration step and version update then share one transaction, so a failing step leaves the
// schema as it was before open().
bool DirectoryStore::migrate() {
    if (!execSql(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)")))
        return false;
    if (!begin())
        return false;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version"))) {
        fail(QStringLiteral("reading the schema version"), q.lastError().text());
        rollback();
        return false;
    }
    // An empty table gives NULL from MAX, read as version 0, so a fresh database runs every
    // migration entry.
    int version = q.next() && !q.value(0).isNull() ? q.value(0).toInt() : 0;
    // The result is released before other statements run on the connection.
    q.finish();
    if (version > kSchemaVersion) {
        rollback();
        return fail(QStringLiteral("database schema is newer than this program"),
                    QString::number(version));
    }
    const QList<QStringList> steps = migrations(m_postgres);
    // Example: at version 3 this runs steps[3] and records 4, then steps[4] and records 5, then
    // stops.
    for (; version < kSchemaVersion; ++version) {
        for (const QString& sql : steps[version]) {
            if (!execSql(sql)) {
                rollback();
                return false;
            }
        }
        // The table holds a single row: the old version is deleted before the new one goes in.
        if (!execSql(QStringLiteral("DELETE FROM schema_version")) ||
            !execSql(QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)")
                         .arg(version + 1))) {
            rollback();
            return false;
        }
    }
    return commit();
}

// Each distinct SQL text is prepared once per store and reused; entries are shared pointers, so
// the returned reference stays valid while the cache grows. A preparation error is recorded in
// m_error, and the later exec() reports it.
QSqlQuery& DirectoryStore::prepared(const char* sql) {
    auto it = m_queries.find(sql);
    if (it == m_queries.end()) {
        auto q = std::make_shared<QSqlQuery>(QSqlDatabase::database(m_connectionName, false));
        if (!q->prepare(QString::fromLatin1(sql)))
            m_error = q->lastError().text();
        it = m_queries.insert(sql, q);
    }
    return **it;
}

// The log names the failing statement by its first 60 characters.
bool DirectoryStore::exec(QSqlQuery& q) {
    if (q.exec())
        return true;
    return fail(q.lastQuery().left(60), q.lastError().text());
}

// Indices follow kSubscriberColumns. A NULL address or logon_from becomes a null QString and a
// NULL in_call_since becomes 0, meaning not in a call; the password hash is stored as text and
// comes back as Latin-1 bytes.
Subscriber DirectoryStore::readSubscriber(const QSqlQuery& q) {
    Subscriber s;
    s.nti = q.value(0).toInt();
    s.passwordHash = q.value(1).toString().toLatin1();
    s.lastName = q.value(2).toString();
    s.firstName = q.value(3).toString();
    s.company = q.value(4).toString();
    s.address = q.value(5).isNull() ? QString() : q.value(5).toString();
    s.lastSeen = q.value(6).toLongLong();
    s.inCallSince = q.value(7).isNull() ? 0 : q.value(7).toLongLong();
    s.logonFrom = q.value(8).isNull() ? QString() : q.value(8).toString();
    s.maxCalls = q.value(9).toInt();
    s.calls = q.value(10).toInt();
    return s;
}

// Returns true with an empty optional when no row matches, and false only when the query fails, so
// callers can tell an unknown NTI from a storage failure.
bool DirectoryStore::subscriber(qint32 nti, std::optional<Subscriber>* out) {
    QSqlQuery& q = prepared(
        "SELECT nti, password_hash, last_name, first_name, company, address, last_seen, "
        "in_call_since, logon_from, max_calls, calls FROM subscribers WHERE nti = ?");
    q.bindValue(0, nti);
    if (!exec(q))
        return false;
    // Cleared before the read so that a reused optional never keeps a previous subscriber.
    out->reset();
    if (q.next())
        *out = readSubscriber(q);
    q.finish();
    return true;
}

// NTIs with no row are simply absent from out, and an NTI asked for twice yields one entry.
bool DirectoryStore::subscribers(const QList<qint32>& ntis, QHash<qint32, Subscriber>* out) {
    out->clear();
    if (ntis.isEmpty())
        return true;
    // One statement per batch, kept per batch size: an address-book check
    // asks for up to 100 NTIs, usually 20.
    auto& slot = m_batchQueries[ntis.size()];
    if (!slot) {
        QString sql = QStringLiteral("SELECT %1 FROM subscribers WHERE nti IN (")
                          .arg(QLatin1String(kSubscriberColumns));
        for (qsizetype i = 0; i < ntis.size(); ++i)
            sql += i == 0 ? QLatin1String("?") : QLatin1String(",?");
        sql += u')';
        slot = std::make_shared<QSqlQuery>(QSqlDatabase::database(m_connectionName, false));
        slot->setForwardOnly(true);
        if (!slot->prepare(sql)) {
            const QString error = slot->lastError().text();
            // The slot is emptied on failure so that the next batch of this size tries preparing
            // again.
            slot.reset();
            return fail(QStringLiteral("preparing a batch look-up"), error);
        }
    }
    QSqlQuery& q = *slot;
    for (qsizetype i = 0; i < ntis.size(); ++i)
        q.bindValue(int(i), ntis[i]);
    if (!exec(q))
        return false;
    while (q.next()) {
        const Subscriber s = readSubscriber(q);
        out->insert(s.nti, s);
    }
    q.finish();
    return true;
}

// Returns every subscriber in ascending NTI order.
bool DirectoryStore::allSubscribers(QList<Subscriber>* out) {
    out->clear();
    QSqlQuery& q = prepared(
        "SELECT nti, password_hash, last_name, first_name, company, address, last_seen, "
        "in_call_since, logon_from, max_calls, calls FROM subscribers ORDER BY nti");
    if (!exec(q))
        return false;
    while (q.next())
        out->append(readSubscriber(q));
    q.finish();
    return true;
}

// The same pattern is bound to all three columns, so a substring of the last name, first name or
// company matches, ignoring case; rows are ordered by name and at most limit are returned.
bool DirectoryStore::search(const QString& text, int limit, QList<Subscriber>* out) {
    out->clear();
    QSqlQuery& q = prepared(
        "SELECT nti, password_hash, last_name, first_name, company, address, last_seen, "
        "in_call_since, logon_from, max_calls, calls FROM subscribers WHERE LOWER(last_name) LIKE "
        "? ESCAPE '\\' "
        "OR LOWER(first_name) LIKE ? ESCAPE '\\' OR LOWER(company) LIKE ? ESCAPE '\\' "
        "ORDER BY last_name, first_name, nti LIMIT ?");
    const QString pattern = likePattern(text);
    q.bindValue(0, pattern);
    q.bindValue(1, pattern);
    q.bindValue(2, pattern);
    q.bindValue(3, limit);
    if (!exec(q))
        return false;
    while (q.next())
        out->append(readSubscriber(q));
    q.finish();
    return true;
}

// Adds a subscriber with a chosen NTI; the check and the insert share one transaction. Exists is
// returned without writing anything, and a storage error, including a duplicate key refused by the
// database, gives Failed.
DirectoryStore::AddResult DirectoryStore::addSubscriber(const Subscriber& s, qint64 now) {
    if (!begin())
        return AddResult::Failed;
    std::optional<Subscriber> existing;
    if (!subscriber(s.nti, &existing)) {
        rollback();
        return AddResult::Failed;
    }
    if (existing) {
        rollback();
        return AddResult::Exists;
    }
    if (!insertSubscriber(s, now)) {
        rollback();
        return AddResult::Failed;
    }
    return commit() ? AddResult::Added : AddResult::Failed;
}

// Writes only the identity columns; address, last_seen, in_call_since, max_calls and calls take
// their defaults. It takes no guard, since it runs inside a caller's transaction.
bool DirectoryStore::insertSubscriber(const Subscriber& s, qint64 now) {
    QSqlQuery& q = prepared(
        "INSERT INTO subscribers (nti, password_hash, last_name, first_name, company, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)");
    q.bindValue(0, s.nti);
    q.bindValue(1, QString::fromLatin1(s.passwordHash));
    q.bindValue(2, text(s.lastName));
    q.bindValue(3, text(s.firstName));
    q.bindValue(4, text(s.company));
    q.bindValue(5, now);
    return exec(q);
}

// The new NTI is the higher of highest + 1 and firstNti: with an empty table and firstNti 1001 it
// is 1001; with highest 1000 it is 1001; with highest 1500 it is 1501. A failing begin() ends the
// attempts at once.
bool DirectoryStore::signUp(Subscriber s, qint64 now, qint32 firstNti, qint32* assigned) {
    // Another server instance on the same PostgreSQL database may take the
    // same next NTI between our read and our insert: the key refuses the
    // second insert, and that one tries again with the new highest NTI.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!begin())
            return false;
        QSqlQuery& q = prepared("SELECT MAX(nti) FROM subscribers");
        if (!exec(q)) {
            rollback();
            return false;
        }
        const qint64 highest = q.next() && !q.value(0).isNull() ? q.value(0).toLongLong() : 0;
        q.finish();
        const qint64 next = std::max<qint64>(highest + 1, firstNti);
        // Past the largest 32-bit NTI no number is left, and sign-up fails instead of wrapping
        // around.
        if (next > std::numeric_limits<qint32>::max()) {
            rollback();
            return fail(QStringLiteral("sign-up"), QStringLiteral("no free NTI left"));
        }
        s.nti = static_cast<qint32>(next);
        if (!insertSubscriber(s, now)) {
            rollback();
            // The insert's failure was already rolled back; the next attempt reads the new highest
            // NTI. A failing commit() rolls back by itself before the loop continues.
            continue;
        }
        if (!commit())
            continue;
        *assigned = s.nti;
        return true;
    }
    // After five failed attempts m_error holds the last attempt's failure.
    return false;
}

// found is false when no subscriber has this NTI; the hash is stored as Latin-1 text.
bool DirectoryStore::setPasswordHash(qint32 nti, const QByteArray& hash, bool* found) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared("UPDATE subscribers SET password_hash = ? WHERE nti = ?");
    q.bindValue(0, QString::fromLatin1(hash));
    q.bindValue(1, nti);
    if (!exec(q))
        return false;
    *found = q.numRowsAffected() > 0;
    return true;
}

// A log-on sets the address and origin, marks the subscriber seen, and ends any call by clearing
// in_call_since and the call count.
bool DirectoryStore::logOn(qint32 nti, const QString& address, const QString& from, qint64 now) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared(
        "UPDATE subscribers SET address = ?, logon_from = ?, last_seen = ?, in_call_since = NULL, "
        "calls = 0 WHERE nti = ?");
    q.bindValue(0, address);
    q.bindValue(1, from);
    q.bindValue(2, now);
    q.bindValue(3, nti);
    if (!exec(q))
        return false;
    // The client may have been restarted without the rendezvous: only a poll
    // still held (the same client logging on again) keeps it reachable.
    QSqlQuery& ended =
        prepared("UPDATE rv_sessions SET last_poll = 0 WHERE nti = ? AND last_poll <= ?");
    ended.bindValue(0, nti);
    ended.bindValue(1, now);
    return exec(ended);
}

// A key with no row, or whose window began at or before since, counts 0; both counts come from one
// query.
bool DirectoryStore::failureCounts(const QString& a, const QString& b, qint64 since, int* countA,
                                   int* countB) {
    QSqlQuery& q = prepared(
        "SELECT key, failures FROM auth_failures WHERE key IN (?, ?) AND window_start > ?");
    q.bindValue(0, a);
    q.bindValue(1, b);
    q.bindValue(2, since);
    if (!exec(q))
        return false;
    *countA = 0;
    *countB = 0;
    while (q.next()) {
        const QString key = q.value(0).toString();
        (key == a ? *countA : *countB) = q.value(1).toInt();
    }
    q.finish();
    return true;
}

// Example with a 60-second window at now 1000: a row whose window began at 930 (at or before 940)
// restarts with 1 failure from 1000; one that began at 950 adds one failure and keeps 950.
bool DirectoryStore::recordFailure(const QString& key, qint64 now, qint64 windowSeconds) {
    const auto guard = writeGuard();
    // A window that has run out starts again at this failure.
    QSqlQuery& q = prepared(
        "INSERT INTO auth_failures (key, window_start, failures) VALUES (?, ?, 1) "
        "ON CONFLICT (key) DO UPDATE SET "
        "failures = CASE WHEN auth_failures.window_start <= ? THEN 1 "
        "ELSE auth_failures.failures + 1 END, "
        "window_start = CASE WHEN auth_failures.window_start <= ? THEN ? "
        "ELSE auth_failures.window_start END");
    q.bindValue(0, key);
    q.bindValue(1, now);
    q.bindValue(2, now - windowSeconds);
    q.bindValue(3, now - windowSeconds);
    q.bindValue(4, now);
    if (!exec(q))
        return false;
    // Now and then, forget windows that ran out long ago.
    if (++m_failuresRecorded % 256 != 0)
        return true;
    QSqlQuery& sweep = prepared("DELETE FROM auth_failures WHERE window_start <= ?");
    sweep.bindValue(0, now - windowSeconds);
    return exec(sweep);
}

// Besides clearing the address and any call, removes the subscriber's rendezvous sessions and
// waiting mailbox messages; the three statements run in that order and stop at the first failure.
bool DirectoryStore::logOff(qint32 nti, qint64 now) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared(
        "UPDATE subscribers SET address = NULL, last_seen = ?, in_call_since = NULL, calls = 0 "
        "WHERE nti = ?");
    q.bindValue(0, now);
    q.bindValue(1, nti);
    QSqlQuery& sessions = prepared("DELETE FROM rv_sessions WHERE nti = ?");
    sessions.bindValue(0, nti);
    QSqlQuery& messages = prepared("DELETE FROM rv_mailbox WHERE recipient = ?");
    messages.bindValue(0, nti);
    return exec(q) && exec(sessions) && exec(messages);
}

// Only a service (max_calls above 0) counts calls, and only when countCall is set: with max_calls
// 50 and calls 3 the count becomes 4; anyone else keeps calls unchanged.
bool DirectoryStore::setInCall(qint32 nti, qint64 now, bool countCall) {
    const auto guard = writeGuard();
    // One statement: look-ups on other threads or instances count too.
    QSqlQuery& q = prepared(
        "UPDATE subscribers SET in_call_since = ?, last_seen = ?, "
        "calls = CASE WHEN ? = 1 AND max_calls > 0 THEN calls + 1 ELSE calls END WHERE nti = ?");
    q.bindValue(0, now);
    q.bindValue(1, now);
    q.bindValue(2, countCall ? 1 : 0);
    q.bindValue(3, nti);
    return exec(q);
}

// Each expression sees the row's values from before the update: with calls 3 the count becomes 2
// and in_call_since stays; with calls 1 or 0 it becomes 0 and in_call_since is cleared.
bool DirectoryStore::clearInCall(qint32 nti, qint64 now) {
    const auto guard = writeGuard();
    // Never below none: a report may come for an attempt that was not counted.
    QSqlQuery& q = prepared(
        "UPDATE subscribers SET calls = CASE WHEN calls > 0 THEN calls - 1 ELSE 0 END, "
        "in_call_since = CASE WHEN calls > 1 THEN in_call_since ELSE NULL END, last_seen = ? "
        "WHERE nti = ?");
    q.bindValue(0, now);
    q.bindValue(1, nti);
    return exec(q);
}

// A negative limit is stored as 0, which setInCall treats as not a service.
bool DirectoryStore::setMaxCalls(qint32 nti, int maxCalls, bool* found) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared("UPDATE subscribers SET max_calls = ? WHERE nti = ?");
    q.bindValue(0, std::max(maxCalls, 0));
    q.bindValue(1, nti);
    if (!exec(q))
        return false;
    *found = q.numRowsAffected() > 0;
    return true;
}

// Updates only last_seen, leaving the address and call state as they are.
bool DirectoryStore::touch(qint32 nti, qint64 now) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared("UPDATE subscribers SET last_seen = ? WHERE nti = ?");
    q.bindValue(0, now);
    q.bindValue(1, nti);
    return exec(q);
}

bool DirectoryStore::unreadCount(qint32 nti, int* count) {
    QSqlQuery& q = prepared("SELECT COUNT(*) FROM messages WHERE recipient = ? AND is_read = 0");
    q.bindValue(0, nti);
    if (!exec(q))
        return false;
    *count = q.next() ? q.value(0).toInt() : 0;
    q.finish();
    return true;
}

// Stored unread; an unknown recipient is refused by the messages table's foreign key, and a null
// name or body is stored as "".
bool DirectoryStore::addMessage(qint32 recipient, qint32 sender, const QString& senderName,
                                const QString& body, qint64 now) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared(
        "INSERT INTO messages (recipient, sender, sender_name, body, created_at, is_read) "
        "VALUES (?, ?, ?, ?, ?, 0)");
    q.bindValue(0, recipient);
    q.bindValue(1, sender);
    q.bindValue(2, text(senderName));
    q.bindValue(3, text(body));
    q.bindValue(4, now);
    return exec(q);
}

// Returns up to limit messages, read or not, newest first, and marks as read every message of the
// recipient with an id up to the newest one returned, inside one transaction so that selection and
// marking see the same rows.
bool DirectoryStore::takeMessages(qint32 nti, int limit, QList<Message>* out) {
    out->clear();
    if (!begin())
        return false;
    QSqlQuery& q = prepared(
        "SELECT id, sender, sender_name, body, created_at, is_read FROM messages "
        "WHERE recipient = ? ORDER BY created_at DESC, id DESC LIMIT ?");
    q.bindValue(0, nti);
    q.bindValue(1, limit);
    if (!exec(q)) {
        rollback();
        return false;
    }
    while (q.next()) {
        Message m;
        m.id = q.value(0).toLongLong();
        m.sender = q.value(1).toInt();
        m.senderName = q.value(2).toString();
        m.body = q.value(3).toString();
        m.createdAt = q.value(4).toLongLong();
        m.read = q.value(5).toInt() != 0;
        out->append(m);
    }
    q.finish();
    QSqlQuery& mark = prepared("UPDATE messages SET is_read = 1 WHERE recipient = ? AND id <= ?");
    mark.bindValue(0, nti);
    // The largest id among those returned; with no messages no update runs and commit() still ends
    // the transaction.
    qint64 newest = 0;
    for (const Message& m : *out)
        newest = std::max(newest, m.id);
    mark.bindValue(1, newest);
    if (!out->isEmpty() && !exec(mark)) {
        rollback();
        return false;
    }
    return commit();
}

// The new session starts with last_poll 0, so it counts as unreachable until its first poll. Both
// statements share one guard.
bool DirectoryStore::addRendezvousSession(const QByteArray& tokenHash, qint32 nti, qint64 now,
                                          int keepPerNti) {
    const auto guard = writeGuard();
    QSqlQuery& add = prepared(
        "INSERT INTO rv_sessions (token_hash, nti, created_at, last_active, last_poll) "
        "VALUES (?, ?, ?, ?, 0)");
    add.bindValue(0, QString::fromLatin1(tokenHash));
    add.bindValue(1, nti);
    add.bindValue(2, now);
    add.bindValue(3, now);
    if (!exec(add))
        return false;
    // The subscriber's older sessions beyond the few it may keep.
    QSqlQuery& trim = prepared(
        "DELETE FROM rv_sessions WHERE nti = ? AND token_hash NOT IN (SELECT token_hash FROM "
        "rv_sessions WHERE nti = ? ORDER BY last_active DESC, created_at DESC LIMIT ?)");
    trim.bindValue(0, nti);
    trim.bindValue(1, nti);
    trim.bindValue(2, keepPerNti);
    return exec(trim);
}

// Reads six columns starting at first, so one reader serves both the plain mailbox query (first 0)
// and PostgreSQL's joined poll query, whose first two columns hold the NTI and poll number. The
// body is stored as UTF-8 text and returned as bytes.
void DirectoryStore::readMailbox(QSqlQuery& q, int first, qint32 nti, QList<MailboxMessage>* out) {
    MailboxMessage m;
    m.id = q.value(first).toLongLong();
    m.recipient = nti;
    m.sender = q.value(first + 1).toInt();
    m.kind = q.value(first + 2).toString();
    m.call = q.value(first + 3).toString();
    m.body = q.value(first + 4).toString().toUtf8();
    m.createdAt = q.value(first + 5).toLongLong();
    out->append(m);
}

// A token unknown or inactive since activeSince leaves mark empty and returns true. Otherwise the
// session becomes active now, its poll number rises by one, and it is held until heldUntil;
// acknowledged messages (id up to after) and those older than since are deleted, and up to limit
// waiting ones are returned. When any are returned the poll answers at once, so its hold ends now.
bool DirectoryStore::startPoll(const QByteArray& tokenHash, qint64 activeSince, qint64 now,
                               qint64 heldUntil, qint64 after, qint64 since, int limit,
                               std::optional<PollMark>* mark, QList<MailboxMessage>* out) {
    out->clear();
    mark->reset();
    const QString token = QString::fromLatin1(tokenHash);
    if (m_postgres) {
        // One round trip: the session, what it acknowledges, what waits.
        QSqlQuery& q = prepared(
            "WITH m AS (SELECT id, sender, kind, call_id, body, created_at FROM rv_mailbox "
            "WHERE recipient = (SELECT nti FROM rv_sessions WHERE token_hash = ?) "
            "AND id > ? AND created_at >= ? ORDER BY id LIMIT ?), "
            "s AS (UPDATE rv_sessions SET last_active = ?, poll_seq = poll_seq + 1, "
            "last_poll = CASE WHEN NOT EXISTS (SELECT 1 FROM m) THEN ? "
            "WHEN last_poll > ? THEN last_poll ELSE ? END "
            "WHERE token_hash = ? AND last_active > ? RETURNING nti, poll_seq), "
            "d AS (DELETE FROM rv_mailbox WHERE recipient = (SELECT nti FROM s) "
            "AND (id <= ? OR created_at < ?)) "
            "SELECT s.nti, s.poll_seq, m.id, m.sender, m.kind, m.call_id, m.body, m.created_at "
            "FROM s LEFT JOIN m ON true ORDER BY m.id");
        // In marker order: token, after, since, limit for m; now, heldUntil, now, now, token,
        // activeSince for s; after, since for d.
        const QVariantList values = {token, after, since, limit,       now,   heldUntil,
                                     now,   now,   token, activeSince, after, since};
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        if (!exec(q))
            return false;
        while (q.next()) {
            // Every row repeats the session's NTI and new poll number; the first one sets mark.
            if (!*mark)
                *mark = PollMark{q.value(0).toInt(), q.value(1).toLongLong()};
            // A NULL id comes from the LEFT JOIN when no message waits.
            if (!q.value(2).isNull())
                readMailbox(q, 2, (*mark)->nti, out);
        }
        q.finish();
        return true;
    }
    {
        // The process's writers queue on the guard: read, then write.
        const auto guard = writeGuard();
        QSqlQuery& q = prepared(
            "SELECT nti, poll_seq FROM rv_sessions WHERE token_hash = ? AND last_active > ?");
        q.bindValue(0, token);
        q.bindValue(1, activeSince);
        if (!exec(q))
            return false;
        if (q.next())
            *mark = PollMark{q.value(0).toInt(), q.value(1).toLongLong() + 1};
        q.finish();
        if (!*mark)
            return true;
        // Sets the hold to heldUntil unconditionally; when messages turn up, endPoll() below
        // lowers it to now.
        QSqlQuery& set = prepared(
            "UPDATE rv_sessions SET last_active = ?, poll_seq = ?, last_poll = ? "
            "WHERE token_hash = ?");
        set.bindValue(0, now);
        set.bindValue(1, (*mark)->seq);
        set.bindValue(2, heldUntil);
        set.bindValue(3, token);
        if (!exec(set))
            return false;
    }
    // Reached after the guard's block has closed: takeMailbox and endPoll take the non-recursive
    // guard themselves.
    if (!*mark)
        return true;
    if (!takeMailbox((*mark)->nti, after, since, limit, out))
        return false;
    // The hold ends only when messages answer this poll now; an empty result leaves it held.
    return out->isEmpty() || endPoll(tokenHash, **mark, now);
}

// Rechecks a held poll without deleting anything. When messages are found, the hold ends only if
// this poll is still the session's latest and still held.
bool DirectoryStore::pollMessages(const QByteArray& tokenHash, const PollMark& mark, qint64 after,
                                  qint64 since, int limit, qint64 now, QList<MailboxMessage>* out) {
    out->clear();
    if (m_postgres) {
        QSqlQuery& q = prepared(
            "WITH m AS (SELECT id, sender, kind, call_id, body, created_at FROM rv_mailbox "
            "WHERE recipient = ? AND id > ? AND created_at >= ? ORDER BY id LIMIT ?), "
            "e AS (UPDATE rv_sessions SET last_poll = ? WHERE token_hash = ? AND poll_seq = ? "
            "AND last_poll > ? AND EXISTS (SELECT 1 FROM m)) "
            "SELECT id, sender, kind, call_id, body, created_at FROM m ORDER BY id");
        // In marker order: nti, after, since, limit for m; now, token, seq, now for e.
        const QVariantList values = {
            mark.nti, after, since, limit, now, QString::fromLatin1(tokenHash), mark.seq, now};
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        if (!exec(q))
            return false;
        while (q.next())
            readMailbox(q, 0, mark.nti, out);
        q.finish();
        return true;
    }
    // Acknowledged and stale messages were already removed when the poll started, so a plain read
    // is enough here.
    if (!readMailboxAfter(mark.nti, after, since, limit, out))
        return false;
    return out->isEmpty() || endPoll(tokenHash, mark, now);
}

// Example: poll 7 held until 1025 ends at 1010 and last_poll becomes 1010; if poll 8 had started
// meanwhile the row's poll_seq is 8 and its hold is left alone. A hold already at or below now is
// not raised.
bool DirectoryStore::endPoll(const QByteArray& tokenHash, const PollMark& mark, qint64 now) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared(
        "UPDATE rv_sessions SET last_poll = ? WHERE token_hash = ? AND poll_seq = ? "
        "AND last_poll > ?");
    q.bindValue(0, now);
    q.bindValue(1, QString::fromLatin1(tokenHash));
    q.bindValue(2, mark.seq);
    q.bindValue(3, now);
    return exec(q);
}

// One row per caller and callee; looking up the same subscriber again only refreshes the time,
// excluded naming the values of the row that was refused.
bool DirectoryStore::recordLookUp(qint32 caller, qint32 callee, qint64 now) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared(
        "INSERT INTO rv_lookups (caller, callee, at) VALUES (?, ?, ?) "
        "ON CONFLICT (caller, callee) DO UPDATE SET at = excluded.at");
    q.bindValue(0, caller);
    q.bindValue(1, callee);
    q.bindValue(2, now);
    return exec(q);
}

// One row per call id and pair; repeating it refreshes created_at.
bool DirectoryStore::recordCall(const QString& call, qint32 caller, qint32 callee, qint64 now) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared(
        "INSERT INTO rv_calls (call_id, caller, callee, created_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (call_id, caller, callee) DO UPDATE SET created_at = excluded.created_at");
    q.bindValue(0, call);
    q.bindValue(1, caller);
    q.bindValue(2, callee);
    q.bindValue(3, now);
    return exec(q);
}

// One query on the sender's session: sender is its NTI. For an offer, allowed means the sender
// looked up to after lookUpSince; otherwise a call with this id between the sender and to, either
// way round, recorded after callSince. capable means to has a session held after pollSince;
// waiting counts to's mailbox messages since messagesSince. No active session leaves out as
// SendCheck() made it.
bool DirectoryStore::checkSend(const QByteArray& tokenHash, qint64 activeSince, qint32 to,
                               bool offer, const QString& call, qint64 lookUpSince,
                               qint64 callSince, qint64 pollSince, qint64 messagesSince,
                               SendCheck* out) {
    *out = SendCheck();
    QSqlQuery& q = prepared(
        "SELECT s.nti, CASE WHEN ? = 1 THEN EXISTS (SELECT 1 FROM rv_lookups "
        "WHERE caller = s.nti AND callee = ? AND at > ?) "
        "ELSE EXISTS (SELECT 1 FROM rv_calls WHERE call_id = ? AND created_at > ? AND "
        "((caller = s.nti AND callee = ?) OR (caller = ? AND callee = s.nti))) END, "
        "EXISTS (SELECT 1 FROM rv_sessions WHERE nti = ? AND last_poll > ?), "
        "(SELECT COUNT(*) FROM rv_mailbox WHERE recipient = ? AND created_at >= ?) "
        "FROM rv_sessions s WHERE s.token_hash = ? AND s.last_active > ?");
    // In marker order; to fills five markers: the look-up, both sides of the call, the session
    // check and the mailbox count.
    const QVariantList values = {offer ? 1 : 0,
                                 to,
                                 lookUpSince,
                                 call,
                                 callSince,
                                 to,
                                 to,
                                 to,
                                 pollSince,
                                 to,
                                 messagesSince,
                                 QString::fromLatin1(tokenHash),
                                 activeSince};
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values[i]);
    if (!exec(q))
        return false;
    if (q.next()) {
        out->sender = q.value(0).toInt();
        // The EXISTS results arrive as 0 or 1 from SQLite and as booleans from PostgreSQL; toBool
        // reads both.
        out->allowed = q.value(1).toBool();
        out->capable = q.value(2).toBool();
        out->waiting = q.value(3).toInt();
    }
    q.finish();
    return true;
}

// Counts every message for nti created at or after since, acknowledged or not.
bool DirectoryStore::mailboxCount(qint32 nti, qint64 since, int* count) {
    QSqlQuery& q =
        prepared("SELECT COUNT(*) FROM rv_mailbox WHERE recipient = ? AND created_at >= ?");
    q.bindValue(0, nti);
    q.bindValue(1, since);
    if (!exec(q))
        return false;
    *count = q.next() ? q.value(0).toInt() : 0;
    q.finish();
    return true;
}

// Fills m->id. On PostgreSQL the notification's payload is the recipient's NTI as text, which
// listenMailbox parses; the channel named in this SQL must match kMailboxChannel.
bool DirectoryStore::addMailboxMessage(MailboxMessage* m) {
    const auto guard = writeGuard();
    // On PostgreSQL the notification goes out with the commit, in the same
    // round trip.
    QSqlQuery& q = prepared(
        m_postgres ? "WITH m AS (INSERT INTO rv_mailbox "
                     "(recipient, sender, kind, call_id, body, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?) RETURNING id) "
                     "SELECT id FROM m, pg_notify('brivox_mailbox', ?)"
                   : "INSERT INTO rv_mailbox (recipient, sender, kind, call_id, body, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?)");
    q.bindValue(0, m->recipient);
    q.bindValue(1, m->sender);
    q.bindValue(2, m->kind);
    q.bindValue(3, m->call);
    q.bindValue(4, QString::fromUtf8(m->body));
    q.bindValue(5, m->createdAt);
    if (m_postgres)
        q.bindValue(6, QString::number(m->recipient));
    if (!exec(q))
        return false;
    if (m_postgres) {
        m->id = q.next() ? q.value(0).toLongLong() : 0;
        q.finish();
    } else {
        m->id = q.lastInsertId().toLongLong();
    }
    // An id of 0 or below counts as a failure, recorded as "no id assigned".
    return m->id > 0 || fail(QStringLiteral("mailbox"), QStringLiteral("no id assigned"));
}

// Example with after 40 and since 900: message 38 is deleted as acknowledged, message 42 created
// at 880 as too old, and message 41 created at 950 is returned. Only the delete runs under the
// guard.
bool DirectoryStore::takeMailbox(qint32 nti, qint64 after, qint64 since, int limit,
                                 QList<MailboxMessage>* out) {
    out->clear();
    // Most polls acknowledge nothing: a look first spares them a write.
    QSqlQuery& stale = prepared(
        "SELECT 1 FROM rv_mailbox WHERE recipient = ? AND (id <= ? OR created_at < ?) LIMIT 1");
    stale.bindValue(0, nti);
    stale.bindValue(1, after);
    stale.bindValue(2, since);
    if (!exec(stale))
        return false;
    const bool toDelete = stale.next();
    stale.finish();
    if (toDelete) {
        const auto guard = writeGuard();
        QSqlQuery& done =
            prepared("DELETE FROM rv_mailbox WHERE recipient = ? AND (id <= ? OR created_at < ?)");
        done.bindValue(0, nti);
        done.bindValue(1, after);
        done.bindValue(2, since);
        if (!exec(done))
            return false;
    }
    return readMailboxAfter(nti, after, since, limit, out);
}

// Oldest first by id, at most limit messages, nothing deleted.
bool DirectoryStore::readMailboxAfter(qint32 nti, qint64 after, qint64 since, int limit,
                                      QList<MailboxMessage>* out) {
    QSqlQuery& q = prepared(
        "SELECT id, sender, kind, call_id, body, created_at FROM rv_mailbox "
        "WHERE recipient = ? AND id > ? AND created_at >= ? ORDER BY id LIMIT ?");
    q.bindValue(0, nti);
    q.bindValue(1, after);
    q.bindValue(2, since);
    q.bindValue(3, limit);
    if (!exec(q))
        return false;
    while (q.next())
        readMailbox(q, 0, nti, out);
    q.finish();
    return true;
}

// Messages go by creation time, look-ups and calls share the links cutoff, and sessions go by last
// activity; the deletes run in that order and stop at the first failure.
bool DirectoryStore::sweepRendezvous(qint64 messagesBefore, qint64 linksBefore,
                                     qint64 sessionsBefore) {
    const auto guard = writeGuard();
    QSqlQuery& messages = prepared("DELETE FROM rv_mailbox WHERE created_at < ?");
    messages.bindValue(0, messagesBefore);
    QSqlQuery& lookUps = prepared("DELETE FROM rv_lookups WHERE at < ?");
    lookUps.bindValue(0, linksBefore);
    QSqlQuery& calls = prepared("DELETE FROM rv_calls WHERE created_at < ?");
    calls.bindValue(0, linksBefore);
    QSqlQuery& sessions = prepared("DELETE FROM rv_sessions WHERE last_active < ?");
    sessions.bindValue(0, sessionsBefore);
    return exec(messages) && exec(lookUps) && exec(calls) && exec(sessions);
}

// On SQLite nothing is subscribed and true is returned. On PostgreSQL this connection's driver
// listens on the mailbox channel, and onNotify runs in context's thread with the recipient NTI of
// each message added by any instance using the database; other channels and non-numeric payloads
// are ignored.
bool DirectoryStore::listenMailbox(QObject* context, std::function<void(qint32)> onNotify) {
    if (!m_postgres)
        return true;
    QSqlDriver* driver = QSqlDatabase::database(m_connectionName, false).driver();
    if (!driver || !driver->subscribeToNotification(QString::fromLatin1(kMailboxChannel)))
        return fail(QStringLiteral("listening for the mailbox"),
                    driver ? driver->lastError().text() : QStringLiteral("no driver"));
    QObject::connect(
        driver, &QSqlDriver::notification, context,
        [onNotify = std::move(onNotify)](const QString& name, QSqlDriver::NotificationSource,
                                         const QVariant& payload) {
            if (name != QLatin1String(kMailboxChannel))
                return;
            bool ok = false;
            const qint32 nti = payload.toString().toInt(&ok);
            if (ok)
                onNotify(nti);
        });
    return true;
}

// An absent name gives a null QString, while a stored value is never null, since setSetting stores
// a null value as "".
bool DirectoryStore::setting(const QString& name, QString* value) {
    QSqlQuery& q = prepared("SELECT value FROM settings WHERE name = ?");
    q.bindValue(0, name);
    if (!exec(q))
        return false;
    *value = q.next() ? q.value(0).toString() : QString();
    q.finish();
    return true;
}

// Inserts the name or replaces its value.
bool DirectoryStore::setSetting(const QString& name, const QString& value) {
    const auto guard = writeGuard();
    QSqlQuery& q = prepared(
        "INSERT INTO settings (name, value) VALUES (?, ?) "
        "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    q.bindValue(0, name);
    q.bindValue(1, text(value));
    return exec(q);
}

}  // namespace directory
