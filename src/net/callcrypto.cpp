/*
 * Derives per-call session keys from an X25519 exchange and seals datagrams with ChaCha20-Poly1305
 * IETF. KeyPair::generate and commitment serve the set-up, and deriveKeys hashes the shared
 * secret, keyed, over a length-prefixed transcript into one key per direction and a four-digit
 * code. SealedChannel takes those keys and numbers each outgoing datagram from 1, binding kind and
 * number into both the nonce and the associated data. Its open checks the number against a 64-wide
 * sliding window before decrypting and records it only after the tag verifies. Libsodium is
 * started through sodiumReady, and secrets are zeroed once they are no longer needed.
 */
#include "net/callcrypto.h"

#include <sodium.h>
#include <QtEndian>
#include <array>
#include <limits>

namespace secure {

namespace {

// sodium_init is idempotent; a function-local static makes the first call
// thread-safe and the rest free.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Writes the field's size as a 4-byte big-endian prefix and then its bytes, so a field "ab"
// becomes 00 00 00 02 'a' 'b'. An empty field still adds its four zero bytes.
void appendField(QByteArray& out, const QByteArray& field) {
    std::array<uchar, 4> length{};
    qToBigEndian<quint32>(static_cast<quint32>(field.size()), length.data());
    out.append(reinterpret_cast<const char*>(length.data()), 4);
    out.append(field);
}

// Gives a fixed 4-byte big-endian form of the signed value, so -1 becomes FF FF FF FF and each
// value has exactly one encoding in the transcript.
QByteArray ntiBytes(qint32 nti) {
    QByteArray b(4, '\0');
    qToBigEndian<qint32>(nti, b.data());
    return b;
}

// Every field, in a fixed order, each after its length: no two different
// transcripts give the same bytes.
QByteArray transcriptBytes(const QByteArray& label, const Transcript& t) {
    QByteArray out;
    // The label comes first, so the three derivations in deriveKeys hash different messages under
    // the same shared secret.
    appendField(out, label);
    appendField(out, t.callId.toUtf8());
    appendField(out, ntiBytes(t.callerNti));
    appendField(out, ntiBytes(t.calleeNti));
    appendField(out, t.callerPublic);
    appendField(out, t.calleePublic);
    appendField(out, t.callerUfrag.toUtf8());
    appendField(out, t.callerPwd.toUtf8());
    appendField(out, t.calleeUfrag.toUtf8());
    appendField(out, t.calleePwd.toUtf8());
    return out;
}

// Computes BLAKE2b (libsodium's generic hash) of the message, keyed with the
// crypto_scalarmult_BYTES bytes at key, with an output length of bytes. The callers here ask for
// 32 or 16.
QByteArray keyedHash(const unsigned char* key, const QByteArray& message, int bytes) {
    QByteArray out(bytes, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                       key, crypto_scalarmult_BYTES);
    return out;
}

// Zeroes the array's bytes in place and leaves its size unchanged.
void wipe(QByteArray& b) {
    if (!b.isEmpty())
        sodium_memzero(b.data(), b.size());
}

// Builds the 12-byte IETF nonce from four zero bytes followed by seq in big-endian, so seq 1 gives
// eleven zero bytes and a final 01. Distinct seq values give distinct nonces.
std::array<unsigned char, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonceFor(quint64 seq) {
    std::array<unsigned char, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
    qToBigEndian<quint64>(seq, nonce.data() + 4);
    return nonce;
}

}  // namespace

KeyPair KeyPair::generate() {
    KeyPair pair;
    // If sodium_init failed, the pair comes back with empty keys, and deriveKeys refuses them by
    // their size.
    if (!sodiumReady())
        return pair;
    pair.publicKey.resize(crypto_kx_PUBLICKEYBYTES);
    pair.secretKey.resize(crypto_kx_SECRETKEYBYTES);
    crypto_kx_keypair(reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                      reinterpret_cast<unsigned char*>(pair.secretKey.data()));
    return pair;
}

QByteArray commitment(const QByteArray& publicKey) {
    // An empty result means libsodium could not start; otherwise the result is an unkeyed BLAKE2b
    // of the label followed by the key.
    if (!sodiumReady())
        return {};
    const QByteArray message = QByteArrayLiteral("brivox-commit") + publicKey;
    QByteArray out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                       nullptr, 0);
    return out;
}

std::optional<SessionKeys> deriveKeys(bool caller, const KeyPair& own, const Transcript& t) {
    static_assert(crypto_kx_PUBLICKEYBYTES == kKeyBytes && crypto_scalarmult_BYTES == kKeyBytes);
    if (!sodiumReady())
        return std::nullopt;
    // The role decides which transcript key is ours and which belongs to the peer. Requiring ours
    // to equal own.publicKey stops a side from deriving keys for a transcript it does not appear
    // in.
    const QByteArray& ownInTranscript = caller ? t.callerPublic : t.calleePublic;
    const QByteArray& peer = caller ? t.calleePublic : t.callerPublic;
    if (own.secretKey.size() != kKeyBytes || own.publicKey.size() != kKeyBytes ||
        peer.size() != kKeyBytes || ownInTranscript != own.publicKey)
        return std::nullopt;

    std::array<unsigned char, crypto_scalarmult_BYTES> shared{};
    // crypto_scalarmult fails on an all-zero result; check again anyway, the
    // whole security of the call rests on it.
    if (crypto_scalarmult(shared.data(),
                          reinterpret_cast<const unsigned char*>(own.secretKey.constData()),
                          reinterpret_cast<const unsigned char*>(peer.constData())) != 0 ||
        sodium_is_zero(shared.data(), shared.size())) {
        sodium_memzero(shared.data(), shared.size());
        return std::nullopt;
    }

    // Both sides hash the same transcript, so the caller's send key equals the callee's receive
    // key and the other way round. The distinct labels keep the two directions' keys apart.
    QByteArray callerKey =
        keyedHash(shared.data(), transcriptBytes("brivox-key-caller", t), kKeyBytes);
    QByteArray calleeKey =
        keyedHash(shared.data(), transcriptBytes("brivox-key-callee", t), kKeyBytes);
    // Only 16 bytes are needed for the code. The shared secret is wiped right after this, its last
    // use.
    QByteArray sasBytes = keyedHash(shared.data(), transcriptBytes("brivox-sas", t), 16);
    sodium_memzero(shared.data(), shared.size());

    // The first four bytes, read big-endian, give the code: n = 1234567 gives "4567", and n = 42
    // gives "0042" after zero-padding to four digits.
    const quint32 n = qFromBigEndian<quint32>(sasBytes.constData());
    wipe(sasBytes);
    SessionKeys keys;
    keys.sendKey = caller ? callerKey : calleeKey;
    keys.receiveKey = caller ? calleeKey : callerKey;
    keys.sas = QStringLiteral("%1").arg(n % 10000, 4, 10, QLatin1Char('0'));
    return keys;
}

SealedChannel::SealedChannel(const SessionKeys& keys)
    : m_sendKey(keys.sendKey), m_receiveKey(keys.receiveKey) {
    // Makes sure libsodium is started before seal and open, whose own guards check only key sizes.
    sodiumReady();
    // Own copies, so wiping them does not touch the caller's.
    m_sendKey.detach();
    m_receiveKey.detach();
}

SealedChannel::~SealedChannel() {
    wipe(m_sendKey);
    wipe(m_receiveKey);
}

QByteArray SealedChannel::seal(Kind kind, const QByteArray& payload) {
    // Refuses oversized payloads, missing or wrongly sized keys, and a counter at its maximum. In
    // that last case the next seq would wrap to 0, a value open always refuses.
    if (payload.size() > kMaxPayload || m_sendKey.size() != kKeyBytes ||
        m_sendSeq == std::numeric_limits<quint64>::max())
        return {};
    // Increments before use, so the first datagram carries seq 1 and lastSentSeq reports the last
    // seq used.
    const quint64 seq = ++m_sendSeq;
    QByteArray out(kHeaderBytes + payload.size() + kTagBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // The header holds kind and big-endian seq; Voice with seq 1 is 01 00 00 00 00 00 00 00 01.
    // These 9 bytes are passed as associated data, so altering either field makes the tag fail.
    bytes[0] = static_cast<unsigned char>(kind);
    qToBigEndian<quint64>(seq, bytes + 1);
    const auto nonce = nonceFor(seq);
    unsigned long long written = 0;
    // The ciphertext plus the 16-byte tag fill the rest of out exactly, because out was sized as
    // header + payload + tag.
    crypto_aead_chacha20poly1305_ietf_encrypt(
        bytes + kHeaderBytes, &written, reinterpret_cast<const unsigned char*>(payload.constData()),
        payload.size(), bytes, kHeaderBytes, nullptr, nonce.data(),
        reinterpret_cast<const unsigned char*>(m_sendKey.constData()));
    return out;
}

std::optional<SealedChannel::Opened> SealedChannel::open(const QByteArray& datagram) {
    // Fewer than 25 bytes cannot hold a header and a tag. More than kMaxDatagram is larger than
    // seal ever produces, since its payload is capped at kMaxPayload.
    if (datagram.size() < kHeaderBytes + kTagBytes || datagram.size() > kMaxDatagram ||
        m_receiveKey.size() != kKeyBytes)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.constData());
    const quint8 type = bytes[0];
    // Only kinds 1 to 4 are accepted. The byte is also authenticated, so this check only rejects
    // early.
    if (type < static_cast<quint8>(Kind::Voice) || type > static_cast<quint8>(Kind::Confirm))
        return std::nullopt;
    const quint64 seq = qFromBigEndian<quint64>(bytes + 1);
    // Cheap refusals before the tag check; the window moves only after it.
    if (seq == 0 || !accepted(seq))
        return std::nullopt;
    const auto nonce = nonceFor(seq);
    // The plaintext is the datagram minus header and tag: 1200 bytes give 1175, and exactly 25
    // bytes give an empty payload.
    QByteArray payload(datagram.size() - kHeaderBytes - kTagBytes, '\0');
    unsigned long long length = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(payload.data()), &length, nullptr,
            bytes + kHeaderBytes, datagram.size() - kHeaderBytes, bytes, kHeaderBytes, nonce.data(),
            reinterpret_cast<const unsigned char*>(m_receiveKey.constData())) != 0)
        return std::nullopt;
    // Recording only now means a forged datagram with a high seq cannot push the window forward
    // and make genuine datagrams look too old.
    remember(seq);
    return Opened{static_cast<Kind>(type), seq, payload};
}

bool SealedChannel::accepted(quint64 seq) const {
    // Anything above the highest seq is new. Otherwise, behind picks a bit of m_seen: with
    // m_highest = 100, seq 37 is 63 behind and is checked against bit 63, while seq 36 is 64
    // behind and is refused.
    if (seq > m_highest)
        return true;
    const quint64 behind = m_highest - seq;
    if (behind >= kReplayWindow)
        return false;
    return (m_seen & (quint64{1} << behind)) == 0;
}

void SealedChannel::remember(quint64 seq) {
    // Shifting by the advance keeps bit i meaning seq m_highest - i. With m_highest 10 and seq 12,
    // the old bit 0 (seq 10) moves to bit 2. An advance of 64 or more clears the mask instead,
    // because shifting a 64-bit value that far is undefined in C++.
    if (seq > m_highest) {
        const quint64 shift = seq - m_highest;
        m_seen = shift >= kReplayWindow ? 0 : m_seen << shift;
        m_seen |= 1;
        m_highest = seq;
    } else {
        // This seq is older but inside the window. accepted has already kept behind below 64, so
        // the shift stays in range.
        m_seen |= quint64{1} << (m_highest - seq);
    }
}

}  // namespace secure
