/*
 * Decides where the client's data, ring and placement files live, and brings files from an earlier
 * run into those places. locateFiles resolves the executable's folder through symlinks and
 * compares it with each install prefix's bin folder. A match selects the per-user data and config
 * folders; otherwise the working folder and PlacementFile::locate are used. adoptEarlierFiles then
 * acts only for an installed client, and ringFileOrDefault replaces a vanished stored ring with
 * the shipped one.
 */
#include "core/filelocations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/log.h"
#include "core/placementfile.h"
#include "platform/recordfile.h"

namespace {

// canonicalFilePath is empty for a path that does not exist, so the fallback compares the cleaned
// absolute text instead.
QString canonicalDir(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : canonical;
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Copies from to to when to is missing and from is a regular file.
void copyOnce(const QString& from, const QString& to) {
    // A dangling symlink at to makes exists false but isSymLink true; both count as present, so
    // nothing is written in its place.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
        return;
    const QFileInfo source(from);
    if (!source.exists() || !source.isFile())
        return;
    // The read is capped at the source's own size. On failure the save's message is logged when it
    // gave one, otherwise the read's.
    const recordfile::ReadResult file = recordfile::read(from, source.size());
    QString error;
    if (file.status != recordfile::ReadStatus::Ok ||
        !recordfile::save(to, file.data, &error, kOwnerOnly)) {
        qCWarning(lcCore).noquote()
            << "could not copy" << from << "to" << to << (error.isEmpty() ? file.error : error);
        return;
    }
    // Logged at warning level, so each copy shows by default.
    qCWarning(lcCore).noquote() << "copied" << from << "to" << to << "(the original stays)";
}

}  // namespace

FileLocations locateFiles(const InstallLayout& layout, const QString& executableDir,
                          const QString& workingDir, const QString& configDir,
                          const QString& dataHome) {
    FileLocations f;
    const QString exe = canonicalDir(executableDir);
    for (const QString& prefix : layout.prefixes) {
        // Empty prefixes are skipped and the first match wins. Example: prefix /usr with an
        // executable in /usr/bin gives data in dataHome/Brivox and the ring
        // /usr/share/brivox/defaut.wav.
        if (prefix.isEmpty() || canonicalDir(QDir(prefix).filePath(layout.binDir)) != exe)
            continue;
        f.installed = true;
        f.dataDir = QDir(dataHome).filePath(QStringLiteral("Brivox"));
        f.defaultRing = QDir(prefix).filePath(layout.dataRootDir + QStringLiteral("/brivox/") +
                                              QLatin1String(FileLocations::kRingName));
        f.placementFile = QDir(configDir).filePath(QStringLiteral("Brivox.ini"));
        return f;
    }
    f.dataDir = workingDir;
    f.defaultRing = QDir(workingDir).filePath(QLatin1String(FileLocations::kRingName));
    f.placementFile = PlacementFile::locate(executableDir, configDir);
    return f;
}

bool adoptEarlierFiles(const FileLocations& files, const QString& workingDir,
                       const QString& executableDir, const QString& configDir) {
    // An uninstalled client keeps its files where they are, so there is nothing to make or copy.
    if (!files.installed)
        return true;
    for (const QString& dir : {files.dataDir, configDir}) {
        if (!recordfile::makePrivateDir(dir)) {
            qCWarning(lcCore).noquote() << "cannot create the folder" << dir;
            return false;
        }
        // A folder that ./run or an older client made keeps the records too.
        QFile::setPermissions(
            dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    for (const char* name : {"agenda.dat", "historique.dat"}) {
        const QString file = QString::fromLatin1(name);
        copyOnce(QDir(workingDir).filePath(file), QDir(files.dataDir).filePath(file));
    }
    copyOnce(QDir(executableDir).filePath(QStringLiteral("Brivox.ini")), files.placementFile);
    return true;
}

QString ringFileOrDefault(const QString& stored, const QString& defaultRing) {
    // Returns defaultRing only when stored differs from it, is named defaut.wav, no longer exists,
    // and the shipped ring does. Example: a vanished /opt/old/defaut.wav becomes defaultRing,
    // while a vanished custom.wav stays.
    if (stored.isEmpty() || defaultRing.isEmpty() || stored == defaultRing ||
        QFileInfo(stored).fileName() != QLatin1String(FileLocations::kRingName) ||
        QFileInfo::exists(stored) || !QFileInfo::exists(defaultRing))
        return stored;
    return defaultRing;
}
