#pragma once
// Plays a whole WAV image held in memory, looping or once; one sound at a
// time for the whole process.

#include <QByteArray>
#include <QObject>

class TWavePlayer : public QObject {
    Q_OBJECT
public:
    explicit TWavePlayer(QObject* parent = nullptr);

    // True while a looping sound plays. Setting it to its current value does
    // nothing; a sound that plays once never counts as active.
    bool Active() const { return m_active; }
    void setActive(bool active);

    bool StopOthers = false;
    bool WaitToStop = false;
    bool Loop = false;
    QByteArray Sound;

Q_SIGNALS:
    // Emitted when a sound starts (looping or once) and when it is stopped.
    void started(bool looping);
    void stopped();

private:
    bool m_active = false;
};
