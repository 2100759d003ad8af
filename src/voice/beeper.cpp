/*
 * Turns presets into tone signals for a listener to play; only psOK yields tones, three rising
 * ones.
 */
#include "voice/beeper.h"

TBeeper::TBeeper(QObject* parent) : QObject(parent) {}

void TBeeper::PlayPreset(int sound) {
    if (sound == psOK) {
        QueueTone(932, 100);
        QueueTone(988, 100);
        QueueTone(1046, 100);
    }
}

void TBeeper::QueueTone(uint16_t frequency, uint32_t duration) {
    Q_EMIT toneQueued(frequency, duration);
}
