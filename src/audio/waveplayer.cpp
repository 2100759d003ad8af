/*
 * Drives the process-wide SimpleSound for one player. It passes this as the owner, so the ended
 * signal, filtered by owner, clears only this player's flags and emits stopped.
 */
#include "audio/waveplayer.h"

#include "audio/simplesound.h"

TWavePlayer::TWavePlayer(QObject* parent) : QObject(parent) {
    connect(&SimpleSound::instance(), &SimpleSound::ended, this, [this](QObject* owner) {
        if (owner != this || !m_playing)
            return;
        // Played to its end, or cut by another sound of the process.
        m_playing = false;
        m_active = false;
        Q_EMIT stopped();
    });
}

TWavePlayer::~TWavePlayer() {
    if (m_playing) {
        m_playing = false;
        SimpleSound::instance().stop();
    }
}

void TWavePlayer::stopSound() {
    m_active = false;
    m_playing = false;
    SimpleSound::instance().stop();
}

void TWavePlayer::setActive(bool active) {
    if (active == m_active)
        return;
    if (!active) {
        stopSound();
        Q_EMIT stopped();
        return;
    }
    stopSound();
    if (Sound.isEmpty())
        return;
    Q_EMIT started(Loop);
    if (!SimpleSound::instance().play(Sound, Loop, !StopOthers, WaitToStop, this)) {
        Q_EMIT refused();
        return;
    }
    // With WaitToStop the sound has already ended when play returns, so it no longer holds the
    // player. Only a looping sound leaves Active true.
    m_playing = !WaitToStop;
    m_active = Loop;
}
