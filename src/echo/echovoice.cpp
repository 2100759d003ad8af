/*
 * Plans the voice sent during one conversation, driven by a timer that polls due with a monotonic
 * time. start opens a wait for the caller's datagram size. received records that size and queues
 * echoes. due moves through greeting, echo and goodbye, and finish cuts the echo short. done
 * reports when the goodbye has had time to play.
 */
#include "echo/echovoice.h"

#include <algorithm>

namespace {
// Drops a part block; for example, 200 bytes become 195, which is three blocks.
QByteArray wholeBlocks(QByteArray sound) {
    sound.truncate(sound.size() - sound.size() % EchoVoice::kBlockBytes);
    return sound;
}
}  // namespace

EchoVoice::EchoVoice(QByteArray greeting, QByteArray goodbye, int delayMs)
    : m_greeting(wholeBlocks(std::move(greeting))),
      m_goodbye(wholeBlocks(std::move(goodbye))),
      m_delayMs(std::max(0, delayMs)) {}

void EchoVoice::start(qint64 now) {
    m_phase = Phase::WaitingForSize;
    m_startedAt = now;
}

void EchoVoice::received(const QByteArray& datagram, qint64 now) {
    if (datagram.isEmpty() || m_phase == Phase::Goodbye || m_phase == Phase::Done)
        return;
    ++m_counters.received;
    // Any datagram of at least one block resets the chunk size. For example, 330 bytes give 5
    // blocks, which is 325 bytes. Shorter datagrams are counted but leave the size unchanged.
    const int blocks = static_cast<int>(datagram.size() / kBlockBytes);
    if (blocks > 0) {
        m_datagramBytes = std::min(blocks * kBlockBytes, kMaxDatagramBytes);
        m_sizeKnown = true;
    }
    if (m_phase != Phase::Echo) {
        // What the caller says over the greeting is not returned.
        ++m_counters.dropped;
        return;
    }
    // A datagram that would exceed either the count bound or the byte bound is dropped, not
    // queued.
    if (m_delayed.size() >= kMaxDelayedDatagrams ||
        m_delayedBytes + datagram.size() > kMaxDelayedBytes) {
        ++m_counters.dropped;
        return;
    }
    m_delayed.push_back({now + m_delayMs, datagram});
    m_delayedBytes += datagram.size();
}

void EchoVoice::finish(qint64 now) {
    if (m_phase == Phase::Goodbye || m_phase == Phase::Done)
        return;
    // Echoes still waiting are discarded, and the goodbye uses the latest datagram size.
    m_delayed.clear();
    m_delayedBytes = 0;
    startRecording(m_goodbye, Phase::Goodbye, now);
}

void EchoVoice::startRecording(const QByteArray& sound, Phase phase, qint64 now) {
    m_phase = phase;
    m_recording = sound;
    m_chunkBytes = m_datagramBytes;
    m_recordingStart = now;
    m_recordingPos = 0;
}

bool EchoVoice::sendRecording(qint64 now, QList<QByteArray>& out, int& sent) {
    // With 325-byte chunks, each chunk is 200 ms, so chunk k is due 200k ms after the start. An
    // empty recording counts as sent at once, and the last chunk may be short.
    const int chunkMs = m_chunkBytes / kBlockBytes * kBlockMs;
    // Chunk k leaves at start + k chunks: the caller receives it as it would
    // receive sound captured in real time.
    while (m_recordingPos < m_recording.size()) {
        const qint64 k = m_recordingPos / m_chunkBytes;
        if (m_recordingStart + k * chunkMs > now)
            return false;
        out.append(m_recording.mid(m_recordingPos, m_chunkBytes));
        m_recordingPos += m_chunkBytes;
        ++sent;
    }
    return true;
}

QList<QByteArray> EchoVoice::due(qint64 now) {
    QList<QByteArray> out;
    // Phases can advance several steps in one call: the size wait ends on a known size or after 2
    // s, and a finished greeting moves straight to the echo queue.
    if (m_phase == Phase::WaitingForSize) {
        if (!m_sizeKnown && now - m_startedAt < kSizeWaitMs)
            return out;
        startRecording(m_greeting, Phase::Greeting, now);
    }
    if (m_phase == Phase::Greeting) {
        if (!sendRecording(now, out, m_counters.greetingSent))
            return out;
        m_phase = Phase::Echo;
    }
    if (m_phase == Phase::Echo) {
        while (!m_delayed.empty() && m_delayed.front().at <= now) {
            m_delayedBytes -= m_delayed.front().bytes.size();
            out.append(std::move(m_delayed.front().bytes));
            m_delayed.pop_front();
            ++m_counters.returned;
        }
        return out;
    }
    if (m_phase == Phase::Goodbye) {
        if (!sendRecording(now, out, m_counters.goodbyeSent))
            return out;
        m_phase = Phase::Done;
        // Done falls one chunk plus kTailMs after the last chunk was sent.
        const int chunkMs = m_chunkBytes / kBlockBytes * kBlockMs;
        m_doneAt = now + chunkMs + kTailMs;
    }
    return out;
}
