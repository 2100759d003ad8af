#pragma once
// The window placement file, INI text:
//   file    := { "[" section "]" LF { key "=" value LF } }
// Sections and keys are matched without regard to case; writing a key keeps
// every other section and key. Blank lines, ";" comments and lines that are
// not "key=value" are not kept, nor a repeated key (the first one wins). The
// file is replaced atomically.

#include <QList>
#include <QString>

class PlacementFile {
public:
    explicit PlacementFile(QString path);

    const QString& path() const { return m_path; }

    // Reads the file; a missing file is an empty one. A file that is there
    // but cannot be read is empty too, and loadProblem() tells the user so.
    void load();
    const QString& loadProblem() const { return m_loadProblem; }
    // An absent key reads as empty.
    QString readString(const QString& section, const QString& key) const;
    // An absent or non-numeric value reads as 0; "0x"/"0X" is hexadecimal.
    int readInteger(const QString& section, const QString& key) const;
    void writeString(const QString& section, const QString& key, const QString& value);
    bool save(QString* error = nullptr) const;

    // Where the file lives: beside the executable when that folder is
    // writable, else in the config folder.
    static QString locate(const QString& executableDir, const QString& configDir);

private:
    struct Entry {
        QString key;
        QString value;
    };
    struct Section {
        QString name;
        QList<Entry> entries;
    };
    Section* findSection(const QString& name);
    const Section* findSection(const QString& name) const;

    QString m_path;
    QString m_loadProblem;
    QList<Section> m_sections;
};
