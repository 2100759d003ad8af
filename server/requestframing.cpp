/*
 * Tracks where each HTTP/1.x request on one connection begins and ends, judging raw bytes as they
 * arrive, so framing that is malformed or too large is refused before any later parser reads it.
 * feed() moves through three phases. Head collects bytes up to the blank line and hands them to
 * endOfHead(), which checks the header lines, records a RequestHead and chooses the next phase.
 * Body skips exactly Content-Length bytes. Unframed swallows a chunked body until answered()
 * returns to Head. m_received counts the current request's bytes across calls and is reset once
 * that request is fully framed.
 */
#include "requestframing.h"

namespace directory {
namespace {

// The first bytes of a request line: a method token of capitals, one space,
// then "/" (or "*" for OPTIONS). Only what has arrived so far is judged.
bool plausibleRequestStart(QByteArrayView head) {
    qsizetype i = 0;
    while (i < head.size() && head[i] >= 'A' && head[i] <= 'Z')
        ++i;
    // Capitals alone, the empty view included, stay plausible while no more than 16 have come:
    // "GET" passes, a run of 17 capitals fails.
    if (i == head.size())
        return i <= 16;
    if (i == 0 || i > 16 || head[i] != ' ')
        return false;
    return i + 1 == head.size() || head[i + 1] == '/' || head[i + 1] == '*';
}

// The 15-digit cap keeps value.toLongLong() in endOfHead() far below the qint64 limit; "+5", "5 5"
// and an empty value are refused.
bool allDigits(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 15)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

RequestFraming::Result RequestFraming::feed(QByteArrayView data, QList<RequestHead>* heads) {
    while (!data.isEmpty()) {
        switch (m_phase) {
            case Phase::Head: {
                // Only the new bytes and the three before them can hold the end.
                const qsizetype from = std::max<qsizetype>(0, m_head.size() - 3);
                const qsizetype before = m_head.size();
                // Taking at most m_max + 1 bytes per pass is enough to push m_received past m_max,
                // so an endless head is refused without copying all of data.
                m_head.append(data.first(std::min<qsizetype>(data.size(), m_max + 1)));
                const qsizetype end = m_head.indexOf("\r\n\r\n", from);
                // Bytes after the terminator stay in data for the next phase. Example: m_head
                // holds "GET / HTTP/1.1\r\n\r" (17 bytes) and "\nX" arrives; end = 14, used = 14 +
                // 4 - 17 = 1, and "X" is left.
                const qsizetype used = end < 0 ? m_head.size() - before : end + 4 - before;
                m_received += used;
                data = data.sliced(used);
                if (!plausibleRequestStart(
                        QByteArrayView(m_head).first(std::min<qsizetype>(m_head.size(), 24))))
                    return Result::Bad;
                if (m_received > m_max)
                    return Result::HeadTooLarge;
                // Without a terminator all of data was taken, because a capped append would
                // already have returned HeadTooLarge.
                if (end < 0)
                    return Result::Ok;
                // Keeps the last line's CRLF so every line endOfHead() walks ends in CRLF, and
                // drops the blank line and any bytes beyond it.
                m_head.truncate(end + 2);
                if (const Result r = endOfHead(heads); r != Result::Ok)
                    return r;
                break;
            }
            case Phase::Body: {
                const qint64 n = std::min<qint64>(m_bodyLeft, data.size());
                m_bodyLeft -= n;
                data = data.sliced(n);
                if (m_bodyLeft == 0) {
                    m_phase = Phase::Head;
                    m_received = 0;
                }
                break;
            }
            // The chunked body's end is never searched for: every byte counts toward m_max until
            // answered() is called.
            case Phase::Unframed:
                m_received += data.size();
                return m_received > m_max ? Result::TooLarge : Result::Ok;
        }
    }
    return Result::Ok;
}

RequestFraming::Result RequestFraming::endOfHead(QList<RequestHead>* heads) {
    RequestHead head;
    qsizetype lineEnd = m_head.indexOf("\r\n");
    head.http10 = m_head.first(lineEnd).endsWith(" HTTP/1.0");
    const QByteArrayView requestLine = QByteArrayView(m_head).first(lineEnd);
    head.poll = requestLine.startsWith("GET /rv/poll?") || requestLine.startsWith("GET /rv/poll ");
    int lengths = 0;
    qint64 length = 0;
    bool transferEncoding = false;
    bool chunked = false;
    for (qsizetype pos = lineEnd + 2; pos < m_head.size(); pos = lineEnd + 2) {
        lineEnd = m_head.indexOf("\r\n", pos);
        const QByteArrayView line = QByteArrayView(m_head).sliced(pos, lineEnd - pos);
        const qsizetype colon = line.indexOf(':');
        if (line.startsWith(' ') || line.startsWith('\t') || colon <= 0 || line[colon - 1] == ' ' ||
            line[colon - 1] == '\t')
            return Result::Bad;
        const QByteArray name = line.first(colon).toByteArray().toLower();
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (name == "content-length") {
            if (++lengths > 1 || !allDigits(value))
                return Result::Bad;
            length = value.toLongLong();
        } else if (name == "transfer-encoding") {
            transferEncoding = true;
            // A later Transfer-Encoding line overrides an earlier one's verdict, and a list such
            // as "gzip, chunked" does not equal "chunked", so the check after the loop refuses it.
            chunked = value.compare("chunked", Qt::CaseInsensitive) == 0;
        } else if (name == "x-forwarded-for") {
            head.forwardedFor = value.toByteArray();
        }
    }
    if (transferEncoding && (lengths > 0 || !chunked))
        return Result::Bad;
    // The head is recorded before the size check, so a request refused as TooLarge still appears
    // in heads.
    heads->append(head);
    m_head.clear();
    if (chunked) {
        m_phase = Phase::Unframed;
        return Result::Ok;
    }
    // m_received already holds the head's bytes, so head and body together are measured against
    // m_max.
    if (m_received + length > m_max)
        return Result::TooLarge;
    m_bodyLeft = length;
    m_phase = length > 0 ? Phase::Body : Phase::Head;
    if (m_phase == Phase::Head)
        m_received = 0;
    return Result::Ok;
}

void RequestFraming::answered() {
    if (m_phase != Phase::Unframed)
        return;
    m_phase = Phase::Head;
    m_received = 0;
}

}  // namespace directory
