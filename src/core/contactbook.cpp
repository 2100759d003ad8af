/*
 * Keeps the address book as fixed-size records, both in a file and in memory. encode and decode
 * map one record to kRecordSize bytes: a little-endian 32-bit NTI at offset 0, followed by the
 * last name, first name and company as length-prefixed ANSI strings clipped to kNameRoom bytes.
 * addContact, updateContact and removeContacts each build the next list, write it whole, and only
 * after a successful write swap it in and emit their signals. A file whose load failed is never
 * overwritten.
 */
#include "core/contactbook.h"

#include <QtEndian>
#include <algorithm>
#include <functional>

#include "platform/recordfile.h"
#include "text/ansi.h"

namespace contactfile {
namespace {

constexpr int kLastOffset = 4;
constexpr int kFirstOffset = 35;
constexpr int kCompanyOffset = 66;

// The clipping happens after the ANSI conversion, so the limit counts bytes, not characters.
QByteArray storedBytes(const QString& text) {
    return ansi::fromUnicode(text).left(kNameRoom);
}

// Writes the length byte and then the text. The rest of the field keeps the zero bytes that encode
// started with.
void putShortString(QByteArray& out, int offset, const QString& text) {
    const QByteArray bytes = storedBytes(text);
    out[offset] = static_cast<char>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + offset + 1);
}

// A stored length above the room is read as the room, so a larger byte cannot stretch the field.
QString getShortString(const char* data, int offset) {
    const int length = qMin<int>(static_cast<unsigned char>(data[offset]), kNameRoom);
    return ansi::toUnicode(QByteArray(data + offset + 1, length));
}

}  // namespace

// The text as it would come back from the file after the ANSI round trip and clipping, so the list
// holds what a reload would give.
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

ContactBook::ContactBook(QString path, QObject* parent)
    : QObject(parent), m_path(std::move(path)) {}

// aboutToReset is emitted before the list is cleared and reset after it, on every path. A missing
// file is created empty. An unreadable one leaves the list empty and blocks every later write.
// Otherwise each whole record is decoded.
bool ContactBook::LoadContacts(QString* error) {
    emit aboutToReset();
    m_contacts.clear();
    m_loadFailed = false;
    const recordfile::ReadResult file = recordfile::read(m_path, recordfile::kContactsMaxBytes);
    bool ok = true;
    if (file.status == recordfile::ReadStatus::Missing) {
        ok = recordfile::save(m_path, {}, error);
    } else if (file.status == recordfile::ReadStatus::Unreadable) {
        m_loadFailed = true;
        if (error)
            *error = file.error;
        ok = false;
    } else {
        // A trailing partial record is ignored.
        const qsizetype count = file.data.size() / contactfile::kRecordSize;
        m_contacts.reserve(count);
        for (qsizetype i = 0; i < count; ++i)
            m_contacts.append(
                contactfile::decode(file.data.constData() + i * contactfile::kRecordSize));
    }
    emit reset();
    return ok;
}

// Refuses while the last load failed, so an empty list cannot replace a file that may still hold
// contacts. Otherwise the whole list is encoded and saved in one go.
bool ContactBook::write(const QList<ContactRecord>& contacts, QString* error) {
    if (m_loadFailed) {
        if (error)
            *error = QStringLiteral("%1 n'a pas pu être lu : il n'est pas remplacé.").arg(m_path);
        return false;
    }
    QByteArray data;
    data.reserve(contacts.size() * contactfile::kRecordSize);
    for (const ContactRecord& r : contacts)
        data += contactfile::encode(r);
    return recordfile::save(m_path, data, error);
}

bool ContactBook::SaveContacts(QString* error) {
    return write(m_contacts, error);
}

namespace {

ContactRecord storedRecord(const ContactRecord& r) {
    return {r.Nti, contactfile::stored(r.LastName), contactfile::stored(r.FirstName),
            contactfile::stored(r.Company)};
}

}  // namespace

// If the write fails, the list and its signals stay untouched. On success the record lands at the
// old size, which is the index the signals carry.
bool ContactBook::addContact(const ContactRecord& record, QString* error) {
    QList<ContactRecord> next = m_contacts;
    next.append(storedRecord(record));
    if (!write(next, error))
        return false;
    const qsizetype index = m_contacts.size();
    emit aboutToAdd(index);
    m_contacts = std::move(next);
    emit added(index);
    return true;
}

// An index out of range returns false without setting error. The NTI is kept and only the names
// change.
bool ContactBook::updateContact(qsizetype index, const QString& lastName, const QString& firstName,
                                const QString& company, QString* error) {
    if (index < 0 || index >= m_contacts.size())
        return false;
    QList<ContactRecord> next = m_contacts;
    next[index] = storedRecord({next.at(index).Nti, lastName, firstName, company});
    if (!write(next, error))
        return false;
    m_contacts = std::move(next);
    emit changed(index);
    return true;
}

// The indexes are sorted from highest to lowest, duplicates are dropped and out-of-range ones are
// skipped, so {1, 3, 3, 9} on four contacts becomes {3, 1}. An empty result returns true without
// writing.
bool ContactBook::removeContacts(QList<qsizetype> indexes, QString* error) {
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    indexes.removeIf([this](qsizetype i) { return i < 0 || i >= m_contacts.size(); });
    if (indexes.isEmpty())
        return true;
    QList<ContactRecord> next = m_contacts;
    for (qsizetype i : indexes)
        next.removeAt(i);
    if (!write(next, error))
        return false;
    // From the last one up, so that each index still names its record.
    for (qsizetype i : indexes) {
        emit aboutToRemove(i);
        m_contacts.removeAt(i);
        emit removed(i);
    }
    return true;
}

// Changes memory only, with no write and no signals. The record reaches the file with the next
// SaveContacts or the next edit.
void ContactBook::append(const ContactRecord& record) {
    m_contacts.append(storedRecord(record));
}

// A linear search that returns the first record with this NTI. The pointer points into the list
// and holds only until the list next changes.
const ContactRecord* ContactBook::FindContact(qint32 nti) const {
    for (const ContactRecord& r : m_contacts) {
        if (r.Nti == nti)
            return &r;
    }
    return nullptr;
}

bool ContactBook::ContactExists(qint32 nti) const {
    return std::any_of(m_contacts.begin(), m_contacts.end(),
                       [nti](const ContactRecord& r) { return r.Nti == nti; });
}
