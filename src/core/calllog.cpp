/*
 * Turns call log entries into fixed 120-byte records and back, and reads or rewrites the whole
 * file. make goes through encode and decode, so a new entry already carries the cuts and rounding
 * a reloaded one would. Dates cross as a day count via toDayCount and fromDayCount. load notes
 * whether the file could be read, and save refuses to write after a failed load.
 */
#include "core/calllog.h"

#include <QLocale>
#include <QTimeZone>
#include <QtEndian>
#include <cmath>
#include <cstring>

#include "platform/recordfile.h"
#include "text/ansi.h"

namespace {

const QDate kEpoch(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;
// Beyond these the double is no calendar date we can show.
constexpr double kMaxDays = 2958466.0;  // 9999-12-31
constexpr char kPeerMark = 'N';

// Covers the mark byte and the four NTI bytes, so decode accepts the NTI only when both are
// intact.
quint16 peerCheck(const char* record) {
    return qChecksum(QByteArrayView(record + 1, 5));
}

// Converts first, then cuts to room bytes: a 35-character result keeps 30 and its length byte says
// 30. The rest of the field keeps encode's zero fill.
void putShortString(char* at, int room, const QString& text) {
    const QByteArray bytes = ansi::fromUnicode(text).left(room);
    at[0] = static_cast<char>(bytes.size());
    std::memcpy(at + 1, bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString getShortString(const char* at, int room) {
    // A length beyond the room is cut to the room: the bytes are there.
    const int length = std::min(static_cast<int>(static_cast<unsigned char>(at[0])), room);
    return ansi::toUnicode(QByteArray(at + 1, length));
}

}  // namespace

// Whole days from the epoch plus the time of day as a fraction, taken in local time: 1900-01-01
// 06:00 gives 2 + 0.25 = 2.25.
double toDayCount(const QDateTime& local) {
    const QDateTime t = local.toLocalTime();
    return static_cast<double>(kEpoch.daysTo(t.date())) + QTime(0, 0).msecsTo(t.time()) / kMsPerDay;
}

QDateTime fromDayCount(double days) {
    if (!std::isfinite(days) || days < -kMaxDays || days > kMaxDays)
        return {};
    // floor, not truncation, keeps the fraction positive for dates before the epoch: -1.25 gives
    // day -2 and 0.75 of a day, that is 1899-12-28 18:00.
    const double whole = std::floor(days);
    qint64 ms = std::llround((days - whole) * kMsPerDay);
    qint64 dayNumber = static_cast<qint64>(whole);
    // A fraction just under one day can round up to a full day's milliseconds; it becomes 00:00 of
    // the next day, so the time stays below 24:00.
    if (ms >= static_cast<qint64>(kMsPerDay)) {
        ms -= static_cast<qint64>(kMsPerDay);
        ++dayNumber;
    }
    // Through the zone rather than Qt::LocalTime: local time goes through mktime(), which
    // looks at /etc/localtime again on every call and made a large log slow to open.
    static const QTimeZone zone = QTimeZone::systemTimeZone();
    return QDateTime(kEpoch.addDays(dayNumber), QTime(0, 0).addMSecs(static_cast<int>(ms)), zone);
}

CallLogRecord CallLogRecord::make(bool outgoing, const QString& result, const QDateTime& when,
                                  const QString& interlocutor, qint32 seconds, qint32 volumeKo,
                                  std::optional<qint32> peerNti) {
    // Through the bytes, so memory holds what the file holds.
    CallLogRecord r;
    r.Outgoing = outgoing;
    r.When = when;
    r.ResultText = result;
    r.Interlocutor = interlocutor;
    r.DurationSeconds = seconds;
    r.VolumeKo = volumeKo;
    r.PeerNti = peerNti;
    return decode(r.encode().constData());
}

QString CallLogRecord::storedInterlocutor(const QString& name) {
    return ansi::toUnicode(ansi::fromUnicode(name).left(kInterlocutorChars));
}

QByteArray CallLogRecord::encode() const {
    QByteArray b(kSize, '\0');
    char* p = b.data();
    p[0] = Outgoing ? 1 : 0;
    if (PeerNti) {
        p[1] = kPeerMark;
        qToLittleEndian<qint32>(*PeerNti, p + 2);
        qToLittleEndian<quint16>(peerCheck(p), p + 6);
    }
    // An invalid time is written as day 0, which reads back as the epoch itself rather than as an
    // invalid time.
    qToLittleEndian<double>(When.isValid() ? toDayCount(When) : 0.0, p + 8);
    putShortString(p + 16, kResultChars, ResultText);
    putShortString(p + 47, kInterlocutorChars, Interlocutor);
    qToLittleEndian<qint32>(DurationSeconds, p + 108);
    qToLittleEndian<qint32>(VolumeKo, p + 112);
    return b;
}

CallLogRecord CallLogRecord::decode(const char* p) {
    CallLogRecord r;
    r.Outgoing = p[0] != 0;
    r.When = fromDayCount(qFromLittleEndian<double>(p + 8));
    r.ResultText = getShortString(p + 16, kResultChars);
    r.Interlocutor = getShortString(p + 47, kInterlocutorChars);
    r.DurationSeconds = qFromLittleEndian<qint32>(p + 108);
    r.VolumeKo = qFromLittleEndian<qint32>(p + 112);
    if (p[1] == kPeerMark && qFromLittleEndian<quint16>(p + 6) == peerCheck(p))
        r.PeerNti = qFromLittleEndian<qint32>(p + 2);
    return r;
}

CallLogDateFormat CallLogDateFormat::current() {
    CallLogDateFormat f;
    f.date = f.locale.dateFormat(QLocale::ShortFormat);
    f.time = f.locale.timeFormat(QLocale::LongFormat);
    f.time.remove(QLatin1Char('t'));  // no time zone name
    // trimmed drops a space that removing the zone letter leaves at either end.
    f.time = f.time.trimmed();
    return f;
}

QString CallLogRecord::dateText() const {
    return dateText(CallLogDateFormat::current());
}

QString CallLogRecord::dateText(const CallLogDateFormat& format) const {
    // A day count that is no date decodes to an invalid time, shown as an empty cell.
    if (!When.isValid())
        return {};
    return format.locale.toString(When.date(), format.date) + QLatin1Char(' ') +
           format.locale.toString(When.time(), format.time);
}

QString CallLogRecord::durationText() const {
    // Widened to 64 bits before dividing; minutes do not wrap, so 3725 seconds gives "62:05".
    const qint64 s = DurationSeconds;
    return QStringLiteral("%1:%2")
        .arg(s / 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString CallLogRecord::volumeText() const {
    return QString::number(VolumeKo) + QStringLiteral(" Ko");
}

CallLogFile::CallLogFile(QString path) : m_path(std::move(path)) {}

QList<CallLogRecord> CallLogFile::load(QString* error) {
    QList<CallLogRecord> records;
    // Cleared on each load, so a later successful read lifts the refusal of saves.
    m_loadFailed = false;
    const recordfile::ReadResult file = recordfile::read(m_path, recordfile::kCallLogMaxBytes);
    if (file.status == recordfile::ReadStatus::Missing) {
        // The missing file is written empty at once; an error from that write lands in error while
        // no records come back.
        recordfile::save(m_path, {}, error);
        return records;
    }
    if (file.status == recordfile::ReadStatus::Unreadable) {
        m_loadFailed = true;
        *error = file.error;
        return records;
    }
    // Integer division drops a trailing partial record: 250 bytes give two records and the last 10
    // bytes are ignored.
    const qsizetype count = file.data.size() / CallLogRecord::kSize;
    records.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        records.append(CallLogRecord::decode(file.data.constData() + i * CallLogRecord::kSize));
    return records;
}

bool CallLogFile::save(const QList<CallLogRecord>& records, QString* error) {
    if (m_loadFailed) {
        // The file holds entries the list lacks: replacing it would lose them.
        *error = QStringLiteral("%1 n'a pas pu être lu : il n'est pas remplacé.").arg(m_path);
        return false;
    }
    QByteArray data;
    data.reserve(records.size() * CallLogRecord::kSize);
    for (const CallLogRecord& r : records)
        data += r.encode();
    return recordfile::save(m_path, data, error);
}
