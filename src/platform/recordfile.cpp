#include "platform/recordfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>

namespace recordfile {

QString unreadableText(const QString& path) {
    return QStringLiteral("Impossible d'ouvrir le fichier %1").arg(path);
}

ReadResult read(const QString& path, qint64 maxBytes) {
    ReadResult result;
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            result.status = ReadStatus::Unreadable;
            result.error = unreadableText(path);
        }
        return result;
    }
    result.status = ReadStatus::Unreadable;
    result.error = unreadableText(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) {
        ::close(fd);
        return result;
    }
    // The size may still change under us: read at most one byte past the bound.
    QByteArray data(static_cast<qsizetype>(st.st_size) + 1, Qt::Uninitialized);
    qint64 got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > maxBytes)
                break;
            data.resize(std::min<qint64>(maxBytes + 1, data.size() * 2 + 4096));
        }
        const ssize_t n = ::read(fd, data.data() + got, static_cast<size_t>(data.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            got = -1;
            break;
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got < 0 || got > maxBytes)
        return result;
    data.truncate(got);
    result.status = ReadStatus::Ok;
    result.data = std::move(data);
    result.error.clear();
    return result;
}

bool save(const QString& path, const QByteArray& data, QString* error,
          QFileDevice::Permissions permissions) {
    const auto fail = [&](const QString& reason) {
        if (error) {
            *error = QStringLiteral("Impossible d'écrire dans %1").arg(path);
            if (!reason.isEmpty())
                *error += QStringLiteral(" : ") + reason;
        }
        return false;
    };
    // A device or FIFO in the file's place is not ours to replace, nor to write into.
    const QFileInfo target(path);
    if (target.exists() && !target.isFile())
        return fail(QString());

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    bool ok = permissions == QFileDevice::Permissions() || file.setPermissions(permissions);
    ok = ok && file.write(data) == data.size();
    // write() only fills Qt's buffer, and commit() renames even when emptying that buffer
    // failed: a short write shows in flush() alone. fsync reports what the disk refused late.
    ok = ok && file.flush() && file.error() == QFileDevice::NoError;
    if (ok && ::fsync(file.handle()) != 0 && errno != EINVAL && errno != EROFS)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!ok) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(reason);
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

bool makePrivateDir(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent))
        return false;
    if (QDir().mkdir(info.absoluteFilePath(),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return true;
    return QFileInfo(path).isDir();  // made meanwhile by another process
}

}  // namespace recordfile
