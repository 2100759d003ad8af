#pragma once
// The call log file "historique.dat": a plain sequence of 120-byte records,
// no header. All integers little-endian; texts Windows-1252 short strings.
//
//   offset size field
//   0      1    Outgoing (non-zero = placed by the local user)
//   1      1    PeerMark: 'N' when bytes 2..7 hold the peer's NTI, else 0
//   2      4    PeerNti (signed), 0 without one
//   6      2    PeerCheck: CRC-16/X-25 (qChecksum's ISO 3309) of bytes 1..5, 0 without
//   8      8    When: IEEE-754 double, days since 1899-12-30 00:00 (local time)
//   16     31   ResultText: length byte (0..30) + 30 characters
//   47     61   Interlocutor: length byte (0..60) + 60 characters
//   108    4    DurationSeconds (signed)
//   112    4    VolumeKo (signed)
//   116    4    unused
//
// Bytes 1..7 were padding that older writers left as they found it and
// older readers skip: a record names its peer's NTI only when mark and check
// agree, so stray bytes never name someone to call back.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <optional>

// French short date followed by the long time, looked up once for many rows.
// The log is French whatever the system's locale (a C locale names months in English).
struct CallLogDateFormat {
    QLocale locale{QLocale::French, QLocale::France};
    QString date;
    QString time;
    static CallLogDateFormat current();
};

struct CallLogRecord {
    static constexpr int kSize = 120;
    static constexpr int kResultChars = 30;
    static constexpr int kInterlocutorChars = 60;

    bool Outgoing = false;
    QDateTime When;
    QString ResultText;
    QString Interlocutor;
    qint32 DurationSeconds = 0;
    qint32 VolumeKo = 0;
    std::optional<qint32> PeerNti;  // none in records older than the field

    // Texts longer than their field are cut.
    static CallLogRecord make(bool outgoing, const QString& result, const QDateTime& when,
                              const QString& interlocutor, qint32 seconds, qint32 volumeKo,
                              std::optional<qint32> peerNti = std::nullopt);
    // A name as the Interlocutor field keeps it.
    static QString storedInterlocutor(const QString& name);
    QByteArray encode() const;
    static CallLogRecord decode(const char* bytes);  // kSize bytes

    // Row texts of the log window.
    QString dateText() const;
    QString dateText(const CallLogDateFormat& format) const;
    QString durationText() const;  // mm:ss, minutes unbounded
    QString volumeText() const;    // "N Ko"
};

// Days since 1899-12-30 with the time of day as fraction, and back. Values
// that are no date (NaN, out of range) give an invalid QDateTime.
double toDayCount(const QDateTime& local);
QDateTime fromDayCount(double days);

// The whole file: loading keeps every whole record and ignores a trailing
// partial one; saving replaces the file atomically, so a failed save leaves
// the previous file as it was.
class CallLogFile {
public:
    explicit CallLogFile(QString path);
    const QString& path() const { return m_path; }

    // A missing file is created empty. A file that cannot be read (no regular
    // file, too large, a read error) gives no records and error holds the
    // user's text; saves are then refused, so the file is never replaced by
    // a list that lacks its entries.
    QList<CallLogRecord> load(QString* error);
    bool save(const QList<CallLogRecord>& records, QString* error);

private:
    QString m_path;
    bool m_loadFailed = false;
};
