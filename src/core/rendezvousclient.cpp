/*
 * Keeps a session with the directory's rendezvous pages. A form-encoded hello trades the NTI and
 * password for a 64-hex token, a poll time and optional relay credentials. After that, one long
 * poll stays open, and each answer emits received() per new message and starts the next poll.
 * Failures share one doubling backoff, and a 401 from poll or send drops the token and says hello
 * again. Every answer handler captures m_generation and returns once stop(), start() or the
 * destructor has bumped it, so replies to an abandoned session never reach the new one.
 */
#include "core/rendezvousclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>

#include "core/log.h"

namespace {

// Upper bound, in UTF-16 units, for any text field taken from an answer, unless a caller passes a
// tighter one (16 for kind, 64 for call).
constexpr int kMaxTextField = 512;

// Parses a whole answer body. Malformed JSON, or a top-level array or scalar, gives nothing, so
// callers treat both like a failed request.
std::optional<QJsonObject> objectOf(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A whole number in a JSON value, within [min, max].
std::optional<qint64> wholeNumber(const QJsonValue& v, qint64 min, qint64 max) {
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // JSON numbers arrive as doubles. The range test comes first and short-circuits, so the cast
    // to qint64 runs only on values that fit. The equality test then rejects fractions: 2.5 casts
    // to 2, compares unequal and gives nothing.
    if (d < double(min) || d > double(max) || d != double(qint64(d)))
        return std::nullopt;
    return qint64(d);
}

// A string of at most maxLength UTF-16 units. A number, null or missing key gives nothing rather
// than an empty string.
std::optional<QString> shortText(const QJsonValue& v, int maxLength = kMaxTextField) {
    if (!v.isString() || v.toString().size() > maxLength)
        return std::nullopt;
    return v.toString();
}

// "turn:HOST:PORT" with its credentials; nothing when any part is missing.
std::optional<rendezvous::Relay> relayOf(const QJsonValue& v) {
    // Any non-object "turn" value, null included, yields no relay, which onHello stores as an
    // empty optional.
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    const auto uri = shortText(o.value(QLatin1String("uri")));
    const auto username = shortText(o.value(QLatin1String("username")));
    const auto password = shortText(o.value(QLatin1String("password")));
    if (!uri || !username || !password || !uri->startsWith(QLatin1String("turn:")))
        return std::nullopt;
    const QString rest = uri->mid(5);
    // The port is taken after the last colon so that a bracketed IPv6 host survives. For example,
    // "turn:[::1]:3478" leaves rest "[::1]:3478", colon 5, port 3478 and host "::1" once the
    // brackets are stripped.
    const qsizetype colon = rest.lastIndexOf(u':');
    bool ok = false;
    const uint port = rest.mid(colon + 1).toUInt(&ok);
    QString host = rest.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    // A colon position of -1 (no colon) or 0 (empty host) is rejected only here, after left() and
    // mid() have already run with it.
    if (colon <= 0 || !ok || port == 0 || port > 65535 || host.isEmpty())
        return std::nullopt;
    return rendezvous::Relay{host, quint16(port), *username, *password};
}

}  // namespace

// The retry timer serves both steps: with no token it repeats the hello, and with one it restarts
// the poll. The hello timer is also single-shot; onHello restarts it after each success, which
// makes it periodic.
RendezvousClient::RendezvousClient(QNetworkAccessManager& http, QObject* parent)
    : QObject(parent), m_http(http) {
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_token.isEmpty())
            hello();
        else
            poll();
    });
    m_helloTimer.setSingleShot(true);
    connect(&m_helloTimer, &QTimer::timeout, this, &RendezvousClient::hello);
}

RendezvousClient::~RendezvousClient() {
    // Bumping the generation before abort() makes the poll handler, which runs from the aborted
    // reply's finished signal, return without touching this object.
    ++m_generation;
    if (m_pollReply)
        m_pollReply->abort();
}

void RendezvousClient::setDirectory(const QUrl& base) {
    // Read by pageUrl at each request, so a change reaches the next hello, poll or send without a
    // restart.
    m_base = base;
}

void RendezvousClient::start(qint32 nti, const QString& password) {
    // stop() first empties the token and bumps the generation, so nothing of a previous session
    // survives. The backoff then starts over from firstBackoffMs.
    stop();
    m_running = true;
    m_nti = nti;
    m_password = password;
    m_backoffMs = 0;
    hello();
}

void RendezvousClient::stop() {
    m_running = false;
    // The generation is bumped before the poll reply is aborted so that its handler returns early.
    // m_helloInFlight is reset here because an abandoned hello's handler never clears it. The
    // token is cleared last, so a readyChanged(false) slot sees an already stopped client.
    ++m_generation;
    m_retry.stop();
    m_helloTimer.stop();
    m_helloInFlight = false;
    if (m_pollReply)
        m_pollReply->abort();
    m_pollReply = nullptr;
    m_relay.reset();
    m_after = 0;
    setToken({});
}

void RendezvousClient::setToken(const QByteArray& token) {
    const bool was = ready();
    m_token = token;
    // Fires only on a change between empty and non-empty, so a renewed hello that swaps one token
    // for another emits nothing.
    if (was != ready())
        emit readyChanged(ready());
}

QUrl RendezvousClient::pageUrl(const QString& path,
                               const QList<QPair<QString, QString>>& query) const {
    QUrl url = m_base;
    url.setPath(path);
    QUrlQuery q;
    for (const auto& [key, value] : query)
        q.addQueryItem(key, value);
    url.setQuery(q);
    return url;
}

QNetworkReply* RendezvousClient::request(
    const QByteArray& verb, const QUrl& url, const QByteArray& contentType, const QByteArray& body,
    int timeoutMs, std::function<void(int status, const QByteArray& body)> handler) {
    QNetworkRequest req(url);
    // Redirects are not followed. A 3xx reaches the handler as its own status, which no caller
    // here counts as success.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    if (!contentType.isEmpty())
        req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QNetworkReply* reply =
        verb == "GET" ? m_http.get(req) : m_http.sendCustomRequest(req, verb, body);
    // Parented to the reply, the timer is deleted with it. On time-out the reply is marked as cut,
    // so its status reads 0 whatever headers arrived.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply] {
        reply->setProperty("brivoxCut", true);
        reply->abort();
    });
    timer->start(timeoutMs);
    // An answer longer than any the pages give is cut, not read.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 got, qint64 total) {
        // Either the bytes received so far or the announced total can trip the limit, so a large
        // announced size is refused before its body arrives.
        if (got > kMaxAnswerBytes || total > kMaxAnswerBytes) {
            reply->setProperty("brivoxCut", true);
            reply->abort();
        }
    });
    // The handler runs alike for success, network error, time-out and cut; status 0 stands for
    // every answer without a usable HTTP status.
    connect(reply, &QNetworkReply::finished, this, [reply, handler = std::move(handler)] {
        reply->deleteLater();
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Reading one byte past the limit lets a body that slipped past the progress check still
        // be seen as too long. A closed reply yields an empty body.
        const QByteArray data = reply->isOpen() ? reply->read(kMaxAnswerBytes + 1) : QByteArray();
        if (reply->property("brivoxCut").toBool() || data.size() > kMaxAnswerBytes)
            status = 0;
        handler(status, data);
    });
    return reply;
}

void RendezvousClient::hello() {
    // The in-flight flag keeps the hello timer, the retry timer and a 401 from starting a second
    // hello while one is outstanding.
    if (!m_running || m_helloInFlight)
        return;
    m_helloInFlight = true;
    // The password is percent-encoded from UTF-8, so an '&' or '=' in it cannot split the form.
    const QByteArray form = "NTI=" + QByteArray::number(m_nti) +
                            "&pass=" + QUrl::toPercentEncoding(m_password.toUtf8());
    const quint64 generation = m_generation;
    request("POST", pageUrl(QStringLiteral("/rv/hello"), {}), "application/x-www-form-urlencoded",
            form, m_timing.requestMs, [this, generation](int status, const QByteArray& body) {
                // An answer from before a stop() or start() is dropped without touching the flag,
                // which stop() has already reset.
                if (generation != m_generation)
                    return;
                m_helloInFlight = false;
                onHello(status, body);
            });
}

void RendezvousClient::onHello(int status, const QByteArray& body) {
    // Only exactly 64 lowercase hex digits count as a token. Any other 200 answer falls through to
    // the generic failure branch below.
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    const auto answer = status == 200 ? objectOf(body) : std::nullopt;
    const auto token = answer ? shortText(answer->value(QLatin1String("token"))) : std::nullopt;
    if (answer && token && hex64.match(*token).hasMatch()) {
        // A missing, fractional or out-of-range poll time, such as 0 or 600, falls back to 25 s.
        // The poll's time-out is this plus pollGraceMs, which is 35 s with the defaults.
        m_pollSeconds = int(wholeNumber(answer->value(QLatin1String("poll")), 1, 300).value_or(25));
        m_relay = relayOf(answer->value(QLatin1String("turn")));
        m_backoffMs = 0;
        setToken(token->toLatin1());
        if (!m_running)
            return;  // a slot of readyChanged stopped it
        m_helloTimer.start(std::chrono::milliseconds(m_timing.helloEveryMs));
        // A poll still open with the old token is left alone. Its handler sees the changed token
        // and polls again with this one.
        if (!m_pollReply)
            poll();
        return;
    }
    if (status == 404 || status == 403) {
        // No rendezvous here, or not for this subscriber: the original route.
        qCInfo(lcCore) << "rendezvous: hello answered" << status;
        m_relay.reset();
        setToken({});
        if (m_running)
            retryLater(m_timing.slowRetryMs);
        return;
    }
    qCInfo(lcCore) << "rendezvous: hello failed, status" << status;
    // With a token, polling goes on and only the hello is retried, on the hello timer. Without
    // one, the retry timer repeats the hello. Either way the delay grows 1, 2, 4, 8, 16, then 30 s
    // with the default timing.
    if (!m_token.isEmpty())
        m_helloTimer.start(nextBackoff());  // the session still works meanwhile
    else
        retryLater(nextBackoff());
}

void RendezvousClient::poll() {
    // Returns while a poll is outstanding, so at most one poll is open at a time.
    if (!m_running || m_token.isEmpty() || m_pollReply)
        return;
    // A pending retry would otherwise start a second poll alongside this one.
    m_retry.stop();
    const quint64 generation = m_generation;
    // Captured so the handler can tell whether a hello replaced the session while the poll was
    // open.
    const QByteArray token = m_token;
    m_pollReply = request("GET",
                          pageUrl(QStringLiteral("/rv/poll"),
                                  {{QStringLiteral("token"), QString::fromLatin1(m_token)},
                                   {QStringLiteral("after"), QString::number(m_after)}}),
                          {}, {}, m_pollSeconds * 1000 + m_timing.pollGraceMs,
                          [this, generation, token](int status, const QByteArray& body) {
                              if (generation != m_generation)
                                  return;
                              m_pollReply = nullptr;
                              if (token != m_token) {
                                  poll();  // a hello meanwhile: its session is the one to poll
                                  return;
                              }
                              onPoll(status, body);
                          });
}

void RendezvousClient::onPoll(int status, const QByteArray& body) {
    if (status == 401) {
        // The directory forgot the token (restarted on a fresh database, or the
        // session lapsed): a new session, whose message ids start anew.
        m_after = 0;
        setToken({});
        // If a hello is already in flight this returns at once, and that hello's answer sets the
        // new token.
        hello();
        return;
    }
    const auto answer = status == 200 ? objectOf(body) : std::nullopt;
    const QJsonValue list = answer ? answer->value(QLatin1String("messages")) : QJsonValue();
    if (!answer || !list.isArray()) {
        qCInfo(lcCore) << "rendezvous: poll failed, status" << status;
        retryLater(nextBackoff());
        return;
    }
    QList<rendezvous::Message> fresh;
    // Bad entries are skipped one by one rather than failing the answer. An entry needs an id in
    // 1..2^53 above the acknowledged point, a sender in 1..2^31-1, a kind of at most 16 units, a
    // call of at most 64 units and an object body.
    for (const QJsonValue& v : list.toArray()) {
        const QJsonObject o = v.toObject();
        const auto id = wholeNumber(o.value(QLatin1String("id")), 1, qint64(1) << 53);
        const auto from = wholeNumber(o.value(QLatin1String("from")), 1, 0x7fffffff);
        const auto kind = shortText(o.value(QLatin1String("kind")), 16);
        const auto call = shortText(o.value(QLatin1String("call")), 64);
        if (!id || *id <= m_after || !from || !kind || !call ||
            !o.value(QLatin1String("body")).isObject())
            continue;
        fresh.append({*id, qint32(*from), *kind, *call, o.value(QLatin1String("body")).toObject()});
    }
    // Sorting keeps received() in id order even when the answer lists messages out of order, and
    // it puts equal ids next to each other, which the duplicate check below relies on.
    std::sort(
        fresh.begin(), fresh.end(),
        [](const rendezvous::Message& a, const rendezvous::Message& b) { return a.id < b.id; });
    const qint64 delivered = m_after;
    // "last" can move the acknowledged point past ids that were filtered out. For example, with
    // after 5, ids 7, 4, 6, 7 and last 9: 4 is dropped, 6 and 7 are emitted once each, and the
    // next poll asks after 9.
    if (const auto last = wholeNumber(answer->value(QLatin1String("last")), 0, qint64(1) << 53))
        m_after = std::max(m_after, *last);
    const quint64 generation = m_generation;
    qint64 previous = delivered;
    for (const rendezvous::Message& m : fresh) {
        if (m.id == previous)
            continue;  // the same id twice in one answer
        previous = m.id;
        m_after = std::max(m_after, m.id);
        emit received(m);
        // After a receiver stops or restarts the client, the rest of this answer and the next poll
        // belong to a session that is gone.
        if (generation != m_generation)
            return;  // stopped or started again by a receiver
    }
    m_backoffMs = 0;
    if (answer->value(QLatin1String("replaced")).toBool()) {
        // Another poll of this subscriber took the place: not at once, so that
        // two clients of one subscriber do not chase each other.
        retryLater(m_timing.firstBackoffMs);
        return;
    }
    // The next poll goes out at once, and its "after" acknowledges everything just emitted.
    poll();
}

void RendezvousClient::retryLater(int ms) {
    // After stop() the timer is never armed, so a late failure cannot wake a stopped client.
    if (m_running)
        m_retry.start(ms);
}

int RendezvousClient::nextBackoff() {
    // Each call doubles the previous delay, from firstBackoffMs up to maxBackoffMs. Only start()
    // or a good hello or poll sets it back to zero.
    m_backoffMs = m_backoffMs == 0 ? m_timing.firstBackoffMs
                                   : std::min(m_backoffMs * 2, m_timing.maxBackoffMs);
    return m_backoffMs;
}

void RendezvousClient::send(qint32 to, const QString& kind, const QString& call,
                            const QJsonObject& body,
                            std::function<void(rendezvous::SendResult)> done) {
    using rendezvous::SendResult;
    if (!ready()) {
        // Even when not ready, done runs from the event loop rather than inside send(), so it
        // never re-enters the caller.
        QTimer::singleShot(0, this, [done = std::move(done)] { done(SendResult::Failed); });
        return;
    }
    const QJsonObject message{{QStringLiteral("to"), to},
                              {QStringLiteral("kind"), kind},
                              {QStringLiteral("call"), call},
                              {QStringLiteral("body"), body}};
    const quint64 generation = m_generation;
    const QByteArray token = m_token;
    request(
        "POST",
        pageUrl(QStringLiteral("/rv/send"),
                {{QStringLiteral("token"), QString::fromLatin1(token)}}),
        "application/json", QJsonDocument(message).toJson(QJsonDocument::Compact),
        m_timing.requestMs,
        [this, generation, token, done = std::move(done)](int status, const QByteArray& answer) {
            // A body that is not a JSON object leaves the error text empty. Only a 200 with an
            // object and the four named refusals escape Failed; an unknown error text stays
            // Failed.
            const auto o = objectOf(answer);
            const QString error = o ? o->value(QLatin1String("error")).toString() : QString();
            SendResult result = SendResult::Failed;
            if (status == 200 && o)
                result = SendResult::Sent;
            else if (status == 404 && error == QLatin1String("not-capable"))
                result = SendResult::NotCapable;
            else if (status == 403 && error == QLatin1String("not-looked-up"))
                result = SendResult::NotLookedUp;
            else if (status == 403 && error == QLatin1String("no-call"))
                result = SendResult::NoCall;
            else if (status == 429 && error == QLatin1String("full"))
                result = SendResult::Full;
            // The session is dropped only if it is still the one this send used, so a stale 401
            // cannot discard a token from a later hello. done runs in every case, even after
            // stop().
            if (status == 401 && generation == m_generation && token == m_token) {
                m_after = 0;
                setToken({});
                hello();
            }
            done(result);
        });
}
