#pragma once
// Follows the requests on one connection before Qt's HTTP parser sees them,
// to refuse what that parser would read differently from a proxy in front:
//
//   request   = request-line *(header-line) CRLF [body]
//   body      = Content-Length octets | chunked (until the answer)
//
// Refused (400): a request line that is not "METHOD SP /...", a header line
// without a colon or with blanks before it, a folded header line, more than
// one Content-Length, a Content-Length that is not a decimal number, a
// Transfer-Encoding beside a Content-Length, a transfer coding other than
// "chunked". Too large: a request of more than maxRequestBytes, told apart
// when its head alone is (431) from when its body makes it so.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace directory {

struct RequestHead {
    bool http10 = false;
    QByteArray forwardedFor;  // the last X-Forwarded-For header, as sent
    bool poll = false;        // a long poll of the rendezvous pages ("GET /rv/poll")
};

class RequestFraming {
public:
    explicit RequestFraming(qint64 maxRequestBytes) : m_max(maxRequestBytes) {}

    enum class Result { Ok, Bad, TooLarge, HeadTooLarge };
    // Every head completed by these bytes is appended to heads.
    Result feed(QByteArrayView data, QList<RequestHead>* heads);
    // Bytes of a request have arrived and it is not complete yet.
    bool midRequest() const { return m_phase != Phase::Head || m_received > 0; }
    // The answer went out: a chunked body, whose end is not followed, is over.
    void answered();

private:
    enum class Phase { Head, Body, Unframed };
    Result endOfHead(QList<RequestHead>* heads);

    qint64 m_max;
    Phase m_phase = Phase::Head;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    qint64 m_received = 0;  // bytes of the current request
};

}  // namespace directory
