#pragma once
// Fixtures for the record-file tests: odd files where a record file should be,
// and writes that fail part-way as on a full disk.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <QFile>
#include <QString>
#include <csignal>

namespace filefaults {

enum class Odd { Fifo, Device, Folder, Oversized };

inline const char* name(Odd kind) {
    switch (kind) {
        case Odd::Fifo:
            return "FIFO";
        case Odd::Device:
            return "/dev/zero";
        case Odd::Folder:
            return "folder";
        case Odd::Oversized:
            return "oversized";
    }
    return "?";
}

// Puts an odd file at path: a FIFO, a zero device (reports size 0, never ends), a folder,
// or a sparse regular file of `size` bytes.
inline bool make(Odd kind, const QString& path, qint64 size) {
    const QByteArray p = QFile::encodeName(path);
    switch (kind) {
        case Odd::Fifo:
            return ::mkfifo(p.constData(), 0600) == 0;
        case Odd::Device:
            return ::symlink("/dev/zero", p.constData()) == 0;
        case Odd::Folder:
            return ::mkdir(p.constData(), 0700) == 0;
        case Odd::Oversized: {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.resize(size);
        }
    }
    return false;
}

// What an odd file is still there as after the code under test had its go.
inline bool stillThere(Odd kind, const QString& path, qint64 size) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    switch (kind) {
        case Odd::Fifo:
            return S_ISFIFO(st.st_mode);
        case Odd::Device:
            return S_ISLNK(st.st_mode);
        case Odd::Folder:
            return S_ISDIR(st.st_mode);
        case Odd::Oversized:
            return S_ISREG(st.st_mode) && st.st_size == size;
    }
    return false;
}

// While alive, no file of this process may grow past `bytes`: a write that
// crosses the bound is cut short and the next one fails, as when the disk
// fills up (RLIMIT_FSIZE; works with and without root).
class WriteLimit {
public:
    explicit WriteLimit(rlim_t bytes) {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~WriteLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    WriteLimit(const WriteLimit&) = delete;
    WriteLimit& operator=(const WriteLimit&) = delete;
    bool active() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_set = false;
};

}  // namespace filefaults
