#pragma once
// The single-instance lock. Scoped to the settings folder, so two clients
// with two config folders (tests) run side by side. The instance that holds
// it also listens on a local socket, through which a later start hands over
// what it was asked to do (a brivox: link) before it ends.

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;

class InstanceLock : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kName = "FQBIKT_AKVSVO_BH _CAPF_TCELBX";
    // A message is one line; longer ones and slow senders are dropped.
    static constexpr qsizetype kMaxMessageBytes = 512;
    static constexpr int kMessageTimeoutMs = 2000;

    explicit InstanceLock(const QString& configDir, QObject* parent = nullptr);
    ~InstanceLock() override;
    // False when another live process holds it. A lock left by a crashed
    // process is taken over.
    bool tryAcquire();

    // Holder only: accepts messages from later instances (messageReceived).
    bool listen(QString* error);
    // A later instance: passes message to the holder. Blocks at most
    // kMessageTimeoutMs; false when nobody took it.
    bool sendToHolder(const QString& message) const;

    // The socket's path: in the user's runtime folder, one per settings folder.
    static QString socketPath(const QString& configDir);

Q_SIGNALS:
    void messageReceived(const QString& message);

private:
    void accept();
    void readFrom(QLocalSocket* socket);

    QString m_configDir;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};
