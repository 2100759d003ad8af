#pragma once
// The six stored settings: identity and ring settings, read and written with
// the store's semantics. Widget-free; the settings window drives it.

#include <QString>

#include "core/clientsession.h"
#include "platform/settingsstore.h"

// Reverses the bytes and complements each one; its own inverse.
QByteArray ScramblePassword(const QByteArray& bytes);

struct StoredSettings {
    QString Nti;
    QString Password;  // plain
    RingSettings ring;

    // Defaults: empty identity, ring and speaker on, the default ring file in
    // workingDir, delay 15.
    static StoredSettings defaults(const QString& workingDir);
};

QString defaultRingFile(const QString& workingDir);

// Reads NTI, MDP, SONNERIE, FICSONNERIE, PCSPEAKER, DELAISONNERIE in order;
// the first failing read ends the reading, that value and the rest keep
// their defaults. A missing key gives all defaults. The delay is brought
// into 10..45.
StoredSettings loadSettings(SettingsStore& store, const QString& workingDir);

// Writes all six values in order, in one atomic replacement. On failure,
// returns the user's text naming the value that could not be written.
bool saveSettings(SettingsStore& store, const StoredSettings& s, QString* error);
// Empties NTI and MDP, leaving the four ring values as they are.
bool clearIdentity(SettingsStore& store, QString* error);

QString settingsWriteError(const QString& valueName);

// The user's text when the settings file is there but cannot be read (no
// right to read it, a folder or a device in its place), else empty. The
// client then runs as on its first start; saving may be refused.
QString settingsReadProblem(const QString& path);

// How much sound one voice datagram carries, in milliseconds, stored as
// "DUREEPAQUET" beside the six values and written on its own, so that the
// writers of the six leave it as it is. 1000 is the one-second datagram of
// the first clients; 40 (one block) is the default.
inline constexpr int kDatagramDurations[] = {40, 80, 120, 200, 400, 1000};
inline constexpr int kDefaultDatagramMs = 40;
// The stored duration; the default when absent or not one of the list.
int loadDatagramMs(SettingsStore& store);
bool saveDatagramMs(SettingsStore& store, int ms, QString* error);

// The sound devices the calls and the ring use, as the sound server names
// them (empty: its default; for the ring, the speaker's), stored as
// "MICRO", "HAUTPARLEUR" and "APPAREILSONNERIE" beside the six values and
// written on their own.
struct AudioDeviceNames {
    QString microphone;
    QString speaker;
    QString ring;
    bool operator==(const AudioDeviceNames&) const = default;
};
AudioDeviceNames loadAudioDevices(SettingsStore& store);
bool saveAudioDevices(SettingsStore& store, const AudioDeviceNames& devices, QString* error);

// Whether a call cleans up the microphone's sound (echo, noise, level),
// stored as "ANNULATIONECHO" (1 or 0) and written on its own, as the
// duration is; on when absent.
bool loadEchoCancellation(SettingsStore& store);
bool saveEchoCancellation(SettingsStore& store, bool on, QString* error);
