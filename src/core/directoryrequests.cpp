/*
 * Builds the directory server's request paths and reads its answers. Each path joins a fixed page
 * to key=value pairs whose values pass through ansi::fromUnicode and percent-encoding.
 * cutAnswerLines turns the HTML body into trimmed, non-empty lines. readLogon, readLookUp,
 * readAddressBookCheck and readContactDetails then interpret those lines, with withoutTerminator
 * dropping the last four characters of a value line and presenceOf mapping presence codes.
 */
#include "core/directoryrequests.h"

#include <algorithm>

#include "net/httpfetch.h"
#include "text/ansi.h"

namespace directory {

namespace {

// Blanks and control characters, as the server's line ends and indentation use them.
QString trimmed(QStringView s) {
    // Every code unit up to 0x20 counts as blank, so "\t N\r" trims to "N".
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && s.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && s.at(end - 1).unicode() <= 0x20)
        --end;
    return s.mid(begin, end - begin).toString();
}

QString pair(const char* key, const QString& value) {
    return QLatin1String(key) + u'=' + encodeValue(value);
}

}  // namespace

QString ServerAddress::base() const {
    const QString h = host.contains(u':') ? u'[' + host + u']' : host;
    return (secure ? QStringLiteral("https://") : QStringLiteral("http://")) + h + u':' +
           QString::number(port);
}

std::optional<ServerAddress> parseServerAddress(const QString& text) {
    QString rest = text.trimmed();
    if (rest.endsWith(u'/'))
        rest.chop(1);
    // Only a host and a port: no path beyond the scheme's slashes.
    const qsizetype schemeEnd = rest.indexOf(QLatin1String("://"));
    if (rest.indexOf(u'/', schemeEnd < 0 ? 0 : schemeEnd + 3) >= 0)
        return std::nullopt;
    const QUrl url = THTTPFetch::requestUrl(rest + u'/');
    if (!url.isValid())
        return std::nullopt;
    return ServerAddress{url.scheme() == QLatin1String("https"), url.host(), quint16(url.port())};
}

// The converted bytes are percent-encoded, so a space becomes "%20" and '&' or '=' cannot end a
// pair early.
QString encodeValue(const QString& value) {
    return QString::fromLatin1(ansi::fromUnicode(value).toPercentEncoding());
}

QString logonPath(const QString& nti, const QString& password, const QString& address) {
    return QStringLiteral("/telephone/demarrage.asp?") + pair("NTI", nti) + u'&' +
           pair("pass", password) + u'&' + pair("IP", address) + u'&' + pair("VER", ClientVersion);
}

QString lookUpPath(bool placingCall, const QString& ownNti, const QString& password,
                   const QString& otherNti) {
    const QString page = placingCall ? QStringLiteral("/telephone/get_info_nti_c.asp?")
                                     : QStringLiteral("/telephone/get_info_nti_r.asp?");
    return page + pair("NTI", ownNti) + u'&' + pair("pass", password) + u'&' +
           pair("NTI2", otherNti);
}

QString logoffPath(const QString& nti, const QString& password) {
    return QStringLiteral("/telephone/fermeture.asp?") + pair("NTI", nti) + u'&' +
           pair("Pass", password);
}

QString callEndPath(const QString& nti, const QString& password) {
    return QStringLiteral("/telephone/f_appel.asp?") + pair("NTI", nti) + u'&' +
           pair("Pass", password);
}

QString addressBookCheckPath(const QStringList& ntis) {
    // More than kMaxNtisPerCheck NTIs give an empty path.
    if (ntis.size() > kMaxNtisPerCheck)
        return {};
    QString path = QStringLiteral("/telephone/test_nti.asp?NBNTI=") + QString::number(ntis.size());
    // Items are numbered from 1: NTIs "12" and "34" give
    // "/telephone/test_nti.asp?NBNTI=2&1=12&2=34".
    for (qsizetype k = 0; k < ntis.size(); ++k)
        path += u'&' + QString::number(k + 1) + u'=' + encodeValue(ntis.at(k));
    return path;
}

QString contactDetailsPath(const QString& nti) {
    return QStringLiteral("/telephone/get_info_nti.asp?") + pair("NTI", nti);
}

QString tmailPage(const QString& nti) {
    return QStringLiteral("/telephone/message.asp?") + pair("NTI", nti);
}

QString newVersionPage() {
    return QStringLiteral("/telephone/nouveau.asp");
}

QString messagesPage(const QString& nti) {
    return QStringLiteral("/telephone/lire_messages.asp?") + pair("NTI", nti);
}

QString signUpPage() {
    return QStringLiteral("/telephone/inscription.asp?");
}

QString subscriberSearchPage() {
    return QStringLiteral("/utilisateurs.asp");
}

std::optional<QStringList> cutAnswerLines(const QString& answer) {
    // Lines start after the tag that opens the body. Without "<body", they start after the first
    // '>' in the answer; an answer with no '>' at all is unreadable.
    qsizetype from = answer.indexOf(QLatin1String("<body"), 0, Qt::CaseInsensitive);
    if (from < 0)
        from = 0;
    const qsizetype tagEnd = answer.indexOf(u'>', from);
    if (tagEnd < 0)
        return std::nullopt;
    const QStringView text = QStringView(answer).mid(tagEnd + 1);
    QStringList lines;
    qsizetype pos = 0;
    for (;;) {
        // Only CRLF separates lines. Lines that are blank after trimming are dropped.
        const qsizetype crlf = text.indexOf(QLatin1String("\r\n"), pos);
        if (crlf < 0) {
            const QString last = trimmed(text.mid(pos));
            if (!last.isEmpty())
                lines << last;
            break;
        }
        const QString line = trimmed(text.mid(pos, crlf - pos));
        if (!line.isEmpty())
            lines << line;
        pos = crlf + 2;
        // The loop stops at "</body>" only when it follows a CRLF directly; otherwise the last
        // piece is kept as a line, tags and all.
        if (text.mid(pos).startsWith(QLatin1String("</body>")))
            break;
    }
    return lines;
}

void stripLookUpLabel(QStringList& lines) {
    if (lines.isEmpty() || lines.first() == QLatin1String("ERREUR"))
        return;
    const qsizetype colon = lines.first().indexOf(u':');
    if (colon >= 0)
        lines.first().remove(0, colon + 1);
}

QString withoutTerminator(QStringView line) {
    // Drops the last four characters whatever they are: "abcdefgh" becomes "abcd", and a line of
    // four or fewer becomes empty.
    return line.chopped(std::min<qsizetype>(4, line.size())).toString();
}

bool isServerError(const QStringList& lines) {
    return !lines.isEmpty() && lines.first().contains(QLatin1String("error"));
}

std::optional<qint32> toNti(QStringView text) {
    bool ok = false;
    // "12" gives 12, while " 12" is refused even though toInt accepts it.
    const int value = text.toInt(&ok, 10);
    // toInt accepts surrounding blanks; a whole number has none.
    if (!ok || text.trimmed().size() != text.size())
        return std::nullopt;
    return value;
}

Presence presenceOf(QStringView code) {
    // The comparison ignores case. Any other code, including an empty one, reads as Connected.
    if (code.compare(QLatin1String("N"), Qt::CaseInsensitive) == 0)
        return Presence::UnknownNti;
    if (code.compare(QLatin1String("No"), Qt::CaseInsensitive) == 0)
        return Presence::NotConnected;
    if (code.compare(QLatin1String("EnCom"), Qt::CaseInsensitive) == 0)
        return Presence::InCall;
    return Presence::Connected;
}

QString lookUpResult(const QStringList& lines) {
    static const QString kErr = QStringLiteral("Err");
    // A refused identity has no address to give; the caller treats it as a server fault.
    if (lines.isEmpty() || lines.first() == QLatin1String("ERREUR"))
        return kErr;
    // A case-insensitive match returns the canonical spelling, so "ENCOM" gives "EnCom"; any other
    // value is returned as it stands.
    const QString value = withoutTerminator(lines.first());
    for (const QString& code :
         {QStringLiteral("N"), QStringLiteral("No"), QStringLiteral("EnCom"), kErr}) {
        if (value.compare(code, Qt::CaseInsensitive) == 0)
            return code;
    }
    return value;
}

QString displayName(const QStringList& lines) {
    if (lines.size() < 3)
        return {};
    return withoutTerminator(lines.at(2)) + u' ' + withoutTerminator(lines.at(1));
}

LookUpAnswer readLookUp(bool answered, const QStringList& lines) {
    LookUpAnswer a;
    // An unanswered look-up reads as "Err", so serverError is set. presenceOf then reads "Err" as
    // Connected, since it is not one of its codes.
    a.value = answered ? lookUpResult(lines) : QStringLiteral("Err");
    a.serverError = a.value == QLatin1String("Err");
    a.presence = presenceOf(a.value);
    if (answered && lines.size() >= 3) {
        a.hasName = true;
        a.name = displayName(lines);
    }
    return a;
}

std::optional<QList<Presence>> readAddressBookCheck(bool answered, const QStringList& lines,
                                                    qsizetype count) {
    if (!answered || lines.isEmpty() || isServerError(lines))
        return std::nullopt;
    QList<Presence> out;
    for (qsizetype k = 1; k <= count && k <= lines.size(); ++k) {
        // "k=" goes by its length, whatever it reads.
        const QString value = withoutTerminator(lines.at(k - 1));
        // The prefix length follows k: for k = 12 it is 3 ("12="). A value shorter than that
        // leaves an empty code, which reads as Connected.
        const qsizetype prefix = QString::number(k).size() + 1;
        out.append(presenceOf(QStringView(value).mid(std::min(prefix, value.size()))));
    }
    return out;
}

ContactDetails readContactDetails(bool answered, const QStringList& lines) {
    ContactDetails d;
    if (!answered || lines.isEmpty() || isServerError(lines))
        return d;
    if (lines.first().compare(QLatin1String("nti:non"), Qt::CaseInsensitive) == 0) {
        d.outcome = ContactDetails::Outcome::UnknownNti;
        return d;
    }
    if (lines.size() < 2) {
        d.outcome = ContactDetails::Outcome::Malformed;
        return d;
    }
    d.outcome = ContactDetails::Outcome::Found;
    d.lastName = withoutTerminator(lines.at(0));
    d.firstName = withoutTerminator(lines.at(1));
    // The company is read only when there are exactly three lines; with more lines it stays empty.
    if (lines.size() == 3)
        d.company = withoutTerminator(lines.at(2));
    return d;
}

LogonAnswer readLogon(const QStringList& lines) {
    LogonAnswer a;
    // An empty answer or one with "error" leaves the outcome at its default.
    if (lines.isEmpty() || isServerError(lines))
        return a;
    if (lines.first() == QLatin1String("ERREUR")) {
        a.outcome = LogonAnswer::Outcome::Refused;
        return a;
    }
    a.outcome = LogonAnswer::Outcome::Accepted;
    a.messagesBlock = lines.first() == QLatin1String("Messages :");
    // A shorter answer, or a count that reads as neither a number nor "P...", asks nothing.
    if (!a.messagesBlock || lines.size() < 4)
        return a;
    // A count line starting with 'P' keeps the default count and still sets hasNotices. A number
    // such as "3" sets messageCount to 3. Anything else returns with no notices.
    const QString& countLine = lines.at(2);
    if (!countLine.startsWith(u'P', Qt::CaseInsensitive)) {
        bool ok = false;
        a.messageCount = countLine.toInt(&ok);
        if (!ok)
            return a;
    }
    a.hasNotices = true;
    a.newVersion = lines.at(3).compare(QLatin1String("Version:NotOK"), Qt::CaseInsensitive) == 0;
    return a;
}

}  // namespace directory
