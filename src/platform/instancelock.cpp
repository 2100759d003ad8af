#include "platform/instancelock.h"

#include <QDir>

InstanceLock::InstanceLock(const QString& configDir)
    : m_lock(std::make_unique<QLockFile>(
          QDir(configDir).filePath(QString::fromLatin1(kName) + QStringLiteral(".lock")))) {
    m_lock->setStaleLockTime(0);
}

bool InstanceLock::tryAcquire() {
    if (m_lock->tryLock(0))
        return true;
    // tryLock already removes a lock whose process is gone; a second try
    // covers the race with a process that was just ending.
    return m_lock->removeStaleLockFile() && m_lock->tryLock(0);
}
