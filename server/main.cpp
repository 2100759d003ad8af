// brivox-directory: the Brivox directory server and its operator commands.
//
//   brivox-directory [--db DB] [--listen ADDR:PORT] [--port-file FILE] [--threads N]
//                    [--trusted-proxy ADDR]... [--tls-cert FILE --tls-key FILE]
//                    [--turn-uri turn:HOST:PORT --turn-secret-file FILE] [--max-polls N]
//                    [--poll-seconds S]
//   brivox-directory [--db DB] add-subscriber NTI PASSWORD LAST FIRST COMPANY
//   brivox-directory [--db DB] add-service-echo PASSWORD [NTI]
//   brivox-directory [--db DB] set-password NTI PASSWORD
//   brivox-directory [--db DB] set-max-calls NTI N
//   brivox-directory [--db DB] set-latest-version VERSION [NOTES]
//   brivox-directory [--db DB] list
//
// Serving, it prints "listening on HOST:PORT" on stdout once it accepts
// connections (port 0 picks a free one), writes the port to --port-file, and
// ends cleanly on SIGTERM or SIGINT.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTextStream>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include "admin.h"
#include "directoryserver.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

QString defaultDatabase() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                        QStringLiteral("/Brivox");
    return dir + QStringLiteral("/directory.db");
}

// Every connection is a descriptor: let the connection caps, not the default
// soft limit of 1024, decide how many clients are served.
void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool parseListen(const QString& text, QHostAddress* address, quint16* port) {
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535 || !address->setAddress(host))
        return false;
    *port = static_cast<quint16>(p);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brivox-directory"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRIVOX_VERSION));
    QTextStream out(stdout);
    QTextStream err(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Brivox directory server.\n\n"
        "Without a command it serves the directory. Commands:\n"
        "  add-subscriber NTI PASSWORD LAST FIRST COMPANY\n"
        "  add-service-echo PASSWORD [NTI]   (the echo-test subscriber, NTI 1000)\n"
        "  set-password NTI PASSWORD\n"
        "  set-max-calls NTI N   (a service taking N calls at once; 0: an ordinary subscriber)\n"
        "  set-latest-version VERSION [NOTES]\n"
        "  list\n\n"
        "While serving it prints \"listening on HOST:PORT\" on stdout once it accepts\n"
        "connections and ends cleanly on SIGTERM or SIGINT."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dbOption(
        QStringLiteral("db"),
        QStringLiteral("SQLite file, or postgresql://user[:pass]@host[:port]/dbname "
                       "(default: $XDG_DATA_HOME/Brivox/directory.db)."),
        QStringLiteral("DB"));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"), QStringLiteral("Address and port (default 127.0.0.1:8711)."),
        QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:8711"));
    const QCommandLineOption portFileOption(QStringLiteral("port-file"),
                                            QStringLiteral("Write the bound port to FILE."),
                                            QStringLiteral("FILE"));
    const QCommandLineOption threadsOption(QStringLiteral("threads"),
                                           QStringLiteral("Worker threads (default 2)."),
                                           QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption proxyOption(
        QStringLiteral("trusted-proxy"),
        QStringLiteral("A load balancer whose X-Forwarded-For header gives the client's address "
                       "(repeatable)."),
        QStringLiteral("ADDR"));
    const QCommandLineOption certOption(
        QStringLiteral("tls-cert"),
        QStringLiteral("Serve HTTPS with this PEM certificate (with its chain)."),
        QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"),
                                       QStringLiteral("The PEM private key of --tls-cert."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption turnUriOption(
        QStringLiteral("turn-uri"),
        QStringLiteral("The relay server handed to rendezvous clients (turn:HOST:PORT)."),
        QStringLiteral("URI"));
    const QCommandLineOption turnSecretOption(
        QStringLiteral("turn-secret-file"),
        QStringLiteral("The secret shared with the relay server (a file readable by its owner "
                       "only)."),
        QStringLiteral("FILE"));
    const QCommandLineOption maxPollsOption(
        QStringLiteral("max-polls"),
        QStringLiteral("Connections holding rendezvous polls, at most (default 20000)."),
        QStringLiteral("N"), QStringLiteral("20000"));
    const QCommandLineOption pollSecondsOption(
        QStringLiteral("poll-seconds"),
        QStringLiteral("How long a rendezvous poll is held (default 25; for tests)."),
        QStringLiteral("S"), QStringLiteral("25"));
    parser.addOptions({dbOption, listenOption, portFileOption, threadsOption, proxyOption,
                       certOption, keyOption, turnUriOption, turnSecretOption, maxPollsOption,
                       pollSecondsOption});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("An operator command, see above."));
    // Everything after the command is its own: a password may begin with "-".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!parser.parse(app.arguments())) {
        err << "brivox-directory: " << parser.errorText() << Qt::endl;
        return 1;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    QString db = parser.value(dbOption);
    if (db.isEmpty()) {
        db = defaultDatabase();
        // Private: it holds password hashes, messages and addresses.
        const QString dir = QFileInfo(db).absolutePath();
        if (!QFileInfo::exists(dir) && QDir().mkpath(dir))
            QFile::setPermissions(
                dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    const QStringList args = parser.positionalArguments();
    if (!args.isEmpty()) {
        if (!directory::isAdminCommand(args.first())) {
            err << "brivox-directory: unknown command \"" << args.first() << "\" (see --help)"
                << Qt::endl;
            return 1;
        }
        return directory::runAdminCommand(db, args, out, err, directory::kDefaultPbkdf2Iterations);
    }

    QHostAddress address;
    quint16 port = 0;
    if (!parseListen(parser.value(listenOption), &address, &port)) {
        err << "brivox-directory: bad --listen \"" << parser.value(listenOption)
            << "\", expected ADDR:PORT" << Qt::endl;
        return 1;
    }
    bool ok = false;
    directory::ServerLimits limits;
    limits.threads = parser.value(threadsOption).toInt(&ok);
    if (!ok || limits.threads < 1 || limits.threads > 64) {
        err << "brivox-directory: bad --threads" << Qt::endl;
        return 1;
    }

    limits.maxPolls = parser.value(maxPollsOption).toInt(&ok);
    if (!ok || limits.maxPolls < 0) {
        err << "brivox-directory: bad --max-polls" << Qt::endl;
        return 1;
    }

    directory::ServiceConfig config;
    config.pollSeconds = parser.value(pollSecondsOption).toInt(&ok);
    if (!ok || config.pollSeconds < 1 || config.pollSeconds > 300) {
        err << "brivox-directory: bad --poll-seconds (1 to 300)" << Qt::endl;
        return 1;
    }
    if (parser.isSet(turnUriOption) != parser.isSet(turnSecretOption)) {
        err << "brivox-directory: --turn-uri and --turn-secret-file go together" << Qt::endl;
        return 1;
    }
    if (parser.isSet(turnUriOption)) {
        config.turnUri = parser.value(turnUriOption);
        if (!directory::validTurnUri(config.turnUri)) {
            err << "brivox-directory: bad --turn-uri \"" << config.turnUri
                << "\", expected turn:HOST:PORT" << Qt::endl;
            return 1;
        }
        const QString path = parser.value(turnSecretOption);
        QFile file(path);
        struct stat st {};
        if (!file.open(QIODevice::ReadOnly) || ::fstat(file.handle(), &st) != 0) {
            err << "brivox-directory: cannot read " << path << Qt::endl;
            return 1;
        }
        if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            err << "brivox-directory: the relay secret " << path
                << " is open to other users: refused; make it private with chmod 600 " << path
                << Qt::endl;
            return 1;
        }
        config.turnSecret = file.read(4096).trimmed();
        if (config.turnSecret.isEmpty()) {
            err << "brivox-directory: the relay secret " << path << " is empty" << Qt::endl;
            return 1;
        }
    }
    for (const QString& proxy : parser.values(proxyOption)) {
        const QHostAddress a(proxy);
        if (a.isNull()) {
            err << "brivox-directory: bad --trusted-proxy \"" << proxy << "\"" << Qt::endl;
            return 1;
        }
        config.trustedProxies.append(a);
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        err << "brivox-directory: cannot set up signal handling" << Qt::endl;
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    if (parser.isSet(certOption) != parser.isSet(keyOption)) {
        err << "brivox-directory: --tls-cert and --tls-key go together" << Qt::endl;
        return 1;
    }
    raiseFileLimit();

    directory::DirectoryServer server(config, db, limits);
    if (parser.isSet(certOption) &&
        !server.setTls(parser.value(certOption), parser.value(keyOption))) {
        err << "brivox-directory: " << server.errorString() << Qt::endl;
        return 1;
    }
    if (!server.start(address, port)) {
        err << "brivox-directory: " << server.errorString() << Qt::endl;
        return 1;
    }
    if (parser.isSet(portFileOption)) {
        QSaveFile file(parser.value(portFileOption));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(QByteArray::number(server.port()) + '\n') < 0 || !file.commit()) {
            err << "brivox-directory: cannot write " << parser.value(portFileOption) << Qt::endl;
            return 1;
        }
    }
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + address.toString() + u']'
                             : address.toString();
    out << "listening on " << host << ':' << server.port() << Qt::endl;
    const int code = app.exec();
    server.stop();
    return code;
}
