// brivox-directory over HTTPS, reached by the client's HTTP component with an
// https:// URL. A throwaway certificate authority made with openssl signs the
// server's certificate; the client trusts it through SSL_CERT_FILE, as an
// operator's private CA would be given, and refuses a certificate it does not
// trust.

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "directoryserver.h"
#include "directorystore.h"
#include "net/httpfetch.h"

#include <sys/stat.h>

namespace {

// openssl with args in dir; empty string on success, else its complaint.
QString openssl(const QString& dir, const QStringList& args) {
    // Runs in dir so the relative file names the steps pass land beside each other; a run that
    // fails to finish within 30 s or exits non-zero yields whatever openssl wrote to standard
    // error.
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QString::fromLocal8Bit(p.readAllStandardError());
    return {};
}

// A CA named name, and a certificate for localhost and 127.0.0.1 it signs:
// name-ca.pem, name-cert.pem, name-key.pem.
QString makeAuthority(const QString& dir, const QString& name) {
    const QString ext = dir + u'/' + name + QStringLiteral(".ext");
    QFile f(ext);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n") < 0)
        return QStringLiteral("cannot write ") + ext;
    f.close();
    // Three openssl runs, in an order each depends on: a self-signed authority with a P-256 key
    // valid two days, then a key and signing request for CN=localhost, then the authority signing
    // that request with the extensions written above. Keys stay unencrypted (-nodes) so the server
    // can load them without a passphrase.
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=Brivox test CA " + name, "-keyout", name + "-ca-key.pem",
         "-out", name + "-ca.pem"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
         "/CN=localhost", "-keyout", name + "-key.pem", "-out", name + ".csr"},
        {"x509", "-req", "-in", name + ".csr", "-CA", name + "-ca.pem", "-CAkey",
         name + "-ca-key.pem", "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out",
         name + "-cert.pem"},
    };
    // Stops at the first step that fails, so later steps never run on missing files; an empty
    // result means all three succeeded.
    for (const QStringList& step : steps) {
        if (const QString error = openssl(dir, step); !error.isEmpty())
            return error;
    }
    return {};
}

}  // namespace

class TestDirectoryTls : public QObject {
    Q_OBJECT
private slots:
    // Without openssl every test in the class is skipped. Two authorities are made: trusted, whose
    // CA goes into SSL_CERT_FILE, and stranger, whose CA nobody trusts, so its certificate stands
    // for one a client must refuse.
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("openssl is not installed");
        QVERIFY(m_dir.isValid());
        for (const char* name : {"trusted", "stranger"}) {
            const QString error = makeAuthority(m_dir.path(), QLatin1String(name));
            QVERIFY2(error.isEmpty(), qPrintable(error));
            // Each key is narrowed to owner read and write because setTls refuses keys others can
            // read or write, as keyOpenToOthersIsRefused checks.
            QVERIFY(QFile::setPermissions(m_dir.filePath(QLatin1String(name) + "-key.pem"),
                                          QFile::ReadOwner | QFile::WriteOwner));
        }
        // Before the first TLS connection, which reads it.
        qputenv("SSL_CERT_FILE", QFile::encodeName(m_dir.filePath("trusted-ca.pem")));
        // The database every server below opens by the same path; subscriber 1001 with password
        // secret is the one the HTTPS log-on uses.
        directory::DirectoryStore store(m_dir.filePath("d.db"), QStringLiteral("tls-seed"));
        QVERIFY(store.open());
        directory::Subscriber s;
        s.nti = 1001;
        s.passwordHash = directory::hashPassword(QStringLiteral("secret"), 1000);
        s.lastName = QStringLiteral("Martin");
        s.firstName = QStringLiteral("Alice");
        QCOMPARE(store.addSubscriber(s, 1000), directory::DirectoryStore::AddResult::Added);
    }

    void clientLogsOnOverHttps_data() {
        QTest::addColumn<QString>("authority");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("trusted CA, by name") << "trusted"
                                             << "localhost" << true;
        QTest::newRow("trusted CA, by address") << "trusted"
                                                << "127.0.0.1" << true;
        QTest::newRow("unknown CA") << "stranger"
                                    << "localhost" << false;
    }

    void clientLogsOnOverHttps() {
        QFETCH(QString, authority);
        QFETCH(QString, host);
        QFETCH(bool, accepted);
        // Each row builds a server on the shared database with that row's certificate and key;
        // port 0 lets the system choose, and server.port() reports the choice for the URL.
        directory::DirectoryServer server({}, m_dir.filePath("d.db"));
        QVERIFY2(server.setTls(m_dir.filePath(authority + "-cert.pem"),
                               m_dir.filePath(authority + "-key.pem")),
                 qPrintable(server.errorString()));
        QVERIFY2(server.start(QHostAddress::LocalHost, 0), qPrintable(server.errorString()));

        THTTPFetch fetch;
        fetch.setUrl(QStringLiteral("https://%1:%2/telephone/demarrage.asp?NTI=1001&pass=secret"
                                    "&IP=127.0.0.2&VER=1.3.0")
                         .arg(host)
                         .arg(server.port()));
        QSignalSpy done(&fetch, &THTTPFetch::OnDoneString);
        QSignalSpy failed(&fetch, &THTTPFetch::OnError);
        fetch.Fetch();
        // Exactly one of the two signals must fire within 20 s; then success is required for the
        // trusted rows and forbidden for the stranger.
        QTRY_VERIFY_WITH_TIMEOUT(done.count() + failed.count() == 1, 20000);
        QCOMPARE(done.count(), accepted ? 1 : 0);
        if (accepted)
            QVERIFY(done.first().at(1).toString().contains(QLatin1String("Messages :")));

        // Plain HTTP to the TLS port gets nothing it could mistake for an answer.
        THTTPFetch plain;
        plain.setUrl(QStringLiteral("http://127.0.0.1:%1/telephone/get_info_nti.asp?NTI=1001")
                         .arg(server.port()));
        QSignalSpy plainDone(&plain, &THTTPFetch::OnDoneString);
        QSignalSpy plainFailed(&plain, &THTTPFetch::OnError);
        plain.Fetch();
        QTRY_VERIFY_WITH_TIMEOUT(plainDone.count() + plainFailed.count() == 1, 20000);
        QCOMPARE(plainDone.count(), 0);
    }

    // Modes are octal: owner read/write or owner read-only are accepted; any bit for group or
    // others, read or write, is refused.
    void keyOpenToOthersIsRefused_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("owner only") << 0600 << true;
        QTest::newRow("owner read-only") << 0400 << true;
        QTest::newRow("group may read") << 0640 << false;
        QTest::newRow("anyone may read") << 0644 << false;
        QTest::newRow("others may write") << 0602 << false;
    }

    void keyOpenToOthersIsRefused() {
        QFETCH(int, mode);
        QFETCH(bool, accepted);
        // A fresh copy per row, removed first because QFile::copy does not overwrite an existing
        // file.
        const QString key = m_dir.filePath(QStringLiteral("copy-key.pem"));
        QFile::remove(key);
        QVERIFY(QFile::copy(m_dir.filePath("trusted-key.pem"), key));
        // chmod sets the exact mode the row names, bits for group and others included.
        QVERIFY(::chmod(QFile::encodeName(key).constData(), mode_t(mode)) == 0);
        directory::DirectoryServer server({}, m_dir.filePath("d.db"));
        QCOMPARE(server.setTls(m_dir.filePath("trusted-cert.pem"), key), accepted);
        if (!accepted) {
            // Says which file, why, and what to do.
            QVERIFY2(server.errorString().contains(key), qPrintable(server.errorString()));
            // The mode must appear in octal with a leading zero: 0640 is 416, formatted base 8 as
            // 640, so the check looks for 0640.
            QVERIFY2(server.errorString().contains(QStringLiteral("0%1").arg(mode, 0, 8)),
                     qPrintable(server.errorString()));
            QVERIFY2(server.errorString().contains(QLatin1String("chmod 600")),
                     qPrintable(server.errorString()));
        }
    }

    // What a raw connection gets back: the head of the answer.
    void answerHeads_data() {
        // The same requests against one server with TLS and one without.
        QTest::addColumn<bool>("tls");
        QTest::newRow("HTTPS") << true;
        QTest::newRow("plain HTTP") << false;
    }

    void answerHeads() {
        QFETCH(bool, tls);
        directory::DirectoryServer server({}, m_dir.filePath("d.db"));
        if (tls)
            QVERIFY2(server.setTls(m_dir.filePath("trusted-cert.pem"),
                                   m_dir.filePath("trusted-key.pem")),
                     qPrintable(server.errorString()));
        QVERIFY2(server.start(QHostAddress::LocalHost, 0), qPrintable(server.errorString()));
        // One new socket per request. Over TLS it connects by the name localhost, which the
        // trusted certificate carries and SSL_CERT_FILE lets the socket verify. It reads until the
        // blank line ending the head or until 10 s pass with nothing new, and keeps the head
        // through the CRLF of its last header line, dropping the blank line and body.
        auto exchange = [&](const QByteArray& request) -> QByteArray {
            QSslSocket socket;
            if (tls) {
                socket.connectToHostEncrypted(QStringLiteral("localhost"), server.port());
                if (!socket.waitForEncrypted(10000))
                    return "no TLS: " + socket.errorString().toUtf8();
            } else {
                socket.connectToHost(QHostAddress::LocalHost, server.port());
                if (!socket.waitForConnected(10000))
                    return "no connection";
            }
            socket.write(request);
            QByteArray answer;
            while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
                answer += socket.readAll();
            return answer.left(answer.indexOf("\r\n\r\n") + 2);
        };
        const QByteArray ok = exchange(
            "GET /telephone/get_info_nti.asp?NTI=1001 HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // get_info_nti for 1001 is an ordinary page, answered 200 on either transport.
        QVERIFY2(ok.startsWith("HTTP/1.1 200"), ok.constData());
        // Browsers that met the directory over HTTPS come back only that way.
        QCOMPARE(ok.contains("\r\nStrict-Transport-Security: max-age="), tls);

        // A head past the request bound is answered, not just dropped.
        const QByteArray big = exchange("GET / HTTP/1.1\r\nHost: localhost\r\nX-Filler: " +
                                        QByteArray(70 * 1024, 'a') + "\r\n\r\n");
        // The filler alone is 70 KiB; the server answers 431 (request header fields too large)
        // whether or not TLS carries the request.
        QVERIFY2(big.startsWith("HTTP/1.1 431 "), big.left(200).constData());
    }

private:
    // Shared by every test: both authorities' files, the key copy and d.db all live here and go
    // when the object is destroyed.
    QTemporaryDir m_dir;
};

// No GUI is needed; sockets and processes run on the core event loop.
QTEST_GUILESS_MAIN(TestDirectoryTls)
#include "test_directory_tls.moc"
