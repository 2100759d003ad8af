/*
 * Reads and writes an INI-style file of sections and key=value lines in the ANSI code page, kept
 * in memory in file order. load replaces the whole content and records a user-facing problem text
 * when the file cannot be read. The read and write methods then work on that memory, matching
 * section and key names without letter case. save writes it all back with CRLF line ends, and
 * locate chooses the path.
 */
#include "core/placementfile.h"

#include <QDir>
#include <QFileInfo>
#include "core/log.h"
#include "platform/recordfile.h"
#include "text/ansi.h"

PlacementFile::PlacementFile(QString path) : m_path(std::move(path)) {}

void PlacementFile::load() {
    m_sections.clear();
    m_loadProblem.clear();
    // The read is capped at kPlacementMaxBytes. On an unreadable file the message is kept, but
    // parsing still runs over file.data.
    const recordfile::ReadResult file = recordfile::read(m_path, recordfile::kPlacementMaxBytes);
    if (file.status == recordfile::ReadStatus::Unreadable) {
        qCWarning(lcCore).noquote() << file.error;
        m_loadProblem = QStringLiteral(
                            "Impossible de lire le fichier des positions des fenêtres %1.\n"
                            "Les fenêtres prennent leur place par défaut. Faites-en un fichier "
                            "ordinaire que vous pouvez lire et écrire, ou supprimez-le, "
                            "puis relancez Brivox.")
                            .arg(m_path);
    }
    Section* current = nullptr;
    const QList<QByteArray> lines = file.data.split('\n');
    for (QByteArray raw : lines) {
        const QString line = ansi::toUnicode(raw.trimmed());
        // Lines are trimmed before conversion; blank lines and ';' comments are skipped.
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = line.mid(1, line.size() - 2);
            // A repeated header in any letter case continues the earlier section instead of
            // opening a second one.
            current = findSection(name);
            if (!current) {
                m_sections.append(Section{name, {}});
                // The pointer is taken after the append, since appending can move the sections
                // already held.
                current = &m_sections.last();
            }
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Lines before any section, lines without '=', and lines starting with '=' are ignored.
        // Example: "x = 5" under [Main] stores key "x" with value "5".
        if (!current || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        bool seen = false;
        for (const Entry& e : current->entries)
            seen = seen || e.key.compare(key, Qt::CaseInsensitive) == 0;
        if (!seen)  // the first of two equal keys wins, as readers see it
            current->entries.append(Entry{key, line.mid(eq + 1).trimmed()});
    }
}

PlacementFile::Section* PlacementFile::findSection(const QString& name) {
    for (Section& s : m_sections) {
        if (s.name.compare(name, Qt::CaseInsensitive) == 0)
            return &s;
    }
    return nullptr;
}

const PlacementFile::Section* PlacementFile::findSection(const QString& name) const {
    // Shares the search with the non-const overload; the result is only reached through a const
    // pointer.
    return const_cast<PlacementFile*>(this)->findSection(name);
}

QString PlacementFile::readString(const QString& section, const QString& key) const {
    const Section* s = findSection(section);
    if (!s)
        return {};
    for (const Entry& e : s->entries) {
        if (e.key.compare(key, Qt::CaseInsensitive) == 0)
            return e.value;
    }
    return {};
}

int PlacementFile::readInteger(const QString& section, const QString& key) const {
    const QString text = readString(section, key).trimmed();
    bool ok = false;
    int value = 0;
    // Text with a 0x prefix is read as hex, anything else as decimal. Unparsable text or a missing
    // key reads as 0. Example: "0x1F" gives 31, "12px" gives 0.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = text.mid(2).toInt(&ok, 16);
    else
        value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

void PlacementFile::writeString(const QString& section, const QString& key, const QString& value) {
    Section* s = findSection(section);
    if (!s) {
        m_sections.append(Section{section, {}});
        s = &m_sections.last();
    }
    for (Entry& e : s->entries) {
        // The first matching key is replaced and keeps its stored spelling. A new key goes at the
        // end of its section, which is created when missing.
        if (e.key.compare(key, Qt::CaseInsensitive) == 0) {
            e.value = value;
            return;
        }
    }
    s->entries.append(Entry{key, value});
}

bool PlacementFile::save(QString* error) const {
    QByteArray data;
    for (const Section& s : m_sections) {
        // Every section, even an empty one, is followed by a blank line; entries keep their load
        // and insertion order.
        data += '[' + ansi::fromUnicode(s.name) + "]\r\n";
        for (const Entry& e : s.entries)
            data += ansi::fromUnicode(e.key) + '=' + ansi::fromUnicode(e.value) + "\r\n";
        data += "\r\n";
    }
    return recordfile::save(m_path, data, error);
}

QString PlacementFile::locate(const QString& executableDir, const QString& configDir) {
    const QString name = QStringLiteral("Brivox.ini");
    const QFileInfo dir(executableDir);
    // The executable's folder is used only when it exists and is writable; the config folder is
    // not checked.
    if (!executableDir.isEmpty() && dir.isDir() && dir.isWritable())
        return QDir(executableDir).filePath(name);
    return QDir(configDir).filePath(name);
}
