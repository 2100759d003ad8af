#pragma once
// Capture and playback of compressed voice: GSM 6.10 in the run's
// CodecFormat at 8000 Hz, or Opus at 16000 Hz when the call agreed on it.
// These components run the codec between the sound devices' PCM and the
// callers, who see only whole buffers of compressed blocks (GSM) or one
// packet per buffer (Opus).
//
// Failures are reported through deviceError() with fixed texts for the log
// (the main window tells the user in words of its own); nothing is thrown to
// the caller.

#include "voice/callcodec.h"
#include "voice/codecformat.h"
#include "voice/jitterbuffer.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class AudioBackend;
class AudioCapture;
class AudioPlayback;
class EchoCanceller;
class GsmDecoder;
class GsmEncoder;
class OpusVoiceDecoder;
class OpusVoiceEncoder;

namespace voiceerr {
// Error numbers appended to the open failures, as the sound API numbers them.
inline constexpr int kGeneric = 1;     // the codec could not be set up
inline constexpr int kNoDevice = 2;    // no device to open (no sound server)
inline constexpr int kBadFormat = 32;  // the format is not one we run
}  // namespace voiceerr

class TACMWaveIn : public QObject {
    Q_OBJECT
public:
    // The bytes recorded in one buffer; the block is freed after the call, so
    // the handler copies what it keeps. No sender: as the event is declared.
    using TOnData = std::function<void(const char* data, int size)>;
    static constexpr int kBufferCount = 3;

    explicit TACMWaveIn(QObject* parent = nullptr);
    ~TACMWaveIn() override;

    // The sound backend; the process default when never set.
    void setAudioBackend(std::shared_ptr<AudioBackend> backend);

    // Opens and starts capture; nothing happens when already open or when
    // format is null. One buffer holds datagramMs() of sound in whole blocks;
    // at one second it holds format->avgBytesPerSec bytes, as peers of the
    // first design send.
    void Open(const CodecFormat* format);
    // Sound per buffer (one datagram), taken at the next Open: 40 ms (one
    // block) to 1000 ms. Opus buffers hold one 20 ms packet whatever this says.
    void setDatagramMs(int ms) { m_datagramMs = ms; }
    int datagramMs() const { return m_datagramMs; }
    // The codec of the next Open (and of its echo canceller); GSM until told.
    void setCallCodec(CallCodec codec) { m_codec = codec; }
    CallCodec callCodec() const { return m_codec; }
    // Stops capture; a buffer filled but not yet handed to OnData is dropped.
    void Close();
    // The call's echo canceller, shared with its TACMWaveOut, or null when
    // echo cancellation is off or this backend's microphone cannot hear its
    // speaker. Give the result to both sides before they open.
    std::shared_ptr<EchoCanceller> makeEchoCanceller(bool on) const;
    // Cleans up the microphone's sound from the next Open on; null: none.
    void setEchoCanceller(std::shared_ptr<EchoCanceller> canceller) {
        m_echo = std::move(canceller);
    }
    // Muted, silence is encoded in place of the microphone's sound: the
    // buffers keep coming at the device's pace, so the peer keeps its
    // timing. Close turns it off.
    void setMuted(bool on);
    bool muted() const { return m_muted; }

    bool isOpen() const { return m_capture != nullptr; }
    int bufferSize() const { return m_bufferSize; }
    // Buffers the device holds at the moment (kBufferCount while idle).
    int queuedBuffers() const { return int(m_queued.size()); }
    // Buffers of sound lost because no buffer was queued when they were due.
    qint64 overruns() const { return m_overruns; }
    QString lastErrorDetail() const { return m_detail; }

    TOnData OnData;

signals:
    // A device failure, as the log records it.
    void deviceError(const QString& text);
    // A buffer of sound was recorded (or lost to an overrun); it reaches
    // OnData right after, unless a receiver of this signal closed the device.
    void bufferFilled();
    // OnData threw; raised once per Open, however often the handler fails.
    void handlerError(const QString& text);

private:
    void fail(const QString& text, const QString& detail);
    void onPcm(const QByteArray& pcm, std::chrono::steady_clock::time_point recorded);
    void deliver(int index);

    std::shared_ptr<AudioBackend> m_backend;
    std::unique_ptr<AudioCapture> m_capture;
    std::unique_ptr<GsmEncoder> m_encoder;
    std::unique_ptr<OpusVoiceEncoder> m_opus;  // instead of m_encoder on an Opus call
    std::shared_ptr<EchoCanceller> m_echo;
    CodecFormat m_format;
    CallCodec m_codec = CallCodec::Gsm;
    int m_datagramMs = 1000;
    int m_bufferSize = 0;
    qsizetype m_pcmPerBuffer = 0;
    struct Buffer {
        QByteArray data;
        int bytesRecorded = 0;
    };
    std::array<Buffer, kBufferCount> m_buffers;
    std::deque<int> m_queued;
    QByteArray m_pcm;
    // Buffers posted before a Close carry an older generation.
    quint64 m_generation = 0;
    bool m_closing = false;
    bool m_handlerErrorShown = false;
    bool m_muted = false;
    qint64 m_overruns = 0;
    QString m_detail;
};

class TACMWaveOut : public QObject {
    Q_OBJECT
public:
    explicit TACMWaveOut(QObject* parent = nullptr);
    ~TACMWaveOut() override;

    void setAudioBackend(std::shared_ptr<AudioBackend> backend);

    // The codec of the next Open; GSM until told.
    void setCallCodec(CallCodec codec) { m_codec = codec; }
    // Opens playback; nothing happens when already open or format is null.
    void Open(const CodecFormat* format);
    // Decodes a copy of the blocks into the jitter buffer, which the
    // speaker draws from at its own pace; the caller may reuse its buffer at
    // once. Dropped when not open. GSM: any number of whole blocks plays; a
    // trailing part block is dropped. Opus: one datagram's packet, with the
    // frames lost before it rebuilt or concealed.
    void Play(const char* data, int size);
    // Stops at once; what has not been played is dropped.
    void Close();
    // The reference for the call's echo canceller: everything played goes
    // through it from the next Open on; null: none.
    void setEchoCanceller(std::shared_ptr<EchoCanceller> canceller) {
        m_echo = std::move(canceller);
    }

    bool isOpen() const { return m_playback != nullptr; }
    // Received sound waiting in the jitter buffer.
    qint64 queuedBytes() const;
    // Blocks' worth of sound dropped because too much waited.
    qint64 droppedBlocks() const;
    // Counters of the current (or last) opening.
    JitterBuffer::Stats jitterStats() const;
    QString lastErrorDetail() const { return m_detail; }

signals:
    void deviceError(const QString& text);

private:
    void fail(const QString& text, const QString& detail);

    std::shared_ptr<AudioBackend> m_backend;
    std::unique_ptr<AudioPlayback> m_playback;
    std::unique_ptr<GsmDecoder> m_decoder;
    std::unique_ptr<OpusVoiceDecoder> m_opus;  // instead of m_decoder on an Opus call
    std::shared_ptr<EchoCanceller> m_echo;
    CallCodec m_codec = CallCodec::Gsm;
    // The speaker pulls from the jitter buffer on its own thread.
    mutable std::mutex m_jitterMutex;
    JitterBuffer m_jitter;
    qint64 m_depthSum = 0, m_depthPulls = 0;
    QString m_detail;
};
