// brivox-directory as a program: the operator's commands with their exit
// codes and messages, and serving on an ephemeral port as other tests start it.

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "directoryfixture.h"

namespace {

QString exe() {
    return qEnvironmentVariable("BRIVOX_DIRECTORY_EXE");
}

struct Run {
    int code = -1;
    QString out;
    QString err;
};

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
        QTest::newRow("add bad NTI")
            << QStringList{"add-subscriber", "12x", "pw", "X", "Y", "Z"} << 1 << "bad NTI \"12x\"";
        QTest::newRow("add NTI beyond 32 bits")
            << QStringList{"add-subscriber", "2147483648", "pw", "X", "Y", "Z"} << 1 << "bad NTI";
        QTest::newRow("add missing field")
            << QStringList{"add-subscriber", "2002", "pw", "X"} << 1 << "usage:";
        QTest::newRow("add empty password")
            << QStringList{"add-subscriber", "2002", "", "X", "Y", "Z"} << 1 << "password";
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
        QTest::newRow("latest version")
            << QStringList{"set-latest-version", "1.3.1"} << 0 << "latest version 1.3.1";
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
        QCOMPARE(run({"--db", db, "add-subscriber", "1001", "pw", "Martin", "Alice", "ACME"}).code,
                 0);
        const Run r = run(QStringList{"--db", db} + args);
        QCOMPARE(r.code, code);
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
        QCOMPARE(r.out, QStringLiteral("1000\td'écho\tTest\tBrivox\t-\n1001\tMartin\tZoé\t\t-\n"
                                       "1002\tDurand\tBob\tDurand & Fils\t-\n"));
    }

    void servesOnEphemeralPort() {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("d.db"));
        const QString portFile = dir.filePath(QStringLiteral("port"));
        QCOMPARE(run({"--db", db, "add-subscriber", "1001", "pw", "Martin", "Alice", "ACME"}).code,
                 0);
        QProcess server;
        server.start(exe(), {"--db", db, "--listen", "127.0.0.1:0", "--port-file", portFile});
        QVERIFY(server.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 15000);
        const QString line = QString::fromUtf8(server.readLine()).trimmed();
        QVERIFY2(line.startsWith(QLatin1String("listening on 127.0.0.1:")), qPrintable(line));
        QFile f(portFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray port = f.readAll().trimmed();
        QCOMPARE(line.section(u':', -1).toUtf8(), port);

        QNetworkAccessManager nam;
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

        server.terminate();  // SIGTERM: a clean end
        QVERIFY(server.waitForFinished(15000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
    }

    void badOptions() {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("d.db"));
        QCOMPARE(run({"--db", db, "--listen", "nowhere"}).code, 1);
        QCOMPARE(run({"--db", db, "--threads", "0"}).code, 1);
        const Run r = run({"--db", "/nonexistent-dir/x/d.db", "list"});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QLatin1String("cannot open database")));
    }
};

QTEST_GUILESS_MAIN(TestDirectoryCli)
#include "test_directory_cli.moc"
