#pragma once
// Plays a whole WAV image held in memory, looping or once, through the
// process's simple sound player: one sound at a time for the whole process.

#include <QByteArray>
#include <QObject>

class TWavePlayer : public QObject {
    Q_OBJECT
public:
    explicit TWavePlayer(QObject* parent = nullptr);
    // Stops the sound when it is this player's.
    ~TWavePlayer() override;

    // True while a looping sound plays. Setting it to its current value does
    // nothing; a sound that plays once never counts as active. Setting it
    // true first silences any sound of the process, then plays Sound; an
    // image that is not a WAV we play leaves it false, without a message.
    bool Active() const { return m_active; }
    void setActive(bool active);

    // true: cut a sound already playing; false: do not play over one.
    bool StopOthers = false;
    // Return only once the sound has ended (never with Loop).
    bool WaitToStop = false;
    bool Loop = false;
    QByteArray Sound;  // the complete WAV file image

Q_SIGNALS:
    // Emitted when Active is set true with a Sound (looping or once), whether
    // or not the platform then plays it; refused() follows when it does not.
    void started(bool looping);
    void refused();
    // Emitted when Active is set false and when this player's sound ends.
    void stopped();

private:
    void stopSound();
    bool m_active = false;
    bool m_playing = false;  // our sound holds the process's player
};
