#include "core/calllog.h"

#include <QFile>
#include <QLocale>
#include <QSaveFile>
#include <QtEndian>
#include <cmath>
#include <cstring>

#include "text/ansi.h"

namespace {

const QDate kEpoch(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;
// Beyond these the double is no calendar date we can show.
constexpr double kMaxDays = 2958466.0;  // 9999-12-31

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

double toDayCount(const QDateTime& local) {
    const QDateTime t = local.toLocalTime();
    return static_cast<double>(kEpoch.daysTo(t.date())) + QTime(0, 0).msecsTo(t.time()) / kMsPerDay;
}

QDateTime fromDayCount(double days) {
    if (!std::isfinite(days) || days < -kMaxDays || days > kMaxDays)
        return {};
    const double whole = std::floor(days);
    qint64 ms = std::llround((days - whole) * kMsPerDay);
    qint64 dayNumber = static_cast<qint64>(whole);
    if (ms >= static_cast<qint64>(kMsPerDay)) {
        ms -= static_cast<qint64>(kMsPerDay);
        ++dayNumber;
    }
    return QDateTime(kEpoch.addDays(dayNumber), QTime(0, 0).addMSecs(static_cast<int>(ms)));
}

CallLogRecord CallLogRecord::make(bool outgoing, const QString& result, const QDateTime& when,
                                  const QString& interlocutor, qint32 seconds, qint32 volumeKo) {
    // Through the bytes, so memory holds what the file holds.
    CallLogRecord r;
    r.Outgoing = outgoing;
    r.When = when;
    r.ResultText = result;
    r.Interlocutor = interlocutor;
    r.DurationSeconds = seconds;
    r.VolumeKo = volumeKo;
    return decode(r.encode().constData());
}

QByteArray CallLogRecord::encode() const {
    QByteArray b(kSize, '\0');
    char* p = b.data();
    p[0] = Outgoing ? 1 : 0;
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
    return r;
}

QString CallLogRecord::dateText() const {
    if (!When.isValid())
        return {};
    const QLocale locale;
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QLatin1Char('t'));  // no time zone name
    return locale.toString(When.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(When.time(), timeFormat.trimmed());
}

QString CallLogRecord::durationText() const {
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
    QFile file(m_path);
    if (!file.exists()) {
        if (!file.open(QIODevice::WriteOnly))
            *error = file.errorString();
        return records;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return records;
    }
    char buffer[CallLogRecord::kSize];
    while (file.read(buffer, CallLogRecord::kSize) == CallLogRecord::kSize)
        records.append(CallLogRecord::decode(buffer));
    if (file.error() != QFileDevice::NoError)
        *error = file.errorString();
    return records;
}

bool CallLogFile::save(const QList<CallLogRecord>& records, QString* error) {
    QByteArray data;
    data.reserve(records.size() * CallLogRecord::kSize);
    for (const CallLogRecord& r : records)
        data += r.encode();
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = QStringLiteral("Impossible d'écrire dans %1 : %2").arg(m_path, file.errorString());
        return false;
    }
    return true;
}
