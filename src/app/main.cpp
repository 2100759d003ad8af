#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>

#include "app/brivoxclient.h"
#include "audio/audiodevice.h"
#include "core/calluri.h"
#include "core/filelocations.h"
#include "core/options.h"
#include "forms/artwork.h"
#include "platform/instancelock.h"
#include "platform/localaddress.h"
#include "platform/recordfile.h"
#include "platform/shutdownsignals.h"

#include "brivox_version.h"

int main(int argc, char** argv) {
    // Past a file-size limit a write fails with EFBIG, and the save reports
    // it; the default action of the signal would end the client instead.
    std::signal(SIGXFSZ, SIG_IGN);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    const AudioSpecRules audio{&AudioBackend::acceptsSpec, AudioBackend::specForms()};
    Options options;
    QString error;
    if (!parseOptions(args, QProcessEnvironment::systemEnvironment(), audio, &options, &error)) {
        std::fprintf(stderr, "%s\n%s", qPrintable(error), qPrintable(optionsUsage(audio)));
        return 2;
    }
    if (options.help) {
        std::fputs(qPrintable(optionsUsage(audio)), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("brivox " BRIVOX_VERSION);
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brivox"));
    QApplication::setApplicationVersion(QStringLiteral(BRIVOX_VERSION));
    // The desktop entry and every window, dialog and the tray share one icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("brivox"));
    QApplication::setWindowIcon(artwork::appIcon());
    // No display name: the platform would append it to every window title.
    // The window hides to the tray; only the program's own end stops it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The folder holds the settings store and its password: the owner's alone.
    if (!recordfile::makePrivateDir(options.configDir)) {
        std::fprintf(stderr, "brivox: cannot create the settings folder %s\n",
                     qPrintable(options.configDir));
        return 2;
    }
    const QString executableDir = QCoreApplication::applicationDirPath();
    const FileLocations files = locateFiles(
        InstallLayout{QString::fromUtf8(BRIVOX_INSTALL_PREFIXES).split(QLatin1Char(':')),
                      QStringLiteral(BRIVOX_INSTALL_BINDIR),
                      QStringLiteral(BRIVOX_INSTALL_DATAROOTDIR)},
        executableDir, QDir::currentPath(), options.configDir,
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    if (files.installed) {
        // What an installed client creates is its owner's alone: records,
        // placement, the instance lock.
        ::umask(077);
        if (!adoptEarlierFiles(files, QDir::currentPath(), executableDir, options.configDir)) {
            std::fprintf(stderr, "brivox: cannot create the data folder %s\n",
                         qPrintable(files.dataDir));
            return 2;
        }
    }
    InstanceLock lock(options.configDir);
    if (!lock.tryAcquire()) {
        // Another client runs with this settings folder: it gets the link,
        // and this one ends silently.
        if (!options.callNti.isEmpty())
            lock.sendToHolder(QStringLiteral("brivox:") + options.callNti);
        return 0;
    }
    setLocalAddressOverride(options.address);

    int code = 0;
    {
        BrivoxClient client(options, files);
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
        // Links from later starts. Without the socket the client still runs;
        // only those links are lost.
        QString listenError;
        if (!lock.listen(&listenError))
            std::fprintf(stderr, "brivox: %s\n", qPrintable(listenError));
        QObject::connect(&lock, &InstanceLock::messageReceived, &client,
                         [&client](const QString& link) {
                             if (const auto nti = ntiFromCallUri(link))
                                 client.showCallLink(*nti);
                         });
        if (!options.callNti.isEmpty())
            client.showCallLink(options.callNti);
        if (!client.quitRequested())
            code = QApplication::exec();
        client.savePlacement();
    }
    return code;
}
