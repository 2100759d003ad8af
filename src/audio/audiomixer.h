#pragma once
// The mixer component: opens a mixer device, keeps a snapshot of its
// destination lines, their source lines ("connections") and their controls,
// reads and writes line volume and mute, and turns the device's change
// notifications into signals on the thread that owns it.

#include "audio/mixerdevice.h"

#include <QList>
#include <QObject>
#include <memory>
#include <stdexcept>
#include <string>

class TAudioMixer;

namespace mixerlist {
// The snapshot's lists: an index outside the list throws std::out_of_range.
template <typename T>
const T& at(const QList<T>& list, int index) {
    if (index < 0 || index >= list.size())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    return list[index];
}
}  // namespace mixerlist

// The descriptions of all of a line's controls; empty when the platform
// refused them.
class TMixerControls {
public:
    TMixerControls(TAudioMixer* mixer, const mixer::Line& line);
    int Count() const { return int(m_controls.size()); }
    const mixer::Control& Items(int index) const { return mixerlist::at(m_controls, index); }

private:
    QList<mixer::Control> m_controls;
};

class TMixerConnection {
public:
    TMixerConnection(TAudioMixer* mixer, const mixer::Line& line)
        : Mixer(mixer), Line(line), Controls(mixer, line) {}
    TAudioMixer* Mixer;
    mixer::Line Line;
    TMixerControls Controls;
};

class TMixerConnections {
public:
    TMixerConnections(TAudioMixer* mixer, const mixer::Line& destination);
    TAudioMixer* Mixer;
    int Count() const { return int(m_list.size()); }
    const TMixerConnection& Items(int index) const { return mixerlist::at(m_list, index); }

private:
    QList<TMixerConnection> m_list;
};

class TMixerDestination {
public:
    TMixerDestination(TAudioMixer* mixer, const mixer::Line& line)
        : Mixer(mixer), Line(line), Connections(mixer, line), Controls(mixer, line) {}
    TAudioMixer* Mixer;
    mixer::Line Line;
    TMixerConnections Connections;
    TMixerControls Controls;
};

class TMixerDestinations {
public:
    explicit TMixerDestinations(TAudioMixer* mixer);
    int Count() const { return int(m_list.size()); }
    const TMixerDestination& Items(int index) const { return mixerlist::at(m_list, index); }

private:
    QList<TMixerDestination> m_list;
};

struct TLineVolume {
    int Left = -1;
    int Right = -1;
    int Mute = -1;
    bool Stereo = false;
    bool VolumeDisabled = false;
    bool MuteDisabled = false;
};

class TAudioMixer : public QObject {
    Q_OBJECT
public:
    // Opens device 0 of the backend (the process's default when null).
    explicit TAudioMixer(std::shared_ptr<MixerBackend> backend = nullptr,
                         QObject* parent = nullptr);
    ~TAudioMixer() override;

    int MixerId() const { return m_mixerId; }
    // Closes the current device and opens device n (clamped to the last).
    void setMixerId(int n);
    int DeviceCount() const { return m_deviceCount; }
    QString Manufacturer() const { return m_manufacturer; }
    int NumberOfLine() const { return m_numberOfLine; }
    // The snapshot of the open device, or null.
    TMixerDestinations* Destinations() const { return m_destinations.get(); }

    // Connection -1 is the destination's own line. False when the line does
    // not exist (no device); an index outside its list throws.
    bool ReadLineVolume(int destination, int connection, TLineVolume* out);
    // -1 leaves a value alone; right -1 means the same as left. For a source
    // line without a mute control, mute is its selection in the
    // destination's mixer or multiplexer control.
    bool WriteLineVolume(int destination, int connection, int left, int right, int mute);
    // Whether the line has a mute control of its own.
    bool HasOwnMute(int destination, int connection);

    MixerDevice* device() const { return m_device.get(); }

Q_SIGNALS:
    void OnControlChange(quintptr MixerH, quint32 ID);
    void OnLineChange(quintptr MixerH, quint32 ID);

private:
    friend class TMixerControls;
    friend class TMixerConnections;
    friend class TMixerDestinations;
    void close();
    const mixer::Line* findLine(int destination, int connection,
                                const TMixerControls** controls) const;
    bool readControl(const mixer::Control& c, uint32_t channels, uint32_t items, mixer::Values* v);

    std::shared_ptr<MixerBackend> m_backend;
    std::unique_ptr<MixerDevice> m_device;
    std::unique_ptr<TMixerDestinations> m_destinations;
    int m_mixerId = -1;
    int m_deviceCount = 0;
    QString m_manufacturer;
    int m_numberOfLine = 0;
};
