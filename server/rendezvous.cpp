#include "rendezvous.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QUrl>

namespace directory {

quint64 PollHub::add(qint32 nti, PollOwner* owner) {
    QMutexLocker lock(&m_mutex);
    const quint64 id = ++m_next;
    QList<Entry>& list = m_byNti[nti];
    list.append({id, owner});
    m_ntiOf.insert(id, nti);
    while (list.size() > kHeldPollsPerSubscriber) {
        const Entry oldest = list.takeFirst();
        m_ntiOf.remove(oldest.id);
        QMetaObject::invokeMethod(
            oldest.owner->pollContext(),
            [owner = oldest.owner, id = oldest.id] { owner->pollReplaced(id); },
            Qt::QueuedConnection);
    }
    return id;
}

void PollHub::remove(quint64 id) {
    QMutexLocker lock(&m_mutex);
    const auto it = m_ntiOf.find(id);
    if (it == m_ntiOf.end())
        return;
    const qint32 nti = *it;
    m_ntiOf.erase(it);
    auto list = m_byNti.find(nti);
    if (list == m_byNti.end())
        return;
    list->removeIf([id](const Entry& e) { return e.id == id; });
    if (list->isEmpty())
        m_byNti.erase(list);
}

void PollHub::wake(qint32 nti) {
    QMutexLocker lock(&m_mutex);
    m_recent[++m_wakes % kRecentWakes] = nti;
    const auto list = m_byNti.constFind(nti);
    if (list == m_byNti.constEnd())
        return;
    for (const Entry& e : *list) {
        QMetaObject::invokeMethod(
            e.owner->pollContext(), [owner = e.owner, id = e.id] { owner->pollWake(id); },
            Qt::QueuedConnection);
    }
}

quint64 PollHub::wakes() const {
    QMutexLocker lock(&m_mutex);
    return m_wakes;
}

bool PollHub::wokenSince(qint32 nti, quint64 wakes) const {
    QMutexLocker lock(&m_mutex);
    if (m_wakes - wakes >= kRecentWakes)
        return true;  // too many to tell
    for (quint64 w = wakes + 1; w <= m_wakes; ++w) {
        if (m_recent[w % kRecentWakes] == nti)
            return true;
    }
    return false;
}

int PollHub::held() const {
    QMutexLocker lock(&m_mutex);
    return int(m_ntiOf.size());
}

bool PollHub::acquireSlot(int max) {
    QMutexLocker lock(&m_mutex);
    if (m_slots >= max)
        return false;
    ++m_slots;
    return true;
}

void PollHub::releaseSlot() {
    QMutexLocker lock(&m_mutex);
    if (m_slots > 0)
        --m_slots;
}

int PollHub::slotsTaken() const {
    QMutexLocker lock(&m_mutex);
    return m_slots;
}

QByteArray newRendezvousToken() {
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / 4);
    return bytes.toHex();
}

QByteArray rendezvousTokenHash(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

QByteArray relayPassword(const QByteArray& secret, const QByteArray& username) {
    return QMessageAuthenticationCode::hash(username, secret, QCryptographicHash::Sha1).toBase64();
}

bool validTurnUri(const QString& uri) {
    if (!uri.startsWith(QLatin1String("turn:")))
        return false;
    const QString rest = uri.mid(5);
    const qsizetype colon = rest.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    QString host = rest.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = rest.mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535 || host.isEmpty())
        return false;
    for (const QChar c : host) {
        if (!(c.isLetterOrNumber() || c == u'.' || c == u'-' || c == u':') || c.unicode() > 127)
            return false;
    }
    return true;
}

}  // namespace directory
