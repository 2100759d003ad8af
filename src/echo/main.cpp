// brivox-echo: the echo-test subscriber (NTI 1000 by default). It answers
// every call (up to --max-calls at once) after one ring period, greets the caller, returns the
// caller's voice one second later, says goodbye and hangs up after the call length. SIGTERM or
// SIGINT hangs up a call in progress and logs off.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include "echo/echoservice.h"
#include "echo/echosound.h"

#include "brivox_version.h"

namespace {

// A socket pair that turns a signal into an event-loop read: the handler writes to end 1 and the
// notifier reads end 0. Both stay -1 until socketpair succeeds, and that happens before any
// handler is installed.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    // Writing one byte is all the handler does, since write may be called in a signal handler and
    // Qt calls may not. The result is ignored: if the buffer is full, bytes are already waiting
    // and the notifier fires anyway.
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

// The first line of a small regular file.
bool readPasswordFile(const QString& path, QString* password, QString* error) {
    // The size and regular-file checks come before opening, so directories, devices and pipes are
    // refused without being read. Only the first line counts: if it is empty the file is refused
    // even when later lines hold text. Trailing CR and LF are stripped, so CRLF files work.
    const QFileInfo fi(path);
    QFile f(path);
    if (!fi.isFile() || fi.size() > 4096 || !f.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": not a readable file of at most 4 KiB");
        return false;
    }
    const QByteArray line = f.readLine(4096);
    *password = QString::fromUtf8(line).remove(u'\n').remove(u'\r');
    if (password->isEmpty()) {
        *error = path + QStringLiteral(": holds no password");
        return false;
    }
    return true;
}

bool seconds(const QCommandLineParser& parser, const QCommandLineOption& option, int min, int max,
             int* ms, QString* error) {
    // Reads the option as whole seconds, accepts min to max inclusive and stores milliseconds.
    // "--ring-seconds 2" gives 2000, while "2.5" or "abc" fails toInt and yields "--ring-seconds
    // takes 0 to 45 seconds". The largest bound used, 86400, gives 86,400,000 ms, which fits in an
    // int.
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    if (!ok || value < min || value > max) {
        *error = QStringLiteral("--%1 takes %2 to %3 seconds")
                     .arg(option.names().first())
                     .arg(min)
                     .arg(max);
        return false;
    }
    *ms = value * 1000;
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The order of steps matters. Options are checked and sounds loaded before anything starts,
    // the signal socket exists before the service, and the handlers go in only after the notifier
    // is connected.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brivox-echo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRIVOX_VERSION));
    // A QT_MESSAGE_PATTERN set by the user wins over this pattern.
    if (qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(QStringLiteral("%{category}: %{message}"));
    QTextStream err(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Brivox echo-test subscriber: answers every call, greets the caller and returns\n"
        "the caller's voice one second later, then says goodbye and hangs up."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption directoryOption(
        QStringLiteral("directory"),
        QStringLiteral("Directory server, host[:port] or http(s)://host[:port] "
                       "(default 127.0.0.1:8711)."),
        QStringLiteral("URL"), QStringLiteral("127.0.0.1:8711"));
    const QCommandLineOption addressOption(
        QStringLiteral("address"),
        QStringLiteral("Own IPv4 address, bound for ports 6711 and 9555 and reported to the "
                       "directory (default: the machine's)."),
        QStringLiteral("IP"));
    const QCommandLineOption ntiOption(QStringLiteral("nti"),
                                       QStringLiteral("The service's NTI (default 1000)."),
                                       QStringLiteral("NTI"), QStringLiteral("1000"));
    const QCommandLineOption passwordOption(
        QStringLiteral("password"),
        QStringLiteral("The NTI's password (visible to other users "
                       "of the machine: prefer --password-file)."),
        QStringLiteral("PASSWORD"));
    const QCommandLineOption passwordFileOption(
        QStringLiteral("password-file"), QStringLiteral("File whose first line is the password."),
        QStringLiteral("FILE"));
    const QCommandLineOption greetingOption(
        QStringLiteral("greeting"),
        QStringLiteral("Greeting, 8000 Hz mono 16-bit WAV (default: the built-in one)."),
        QStringLiteral("FILE.wav"), QStringLiteral(":/echo-greeting.wav"));
    const QCommandLineOption goodbyeOption(
        QStringLiteral("goodbye"),
        QStringLiteral("Goodbye, 8000 Hz mono 16-bit WAV (default: the built-in one)."),
        QStringLiteral("FILE.wav"), QStringLiteral(":/echo-goodbye.wav"));
    const QCommandLineOption callOption(
        QStringLiteral("call-seconds"),
        QStringLiteral("Conversation length before the goodbye (default 60)."), QStringLiteral("S"),
        QStringLiteral("60"));
    const QCommandLineOption ringOption(
        QStringLiteral("ring-seconds"),
        QStringLiteral("Ring period before the answer (default 2)."), QStringLiteral("S"),
        QStringLiteral("2"));
    const QCommandLineOption refreshOption(
        QStringLiteral("refresh-seconds"),
        QStringLiteral("While idle, log on again this often (default 300)."), QStringLiteral("S"),
        QStringLiteral("300"));
    const QCommandLineOption maxCallsOption(
        QStringLiteral("max-calls"),
        QStringLiteral("Callers served at once (default 50); the directory's bound for the NTI "
                       "(set-max-calls) should be the same."),
        QStringLiteral("N"), QStringLiteral("50"));
    parser.addOptions({directoryOption, addressOption, ntiOption, passwordOption,
                       passwordFileOption, greetingOption, goodbyeOption, callOption, ringOption,
                       refreshOption, maxCallsOption});
    // process itself handles --help, --version and unknown options, and ends the program before
    // the checks below run.
    parser.process(app);

    // Command-line mistakes exit with 2, while a service that fails to start exits with 1.
    auto usage = [&err](const QString& why) {
        err << "brivox-echo: " << why << Qt::endl;
        return 2;
    };
    if (!parser.positionalArguments().isEmpty())
        return usage(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));

    EchoOptions options;
    options.directory = parser.value(directoryOption);
    options.address = parser.value(addressOption);
    options.nti = parser.value(ntiOption);
    QString error;
    // Exactly one source of the password is accepted: giving both, or neither, is a usage error.
    if (parser.isSet(passwordOption) == parser.isSet(passwordFileOption))
        return usage(QStringLiteral("give either --password or --password-file"));
    if (parser.isSet(passwordOption))
        options.password = parser.value(passwordOption);
    else if (!readPasswordFile(parser.value(passwordFileOption), &options.password, &error))
        return usage(error);
    // The checks short-circuit, so error holds the message of the first bad option. A ring of 0
    // seconds is allowed, but a call or refresh of 0 seconds is not.
    if (!seconds(parser, callOption, 1, 3600, &options.call.callMs, &error) ||
        !seconds(parser, ringOption, 0, 45, &options.call.ringMs, &error) ||
        !seconds(parser, refreshOption, 1, 86400, &options.refreshMs, &error))
        return usage(error);
    bool maxCallsOk = false;
    options.maxCalls = parser.value(maxCallsOption).toInt(&maxCallsOk);
    if (!maxCallsOk || options.maxCalls < 1 || options.maxCalls > 1000)
        return usage(QStringLiteral("--max-calls takes 1 to 1000 callers"));
    // Encoded once here: calls only copy blocks.
    for (auto [option, target] : {std::pair{&greetingOption, &options.call.greeting},
                                  std::pair{&goodbyeOption, &options.call.goodbye}}) {
        // Each option is paired with the field it fills, and the defaults name built-in resources.
        // A failed load ends the program with the text loadWav49 wrote into error.
        const auto blocks = echosound::loadWav49(parser.value(*option), &error);
        if (!blocks)
            return usage(error);
        *target = *blocks;
    }

    // SOCK_CLOEXEC keeps the socket out of any program this process starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return usage(QStringLiteral("cannot set up signal handling"));
    // With SIGPIPE ignored, writing to a socket whose peer has gone reports an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    EchoService service(options);
    if (!service.start(&error)) {
        err << "brivox-echo: " << error << Qt::endl;
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    // Each signal byte is drained and the service is asked to stop. The application exits with 0
    // only when stop runs its callback, not at once.
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
        service.stop([] { QCoreApplication::exit(0); });
    });
    // A signal that arrives before exec is not lost: its byte waits in the socket until the event
    // loop reads it.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    return app.exec();
}
