#include "querystring.h"

#include "text/ansi.h"

#include <limits>

namespace directory {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<QByteArray> percentDecode(QByteArrayView raw, bool plusIsSpace) {
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size())
                return std::nullopt;
            const int hi = hexValue(raw[i + 1]);
            const int lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.append(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.append(' ');
        } else {
            out.append(c);
        }
    }
    return out;
}

std::optional<QueryString> QueryString::parse(QByteArrayView raw, QueryEncoding encoding) {
    QueryString result;
    const bool form = encoding == QueryEncoding::FormUtf8;
    qsizetype start = 0;
    while (start <= raw.size()) {
        qsizetype end = raw.indexOf('&', start);
        if (end < 0)
            end = raw.size();
        const QByteArrayView pair = raw.sliced(start, end - start);
        start = end + 1;
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        const QByteArrayView rawKey = eq < 0 ? pair : pair.first(eq);
        const QByteArrayView rawValue = eq < 0 ? QByteArrayView() : pair.sliced(eq + 1);
        const auto key = percentDecode(rawKey, form);
        const auto value = percentDecode(rawValue, form);
        if (!key || !value)
            return std::nullopt;
        if (form)
            result.m_pairs.append({QString::fromUtf8(*key), QString::fromUtf8(*value)});
        else
            result.m_pairs.append({ansi::toUnicode(*key), ansi::toUnicode(*value)});
    }
    return result;
}

std::optional<QString> QueryString::value(QStringView key) const {
    for (const auto& [k, v] : m_pairs) {
        if (QStringView(k).compare(key, Qt::CaseInsensitive) == 0)
            return v;
    }
    return std::nullopt;
}

QString QueryString::valueOr(QStringView key, const QString& fallback) const {
    return value(key).value_or(fallback);
}

std::optional<qint32> parseNti(QStringView text) {
    if (text.isEmpty() || text.size() > 11)
        return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == u'+' || text[0] == u'-') {
        negative = text[0] == u'-';
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(value);
}

}  // namespace directory
