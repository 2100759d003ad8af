#pragma once
// Password storage and checking.
//
// Stored form: "pbkdf2-sha256$" iterations "$" base64(salt) "$" base64(key),
// PBKDF2-HMAC-SHA256 over the password's UTF-8 bytes with a 16-byte random
// salt. Every client request carries the password, so after one slow check a
// keyed digest (HMAC-SHA256 under a per-process random key) of the stored
// hash and the password is kept; later checks of the same NTI cost one HMAC.

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

namespace directory {

inline constexpr int kDefaultPbkdf2Iterations = 100000;

QByteArray hashPassword(const QString& password, int iterations = kDefaultPbkdf2Iterations);
// False also for a stored form that does not parse.
bool verifyPassword(const QString& password, const QByteArray& stored);
// Compares in time that depends only on the lengths.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

class CredentialCache {
public:
    CredentialCache();

    // Verifies with the cached digest when there is one for this stored hash,
    // else with PBKDF2, remembering a success.
    bool verify(qint32 nti, const QByteArray& storedHash, const QString& password);
    void forget(qint32 nti);
    qsizetype size() const;

private:
    QByteArray digest(const QByteArray& storedHash, const QString& password) const;

    struct Entry {
        QByteArray storedHash;
        QByteArray digest;
    };
    QByteArray m_key;
    mutable QMutex m_mutex;
    QHash<qint32, Entry> m_entries;
};

}  // namespace directory
