#pragma once
// Short tone sequences on the PC speaker, queued and played off the UI thread.

#include <QObject>
#include <cstdint>

class TBeeper : public QObject {
    Q_OBJECT
public:
    enum TPresetSound {
        psOK,
        psError,
        psWelcome,
        psEmergency,
        psWrong,
        psCall,
        psOfficial,
        psDaze,
        psFall,
        psChord,
        psWhisle,
        psHanging,
        psClimb
    };
    explicit TBeeper(QObject* parent = nullptr);

    TPresetSound DefaultSound = psOK;

    void PlayDefault() { PlayPreset(DefaultSound); }
    void PlayPreset(int sound);
    void QueueTone(uint16_t frequency, uint32_t duration);

Q_SIGNALS:
    void toneQueued(uint16_t frequency, uint32_t duration);
};
