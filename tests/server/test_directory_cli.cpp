// brivox-directory as a program: the operator's commands with their exit
// codes and messages, and serving on an ephemeral port as other tests start it.

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "support/directoryfixture.h"

namespace {

// Path of the built program, taken from an environment variable; initTestCase stops the run early
// when no file exists there.
QString exe() {
    return qEnvironmentVariable("BRIVOX_DIRECTORY_EXE");
}

// Outcome of one run. code stays -1 when the program timed out or ended without a normal exit.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// Runs the program to its end within 30 s. On time-out it is killed and reaped, err holds "timed
// out" and code stays -1, so the failing comparison comes with a readable reason.
Run run(const QStringList& args) {
    QProcess p;
    p.start(exe(), args);
    Run r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = QStringLiteral("timed out");
        return r;
    }
    // The exit code of a crashed process means nothing, so any abnormal end reports -1, a code no
    // row expects.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

}  // namespace

class TestDirectoryCli : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(QFile::exists(exe()), qPrintable(exe())); }

    void adminCommands_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");  // expected in stdout (0) or stderr (1)
        QTest::newRow("add") << QStringList{"add-subscriber", "2001", "pw", "Roux", "Anne", ""} << 0
                             << "added 2001";
        QTest::newRow("add existing") << QStringList{"add-subscriber", "1001", "pw", "X", "Y", "Z"}
                                      << 1 << "NTI 1001 exists already";
        QTest::newRow("add markup in a name")
            << QStringList{"add-subscriber", "2002", "pw", "<b", "Anne>", ""} << 1
            << "\"<\" and \">\" are not accepted in names";
        QTest::newRow("add bad NTI")
            << QStringList{"add-subscriber", "12x", "pw", "X", "Y", "Z"} << 1 << "bad NTI \"12x\"";
        // 2147483648 is one past the largest signed 32-bit value, so it must be refused rather
        // than wrap round.
        QTest::newRow("add NTI beyond 32 bits")
            << QStringList{"add-subscriber", "2147483648", "pw", "X", "Y", "Z"} << 1 << "bad NTI";
        QTest::newRow("add missing field")
            << QStringList{"add-subscriber", "2002", "pw", "X"} << 1 << "usage:";
        QTest::newRow("add empty password")
            << QStringList{"add-subscriber", "2002", "", "X", "Y", "Z"} << 1 << "password";
        // Without an NTI the echo service is added at 1000; the optional third argument puts it at
        // another NTI.
        QTest::newRow("service echo") << QStringList{"add-service-echo", "pw"} << 0 << "added 1000";
        QTest::newRow("service echo at another NTI")
            << QStringList{"add-service-echo", "pw", "999"} << 0 << "added 999";
        QTest::newRow("service echo existing")
            << QStringList{"add-service-echo", "pw", "1001"} << 1 << "NTI 1001 exists already";
        QTest::newRow("service echo bad NTI")
            << QStringList{"add-service-echo", "pw", "x"} << 1 << "bad NTI";
        QTest::newRow("service echo without password")
            << QStringList{"add-service-echo"} << 1 << "usage: brivox-directory add-service-echo";
        QTest::newRow("set password")
            << QStringList{"set-password", "1001", "new"} << 0 << "password changed for 1001";
        QTest::newRow("set password unknown")
            << QStringList{"set-password", "9", "new"} << 1 << "no subscriber with NTI 9";
        QTest::newRow("max calls")
            << QStringList{"set-max-calls", "1001", "5"} << 0 << "max calls for 1001: 5";
        // 0 is accepted and echoed back, while -1 is a usage error, so the allowed counts start at
        // zero.
        QTest::newRow("max calls back to one")
            << QStringList{"set-max-calls", "1001", "0"} << 0 << "max calls for 1001: 0";
        QTest::newRow("max calls unknown")
            << QStringList{"set-max-calls", "9", "5"} << 1 << "no subscriber with NTI 9";
        QTest::newRow("max calls negative") << QStringList{"set-max-calls", "1001", "-1"} << 1
                                            << "usage: brivox-directory set-max-calls";
        QTest::newRow("max calls missing")
            << QStringList{"set-max-calls", "1001"} << 1 << "usage: brivox-directory set-max-calls";
        QTest::newRow("latest version")
            << QStringList{"set-latest-version", "1.3.1"} << 0 << "latest version 1.3.1";
        // Only dotted numbers are accepted; a suffix such as "-beta" gives a usage error.
        QTest::newRow("bad version")
            << QStringList{"set-latest-version", "1.3-beta"} << 1 << "usage:";
        QTest::newRow("unknown command") << QStringList{"frobnicate"} << 1 << "unknown command";
    }
    void adminCommands() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("d.db"));
        // Every row starts from a fresh database that holds subscriber 1001. The "exists already",
        // set-password and max-calls rows rely on it, and NTI 9 is never added.
        QCOMPARE(run({"--db", db, "add-subscriber", "1001", "pw", "Martin", "Alice", "ACME"}).code,
                 0);
        const Run r = run(QStringList{"--db", db} + args);
        QCOMPARE(r.code, code);
        // Only containment is checked, so a message may carry more text around the expected
        // phrase. On failure both streams are printed.
        QVERIFY2((code == 0 ? r.out : r.err).contains(message), qPrintable(r.out + r.err));
    }

    void listShowsSubscribers() {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("d.db"));
        QCOMPARE(run({"--db", db, "add-subscriber", "1002", "pw", "Durand", "Bob", "Durand & Fils"})
                     .code,
                 0);
        QCOMPARE(run({"--db", db, "add-subscriber", "1001", "pw", "Martin", "Zoé", ""}).code, 0);
        QCOMPARE(run({"--db", db, "add-service-echo", "pw"}).code, 0);
        const Run r = run({"--db", db, "list"});
        QCOMPARE(r.code, 0);
        // Lines come out in NTI order whatever the order of adding: 1000, 1001, 1002. Fields are
        // tab-separated, an empty company stays an empty field, and each line ends with "-".
        QCOMPARE(r.out, QStringLiteral("1000\td'écho\tTest\tBrivox\t-\n1001\tMartin\tZoé\t\t-\n"
                                       "1002\tDurand\tBob\tDurand & Fils\t-\n"));
    }

    // The echo-test subscriber takes many calls; one made before the count
    // existed becomes such a service when its database is next opened.
    void echoServiceTakesManyCalls() {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("d.db"));
        QCOMPARE(run({"--db", db, "add-service-echo", "pw"}).code, 0);
        QCOMPARE(run({"--db", db, "add-subscriber", "1001", "pw", "Martin", "Alice", ""}).code, 0);
        // Opens the store directly on each call, so it sees the database as opening leaves it,
        // including any upgrade that opening performs. -1 stands for a failed open, a failed
        // lookup or a missing subscriber.
        auto maxCalls = [&db](qint32 nti) {
            directory::DirectoryStore store(db, QStringLiteral("check"));
            std::optional<directory::Subscriber> s;
            return store.open() && store.subscriber(nti, &s) && s ? s->maxCalls : -1;
        };
        QCOMPARE(maxCalls(1000), 50);
        QCOMPARE(maxCalls(1001), 0);

        // Back to the schema before the count: the columns and the later
        // tables gone, version 2.
        {
            // A named connection of its own, so it can be removed after use without touching any
            // default connection.
            auto sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            sql.setDatabaseName(db);
            QVERIFY(sql.open());
            QSqlQuery q(sql);
            // Drops the count columns and the later tables and sets version 2. It also adds
            // subscriber 999 with the echo service's names, which shows the upgrade picks the
            // service by NTI and not by name.
            for (const char* statement :
                 {"ALTER TABLE subscribers DROP COLUMN max_calls",
                  "ALTER TABLE subscribers DROP COLUMN calls", "DROP TABLE rv_sessions",
                  "DROP TABLE rv_mailbox", "DROP TABLE rv_lookups", "DROP TABLE rv_calls",
                  "UPDATE schema_version SET version = 2",
                  "INSERT INTO subscribers (nti, password_hash, last_name, first_name, company, "
                  "created_at) VALUES (999, 'x', 'd''écho', 'Test', 'Brivox', 0)"})
                QVERIFY2(q.exec(QLatin1String(statement)), qPrintable(q.lastError().text()));
            // Closing here, with the handle then leaving scope, lets removeDatabase below drop the
            // connection while no QSqlDatabase copy is still alive.
            sql.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("old"));
        // Reopening runs the upgrade: 1000 gets 50 calls again and 1001 keeps 0.
        QCOMPARE(maxCalls(1000), 50);
        QCOMPARE(maxCalls(1001), 0);
        // Only the one below the NTIs sign-up hands out, at 1000, is the service.
        QCOMPARE(maxCalls(999), 0);
    }

    void servesOnEphemeralPort() {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("d.db"));
        const QString portFile = dir.filePath(QStringLiteral("port"));
        QCOMPARE(run({"--db", db, "add-subscriber", "1001", "pw", "Martin", "Alice", "ACME"}).code,
                 0);
        QProcess server;
        // Port 0 lets the system choose a free port. The program reports it both on stdout and in
        // the port file, and the two must agree.
        server.start(exe(), {"--db", db, "--listen", "127.0.0.1:0", "--port-file", portFile});
        QVERIFY(server.waitForStarted(10000));
        // Waits for the listening line before any request is sent.
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 15000);
        const QString line = QString::fromUtf8(server.readLine()).trimmed();
        QVERIFY2(line.startsWith(QLatin1String("listening on 127.0.0.1:")), qPrintable(line));
        QFile f(portFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray port = f.readAll().trimmed();
        // The port is the text after the last colon of the printed line. It is compared byte for
        // byte with the trimmed file content.
        QCOMPARE(line.section(u':', -1).toUtf8(), port);

        QNetworkAccessManager nam;
        // A log-on request for the seeded subscriber with the right password. The first line of
        // the answer must be "Messages :".
        QNetworkReply* reply = nam.get(QNetworkRequest(
            QUrl::fromEncoded("http://127.0.0.1:" + port +
                              "/telephone/demarrage.asp?NTI=1001&pass=pw&IP=127.0.0.2&VER=1.3.0")));
        QSignalSpy done(reply, &QNetworkReply::finished);
        QVERIFY(done.wait(15000));
        QCOMPARE(directorytest::clientLines(reply->readAll()).value(0),
                 QStringLiteral("Messages :"));
        reply->deleteLater();

        // A second server on the same port is refused with a clear message.
        const Run second = run({"--db", db, "--listen", "127.0.0.1:" + QString::fromUtf8(port)});
        QCOMPARE(second.code, 1);
        QVERIFY2(second.err.contains(QLatin1String("cannot listen")), qPrintable(second.err));

        // terminate sends SIGTERM on Unix. The server must then end on its own with code 0 rather
        // than crash.
        server.terminate();  // SIGTERM: a clean end
        QVERIFY(server.waitForFinished(15000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
    }

    // Password hashes, messages and addresses: readable by their owner only,
    // for a new database, for its -wal and -shm files, and for one made
    // before with the umask's 0644.
    void databaseIsPrivate() {
        QTemporaryDir dir;
        // Returns the permission bits of a path, or -1 when stat fails, so a missing file fails
        // the comparison.
        const auto mode = [](const QString& path) {
            struct stat st {};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777)
                                                                         : -1;
        };
        // Without --db the database goes under XDG_DATA_HOME/Brivox. Pointing that into the
        // temporary folder keeps the user's own data untouched, and the variable is unset right
        // after the run.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        QCOMPARE(run({"add-subscriber", "1001", "pw", "Martin", "Alice", "ACME"}).code, 0);
        qunsetenv("XDG_DATA_HOME");
        const QString folder = dir.filePath(QStringLiteral("data/Brivox"));
        QCOMPARE(mode(folder), 0700);
        QCOMPARE(mode(folder + QStringLiteral("/directory.db")), 0600);

        const QString old = dir.filePath(QStringLiteral("old.db"));
        QCOMPARE(run({"--db", old, "add-subscriber", "1001", "pw", "Martin", "Alice", "ACME"}).code,
                 0);
        // Widens the older database to 0644, as a default umask would have left it. Opening it
        // through the store must bring it back to 0600.
        QVERIFY(QFile::setPermissions(old, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther));
        directory::DirectoryStore store(old, QStringLiteral("private-check"));
        QVERIFY2(store.open(), qPrintable(store.lastError()));
        // A write is needed so that SQLite creates the -wal and -shm files whose modes are checked
        // next.
        QVERIFY(store.logOn(1001, QStringLiteral("10.0.0.1"), {}, 1000));  // a write: WAL files
        for (const char* suffix : {"", "-wal", "-shm"})
            QCOMPARE(mode(old + QLatin1String(suffix)), 0600);
    }

    void helpAndVersion() {
        const Run version = run({"--version"});
        QCOMPARE(version.code, 0);
        QVERIFY2(version.out.startsWith(QLatin1String("brivox-directory 1.")),
                 qPrintable(version.out));
        const Run help = run({"--help"});
        QCOMPARE(help.code, 0);
        // The help text must name each of these options and the add-subscriber command.
        for (const char* option : {"--db", "--listen", "--trusted-proxy", "--tls-cert", "--tls-key",
                                   "--version", "add-subscriber"})
            QVERIFY2(help.out.contains(QLatin1String(option)), option);
    }

    void badOptions() {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("d.db"));
        QCOMPARE(run({"--db", db, "--listen", "nowhere"}).code, 1);
        QCOMPARE(run({"--db", db, "--threads", "0"}).code, 1);
        const Run halfTls = run({"--db", db, "--tls-cert", db});
        QCOMPARE(halfTls.code, 1);
        QVERIFY(halfTls.err.contains(QLatin1String("--tls-cert and --tls-key go together")));
        // A file that exists but holds no PEM: the program itself.
        const Run badCert =
            run({"--db", db, "--listen", "127.0.0.1:0", "--tls-cert", exe(), "--tls-key", exe()});
        QCOMPARE(badCert.code, 1);
        QVERIFY2(badCert.err.contains(QLatin1String("no PEM certificate")),
                 qPrintable(badCert.err));
        const Run r = run({"--db", "/nonexistent-dir/x/d.db", "list"});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QLatin1String("cannot open database")));
    }
};

QTEST_GUILESS_MAIN(TestDirectoryCli)
#include "test_directory_cli.moc"
