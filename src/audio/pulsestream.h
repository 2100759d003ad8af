#pragma once
// One connection to the sound server and one stream on it, with a libpulse
// thread of their own: the voice devices and the simple sound player's
// output are built on it. Callbacks run on that thread with the loop's lock
// held; after close() none runs any more.

#include <QObject>
#include <QString>

#include "audio/audiodevices.h"

#include <pulse/pulseaudio.h>

#include <functional>

class PulseStream {
public:
    enum class Direction { Playback, Record };
    struct Setup {
        Direction direction = Direction::Playback;
        pa_sample_spec spec{};
        const char* name = "Brivox";  // the stream's name, as mixers show it
        const char* role = "phone";   // media.role
        pa_buffer_attr attr{};
        // The server's name of the device; empty for its default. A device
        // that is not there gives the default.
        QByteArray device;
    };

    PulseStream() = default;
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;
    ~PulseStream() { close(); }

    // Connects and opens the stream; on failure returns false with a reason.
    bool open(const Setup& setup, QString* error);
    void close();

    // Moves the open stream to a device (empty: the server's default) unless
    // it plays there already; false when the server refused. Without the lock.
    bool moveTo(const QByteArray& device);

    bool isOpen() const { return m_stream != nullptr; }
    pa_stream* stream() const { return m_stream; }

    // The loop's lock, for std::unique_lock: held while touching the stream
    // from another thread.
    void lock() { pa_threaded_mainloop_lock(m_loop); }
    void unlock() { pa_threaded_mainloop_unlock(m_loop); }

    // Asks the server to play what it holds to the end; onDrained runs then
    // (on the libpulse thread). With the lock held.
    void drain();

    // Writes everything, waiting for room as the server plays; false when
    // the stream failed. Without the lock.
    bool writeAll(const void* data, size_t bytes);

    // Called on the libpulse thread: nbytes may be written / are readable /
    // everything written has been played.
    std::function<void(size_t)> onWrite;
    std::function<void()> onRead;
    std::function<void()> onDrained;
    // The server ran out of sound to play (a gap the listener hears).
    std::function<void()> onUnderflow;

    // With the lock: how long until what is written now is played, or since
    // what is read next was recorded (microseconds); -1 while unknown.
    int64_t latencyUs() const;

private:
    bool openOn(const Setup& setup, QString* error);
    // With the lock: waits for the operation, false when it failed.
    bool finish(pa_operation* op, const bool* success);
    QString serverError(bool playback) const;
    static void wake(pa_context*, void* me);
    static void wake(pa_stream*, void* me);
    static void onWritable(pa_stream*, size_t nbytes, void* me);
    static void onReadable(pa_stream*, size_t, void* me);
    static void onDrainDone(pa_stream*, int success, void* me);
    static void onUnderflowed(pa_stream*, void* me);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;
    pa_stream* m_stream = nullptr;
    Direction m_direction = Direction::Playback;
};

// Keeps an open stream on the device chosen for its role: it moves when the
// choice changes or the chosen device comes back. Lives on the UI thread.
class StreamFollower : public QObject {
public:
    StreamFollower(PulseStream& stream, audio::DeviceChoice::Role role);
    void follow();

private:
    PulseStream& m_stream;
    audio::DeviceChoice::Role m_role;
};
