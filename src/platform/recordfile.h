#pragma once
// Reading and replacing the client's own files (address book, call log,
// settings store, placement file, ring file), so that the rules live in one
// place:
// - a read takes a regular file of bounded size only: a device reports size 0
//   and never ends, a FIFO blocks the open, neither is a record file;
// - a save writes a file beside the old one, checks that every byte reached
//   the disk, and only then puts it in place: a full disk or a failed write
//   leaves the old file whole and is reported.

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace recordfile {

// Upper bounds on what each file may hold.
inline constexpr qint64 kContactsMaxBytes = 4 * 1024 * 1024;  // ~42,000 contacts
// The call log grows by one record a call and is never cut: room for
// 280,000 calls.
inline constexpr qint64 kCallLogMaxBytes = 32 * 1024 * 1024;
inline constexpr qint64 kSettingsMaxBytes = 64 * 1024;
inline constexpr qint64 kPlacementMaxBytes = 1024 * 1024;
inline constexpr qint64 kRingMaxBytes = 8 * 1024 * 1024;

enum class ReadStatus { Ok, Missing, Unreadable };

struct ReadResult {
    ReadStatus status = ReadStatus::Missing;
    QByteArray data;
    QString error;  // with Unreadable: "Impossible d'ouvrir le fichier PATH"
};

// The whole content of a regular file of at most maxBytes. A missing file is
// Missing; a device, FIFO, socket, folder, larger file or failed read is
// Unreadable. Never blocks on a FIFO.
ReadResult read(const QString& path, qint64 maxBytes);

QString unreadableText(const QString& path);

// Replaces path with data. On failure the previous file is left as it was and
// error holds "Impossible d'écrire dans PATH" (with the system's reason after a
// colon when there is one). An existing path that is no regular file (a
// device, a FIFO, a folder) is refused, never replaced. permissions, when
// given, are set on every save, whatever the old file had.
bool save(const QString& path, const QByteArray& data, QString* error,
          QFileDevice::Permissions permissions = {});

// Creates path and any missing parents; path itself (not the parents) gets
// mode 0700. An existing folder is left as it is.
bool makePrivateDir(const QString& path);

}  // namespace recordfile
