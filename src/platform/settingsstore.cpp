/*
 * Keeps the key's values in an in-memory list that open() fills from the file and flush() writes
 * back whole; reads and writes between the two touch only the list. Names match without regard to
 * case, and each value is either a byte string or a 32-bit integer, with a write changing the type
 * when needed. A file that fails to parse is never repaired: it reads as an absent key and is
 * replaced only by the next flush().
 */
#include "platform/settingsstore.h"

#include "platform/log.h"

#include <QFile>
#include <QSaveFile>
#include <cctype>

namespace {
constexpr QByteArrayView kMagic = "BRIVOX-SETTINGS 1";
}

SettingsStore::SettingsStore(QString filePath) : m_path(std::move(filePath)) {}

// Only the exact magic and key lines are accepted first, and any later malformed line rejects the
// whole file rather than being skipped. Blank lines are ignored, which also covers the empty piece
// split() leaves after the final LF.
std::optional<QList<SettingsStore::Value>> SettingsStore::parse(const QByteArray& data) {
    const QList<QByteArray> lines = data.split('\n');
    if (lines.size() < 2 || lines[0] != kMagic || lines[1] != QByteArray("[") + kKeyPath + "]")
        return std::nullopt;
    QList<Value> values;
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.isEmpty())
            continue;
        const qsizetype eq = line.indexOf('=');
        // -1 means no '=' and 0 an empty name; the name ends at the first '=', so
        // "Port=dword:5060" gives the name "Port".
        if (eq <= 0)
            return std::nullopt;
        Value v;
        v.name = QString::fromLatin1(line.left(eq));
        const QByteArray rest = line.mid(eq + 1);
        if (rest.startsWith("sz:")) {
            const QByteArray hex = rest.mid(3);
            if (hex.size() % 2 != 0)
                return std::nullopt;
            // Each character is checked here so that a stray non-hex byte fails the parse instead
            // of reaching fromHex.
            for (char c : hex) {
                if (!std::isxdigit(static_cast<unsigned char>(c)))
                    return std::nullopt;
            }
            v.bytes = QByteArray::fromHex(hex);
        } else if (rest.startsWith("dword:")) {
            bool ok = false;
            v.number = rest.mid(6).toInt(&ok);
            if (!ok)
                return std::nullopt;
            v.isString = false;
        } else {
            return std::nullopt;
        }
        values.append(v);
    }
    return values;
}

bool SettingsStore::keyExists() const {
    // A separate store does the load, so this object's values stay as they were.
    SettingsStore probe(m_path);
    return probe.open(false);
}

bool SettingsStore::open(bool create) {
    m_values.clear();
    QFile file(m_path);
    if (!file.exists())
        return create;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPlatform) << "cannot read settings store" << m_path;
        return create;
    }
    // Only the first 64 KiB are read and parsed.
    auto parsed = parse(file.read(64 * 1024));
    if (!parsed) {
        qCWarning(lcPlatform) << "settings store" << m_path << "is damaged; using defaults";
        return create;
    }
    m_values = *parsed;
    return true;
}

SettingsStore::Value* SettingsStore::find(const QString& name) {
    for (Value& v : m_values) {
        if (v.name.compare(name, Qt::CaseInsensitive) == 0)
            return &v;
    }
    return nullptr;
}

const SettingsStore::Value* SettingsStore::find(const QString& name) const {
    return const_cast<SettingsStore*>(this)->find(name);
}

std::optional<QByteArray> SettingsStore::readString(const QString& name) const {
    const Value* v = find(name);
    if (!v)
        return QByteArray();
    if (!v->isString)
        return std::nullopt;
    return v->bytes;
}

std::optional<qint32> SettingsStore::readInteger(const QString& name) const {
    const Value* v = find(name);
    if (!v || v->isString)
        return std::nullopt;
    return v->number;
}

void SettingsStore::writeString(const QString& name, const QByteArray& value) {
    Value* v = find(name);
    if (!v) {
        m_values.append(Value{name, true, {}, 0});
        v = &m_values.last();
    }
    v->isString = true;
    v->bytes = value;
}

void SettingsStore::writeInteger(const QString& name, qint32 value) {
    Value* v = find(name);
    if (!v) {
        m_values.append(Value{name, false, {}, 0});
        v = &m_values.last();
    }
    v->isString = false;
    v->number = value;
}

// Values are written in list order, e.g. writeString("Nom", "ab") yields the line Nom=sz:6162.
// Mode 0600 is set on every flush, and QSaveFile puts the new file in place only when commit()
// succeeds.
bool SettingsStore::flush(QString* error) {
    QByteArray data = kMagic.toByteArray() + "\n[" + kKeyPath + "]\n";
    for (const Value& v : m_values) {
        data += v.name.toLatin1() + '=';
        data += v.isString ? "sz:" + v.bytes.toHex() : "dword:" + QByteArray::number(v.number);
        data += '\n';
    }
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(data) != data.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
