#pragma once
// Keys and sealing for a call between two Brivox clients.
//
// Each side makes a fresh X25519 pair per call. The caller first sends only
// commitment(its public key) and reveals the key after the callee's answer,
// so nobody in the middle can try keys until the short code matches.
// Both sides then derive, from the X25519 shared secret and the whole
// transcript of the call's set-up, one key per direction and a 4-digit code
// the two users compare aloud.
//
// Sealed datagram (at most kMaxDatagram bytes):
//   kind (1 byte) | seq (8 bytes, big-endian) | ChaCha20-Poly1305 IETF ciphertext + 16-byte tag
//   nonce = 4 zero bytes | seq; associated data = kind | seq.
// seq starts at 1 and grows by one per datagram in each direction; a receiver
// opens each seq at most once and refuses those 64 or more below the
// highest it has opened.

#include <QByteArray>
#include <QString>
#include <optional>

namespace secure {

inline constexpr int kKeyBytes = 32;
inline constexpr int kHeaderBytes = 9;
inline constexpr int kTagBytes = 16;
inline constexpr int kMaxDatagram = 1200;
inline constexpr int kMaxPayload = kMaxDatagram - kHeaderBytes - kTagBytes;
inline constexpr int kReplayWindow = 64;

struct KeyPair {
    QByteArray publicKey, secretKey;
    static KeyPair generate();  // X25519, fresh per call
};

// 32-byte BLAKE2b of "brivox-commit" followed by the key.
QByteArray commitment(const QByteArray& publicKey);

struct Transcript {
    QString callId;
    qint32 callerNti = 0, calleeNti = 0;
    QByteArray callerPublic, calleePublic;
    QString callerUfrag, callerPwd, calleeUfrag, calleePwd;
};

struct SessionKeys {
    QByteArray sendKey, receiveKey;
    QString sas;  // 4 digits, e.g. "0042"
};

// `caller`: this side placed the call and `own` is the caller's pair (its
// public key must be the transcript's caller key, and likewise for the
// callee). nullopt when a key has the wrong size, `own` is not in the
// transcript, or the peer's key gives an all-zero shared secret (low order).
std::optional<SessionKeys> deriveKeys(bool caller, const KeyPair& own, const Transcript& t);

enum class Kind : quint8 { Voice = 1, Signal = 2, Ack = 3, Confirm = 4 };

// One call's sealing, both directions. Not thread-safe: use it from one thread.
class SealedChannel {
public:
    explicit SealedChannel(const SessionKeys& keys);
    ~SealedChannel();
    SealedChannel(const SealedChannel&) = delete;
    SealedChannel& operator=(const SealedChannel&) = delete;

    // Empty when the payload is larger than kMaxPayload or the keys are unusable.
    QByteArray seal(Kind kind, const QByteArray& payload);

    struct Opened {
        Kind kind;
        quint64 seq;
        QByteArray payload;
    };
    // nullopt for a datagram that is forged, damaged, of the wrong size or
    // kind, already opened, or too old for the window.
    std::optional<Opened> open(const QByteArray& datagram);

    quint64 lastSentSeq() const { return m_sendSeq; }

private:
    bool accepted(quint64 seq) const;
    void remember(quint64 seq);

    QByteArray m_sendKey, m_receiveKey;
    quint64 m_sendSeq = 0;
    quint64 m_highest = 0;  // highest seq opened, 0: none yet
    quint64 m_seen = 0;     // bit i: seq m_highest - i opened
};

}  // namespace secure
