#include "core/contactbook.h"

#include <QFile>
#include <QSaveFile>
#include <QtEndian>

#include "text/ansi.h"

namespace contactfile {
namespace {

constexpr int kLastOffset = 4;
constexpr int kFirstOffset = 35;
constexpr int kCompanyOffset = 66;

QByteArray storedBytes(const QString& text) {
    return ansi::fromUnicode(text).left(kNameRoom);
}

void putShortString(QByteArray& out, int offset, const QString& text) {
    const QByteArray bytes = storedBytes(text);
    out[offset] = static_cast<char>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + offset + 1);
}

QString getShortString(const char* data, int offset) {
    const int length = qMin<int>(static_cast<unsigned char>(data[offset]), kNameRoom);
    return ansi::toUnicode(QByteArray(data + offset + 1, length));
}

}  // namespace

QString stored(const QString& text) {
    return ansi::toUnicode(storedBytes(text));
}

QByteArray encode(const ContactRecord& record) {
    QByteArray out(kRecordSize, '\0');
    qToLittleEndian<qint32>(record.Nti, out.data());
    putShortString(out, kLastOffset, record.LastName);
    putShortString(out, kFirstOffset, record.FirstName);
    putShortString(out, kCompanyOffset, record.Company);
    return out;
}

ContactRecord decode(const char* data) {
    ContactRecord r;
    r.Nti = qFromLittleEndian<qint32>(data);
    r.LastName = getShortString(data, kLastOffset);
    r.FirstName = getShortString(data, kFirstOffset);
    r.Company = getShortString(data, kCompanyOffset);
    return r;
}

}  // namespace contactfile

bool ContactBook::LoadContacts(QString* error) {
    m_contacts.clear();
    m_loadFailed = true;
    QFile file(m_path);
    if (!file.exists()) {
        if (file.open(QIODevice::WriteOnly)) {
            m_loadFailed = false;
            return true;
        }
        if (error)
            *error = QStringLiteral("Impossible de créer %1 : %2").arg(m_path, file.errorString());
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Impossible d'ouvrir %1 : %2").arg(m_path, file.errorString());
        return false;
    }
    char record[contactfile::kRecordSize];
    for (;;) {
        const qint64 got = file.read(record, sizeof record);
        if (got == contactfile::kRecordSize) {
            m_contacts.append(contactfile::decode(record));
            continue;
        }
        if (got < 0) {
            if (error)
                *error =
                    QStringLiteral("Impossible de lire %1 : %2").arg(m_path, file.errorString());
            return false;
        }
        m_loadFailed = false;
        return true;  // end of file, or a partial record to ignore
    }
}

bool ContactBook::SaveContacts(QString* error) {
    if (m_loadFailed) {
        if (error)
            *error = QStringLiteral("%1 n'a pas pu être lu : il n'est pas remplacé.").arg(m_path);
        return false;
    }
    QSaveFile file(m_path);
    bool ok = file.open(QIODevice::WriteOnly);
    for (qsizetype i = 0; ok && i < m_contacts.size(); ++i)
        ok = file.write(contactfile::encode(m_contacts.at(i))) == contactfile::kRecordSize;
    // A short write shows in flush() only: commit() alone would put a cut file in place.
    if (ok)
        ok = file.flush() && file.error() == QFileDevice::NoError;
    if (ok)
        ok = file.commit();
    if (!ok) {
        if (error)
            *error =
                QStringLiteral("Impossible d'écrire dans %1 : %2").arg(m_path, file.errorString());
        file.cancelWriting();
    }
    return ok;
}

void ContactBook::append(const ContactRecord& record) {
    m_contacts.append({record.Nti, contactfile::stored(record.LastName),
                       contactfile::stored(record.FirstName), contactfile::stored(record.Company)});
}

ContactRecord* ContactBook::FindContact(qint32 nti) {
    for (ContactRecord& r : m_contacts) {
        if (r.Nti == nti)
            return &r;
    }
    return nullptr;
}

bool ContactBook::ContactExists(qint32 nti) const {
    return std::any_of(m_contacts.begin(), m_contacts.end(),
                       [nti](const ContactRecord& r) { return r.Nti == nti; });
}

bool ContactBook::RemoveContact(qint32 nti) {
    for (qsizetype i = 0; i < m_contacts.size(); ++i) {
        if (m_contacts.at(i).Nti == nti) {
            m_contacts.removeAt(i);
            return true;
        }
    }
    return false;
}
