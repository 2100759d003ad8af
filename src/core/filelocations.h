#pragma once
// Where the client keeps its files.
//
// Run from anywhere but its install prefix (the build tree, a copy), the
// client keeps its old ways: address book, call log and default ring in the
// working folder, the placement file beside the executable when that folder
// is writable. Run from the install prefix, it never writes beside its
// executable: address book and call log go to the data folder, the placement
// file to the config folder (both the owner's alone), and the default ring is
// the one the package ships.

#include <QString>
#include <QStringList>

struct InstallLayout {
    QStringList prefixes;                           // where an install puts the client (absolute)
    QString binDir = QStringLiteral("bin");         // relative to a prefix
    QString dataRootDir = QStringLiteral("share");  // relative to a prefix
};

struct FileLocations {
    bool installed = false;
    QString dataDir;        // agenda.dat, historique.dat
    QString defaultRing;    // defaut.wav: default ring file and default-ring button
    QString placementFile;  // Brivox.ini

    static constexpr const char* kRingName = "defaut.wav";
};

// dataHome: $XDG_DATA_HOME (or its default); the data folder is its Brivox.
FileLocations locateFiles(const InstallLayout& layout, const QString& executableDir,
                          const QString& workingDir, const QString& configDir,
                          const QString& dataHome);

// For an installed client: makes the data and config folders (mode 0700) and
// copies, once, each file missing there from where a run before the install
// kept it: the address book and call log from the working folder, the
// placement file from beside the executable. The originals stay; each copy is
// logged and gets mode 0600. Returns false when a folder cannot be made.
bool adoptEarlierFiles(const FileLocations& files, const QString& workingDir,
                       const QString& executableDir, const QString& configDir);

// A stored ring file named defaut.wav that is gone (an older install's, a
// working folder's) is the shipped one now; any other stays as it is.
QString ringFileOrDefault(const QString& stored, const QString& defaultRing);
