#include <QApplication>
#include <QDir>
#include <cstdio>

#include "app/brivoxclient.h"
#include "core/options.h"
#include "platform/instancelock.h"
#include "platform/localaddress.h"
#include "platform/shutdownsignals.h"

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    Options options;
    QString error;
    if (!parseOptions(args, QProcessEnvironment::systemEnvironment(), &options, &error)) {
        std::fprintf(stderr, "%s\n%s", qPrintable(error), qPrintable(optionsUsage()));
        return 2;
    }
    if (options.help) {
        std::fputs(qPrintable(optionsUsage()), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("brivox " BRIVOX_VERSION);
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brivox"));
    QApplication::setApplicationVersion(QStringLiteral(BRIVOX_VERSION));
    // No display name: the platform would append it to every window title.
    // The window hides to the tray; only the program's own end stops it.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!QDir().mkpath(options.configDir)) {
        std::fprintf(stderr, "brivox: cannot create the settings folder %s\n",
                     qPrintable(options.configDir));
        return 2;
    }
    InstanceLock lock(options.configDir);
    if (!lock.tryAcquire())
        return 0;  // another client runs with this settings folder: end silently
    setLocalAddressOverride(options.address);

    int code = 0;
    {
        BrivoxClient client(options);
        ShutdownSignals shutdownSignals;
        QObject::connect(&shutdownSignals, &ShutdownSignals::received, &client,
                         &BrivoxClient::shutDown);
#ifndef QT_NO_SESSIONMANAGER
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &client,
                         &BrivoxClient::shutDown);
#endif
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &client,
                         &BrivoxClient::closeBeforeQuit);
        if (!client.start(&error)) {
            std::fprintf(stderr, "brivox: %s\n", qPrintable(error));
            return 2;
        }
        code = QApplication::exec();
        client.savePlacement();
    }
    return code;
}
