/*
 * Turns passwords into a self-describing PBKDF2-SHA256 record with a random salt, and checks a
 * password by parsing that record and deriving again. CredentialCache sits in front of
 * verifyPassword: after one successful slow check for an NTI, it keeps an HMAC of the stored hash
 * and the password. Later checks then compare digests under a mutex.
 */
#include "credentials.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace directory {
namespace {

// On reaching this many entries the whole cache is cleared rather than one entry evicted.
constexpr qsizetype kMaxCachedCredentials = 200000;
// Matches the SHA-256 output size; used for derived keys and the cache's HMAC key.
constexpr int kKeyLength = 32;

QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes;
}

QByteArray derive(const QString& password, const QByteArray& salt, int iterations) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                              iterations, kKeyLength);
}

}  // namespace

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

QByteArray hashPassword(const QString& password, int iterations) {
    const QByteArray salt = randomBytes(16);
    // For example "pbkdf2-sha256$100000$" + base64(salt) + "$" + base64(key); the base64 alphabet
    // has no '$', so the record splits into exactly four parts.
    return "pbkdf2-sha256$" + QByteArray::number(iterations) + '$' + salt.toBase64() + '$' +
           derive(password, salt, iterations).toBase64();
}

bool verifyPassword(const QString& password, const QByteArray& stored) {
    const QList<QByteArray> parts = stored.split('$');
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256")
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    // The bounds keep a damaged record from demanding zero or unbounded derivation work.
    if (!ok || iterations < 1 || iterations > 10000000)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2]);
    const QByteArray key = QByteArray::fromBase64(parts[3]);
    if (salt.isEmpty() || key.size() != kKeyLength)
        return false;
    return constantTimeEquals(derive(password, salt, iterations), key);
}

// The key is new in each process, so cached digests never carry over a restart.
CredentialCache::CredentialCache() : m_key(randomBytes(kKeyLength)) {}

QByteArray CredentialCache::digest(const QByteArray& storedHash, const QString& password) const {
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, m_key);
    mac.addData(storedHash);
    // A zero byte separates the two inputs, fixing where the stored hash ends and the password
    // begins.
    mac.addData("\0", 1);
    mac.addData(password.toUtf8());
    return mac.result();
}

bool CredentialCache::verify(qint32 nti, const QByteArray& storedHash, const QString& password) {
    const QByteArray candidate = digest(storedHash, password);
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_entries.constFind(nti);
        // The digest covers the stored hash too, so a changed password (even by
        // another process sharing the database) is a miss, never a stale match.
        if (it != m_entries.constEnd() && it->storedHash == storedHash)
            return constantTimeEquals(it->digest, candidate);
    }
    // The slow derivation runs with the mutex released, so other threads' checks are not held up.
    if (!verifyPassword(password, storedHash))
        return false;
    QMutexLocker lock(&m_mutex);
    if (m_entries.size() >= kMaxCachedCredentials)
        m_entries.clear();
    m_entries.insert(nti, Entry{storedHash, candidate});
    return true;
}

void CredentialCache::forget(qint32 nti) {
    QMutexLocker lock(&m_mutex);
    m_entries.remove(nti);
}

qsizetype CredentialCache::size() const {
    QMutexLocker lock(&m_mutex);
    return m_entries.size();
}

}  // namespace directory
