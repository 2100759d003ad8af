#include "core/calluri.h"

#include <QUrl>

namespace {

constexpr qsizetype kMaxLinkLength = 256;  // a link is short; a long one is something else
constexpr qsizetype kMaxNtiDigits = 9;     // every 9-digit number fits the NTI's integer

}  // namespace

std::optional<QString> ntiFromCallUri(const QString& text) {
    if (text.size() > kMaxLinkLength)
        return std::nullopt;
    QString s = text.trimmed();
    const QLatin1String scheme("brivox:");
    if (!s.startsWith(scheme, Qt::CaseInsensitive))
        return std::nullopt;
    s = QUrl::fromPercentEncoding(s.mid(scheme.size()).toUtf8()).trimmed();
    if (s.startsWith(QLatin1String("//")))
        s = s.mid(2);
    if (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    s = s.trimmed();
    if (s.isEmpty() || s.size() > kMaxNtiDigits)
        return std::nullopt;
    for (const QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    return s;
}
