#pragma once
// Query strings and form bodies as they reach the directory.
//
//   query  = pair *( "&" pair )
//   pair   = key [ "=" value ]          ; a pair without "=" has an empty value
//   key, value = *( unreserved / pct-encoded / other-byte )
//   pct-encoded = "%" HEXDIG HEXDIG
//
// The client sends every byte of a value other than A-Z a-z 0-9 - . _ ~ as
// %XX of its Windows-1252 code, so "+" is a plus sign there. Browsers post
// forms in UTF-8 with "+" for a space. A "%" not followed by two hex digits
// makes the whole query malformed.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace directory {

enum class QueryEncoding {
    Windows1252,  // the client's requests
    FormUtf8,     // the browser's forms: UTF-8, "+" is a space
};

class QueryString {
public:
    // Empty optional when a percent sign is not followed by two hex digits.
    static std::optional<QueryString> parse(QByteArrayView raw, QueryEncoding encoding);

    // The first value whose key matches without regard to ASCII case (the
    // client writes "pass=" on some pages and "Pass=" on others).
    std::optional<QString> value(QStringView key) const;
    QString valueOr(QStringView key, const QString& fallback = {}) const;
    const QList<QPair<QString, QString>>& pairs() const { return m_pairs; }

private:
    QList<QPair<QString, QString>> m_pairs;
};

// Percent-decodes one key or value; empty optional on a bad escape.
std::optional<QByteArray> percentDecode(QByteArrayView raw, bool plusIsSpace);

// Reads text as a signed 32-bit decimal integer: optional sign, digits, no
// blanks, no overflow.
std::optional<qint32> parseNti(QStringView text);

}  // namespace directory
