#pragma once
// The settings key "\software\Brivox" as a file of named, typed values.
//
// File grammar (text, one value per line, written in the order set):
//   store := "BRIVOX-SETTINGS 1" LF "[\software\Brivox]" LF { value LF }
//   value := name "=" ( "sz:" hexbytes | "dword:" decimal )
// Strings are stored as the hex of their exact bytes, so any byte survives
// (0x00 and 0xFF included). The file's existence is the key's existence.

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

class SettingsStore {
public:
    static constexpr const char* kKeyPath = "\\software\\Brivox";

    explicit SettingsStore(QString filePath);

    const QString& filePath() const { return m_path; }

    // The key exists when the file is there and parses. An unparsable file
    // counts as absent (with a warning on stderr) and is left untouched.
    bool keyExists() const;

    // Loads the key. Without create, a missing or unparsable key fails; with
    // create, the key starts empty and appears on the first flush().
    bool open(bool create);

    // An absent string reads as empty; a value of another type fails.
    std::optional<QByteArray> readString(const QString& name) const;
    // An absent value or one of another type fails.
    std::optional<qint32> readInteger(const QString& name) const;

    void writeString(const QString& name, const QByteArray& value);
    void writeInteger(const QString& name, qint32 value);

    // Replaces the file atomically with what was read and written; the file
    // is left whole when this fails. Mode 0600.
    bool flush(QString* error = nullptr);

private:
    struct Value {
        QString name;
        bool isString = true;
        QByteArray bytes;
        qint32 number = 0;
    };
    static std::optional<QList<Value>> parse(const QByteArray& data);
    Value* find(const QString& name);
    const Value* find(const QString& name) const;

    QString m_path;
    QList<Value> m_values;
};
