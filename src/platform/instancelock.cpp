#include "platform/instancelock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include "platform/log.h"

InstanceLock::InstanceLock(const QString& configDir, QObject* parent)
    : QObject(parent),
      m_configDir(configDir),
      m_lock(std::make_unique<QLockFile>(
          QDir(configDir).filePath(QString::fromLatin1(kName) + QStringLiteral(".lock")))) {
    m_lock->setStaleLockTime(0);
}

InstanceLock::~InstanceLock() = default;

bool InstanceLock::tryAcquire() {
    if (m_lock->tryLock(0))
        return true;
    // tryLock already removes a lock whose process is gone; a second try
    // covers the race with a process that was just ending.
    return m_lock->removeStaleLockFile() && m_lock->tryLock(0);
}

QString InstanceLock::socketPath(const QString& configDir) {
    // The runtime folder is the user's own (0700); the hash of the settings
    // folder keeps two clients' sockets apart and the path short.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    const QByteArray key = QFileInfo(configDir).absoluteFilePath().toUtf8();
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    return QDir(dir).filePath(
        QStringLiteral("brivox-%1.sock").arg(QString::fromLatin1(hash.left(16))));
}

bool InstanceLock::listen(QString* error) {
    const QString path = socketPath(m_configDir);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock: a socket file left there is a crashed holder's.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &InstanceLock::accept);
    return true;
}

void InstanceLock::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A sender that never finishes its line is dropped.
        QTimer::singleShot(kMessageTimeoutMs, socket, [socket] { socket->abort(); });
        readFrom(socket);  // what arrived with the connection
    }
}

void InstanceLock::readFrom(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessageBytes) {
            qCWarning(lcPlatform) << "instance message too long, dropped";
            socket->abort();
        }
        return;
    }
    const QByteArray line = socket->readLine(kMaxMessageBytes + 1);
    socket->disconnectFromServer();
    if (line.size() > kMaxMessageBytes || !line.endsWith('\n'))
        return;
    emit messageReceived(QString::fromUtf8(line.chopped(1)));
}

bool InstanceLock::sendToHolder(const QString& message) const {
    QByteArray line = message.toUtf8();
    if (line.size() >= kMaxMessageBytes || line.contains('\n'))
        return false;
    line.append('\n');
    QLocalSocket socket;
    socket.connectToServer(socketPath(m_configDir));
    if (!socket.waitForConnected(kMessageTimeoutMs))
        return false;
    socket.write(line);
    if (!socket.waitForBytesWritten(kMessageTimeoutMs))
        return false;
    // The holder closes once it has the line.
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(kMessageTimeoutMs);
    return true;
}
