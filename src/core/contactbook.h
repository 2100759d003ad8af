#pragma once
// The address book's record file, "agenda.dat".
//
// File grammar (no header, no terminator):
//   file    = *record [partial]          ; a trailing partial record is ignored
//   record  = nti last first company pad ; 100 bytes
//   nti     = int32 little-endian        ; offset 0
//   last    = len:1 chars:30             ; offset 4, len 0..30, Windows-1252
//   first   = len:1 chars:30             ; offset 35
//   company = len:1 chars:30             ; offset 66
//   pad     = 3 bytes                    ; offset 97, written as zeros, never read
// A length byte above 30 is read as 30. Bytes beyond the length are written as zeros.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

struct ContactRecord {
    qint32 Nti = 0;
    QString LastName;
    QString FirstName;
    QString Company;

    bool operator==(const ContactRecord&) const = default;
};

namespace contactfile {

inline constexpr int kRecordSize = 100;
inline constexpr int kNameRoom = 30;
inline const QString FileName = QStringLiteral("agenda.dat");

// The text as a record keeps it: Windows-1252, at most 30 characters.
QString stored(const QString& text);
QByteArray encode(const ContactRecord& record);
// Exactly kRecordSize bytes from data.
ContactRecord decode(const char* data);

}  // namespace contactfile

// The contacts in file order, mirrored by the file after each change. The
// address book's list observes the signals; the store knows nothing of it.
class ContactBook : public QObject {
    Q_OBJECT
public:
    explicit ContactBook(QString path, QObject* parent = nullptr);

    QString path() const { return m_path; }
    const QList<ContactRecord>& Contacts() const { return m_contacts; }

    // Reads the file; creates it empty when absent. A file that cannot be read (no regular
    // file, too large, a read error) leaves the list empty and the error text in error.
    bool LoadContacts(QString* error = nullptr);
    // Rewrites the whole file atomically: on failure the previous file is left as it was.
    // After a failed load it refuses: the file holds records the list lacks.
    bool SaveContacts(QString* error = nullptr);

    // Changes that reach the file at once. Each writes the changed list first and takes it
    // only once the file holds it: a failed save changes nothing and says why in error.
    // Names are cut as the file keeps them.
    bool addContact(const ContactRecord& record, QString* error = nullptr);
    bool updateContact(qsizetype index, const QString& lastName, const QString& firstName,
                       const QString& company, QString* error = nullptr);
    // Indexes into Contacts(), in any order; those out of range are ignored.
    bool removeContacts(QList<qsizetype> indexes, QString* error = nullptr);

    // Appends a record with its names cut as the file keeps them (memory only).
    void append(const ContactRecord& record);
    // The first record with this NTI, or null.
    const ContactRecord* FindContact(qint32 nti) const;
    bool ContactExists(qint32 nti) const;

signals:
    // The whole list changed (loaded).
    void aboutToReset();
    void reset();
    // A record comes at index (the end of the list), and has come.
    void aboutToAdd(qsizetype index);
    void added(qsizetype index);
    // The record at index has new names.
    void changed(qsizetype index);
    // The record at index goes, and has gone.
    void aboutToRemove(qsizetype index);
    void removed(qsizetype index);

private:
    bool write(const QList<ContactRecord>& contacts, QString* error);

    QString m_path;
    QList<ContactRecord> m_contacts;
    bool m_loadFailed = false;
};
