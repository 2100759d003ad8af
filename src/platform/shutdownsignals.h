#pragma once
// SIGTERM, SIGINT and SIGHUP as a Qt signal on the thread that made the
// object: the handler only writes a byte to a pipe that a QSocketNotifier
// watches. A second signal ends the process at once from the handler.

#include <QObject>

class QSocketNotifier;

class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    // One per process; installs the handlers. False when they cannot be.
    explicit ShutdownSignals(QObject* parent = nullptr);
    ~ShutdownSignals() override;
    bool installed() const { return m_notifier != nullptr; }

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier* m_notifier = nullptr;
};
