#pragma once
// A real TURN relay (coturn's turnserver) for tests: on this host's own
// address (see testAddress), a free port, shared-secret credentials with a random secret, its log
// and pid in a temporary folder. Credentials are made as the directory makes them: user
// "<expiry>:<NTI>", password base64(HMAC-SHA1(secret, user)).

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QUdpSocket>

namespace turnrelay {

inline QString password(const QByteArray& secret, const QString& username) {
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(username.toUtf8(), secret, QCryptographicHash::Sha1)
            .toBase64());
}

inline QString username(qint32 nti, qint64 lifetimeSeconds = 86400) {
    return QStringLiteral("%1:%2")
        .arg(QDateTime::currentSecsSinceEpoch() + lifetimeSeconds)
        .arg(nti);
}

// The ICE agent ties each host candidate's socket to its interface, so it
// cannot reach 127.0.0.1 from the host's other addresses; it uses loopback
// only on a host with nothing else. Servers for it listen where it can reach
// them: the first IPv4 address of an interface that is up, else 127.0.0.1.
inline QHostAddress testAddress() {
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& e : i.addressEntries()) {
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol)
                return e.ip();
        }
    }
    return QHostAddress(QHostAddress::LocalHost);
}

// A UDP port nobody listens on right now.
inline quint16 freeUdpPort() {
    QUdpSocket probe;
    probe.bind(testAddress(), 0);
    return probe.localPort();
}

// A STUN Binding request; any answer from the port means the server is up.
inline bool answersStun(quint16 port) {
    QUdpSocket socket;
    socket.bind(testAddress(), 0);
    QByteArray request = QByteArray::fromHex("000100002112a442");
    request += QByteArray::number(QRandomGenerator::global()->generate64(), 16)
                   .leftJustified(12, '0')
                   .left(12);
    socket.writeDatagram(request, testAddress(), port);
    return socket.waitForReadyRead(200) && socket.hasPendingDatagrams();
}

class TurnRelay {
public:
    ~TurnRelay() { stop(); }

    static bool available() { return !QStandardPaths::findExecutable("turnserver").isEmpty(); }

    // Starts the relay and waits until it answers; false (with the reason in
    // error()) when it could not.
    bool start() {
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return false;
        }
        m_secret = QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
                   QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        m_port = freeUdpPort();
        QFile config(m_dir.filePath("turnserver.conf"));
        config.open(QIODevice::WriteOnly);  // empty: nothing from /etc
        config.close();
        const QStringList args{
            "-c",
            config.fileName(),
            "--listening-ip=" + address().toString(),
            QStringLiteral("--listening-port=%1").arg(m_port),
            "--relay-ip=" + address().toString(),
            "--realm=brivox.test",
            "--use-auth-secret",
            "--static-auth-secret=" + QString::fromLatin1(m_secret),
            "--no-tls",
            "--no-dtls",
            "--no-tcp",
            "--no-tcp-relay",
            "--allow-loopback-peers",
            "--no-cli",
            "--no-stdout-log",
            "--simple-log",
            "--log-file=" + m_dir.filePath("turn.log"),
            "--pidfile=" + m_dir.filePath("turn.pid"),
            "--userdb=" + m_dir.filePath("turndb"),
        };
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("turnserver", args);
        if (!m_process.waitForStarted(5000)) {
            m_error = m_process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(10000);
        while (!answersStun(m_port)) {
            if (m_process.state() != QProcess::Running || deadline.hasExpired()) {
                m_error = QStringLiteral("turnserver did not answer: ") + log();
                return false;
            }
        }
        return true;
    }

    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QHostAddress address() const { return testAddress(); }
    quint16 port() const { return m_port; }
    QByteArray secret() const { return m_secret; }
    QString error() const { return m_error; }
    QString log() const {
        QFile file(m_dir.filePath("turn.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_secret;
    quint16 m_port = 0;
    QString m_error;
};

}  // namespace turnrelay
