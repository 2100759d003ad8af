#include "core/contactbook.h"

#include <QtEndian>

#include "platform/recordfile.h"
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
    m_loadFailed = false;
    const recordfile::ReadResult file = recordfile::read(m_path, recordfile::kContactsMaxBytes);
    if (file.status == recordfile::ReadStatus::Missing)
        return recordfile::save(m_path, {}, error);
    if (file.status == recordfile::ReadStatus::Unreadable) {
        m_loadFailed = true;
        if (error)
            *error = file.error;
        return false;
    }
    // A trailing partial record is ignored.
    const qsizetype count = file.data.size() / contactfile::kRecordSize;
    m_contacts.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        m_contacts.append(
            contactfile::decode(file.data.constData() + i * contactfile::kRecordSize));
    return true;
}

bool ContactBook::SaveContacts(QString* error) {
    if (m_loadFailed) {
        if (error)
            *error = QStringLiteral("%1 n'a pas pu être lu : il n'est pas remplacé.").arg(m_path);
        return false;
    }
    QByteArray data;
    data.reserve(m_contacts.size() * contactfile::kRecordSize);
    for (const ContactRecord& r : m_contacts)
        data += contactfile::encode(r);
    return recordfile::save(m_path, data, error);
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
