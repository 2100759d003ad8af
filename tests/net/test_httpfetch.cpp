/*
 * Tests THTTPFetch against a local scripted HTTP server, and against a TLS server in one test.
 * They check how a URL string becomes a scheme, host, port and path, which request bytes go out,
 * and which HTTP outcomes end in OnDoneString or OnError. They also cover progress reports, busy,
 * abort and destruction behaviour, certificate checking and Basic credentials. Most tests build a
 * ScriptedHttpServer, point the fetcher at server.base(), attach a Run before Fetch and spin the
 * event loop until exactly one ending signal arrives.
 */
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "net/httpfetch.h"
#include "support/scriptedhttpserver.h"

// Lets ScriptedReply travel in a QVariant, which QTest::addColumn needs for the reply column of
// outcome_data.
Q_DECLARE_METATYPE(ScriptedReply)

class TestHttpFetch : public QObject {
    Q_OBJECT

    // Counts what one fetch reported; the spies see the exact arguments.
    struct Run {
        // The spies connect at construction, so a Run must be built before Fetch to catch every
        // signal of that fetch.
        explicit Run(THTTPFetch& f)
            : done(&f, &THTTPFetch::OnDoneString),
              error(&f, &THTTPFetch::OnError),
              progress(&f, &THTTPFetch::OnProgress) {}
        // Spins the event loop until either ending signal has fired; returns false if neither
        // comes within ms.
        bool waitEnd(int ms = 5000) {
            return QTest::qWaitFor([this] { return done.count() + error.count() > 0; }, ms);
        }
        QSignalSpy done, error, progress;
        // Argument 0 of OnDoneString is the sender, so argument 1 is the delivered text; gives an
        // empty string when nothing was delivered.
        QString text() const { return done.isEmpty() ? QString() : done.first().at(1).toString(); }
    };

private slots:
    // Expected parsing rules: the scheme is optional and case-insensitive, and only http and https
    // are accepted. The default ports are 80 and 443, an explicit port must be a number from 1 to
    // 65535, and a path starting with "/" is required.
    void requestUrl_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("path");
        const QString p = QStringLiteral("/telephone/demarrage.asp?VER=1.3.0");
        QTest::newRow("bare host")
            << "dir.example" + p << true << false << "dir.example" << 80 << p;
        QTest::newRow("http lower")
            << "http://dir.example" + p << true << false << "dir.example" << 80 << p;
        QTest::newRow("http capitals")
            << "HTTP://dir.example" + p << true << false << "dir.example" << 80 << p;
        QTest::newRow("https mixed")
            << "hTtPs://dir.example" + p << true << true << "dir.example" << 443 << p;
        QTest::newRow("port") << "127.0.0.1:8711" + p << true << false << "127.0.0.1" << 8711 << p;
        QTest::newRow("https port") << "https://h:8443/" << true << true << "h" << 8443 << "/";
        // QUrl::host() gives an IPv6 address without its brackets, so "[::1]" expects "::1".
        QTest::newRow("ipv6") << "[::1]:99/x" << true << false << "::1" << 99 << "/x";
        // A host alone is rejected because no path follows it.
        QTest::newRow("no slash") << "dir.example" << false << false << "" << 0 << "";
        QTest::newRow("scheme no slash") << "http://dir.example" << false << false << "" << 0 << "";
        QTest::newRow("empty host") << "/telephone/x" << false << false << "" << 0 << "";
        QTest::newRow("empty port") << "h:/x" << false << false << "" << 0 << "";
        // Port 0 and port 65536 fall outside 1..65535.
        QTest::newRow("port zero") << "h:0/x" << false << false << "" << 0 << "";
        QTest::newRow("port too big") << "h:65536/x" << false << false << "" << 0 << "";
        QTest::newRow("port text") << "h:80a/x" << false << false << "" << 0 << "";
        QTest::newRow("other scheme") << "ftp://h/x" << false << false << "" << 0 << "";
        QTest::newRow("blank in host") << "a b/x" << false << false << "" << 0 << "";
        QTest::newRow("user name") << "u@h/x" << false << false << "" << 0 << "";
        QTest::newRow("open bracket") << "[::1/x" << false << false << "" << 0 << "";
    }
    void requestUrl() {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        const QUrl target = THTTPFetch::requestUrl(url);
        QCOMPARE(target.isValid(), valid);
        // Invalid rows carry placeholder columns that are never fetched.
        if (!valid)
            return;
        QFETCH(bool, secure);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, path);
        QCOMPARE(target.scheme(), secure ? QStringLiteral("https") : QStringLiteral("http"));
        QCOMPARE(target.host(), host);
        QCOMPARE(target.port(), port);
        // Stripping the scheme and authority leaves the encoded path plus query, which proves the
        // query survives parsing unchanged.
        QCOMPARE(QString::fromLatin1(target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)),
                 path);
    }

    // The settings are read through the Qt property system, so each name here must exist as a
    // Q_PROPERTY of THTTPFetch.
    void defaults() {
        THTTPFetch f;
        QCOMPARE(f.property("AcceptTypes").toString(), QStringLiteral("*/*"));
        QCOMPARE(f.property("Agent").toString(), QStringLiteral("Brivox HTTPFetch"));
        QCOMPARE(f.property("BinaryData").toBool(), false);
        QCOMPARE(f.property("UseCache").toBool(), false);
        QCOMPARE(f.property("WaitThread").toBool(), false);
        QCOMPARE(f.property("URL").toString(), QString());
        QCOMPARE(f.property("PostQuery").toString(), QString());
        QCOMPARE(f.timeoutMs(), 15000);
    }

    // The request line carries the path byte for byte as the URL gives it: Windows-1252 bytes,
    // what is not printable ASCII escaped, escapes and "&" as they are; only the scheme, the host
    // and the port are read from the URL.
    void requestAsSent_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("target");
        const QString logon = QStringLiteral("/telephone/demarrage.asp?NTI=5&pass=a%26b&VER=1.3.0");
        // An empty prefix means the bare "host:port" from server.base() followed by the path;
        // all-ASCII text goes out as its own bytes.
        QTest::newRow("bare") << QString() << logon << logon.toLatin1();
        QTest::newRow("HTTP:// capitals") << QStringLiteral("HTTP://") << logon << logon.toLatin1();
        // "&" inside a value is not escaped, so the server sees it as a parameter separator.
        QTest::newRow("& in a password, as sent")
            << QStringLiteral("http://") << QStringLiteral("/t.asp?NTI=5&pass=a&b&c=d")
            << QByteArray("/t.asp?NTI=5&pass=a&b&c=d");
        // Worked example: é→%E9, è→%E8, Ç→%C7, space→%20 and €→%80, its Windows-1252 byte.
        QTest::newRow("non-ASCII name")
            << QString() << QStringLiteral("/t.asp?nom=H\u00e9l\u00e8ne \u00c7a \u20ac")
            << QByteArray("/t.asp?nom=H%E9l%E8ne%20%C7a%20%80");
        // Existing escapes are not escaped a second time, so "%26" stays "%26" and does not become
        // "%2526".
        QTest::newRow("non-ASCII name, escaped already")
            << QString() << QStringLiteral("/t.asp?nom=H%E9l%E8ne&pass=%26%3D")
            << QByteArray("/t.asp?nom=H%E9l%E8ne&pass=%26%3D");
        // ő has no Windows-1252 byte and goes out as a literal "?".
        QTest::newRow("beyond Windows-1252")
            << QString() << QStringLiteral("/t.asp?nom=\u0151") << QByteArray("/t.asp?nom=?");
        QTest::newRow("path characters") << QString() << QStringLiteral("/a/b;c/d.asp?x=1+2&y=/z/")
                                         << QByteArray("/a/b;c/d.asp?x=1+2&y=/z/");
    }
    void requestAsSent() {
        QFETCH(QString, prefix);
        QFETCH(QString, path);
        QFETCH(QByteArray, target);
        // No reply is enqueued, so the server answers with its fallback reply, whose body is
        // "fallback".
        ScriptedHttpServer server;
        QVERIFY(server.isListening());
        THTTPFetch f;
        f.setUrl(prefix + server.base() + path);
        Run run(f);
        f.Fetch();
        QVERIFY(run.waitEnd());
        QCOMPARE(run.done.count(), 1);
        // The done signal names the fetcher that produced it.
        QCOMPARE(run.done.first().at(0).value<THTTPFetch*>(), &f);
        QCOMPARE(run.text(), QStringLiteral("fallback"));
        QCOMPARE(server.requests.size(), 1);
        const RecordedRequest& r = server.requests.first();
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.target, target);
        // The Host header repeats the host:port text taken from the URL.
        QCOMPARE(r.header("Host"), server.base().toLatin1());
        QCOMPARE(r.header("User-Agent"), QByteArray("Brivox HTTPFetch"));
        QCOMPARE(r.header("Accept"), QByteArray("*/*"));
        QCOMPARE(r.header("Cache-Control"), QByteArray("no-cache"));
        QVERIFY(f.lastSucceeded());
    }

    // Setting PostQuery turns the request into a POST that carries the query as a form-encoded
    // body.
    void post() {
        ScriptedHttpServer server;
        THTTPFetch f;
        f.setUrl(server.base() + "/form");
        f.setPostQuery(QStringLiteral("a=1&b=2"));
        Run run(f);
        f.Fetch();
        QVERIFY(run.waitEnd());
        QCOMPARE(run.done.count(), 1);
        const RecordedRequest& r = server.requests.first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.body, QByteArray("a=1&b=2"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    }

    void outcome_data() {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<bool>("binaryData");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<QString>("text");
        // The limit is exact: a body of kMaxBody bytes is delivered, and one more byte makes the
        // fetch fail.
        const QByteArray big(THTTPFetch::kMaxBody, 'x');
        // The status code does not decide the outcome: a 404 or 500 with a body is delivered like
        // a 200.
        QTest::newRow("200 body") << ScriptedReply::http(200, "hello") << false << true << "hello";
        QTest::newRow("404 body") << ScriptedReply::http(404, "missing") << false << true
                                  << "missing";
        QTest::newRow("500 body") << ScriptedReply::http(500, "broken") << false << true
                                  << "broken";
        // An empty body fails whatever the status.
        QTest::newRow("200 empty") << ScriptedReply::http(200, "") << false << false << "";
        QTest::newRow("404 empty") << ScriptedReply::http(404, "") << false << false << "";
        // The false argument leaves out Content-Length, so the body runs until the server closes.
        QTest::newRow("no length")
            << ScriptedReply::http(200, "to the close", false) << false << true << "to the close";
        // In binary mode a body without a length is refused; with a length it is delivered.
        QTest::newRow("no length, binary")
            << ScriptedReply::http(200, "to the close", false) << true << false << "";
        QTest::newRow("length, binary")
            << ScriptedReply::http(200, "sized") << true << true << "sized";
        // Body bytes are decoded as Windows-1252, so byte 0x80 becomes €.
        QTest::newRow("windows-1252") << ScriptedReply::http(200, "\xe9t\xe9 \x80") << false << true
                                      << QStringLiteral("été €");
        // A Content-Length that is not a number, or one the body never reaches, ends in OnError.
        QTest::newRow("length not a number")
            << ScriptedReply{{"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nbody"}} << false
            << false << "";
        QTest::newRow("body cut short")
            << ScriptedReply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}} << false
            << false << "";
        // The server closes the connection without sending anything.
        QTest::newRow("closed unanswered") << ScriptedReply{} << false << false << "";
        QTest::newRow("exactly 1 MiB, no length")
            << ScriptedReply::http(200, big, false) << false << true << QString::fromLatin1(big);
        QTest::newRow("over 1 MiB, no length")
            << ScriptedReply::http(200, big + "y", false) << false << false << "";
        // An announced length above the limit fails even though only three bytes arrive.
        QTest::newRow("over 1 MiB announced")
            << ScriptedReply{{"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nabc"}} << false
            << false << "";
    }
    void outcome() {
        QFETCH(ScriptedReply, reply);
        QFETCH(bool, binaryData);
        QFETCH(bool, delivered);
        QFETCH(QString, text);
        ScriptedHttpServer server;
        server.enqueue(reply);
        server.fallback = ScriptedReply{};  // the client's retry after a close finds nothing
        THTTPFetch f;
        f.setBinaryData(binaryData);
        f.setUrl(server.base() + "/x");
        Run run(f);
        f.Fetch();
        QVERIFY(run.waitEnd(10000));
        QCOMPARE(run.done.count(), delivered ? 1 : 0);
        QCOMPARE(run.error.count(), delivered ? 0 : 1);
        QCOMPARE(f.lastSucceeded(), delivered);
        if (delivered)
            QVERIFY(run.text() == text);  // QCOMPARE would print a MiB on failure
        // The fetcher is idle again once the ending signal has been seen.
        QVERIFY(!f.isBusy());
        // Exactly one event per fetch, even if the connection ends later.
        QTest::qWait(50);
        QCOMPARE(run.done.count() + run.error.count(), 1);
    }

    // A 3000-byte body arrives in three 1000-byte pieces 40 ms apart. Each progress report must
    // carry the total 3000 and a received count that grows by at most kPiece, ending at exactly
    // 3000.
    void bodyInSeveralReads() {
        ScriptedHttpServer server;
        QByteArray body;
        for (int i = 0; i < 3000; ++i)
            body.append(char('a' + i % 26));
        ScriptedReply reply;
        reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body.left(1000),
                        body.mid(1000, 1000), body.mid(2000)};
        reply.gapMs = 40;
        server.enqueue(reply);
        THTTPFetch f;
        f.setUrl(server.base() + "/big");
        Run run(f);
        f.Fetch();
        QVERIFY(run.waitEnd());
        QCOMPARE(run.done.count(), 1);
        QCOMPARE(run.text(), QString::fromLatin1(body));
        // At least one report is expected for each piece.
        QVERIFY(run.progress.count() >= 3);
        int last = 0;
        for (const QList<QVariant>& p : run.progress) {
            QCOMPARE(p.at(1).toInt(), 3000);
            QVERIFY(p.at(2).toInt() > last);
            QVERIFY(p.at(2).toInt() - last <= THTTPFetch::kPiece);
            last = p.at(2).toInt();
        }
        QCOMPARE(last, 3000);
    }

    // Without Content-Length the total argument of progress is 0, while the received count still
    // climbs to 2100.
    void progressWithoutLength() {
        ScriptedHttpServer server;
        server.enqueue(ScriptedReply::http(200, QByteArray(2100, 'z'), false));
        THTTPFetch f;
        f.setUrl(server.base() + "/x");
        Run run(f);
        f.Fetch();
        QVERIFY(run.waitEnd());
        QCOMPARE(run.done.count(), 1);
        QVERIFY(run.progress.count() >= 3);
        QCOMPARE(run.progress.last().at(1).toInt(), 0);
        QCOMPARE(run.progress.last().at(2).toInt(), 2100);
    }

    // A Fetch while a request is running is ignored. It sends no second request and raises no
    // error, and the changed URL does not affect the running request.
    void fetchWhileBusyIsDropped() {
        ScriptedHttpServer server;
        ScriptedReply slow;
        slow.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "first"};
        slow.gapMs = 150;
        server.enqueue(slow);
        THTTPFetch f;
        f.setUrl(server.base() + "/first");
        Run run(f);
        f.Fetch();
        f.setUrl(server.base() + "/second");
        f.Fetch();
        // The fetcher is busy straight after Fetch, before the event loop has run.
        QVERIFY(f.isBusy());
        QVERIFY(run.waitEnd());
        QTest::qWait(100);
        QCOMPARE(run.done.count(), 1);
        QCOMPARE(run.error.count(), 0);
        QCOMPARE(run.text(), QStringLiteral("first"));
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(server.requests.first().target, QByteArray("/first"));
    }

    // A Fetch made inside the OnDoneString handler must start a new request, so the fetcher counts
    // as idle by the time it emits done.
    void nextFetchFromHandler() {
        ScriptedHttpServer server;
        server.enqueue(ScriptedReply::http(200, "one"));
        server.enqueue(ScriptedReply::http(200, "two"));
        THTTPFetch f;
        QStringList got;
        connect(&f, &THTTPFetch::OnDoneString, this, [&](THTTPFetch* s, const QString& text) {
            got << text;
            if (got.size() == 1) {
                s->setUrl(server.base() + "/2");
                s->Fetch();
            }
        });
        f.setUrl(server.base() + "/1");
        f.Fetch();
        // QTRY keeps the event loop running until both texts arrive, in order.
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), 2, 5000);
        QCOMPARE(got, (QStringList{"one", "two"}));
    }

    // Three failure paths: a refused port, a server that accepts the request but never answers,
    // and a URL without a path.
    void unreachable_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("silentServer");
        QTest::newRow("refused")
            << QStringLiteral("127.0.0.1:%1/x").arg(ScriptedHttpServer::closedPort()) << false;
        QTest::newRow("never answers") << QString() << true;
        QTest::newRow("no slash") << QStringLiteral("127.0.0.1") << false;
    }
    void unreachable() {
        QFETCH(QString, url);
        QFETCH(bool, silentServer);
        ScriptedHttpServer server;
        server.fallback = ScriptedReply::never();
        THTTPFetch f;
        // The short timeout makes the silent-server row end in about 300 ms.
        f.setTimeoutMs(300);
        f.setUrl(silentServer ? server.base() + "/x" : url);
        Run run(f);
        f.Fetch();
        // This holds even for the invalid URL: its error too comes later, from the event loop.
        QCOMPARE(run.error.count(), 0);  // never from inside Fetch
        QVERIFY(run.waitEnd());
        QCOMPARE(run.error.count(), 1);
        QCOMPARE(run.error.first().at(0).value<THTTPFetch*>(), &f);
        QCOMPARE(run.done.count(), 0);
        if (silentServer)
            QCOMPARE(server.requests.size(), 1);
        QVERIFY(!f.isBusy());
    }

    // Abort reports OnError at once and leaves the fetcher idle. A second Abort while idle does
    // nothing, and the fetcher can then fetch the same URL again.
    void abortReportsErrorAndFrees() {
        ScriptedHttpServer server;
        server.enqueue(ScriptedReply::never());
        THTTPFetch f;
        f.setUrl(server.base() + "/x");
        Run run(f);
        f.Fetch();
        QTRY_COMPARE(server.requests.size(), 1);
        f.Abort();
        QCOMPARE(run.error.count(), 1);
        QVERIFY(!f.isBusy());
        f.Abort();  // idle: nothing
        QCOMPARE(run.error.count(), 1);
        f.Fetch();
        QTRY_COMPARE(run.done.count(), 1);
        QCOMPARE(run.text(), QStringLiteral("fallback"));
        QCOMPARE(run.error.count(), 1);
    }

    // Destroying the fetcher in mid-request emits no OnError, even after the event loop has run.
    void destroyedWhileRunning() {
        ScriptedHttpServer server;
        server.enqueue(ScriptedReply::never());
        bool reported = false;
        {
            auto f = std::make_unique<THTTPFetch>();
            connect(f.get(), &THTTPFetch::OnError, this, [&] { reported = true; });
            f->setUrl(server.base() + "/x");
            f->Fetch();
            QTRY_COMPARE(server.requests.size(), 1);
        }
        QTest::qWait(50);
        QVERIFY(!reported);
    }

    // An https:// URL talks TLS to the given port and checks the server's certificate.
    void secureFetch() {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty())
            QSKIP("openssl is needed to make a test certificate");
        QTemporaryDir dir;
        QProcess make;
        make.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                             dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
        QVERIFY(make.waitForFinished(30000));
        QCOMPARE(make.exitCode(), 0);
        const auto certs = QSslCertificate::fromPath(dir.filePath("cert.pem"));
        QCOMPARE(certs.size(), 1);
        QFile keyFile(dir.filePath("key.pem"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QSslKey key(&keyFile, QSsl::Ec);
        QVERIFY(!key.isNull());

        QSslServer server;
        QSslConfiguration serverConf = QSslConfiguration::defaultConfiguration();
        serverConf.setLocalCertificate(certs.first());
        serverConf.setPrivateKey(key);
        server.setSslConfiguration(serverConf);
        QList<QByteArray> targets;
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
            // For each connection, the handler records the second word of the request line (the
            // target) and answers a 6-byte body before closing.
            while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
                QObject::connect(socket, &QSslSocket::readyRead, socket, [&targets, socket] {
                    const QByteArray head = socket->readAll();
                    targets << head.split(' ').value(1);
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"
                        "Connection: close\r\n\r\nsecret");
                    socket->disconnectFromHost();
                });
            }
        });
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const QString url = QStringLiteral("hTTpS://127.0.0.1:%1/s?x=1").arg(server.serverPort());

        // The first fetch uses the default CA set, which lacks this certificate. The handshake
        // fails before any request bytes go out, so targets stays empty.
        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        {
            THTTPFetch f;
            f.setUrl(url);
            Run run(f);
            f.Fetch();
            QVERIFY(run.waitEnd());
            QCOMPARE(run.error.count(), 1);  // a certificate nobody vouches for
            QVERIFY(targets.isEmpty());
        }
        // The certificate is added as a CA to the process-wide default configuration.
        QSslConfiguration trusting = before;
        trusting.addCaCertificate(certs.first());
        QSslConfiguration::setDefaultConfiguration(trusting);
        THTTPFetch f;
        f.setUrl(url);
        Run run(f);
        f.Fetch();
        const bool ended = run.waitEnd();
        // The default is restored before any check, because a failing QVERIFY returns early and
        // would otherwise leave the certificate trusted for later tests.
        QSslConfiguration::setDefaultConfiguration(before);
        QVERIFY(ended);
        QCOMPARE(run.text(), QStringLiteral("secret"));
        // The odd scheme capitals still select TLS, and the path and query reach the server as
        // given.
        QCOMPARE(targets.last(), QByteArray("/s?x=1"));
    }

    // The server first answers 401 with a Basic challenge. The fetcher must retry with an
    // Authorization header holding base64 of "user:secret", and deliver the second reply.
    void credentialsOnChallenge() {
        ScriptedHttpServer server;
        server.enqueue(
            ScriptedReply::http(401, "who?", true, "WWW-Authenticate: Basic realm=\"dir\"\r\n"));
        server.enqueue(ScriptedReply::http(200, "welcome"));
        THTTPFetch f;
        f.setUserName(QStringLiteral("user"));
        f.setPassword(QStringLiteral("secret"));
        f.setUrl(server.base() + "/x");
        Run run(f);
        f.Fetch();
        QVERIFY(run.waitEnd());
        QCOMPARE(run.text(), QStringLiteral("welcome"));
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(server.requests.at(1).header("Authorization"),
                 "Basic " + QByteArray("user:secret").toBase64());
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestHttpFetch)
#include "test_httpfetch.moc"
