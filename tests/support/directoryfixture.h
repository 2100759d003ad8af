/*
 * Runs a directory server inside the test process and talks to it over HTTP the way the client
 * does. start() picks the database, either a SQLite file in a private temporary folder or a
 * PostgreSQL URL read from the file named by BRIVOX_TEST_PG_URL_FILE, whose tables are dropped
 * first. It then starts the server on a loopback port and opens a second store on the same
 * database for seeding. The server's clock and now() share one offset, so advance() moves time for
 * both. start() must succeed before port(), store(), server() or any request is used.
 */
#pragma once
// Starts a real brivox-directory server in the test process, on an ephemeral
// loopback port with a database of its own (a temporary SQLite file, or the
// throwaway PostgreSQL cluster named by BRIVOX_TEST_PG_URL_FILE), and talks
// to it over HTTP as the client does.

#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <memory>

#include "credentials.h"
#include "directoryserver.h"
#include "directorystore.h"
#include "text/ansi.h"

// Starts a fixture in a test function: skipped where its database cannot be
// had (no PostgreSQL), failed on any other reason.
#define START_FIXTURE(f, ...)                        \
    do {                                             \
        const QString why_ = (f).start(__VA_ARGS__); \
        if (why_.startsWith(QLatin1String("skip:"))) \
            QSKIP(qPrintable(why_));                 \
        QVERIFY2(why_.isEmpty(), qPrintable(why_));  \
    } while (false)

namespace directorytest {

// One answer as seen by the test; status stays 0 when no HTTP status came back.
struct Reply {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    QStringList lines;  // as the client cuts them
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// The client's reading of an answer: after "<body ...>", lines ended by CR LF,
// trimmed, empty ones dropped, stop at a line starting "</body>".
inline QStringList clientLines(const QByteArray& raw) {
    // If there is no "<body", the search for '>' starts at 0, so everything up to the first '>' is
    // dropped anyway.
    QString text = ansi::toUnicode(raw);
    const qsizetype body = text.indexOf(QLatin1String("<body"));
    const qsizetype gt = text.indexOf(u'>', body < 0 ? 0 : body);
    if (gt >= 0)
        text.remove(0, gt + 1);
    QStringList lines;
    // For "<body x>\r\nA\r\n\r\n B \r\n</body>" the empty lines are skipped, "A" and "B" are kept,
    // and the loop stops once the remaining text begins with "</body>", giving ["A", "B"].
    for (;;) {
        const qsizetype end = text.indexOf(QLatin1String("\r\n"));
        // With no CR LF left, the rest of the text becomes one trimmed line unless it is blank, so
        // a body with no "</body>" keeps its tail.
        if (end < 0) {
            if (!text.trimmed().isEmpty())
                lines.append(text.trimmed());
            break;
        }
        const QString line = text.left(end).trimmed();
        text.remove(0, end + 2);
        if (!line.isEmpty())
            lines.append(line);
        // The test is on the untrimmed remainder, so only a "</body>" that comes right after a CR
        // LF ends the reading.
        if (text.startsWith(QLatin1String("</body>")))
            break;
    }
    return lines;
}

// Empty when the variable is unset or its file cannot be read; the URL is the file's trimmed
// content.
inline QString pgUrl() {
    const QByteArray file = qgetenv("BRIVOX_TEST_PG_URL_FILE");
    if (file.isEmpty())
        return {};
    QFile f(QString::fromLocal8Bit(file));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

class DirectoryFixture {
public:
    // The same constant goes into the server's config and into addSubscriber's hashes, so seeded
    // passwords are checked with the iteration count they were made with.
    static constexpr int kIterations = 1000;  // fast hashes for seeded subscribers

    // Empty string on success, else why the test cannot run.
    QString start(directory::ServiceConfig config = {}, int threads = 2) {
        directory::ServerLimits limits;
        limits.threads = threads;
        limits.idleTimeoutMs = 3000;
        return start(std::move(config), limits);
    }
    QString start(directory::ServiceConfig config, directory::ServerLimits limits) {
        // A missing URL yields a reason beginning "skip:", which START_FIXTURE turns into QSKIP;
        // any other non-empty reason fails the test.
        if (qEnvironmentVariableIsSet("BRIVOX_TEST_PG_URL_FILE")) {
            m_spec = pgUrl();
            if (m_spec.isEmpty())
                return QStringLiteral("skip: no PostgreSQL cluster (postgresql not installed?)");
            if (!resetPostgres())
                return QStringLiteral("cannot reset the PostgreSQL database");
        } else {
            m_spec = m_dir.filePath(QStringLiteral("directory.db"));
        }
        config.pbkdf2Iterations = kIterations;
        // The offset is read through an atomic, so advance() can change it while the server runs;
        // advance(60) makes the server see a time one minute later.
        config.clock = [this] { return QDateTime::currentSecsSinceEpoch() + m_offset.load(); };
        m_server = std::make_unique<directory::DirectoryServer>(config, m_spec, limits);
        // Port 0 lets the system choose a free port; port() reports the one chosen.
        if (!m_server->start(QHostAddress::LocalHost, 0))
            return m_server->errorString();
        // The object's address in the connection name keeps the connections of two fixtures in one
        // process apart.
        m_store = std::make_unique<directory::DirectoryStore>(
            m_spec, QStringLiteral("fixture-%1").arg(quintptr(this)));
        if (!m_store->open())
            return m_store->lastError();
        return {};
    }

    // The fixture's store is closed before the server is destroyed.
    ~DirectoryFixture() {
        m_store.reset();
        m_server.reset();
    }

    quint16 port() const { return m_server->port(); }
    QString spec() const { return m_spec; }
    directory::DirectoryStore& store() { return *m_store; }
    directory::DirectoryServer& server() { return *m_server; }
    qint64 now() const { return QDateTime::currentSecsSinceEpoch() + m_offset.load(); }
    void advance(qint64 seconds) { m_offset += seconds; }

    bool addSubscriber(qint32 nti, const QString& password, const QString& last,
                       const QString& first, const QString& company = {}) {
        directory::Subscriber s;
        s.nti = nti;
        s.passwordHash = directory::hashPassword(password, kIterations);
        s.lastName = last;
        s.firstName = first;
        s.company = company;
        // True only for Added; Failed logs the store's error, and any other result returns false
        // without a warning.
        const auto result = m_store->addSubscriber(s, now());
        if (result == directory::DirectoryStore::AddResult::Failed)
            qWarning() << "adding a subscriber:" << m_store->lastError();
        return result == directory::DirectoryStore::AddResult::Added;
    }

    // Sent as X-Forwarded-For: with 127.0.0.1 as a trusted proxy, the
    // address the next requests come from.
    QByteArray forwardedFor;

    // rawPathAndQuery goes on the wire as written (already percent-encoded).
    Reply get(const QByteArray& rawPathAndQuery) { return send("GET", rawPathAndQuery, {}, {}); }
    Reply post(const QByteArray& path, const QByteArray& form,
               const QByteArray& contentType = "application/x-www-form-urlencoded") {
        return send("POST", path, form, contentType);
    }

    Reply send(const QByteArray& verb, const QByteArray& rawPathAndQuery, const QByteArray& body,
               const QByteArray& contentType) {
        // fromEncoded keeps the caller's percent-encoding as written instead of encoding it again.
        const QUrl url =
            QUrl::fromEncoded("http://127.0.0.1:" + QByteArray::number(port()) + rawPathAndQuery);
        QNetworkRequest request(url);
        request.setTransferTimeout(10000);
        if (!contentType.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        if (!forwardedFor.isEmpty())
            request.setRawHeader("X-Forwarded-For", forwardedFor);
        QNetworkReply* reply = m_nam.sendCustomRequest(request, verb, body);
        // The spy is attached before the isFinished check, so an early finished signal is not
        // missed; the 15 s wait outlasts the 10 s transfer timeout.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(15000);
        Reply r;
        r.error = reply->error();
        // A network error with no HTTP answer leaves status at 0, and error tells why.
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        r.body = reply->readAll();
        r.lines = clientLines(r.body);
        reply->deleteLater();
        return r;
    }

    // The client's requests, values percent-encoded in Windows-1252.
    static QByteArray enc(const QString& value) {
        // For example, a space becomes "%20", and characters outside ASCII are encoded by their
        // Windows-1252 byte.
        return ansi::fromUnicode(value).toPercentEncoding();
    }
    Reply logOn(qint32 nti, const QString& password, const QString& ip,
                const QString& version = QStringLiteral("1.3.0")) {
        return get("/telephone/demarrage.asp?NTI=" + QByteArray::number(nti) +
                   "&pass=" + enc(password) + "&IP=" + enc(ip) + "&VER=" + enc(version));
    }
    Reply lookUp(bool placing, qint32 nti, const QString& password, const QString& other) {
        return get(QByteArray(placing ? "/telephone/get_info_nti_c.asp"
                                      : "/telephone/get_info_nti_r.asp") +
                   "?NTI=" + QByteArray::number(nti) + "&pass=" + enc(password) +
                   "&NTI2=" + enc(other));
    }
    Reply callEnd(qint32 nti, const QString& password) {
        return get("/telephone/f_appel.asp?NTI=" + QByteArray::number(nti) +
                   "&Pass=" + enc(password));
    }
    Reply logOff(qint32 nti, const QString& password) {
        return get("/telephone/fermeture.asp?NTI=" + QByteArray::number(nti) +
                   "&Pass=" + enc(password));
    }
    Reply statusCheck(const QList<QString>& ntis) {
        // The count comes first, then 1-based keys: {"12", "34"} gives "?NBNTI=2&1=12&2=34".
        QByteArray q = "/telephone/test_nti.asp?NBNTI=" + QByteArray::number(ntis.size());
        for (qsizetype k = 0; k < ntis.size(); ++k)
            q += '&' + QByteArray::number(k + 1) + '=' + enc(ntis[k]);
        return get(q);
    }

private:
    bool resetPostgres() {
        // A separate connection name keeps this probe apart from the store that start() opens
        // afterwards.
        const QString name = QStringLiteral("fixture-reset-%1").arg(quintptr(this));
        bool ok = false;
        {
            // The block ends the probe's life before returning, so its connection is not left
            // open.
            directory::DirectoryStore probe(m_spec, name);  // parses the URL the same way
            if (!probe.open())
                return false;
            QSqlQuery q(QSqlDatabase::database(name, false));
            // CASCADE drops dependent objects as well, leaving an empty database for the server
            // that starts next.
            ok = q.exec(QStringLiteral(
                "DROP TABLE IF EXISTS messages, subscribers, settings, auth_failures, rv_sessions, "
                "rv_mailbox, rv_lookups, rv_calls, "
                "schema_version CASCADE"));
        }
        return ok;
    }

    QTemporaryDir m_dir;
    QString m_spec;
    std::atomic<qint64> m_offset{0};
    std::unique_ptr<directory::DirectoryServer> m_server;
    std::unique_ptr<directory::DirectoryStore> m_store;
    QNetworkAccessManager m_nam;
};

}  // namespace directorytest
