/*
 * Tracks playback state: activating needs a non-empty Sound, emits started, and stays active only
 * when looping.
 */
#include "voice/waveplayer.h"

TWavePlayer::TWavePlayer(QObject* parent) : QObject(parent) {}

void TWavePlayer::setActive(bool active) {
    if (active == m_active)
        return;
    if (!active) {
        m_active = false;
        Q_EMIT stopped();
        return;
    }
    if (Sound.isEmpty())
        return;
    m_active = Loop;
    Q_EMIT started(Loop);
}
