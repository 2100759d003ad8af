#pragma once
// Mixer devices, shaped like the desktop mixer API that the volume sliders
// were written against: a device has destination lines (0: the output,
// 1: recording), each with source lines ("connections"); every line has
// controls (volume, mute, mixer/multiplexer selection) whose values are read
// and written as up to 31 four-byte values, channel after channel.
//
// Backends: the sound server (PulseAudio, libpulse) and an in-memory table
// for tests.

#include <QList>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace mixer {
inline constexpr uint32_t kVolume = 0x50030001;
inline constexpr uint32_t kMute = 0x20010002;
inline constexpr uint32_t kMixer = 0x71010001;  // multiple select
inline constexpr uint32_t kMux = 0x70010001;    // single select
inline constexpr uint32_t kUniform = 1;
inline constexpr uint32_t kMultiple = 2;
inline constexpr uint32_t kDisabled = 0x80000000;
inline constexpr uint32_t kDstSpeakers = 4;
inline constexpr uint32_t kDstWaveIn = 7;
inline constexpr uint32_t kSrcUndefined = 0x1000;
inline constexpr uint32_t kSrcMicrophone = 0x1003;
inline constexpr uint32_t kSrcAnalog = 0x100A;
inline constexpr int kMaxValues = 31;
inline constexpr int32_t kLevelMax = 65535;

using Values = std::array<int32_t, kMaxValues>;

struct Line {
    uint32_t destination = 0;
    uint32_t source = 0;
    uint32_t lineId = 0;
    uint32_t componentType = 0;
    uint32_t channels = 1;
    uint32_t connections = 0;
    uint32_t controls = 0;
    QString name;
};

struct Control {
    uint32_t controlId = 0;
    uint32_t controlType = 0;
    uint32_t flags = 0;
    uint32_t items = 0;
    QString name;
};

struct Caps {
    uint16_t manufacturerId = 0;
    uint32_t destinations = 0;
};

struct Change {
    bool line = false;  // a line's state, else a control's value
    uint32_t id = 0;    // line id or control id
};
}  // namespace mixer

// One open device. Calls come from the owner's thread; the change callback
// may run on any thread, until the device is destroyed.
class MixerDevice {
public:
    virtual ~MixerDevice() = default;
    virtual mixer::Caps caps() = 0;
    virtual bool destinationLine(uint32_t destination, mixer::Line* line) = 0;
    virtual bool sourceLine(uint32_t destination, uint32_t source, mixer::Line* line) = 0;
    virtual bool lineControls(uint32_t lineId, QList<mixer::Control>* controls) = 0;
    // channels × max(items, 1) values, channel after channel; false when
    // refused (unknown control, too many values).
    virtual bool getValues(uint32_t controlId, uint32_t channels, uint32_t items,
                           mixer::Values* values) = 0;
    virtual bool setValues(uint32_t controlId, uint32_t channels, uint32_t items,
                           const mixer::Values& values) = 0;
};

class MixerBackend {
public:
    using ChangeCallback = std::function<void(mixer::Change)>;
    virtual ~MixerBackend() = default;
    virtual int deviceCount() = 0;
    virtual std::unique_ptr<MixerDevice> open(int index, ChangeCallback onChange) = 0;

    // The sound server's mixer, or none (no device) when it cannot be reached.
    static std::shared_ptr<MixerBackend> createPulse();
    // A mixer with no device.
    static std::shared_ptr<MixerBackend> createNone();
    // The backend mixers use unless given one: the audio backend's.
    static std::shared_ptr<MixerBackend> processDefault();
    static void setProcessDefault(std::shared_ptr<MixerBackend> backend);
};

// A mixer made from a table: lines with their controls and values. Changing
// a value through change() notifies open devices as if done elsewhere.
class MemoryMixer : public MixerBackend {
public:
    struct Control {
        mixer::Control desc;
        uint32_t channels = 1;  // values kept per channel
        QList<int32_t> values;  // channels × max(items, 1)
    };
    struct Line {
        mixer::Line desc;
        QList<Control> controls;
        QList<Line> sources;      // destinations only
        bool unreadable = false;  // the platform refuses to read it
    };
    struct State {
        mixer::Caps caps;
        QList<Line> destinations;
        int writes = 0;      // setValues calls that succeeded
        QList<QString> log;  // "id:v0,v1,..." per write
        ChangeCallback notify;
    };

    // Gives line and control ids and fills counts from the table.
    explicit MemoryMixer(QList<Line> destinations, int devices = 1);
    int deviceCount() override { return m_devices; }
    std::unique_ptr<MixerDevice> open(int index, ChangeCallback onChange) override;

    State& state() { return *m_state; }
    Control* control(uint32_t controlId);
    // Sets values as another program would and notifies.
    void change(uint32_t controlId, const QList<int32_t>& values);

private:
    std::shared_ptr<State> m_state;
    int m_devices;
};
