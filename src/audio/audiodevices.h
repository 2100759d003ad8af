#pragma once
// Which sound devices exist and which ones the user chose.
//
// AudioDeviceList: the sound server's speakers (sinks) and microphones
// (sources, without the monitors of sinks), by their server name and their
// description, followed as devices come and go; `changed` on the UI thread.
// Backends without a server list none: everything plays on "the default".
//
// DeviceChoice: the devices chosen for the microphone, the speaker and the
// ring, by server name (empty: the server's default; for the ring, the
// speaker's). The streams read it when they open, from any thread, and the
// open ones move when it changes.

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>

namespace audio {

// A name the server takes for its default speaker: the ring's choice of the
// default whatever the speaker's is.
inline constexpr char kDefaultSpeaker[] = "@DEFAULT_SINK@";

struct DeviceInfo {
    QString name;         // the server's name, what is stored
    QString description;  // what the user is shown
    bool operator==(const DeviceInfo&) const = default;
};

class AudioDeviceList : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // False when the sound server could not be reached (there is one to reach).
    virtual bool serverAvailable() const { return true; }
    QList<DeviceInfo> speakers() const { return m_speakers; }
    QList<DeviceInfo> microphones() const { return m_microphones; }
    static bool contains(const QList<DeviceInfo>& list, const QString& name);

    // A list that never has a device (the null and file backends).
    static std::shared_ptr<AudioDeviceList> createEmpty();
    // The sound server's, followed through its change events.
    static std::shared_ptr<AudioDeviceList> createPulse();

Q_SIGNALS:
    void changed();

protected:
    // Replaces the lists (UI thread); emits changed when they differ.
    void setDevices(QList<DeviceInfo> speakers, QList<DeviceInfo> microphones);

private:
    QList<DeviceInfo> m_speakers;
    QList<DeviceInfo> m_microphones;
};

class DeviceChoice : public QObject {
    Q_OBJECT
public:
    enum class Role { Microphone, Speaker, Ring };

    static DeviceChoice& instance();

    // The stored name; empty for the default (for the ring: the speaker's).
    QString chosen(Role role) const;
    // The name a stream of this role opens on: the ring follows the speaker
    // when it has no device of its own. Empty: the server's default.
    QString device(Role role) const;
    void setChosen(Role role, const QString& name);
    // Whether the device a stream of this role opens on is there: the
    // default always is, and so is any device while nobody lists them.
    bool present(Role role) const;
    // The sound server's devices as now listed (UI thread).
    void setPresent(const QList<DeviceInfo>& speakers, const QList<DeviceInfo>& microphones);

Q_SIGNALS:
    // A choice changed or devices came or went (UI thread): open streams
    // move to where they belong.
    void changed();

private:
    mutable std::mutex m_mutex;
    QString m_microphone, m_speaker, m_ring;
    bool m_listed = false;
    QList<DeviceInfo> m_speakers, m_microphones;
};

}  // namespace audio
