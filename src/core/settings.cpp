/*
 * Reads and writes the client's settings through a SettingsStore, converting text with the ansi
 * codec and storing the password scrambled. loadSettings starts from defaults and fills fields in
 * a fixed key order, stopping at the first missing value. Each save function opens the store for
 * writing, writes its keys and takes flush() as the verdict, turning a failure into a user message
 * when asked. The datagram duration, audio devices and echo cancellation have their own load and
 * save pairs, each falling back to a default when the store cannot be opened or the value is
 * absent.
 */
#include "core/settings.h"

#include <QDir>
#include <algorithm>
#include <iterator>

#include "platform/recordfile.h"
#include "text/ansi.h"

// Reverses the order and inverts each byte: bytes 0x01 0x02 become 0xFD 0xFE. Applying it twice
// restores the input, so the same function serves both saving and loading MDP.
QByteArray ScramblePassword(const QByteArray& bytes) {
    QByteArray out(bytes.size(), '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<char>(~static_cast<unsigned char>(bytes[bytes.size() - 1 - i]));
    return out;
}

QString defaultRingFile(const QString& workingDir) {
    return QDir(workingDir).filePath(QStringLiteral("defaut.wav"));
}

StoredSettings StoredSettings::defaults(const QString& workingDir) {
    StoredSettings s;
    s.ring.RingEnabled = true;
    s.ring.RingFile = defaultRingFile(workingDir);
    s.ring.SpeakerEnabled = true;
    s.ring.RingDelay = 15;
    return s;
}

StoredSettings loadSettings(SettingsStore& store, const QString& workingDir) {
    StoredSettings s = StoredSettings::defaults(workingDir);
    // An unopenable store yields all defaults.
    if (!store.open(false))
        return s;
    const auto nti = store.readString(QStringLiteral("NTI"));
    // Each read goes on only if the one before it succeeded. With MDP absent, for instance, the
    // ring values keep their defaults even when they are stored.
    if (!nti)
        return s;
    s.Nti = ansi::toUnicode(*nti);
    const auto mdp = store.readString(QStringLiteral("MDP"));
    if (!mdp)
        return s;
    // Unscrambling happens before the ANSI decoding, the reverse of saveSettings, which encodes
    // first and scrambles after.
    s.Password = ansi::toUnicode(ScramblePassword(*mdp));
    const auto ring = store.readInteger(QStringLiteral("SONNERIE"));
    if (!ring)
        return s;
    // Any nonzero stored integer turns the ring on.
    s.ring.RingEnabled = *ring != 0;
    const auto file = store.readString(QStringLiteral("FICSONNERIE"));
    if (!file)
        return s;
    s.ring.RingFile = ansi::toUnicode(*file);
    const auto speaker = store.readInteger(QStringLiteral("PCSPEAKER"));
    if (!speaker)
        return s;
    s.ring.SpeakerEnabled = *speaker != 0;
    const auto delay = store.readInteger(QStringLiteral("DELAISONNERIE"));
    if (!delay)
        return s;
    // Out of range, the answer timer would refuse the interval or overflow and never ring out.
    s.ring.RingDelay = std::clamp(*delay, RingSettings::kMinRingDelay, RingSettings::kMaxRingDelay);
    return s;
}

QString settingsWriteError(const QString& valueName) {
    return QStringLiteral("Échec à la définition des données pour '%1'").arg(valueName);
}

QString settingsReadProblem(const QString& path) {
    // Any read status other than Unreadable yields no message.
    if (recordfile::read(path, recordfile::kSettingsMaxBytes).status !=
        recordfile::ReadStatus::Unreadable)
        return {};
    return QStringLiteral(
               "Impossible de lire le fichier des réglages %1.\n"
               "Brivox démarre sans votre NTI, votre mot de passe ni votre sonnerie. "
               "Faites-en un fichier ordinaire que vous pouvez lire et écrire, "
               "puis relancez Brivox.")
        .arg(path);
}

bool saveSettings(SettingsStore& store, const StoredSettings& s, QString* error) {
    // Whether the values were saved is decided by flush() alone. error is filled only when the
    // pointer is non-null.
    store.open(true);
    store.writeString(QStringLiteral("NTI"), ansi::fromUnicode(s.Nti));
    store.writeString(QStringLiteral("MDP"), ScramblePassword(ansi::fromUnicode(s.Password)));
    store.writeInteger(QStringLiteral("SONNERIE"), s.ring.RingEnabled ? 1 : 0);
    store.writeString(QStringLiteral("FICSONNERIE"), ansi::fromUnicode(s.ring.RingFile));
    store.writeInteger(QStringLiteral("PCSPEAKER"), s.ring.SpeakerEnabled ? 1 : 0);
    store.writeInteger(QStringLiteral("DELAISONNERIE"), s.ring.RingDelay);
    if (store.flush())
        return true;
    if (error)
        *error = settingsWriteError(QStringLiteral("NTI"));
    return false;
}

bool clearIdentity(SettingsStore& store, QString* error) {
    store.open(true);
    // Only the two identity keys are written, so the ring values stored beside them stay.
    store.writeString(QStringLiteral("NTI"), {});
    store.writeString(QStringLiteral("MDP"), {});
    if (store.flush())
        return true;
    if (error)
        *error = settingsWriteError(QStringLiteral("NTI"));
    return false;
}

int loadDatagramMs(SettingsStore& store) {
    if (!store.open(false))
        return kDefaultDatagramMs;
    const auto ms = store.readInteger(QStringLiteral("DUREEPAQUET"));
    // A missing key, or a value not in the list such as 100, falls back to 40.
    if (!ms || std::find(std::begin(kDatagramDurations), std::end(kDatagramDurations), *ms) ==
                   std::end(kDatagramDurations))
        return kDefaultDatagramMs;
    return *ms;
}

bool saveDatagramMs(SettingsStore& store, int ms, QString* error) {
    store.open(true);
    store.writeInteger(QStringLiteral("DUREEPAQUET"), ms);
    if (store.flush())
        return true;
    if (error)
        *error = settingsWriteError(QStringLiteral("DUREEPAQUET"));
    return false;
}

namespace {
// Shared by load and save so that both use the same keys.
const QString kMicrophoneKey = QStringLiteral("MICRO");
const QString kSpeakerKey = QStringLiteral("HAUTPARLEUR");
const QString kRingDeviceKey = QStringLiteral("APPAREILSONNERIE");
}  // namespace

AudioDeviceNames loadAudioDevices(SettingsStore& store) {
    AudioDeviceNames d;
    if (!store.open(false))
        return d;
    const auto read = [&](const QString& key) {
        // A missing key reads as an empty name, which stands for the default device.
        const auto value = store.readString(key);
        return value ? ansi::toUnicode(*value) : QString();
    };
    d.microphone = read(kMicrophoneKey);
    d.speaker = read(kSpeakerKey);
    d.ring = read(kRingDeviceKey);
    return d;
}

bool saveAudioDevices(SettingsStore& store, const AudioDeviceNames& d, QString* error) {
    store.open(true);
    store.writeString(kMicrophoneKey, ansi::fromUnicode(d.microphone));
    store.writeString(kSpeakerKey, ansi::fromUnicode(d.speaker));
    store.writeString(kRingDeviceKey, ansi::fromUnicode(d.ring));
    if (store.flush())
        return true;
    if (error)
        *error = settingsWriteError(kMicrophoneKey);
    return false;
}

bool loadEchoCancellation(SettingsStore& store) {
    if (!store.open(false))
        return true;
    const auto on = store.readInteger(QStringLiteral("ANNULATIONECHO"));
    // A missing key or an unopenable store means on; only a stored 0 turns it off.
    return !on || *on != 0;
}

bool saveEchoCancellation(SettingsStore& store, bool on, QString* error) {
    store.open(true);
    store.writeInteger(QStringLiteral("ANNULATIONECHO"), on ? 1 : 0);
    if (store.flush())
        return true;
    if (error)
        *error = settingsWriteError(QStringLiteral("ANNULATIONECHO"));
    return false;
}
