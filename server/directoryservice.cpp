/*
 * Serves a phone directory over HTTP: handle routes each request by its lowercased path to one of
 * three families of pages. These are browser HTML pages (sign-up, messages, search, version),
 * Windows-1252 line answers for the client's .asp pages, and JSON rendezvous pages (hello, send,
 * poll). DirectoryShared holds the configuration, clock, credential checker and poll waker that
 * every DirectoryService reads, while each service owns its own store connection. Client and
 * browser pages that need a password go through authenticate, which counts failures in the store
 * per NTI-and-address pair and per address, and refuses a blocked guesser before any password
 * check. The rendezvous flow is hello (issues a token the store keeps only as a hash), then send
 * (queues a mailbox message and wakes the recipient's poll), and a poll split into beginPoll,
 * pollAnswer and endPoll so the HTTP front can hold it open.
 */
#include "directoryservice.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <limits>

#include "querystring.h"
#include "text/ansi.h"

namespace directory {
namespace {

// lookUp writes lastSeen only when the old value is at least this old, so look-ups every 20
// seconds cost one write a minute rather than three.
constexpr qint64 kTouchIntervalSeconds = 60;

// The rendezvous pages' bounds.
constexpr int kMailboxLimit = 64;        // messages waiting per subscriber
// Messages older than this are skipped by polls and send checks and removed by the sweep: every
// use passes now - 120 as the cutoff.
constexpr qint64 kMessageSeconds = 120;  // a message's life in the mailbox
// Passed to checkSend as now - 60: an offer is allowed only when the store holds a look-up of the
// recipient by the sender that recent.
constexpr qint64 kLookUpSeconds = 60;    // an offer follows a look-up within this
// A recipient polls, or its latest poll ended within this: the client polls
// again at once after an answer.
constexpr qint64 kRepollSeconds = 10;
// Used as now - kCallSeconds in both checkSend and the sweep, so a recorded call stops admitting
// its non-offer messages after a day.
constexpr qint64 kCallSeconds = 24 * 3600;    // messages of an offered call, this long
// A rendezvous token not used for an hour is refused by beginPoll and checkSend, and the sweep
// removes it.
constexpr qint64 kSessionIdleSeconds = 3600;  // a token lapses unused this long
// Passed to addRendezvousSession as the per-subscriber count of live tokens.
constexpr int kSessionsPerSubscriber = 4;
// Checked on the raw body before any JSON parsing, so an oversized send costs no parse.
constexpr qsizetype kMaxSendBytes = 4096;
// Lifetime of the relay credentials made in rendezvousHello; the expiry is written into the
// username itself.
constexpr qint64 kRelaySeconds = 24 * 3600;
// sweepRendezvous does its store work only on each 256th call per service instance.
constexpr int kSweepEvery = 256;
constexpr int kMaxMessagesShown = 200;
constexpr int kMaxSearchResults = 100;
// Both bounds count UTF-16 units from QString::size, so a character outside the Basic Multilingual
// Plane counts as two.
constexpr int kMinPasswordLength = 4;
constexpr int kMaxPasswordLength = 64;

// Sent on every HTML answer: nothing loads by default, only inline style runs, forms post only to
// this origin, and no page may be framed.
const QByteArray kSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";

// Joins first and last name with a space and trims, so an empty first name leaves no leading space
// and two empty names give the bare greeting; e.g. first "A", last "B" gives "Bonjour A B".
QString greeting(const Subscriber& s) {
    const QString name = (s.firstName + u' ' + s.lastName).trimmed();
    return name.isEmpty() ? QStringLiteral("Bonjour") : QStringLiteral("Bonjour ") + name;
}

// A client answer line may not carry a line break or other control character.
QString lineValue(const QString& text) {
    // Each control character, CR, LF and tab included, becomes one space, so the length never
    // changes and a value cannot split into two answer lines.
    QString out = text;
    for (QChar& c : out) {
        if (c.category() == QChar::Other_Control)
            c = u' ';
    }
    return out;
}

// A character with no Windows-1252 code does not come back unchanged through the round trip, so
// equality means the client can send every character of the text.
bool representableInWindows1252(const QString& text) {
    return ansi::toUnicode(ansi::fromUnicode(text)) == text;
}

// An IPv4-mapped IPv6 peer becomes its plain IPv4 form, so one client gives the same address
// string for failure keys and stored addresses whichever way the socket saw it.
QHostAddress plainAddress(const QHostAddress& a) {
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : a;
}

// An IPv4 address a peer can open a connection to: not unspecified
// (0.0.0.0/8), not broadcast, not multicast.
bool callableAddress(const QHostAddress& a) {
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    // The protocol test drops an IPv6 form that only converts to IPv4; the top-byte test drops
    // 0.x.x.x. Loopback passes here and logOn decides about it.
    return ok && a.protocol() == QAbstractSocket::IPv4Protocol && (v4 >> 24) != 0 &&
           !a.isBroadcast() && !a.isMulticast();
}

// The browser pages: one template, everything inserted is escaped by the caller.
HttpResponse htmlPage(const QString& title, const QString& content, int status = 200) {
    // Only the title is escaped here, and %1 fills both the title element and the heading; content
    // is inserted as given, so callers escape every value they put in it.
    const QString html = QStringLiteral(
                             "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
                             "<title>%1</title><style>"
                             "body{font-family:sans-serif;max-width:44em;margin:2em auto;"
                             "padding:0 1em;color:#222}"
                             "h1{font-size:1.4em;border-bottom:2px solid #36c;padding-bottom:.3em}"
                             "label{display:block;margin:.6em 0 .2em}"
                             "input,textarea{font:inherit;padding:.3em;width:100%;"
                             "box-sizing:border-box}"
                             "button{font:inherit;margin-top:1em;padding:.4em 1.2em}"
                             "table{border-collapse:collapse;width:100%;margin-top:1em}"
                             "td,th{border-bottom:1px solid #ccc;padding:.3em;text-align:left}"
                             ".erreur{color:#b00}.ok{color:#070}"
                             ".message{border:1px solid #ccc;padding:.6em;margin:.6em 0;"
                             "white-space:pre-wrap}"
                             "</style></head><body><h1>%1</h1>\n%2\n"
                             "<p><small>Brivox</small></p></body></html>\n")
                             .arg(htmlEscape(title), content);
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = html.toUtf8();
    r.headers.append({"Content-Security-Policy", kSecurityPolicy});
    return r;
}

QString errorParagraph(const QString& text) {
    // Escapes the text, so callers may pass raw user input or stored text.
    return QStringLiteral("<p class=\"erreur\">%1</p>").arg(htmlEscape(text));
}

// NotConnected and Unknown share the same label, since both break out of the switch to the last
// return.
QString statusText(DirectoryService::Presence p) {
    switch (p) {
        case DirectoryService::Presence::Connected:
            return QStringLiteral("Connecté");
        case DirectoryService::Presence::InCall:
            return QStringLiteral("En communication");
        case DirectoryService::Presence::NotConnected:
        case DirectoryService::Presence::Unknown:
            break;
    }
    return QStringLiteral("Non connecté");
}

QString formatTime(qint64 seconds) {
    // fromSecsSinceEpoch gives local time, so dates are shown in the server's time zone.
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

std::optional<QueryString> formOf(const HttpRequest& r) {
    // Only the media type before any ';' counts, compared in lower case:
    // "Application/X-WWW-Form-Urlencoded; charset=UTF-8" is accepted, any other type gives
    // nullopt, and the body is always decoded as a UTF-8 form.
    const QByteArray type = r.contentType.split(';').first().trimmed().toLower();
    if (type != "application/x-www-form-urlencoded")
        return std::nullopt;
    return QueryString::parse(r.body, QueryEncoding::FormUtf8);
}

}  // namespace

QString htmlEscape(const QString& text) {
    // toHtmlEscaped leaves the apostrophe alone; replacing it too lets escaped text sit inside
    // single-quoted attributes as well as double-quoted ones.
    return text.toHtmlEscaped().replace(u'\'', QLatin1String("&#39;"));
}

bool acceptableName(const QString& name) {
    // Only the two angle brackets are refused; every other character is accepted and relies on
    // htmlEscape when the name is shown.
    return !name.contains(u'<') && !name.contains(u'>');
}

QString cleanText(const QString& text, int maxLength, bool keepNewLines) {
    // CR is dropped, LF kept or turned into a space, other controls and the two Unicode line and
    // paragraph separators become spaces, then the result is trimmed and cut. E.g. "a\r\nb"
    // without keepNewLines gives "a b".
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\r')
            continue;  // CR LF counts as its LF alone
        if (c == u'\n')
            out.append(keepNewLines ? u'\n' : u' ');
        else if (c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029))
            out.append(u' ');
        else
            out.append(c);
    }
    out = out.trimmed();
    // maxLength counts UTF-16 units, so a cut that splits a pair drops its high half and the
    // result is one unit shorter than maxLength.
    if (out.size() > maxLength) {
        out.truncate(maxLength);
        // Never leave half a surrogate pair behind.
        if (!out.isEmpty() && out.back().isHighSurrogate())
            out.chop(1);
    }
    return out;
}

int compareVersions(const QString& a, const QString& b) {
    // Compares dot-separated parts as numbers, a missing part counting as 0 and a non-numeric part
    // also giving 0: "1.2" is below "1.10" (2 < 10) and "1.0" equals "1".
    const QStringList pa = a.split(u'.');
    const QStringList pb = b.split(u'.');
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const qint64 x = i < pa.size() ? pa[i].toLongLong() : 0;
        const qint64 y = i < pb.size() ? pb[i].toLongLong() : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

HttpResponse clientAnswer(const QStringList& lines, int status) {
    // The client reads plain lines between a minimal html head and tail: each value is stripped of
    // control characters, encoded in Windows-1252 and ended with CR LF.
    QByteArray body = "<html><head><title>Brivox</title></head><body>\r\n";
    for (const QString& line : lines) {
        body += ansi::fromUnicode(lineValue(line));
        body += "\r\n";
    }
    body += "</body></html>\r\n";
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=windows-1252";
    r.body = body;
    // The values are raw text for the client, not markup: keep a browser that
    // opens one of these pages from running anything in it.
    r.headers.append({"Content-Security-Policy", kSecurityPolicy});
    return r;
}

HttpResponse jsonAnswer(const QJsonObject& object, int status) {
    // Compact JSON with no security policy header, unlike the HTML answers.
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return r;
}

HttpResponse jsonError(const char* error, int status) {
    // Gives a body of the form {"error":"<code>"}; the code is a fixed ASCII word chosen by each
    // caller.
    return jsonAnswer({{QStringLiteral("error"), QString::fromLatin1(error)}}, status);
}

HttpResponse badRequest(const QString& why) {
    // A client-style line answer, so the .asp client can read the reason the same way as any other
    // line.
    return clientAnswer({QStringLiteral("error: requête incorrecte (%1)").arg(why)}, 400);
}

DirectoryShared::DirectoryShared(ServiceConfig config) : m_config(std::move(config)) {}

qint64 DirectoryShared::now() const {
    // Every time value in the service comes through here, so an injected clock in the
    // configuration drives all windows and expiries.
    return m_config.clock ? m_config.clock() : QDateTime::currentSecsSinceEpoch();
}

// Each service opens its store under its own connection name, so several services can share one
// database spec.
DirectoryService::DirectoryService(DirectoryShared& shared, const QString& dbSpec,
                                   const QString& connectionName)
    : m_shared(shared), m_store(dbSpec, connectionName) {}

bool DirectoryService::open() {
    // Returns whether the store opened; every page below reads and writes through m_store.
    return m_store.open();
}

DirectoryService::Presence DirectoryService::presence(const Subscriber& s, qint64 now) const {
    // NotConnected wins first: no stored address, or lastSeen at least presenceTimeoutSeconds old.
    // Unknown is never returned from here.
    const ServiceConfig& c = m_shared.config();
    if (s.address.isEmpty() || now - s.lastSeen >= c.presenceTimeoutSeconds)
        return Presence::NotConnected;
    // A service is busy only when all its lines are.
    if (s.inCallSince != 0 && now - s.inCallSince < c.inCallTimeoutSeconds &&
        (s.maxCalls <= 0 || s.calls >= s.maxCalls))
        return Presence::InCall;
    return Presence::Connected;
}

bool DirectoryService::recordFailure(const QString& pairKey, const QString& addressKey,
                                     qint64 now) {
    // Each key gets its own failure row in the same window; && stops after a failed first write,
    // which then reports a storage failure without the address count.
    const qint64 window = m_shared.config().failureWindowSeconds;
    return m_store.recordFailure(pairKey, now, window) &&
           m_store.recordFailure(addressKey, now, window);
}

DirectoryService::Auth DirectoryService::authenticate(const QString& ntiText,
                                                      const QString& password,
                                                      const QHostAddress& peer, bool session,
                                                      Subscriber* out) {
    // Failure keys: the parsed NTI, or the first 16 characters of raw text when it does not parse,
    // plus '@' and the client address, e.g. NTI 1234 from address A gives "1234@A" for the pair
    // and "@A" for the whole address.
    const ServiceConfig& c = m_shared.config();
    const qint64 now = m_shared.now();
    const auto nti = parseNti(ntiText);
    const QString address = plainAddress(peer).toString();
    const QString pairKey = (nti ? QString::number(*nti) : ntiText.left(16)) + u'@' + address;
    const QString addressKey = u'@' + address;
    int pairFailures = 0;
    int addressFailures = 0;
    // Counts only failures newer than now minus the window, so a block lifts by itself once old
    // failures age out.
    if (!m_store.failureCounts(pairKey, addressKey, now - c.failureWindowSeconds, &pairFailures,
                               &addressFailures))
        return Auth::StorageFailed;
    // Either limit blocks: too many misses on one number from one address, or too many from one
    // address over all numbers.
    const bool blocked = pairFailures >= c.failureLimit || addressFailures >= c.addressFailureLimit;
    std::optional<Subscriber> s;
    // The subscriber is read before the block decision because ownSession needs its logon address
    // and presence.
    if (nti && !m_store.subscriber(*nti, &s))
        return Auth::StorageFailed;
    // A blocked guesser is refused without a look at the password, so guessing
    // stays slow even when the guess is right. The owner's running client,
    // logged on from here, is not a guesser.
    const bool ownSession = session && s && !s->logonFrom.isEmpty() && s->logonFrom == address &&
                            presence(*s, now) != Presence::NotConnected;
    if (blocked && !ownSession)
        return Auth::Refused;
    // s is set only when nti parsed, so *nti is valid here; an unknown NTI and a wrong password
    // both count a failure and give the same Refused.
    if (!s || !m_shared.credentials.verify(*nti, s->passwordHash, password))
        return recordFailure(pairKey, addressKey, now) ? Auth::Refused : Auth::StorageFailed;
    *out = *s;
    return Auth::Accepted;
}

QHostAddress DirectoryService::clientAddress(const HttpRequest& r) const {
    // The forwarded header is read only when the direct peer is a configured proxy; otherwise it
    // is ignored.
    const QHostAddress peer = plainAddress(r.peer);
    if (r.forwardedFor.isEmpty() || !m_shared.config().trustedProxies.contains(peer))
        return peer;
    // The proxy appends the address it saw last; anything before it came from
    // the client and proves nothing.
    const QHostAddress forwarded(QString::fromLatin1(r.forwardedFor.split(',').last().trimmed()));
    return forwarded.isNull() ? peer : plainAddress(forwarded);
}

HttpResponse DirectoryService::handle(const HttpRequest& in) {
    HttpRequest r = in;
    // The client address replaces the socket peer before dispatch, so failure keys, sign-up counts
    // and logOn's fallback address all use the forwarded address.
    r.peer = clientAddress(in);
    // HEAD is treated as GET for routing; path matching is case-insensitive but query values are
    // not lowered.
    const bool get = r.method == "GET" || r.method == "HEAD";
    const bool post = r.method == "POST";
    const QByteArray path = r.path.toLower();

    // Form pages: GET shows the empty form, POST submits it; any other method gets 405.
    if (path == "/telephone/inscription.asp" || path == "/telephone/message.asp" ||
        path == "/telephone/lire_messages.asp") {
        if (!get && !post)
            return htmlPage(QStringLiteral("Méthode refusée"), {}, 405);
        if (path == "/telephone/inscription.asp")
            return signUpPage(r);
        if (path == "/telephone/message.asp")
            return messagePage(r);
        return readMessagesPage(r);
    }
    // Read-only pages accept GET or HEAD only.
    if (path == "/telephone/nouveau.asp" || path == "/utilisateurs.asp" || path == "/" ||
        path == "/index.html") {
        if (!get)
            return htmlPage(QStringLiteral("Méthode refusée"), {}, 405);
        if (path == "/utilisateurs.asp")
            return searchPage(r);
        return path == "/telephone/nouveau.asp" ? newVersionPage() : homePage();
    }

    if (path == "/rv/hello" || path == "/rv/send" || path == "/rv/poll") {
        if (path == "/rv/poll") {
            if (!get)
                return jsonError("method", 405);
            // The HTTP front holds polls; here (a HEAD) the answer is what is there now.
            const PollStart poll = beginPoll(r);
            if (poll.answer)
                return *poll.answer;
            endPoll(poll);
            return jsonAnswer(
                {{QStringLiteral("messages"), QJsonArray()}, {QStringLiteral("last"), poll.after}});
        }
        if (!post)
            return jsonError("method", 405);
        return path == "/rv/hello" ? rendezvousHello(r) : rendezvousSend(r);
    }

    // The client's pages; any other path falls through to a 404 HTML page.
    static const QList<QByteArray> clientPages = {
        "/telephone/demarrage.asp",      "/telephone/get_info_nti_c.asp",
        "/telephone/get_info_nti_r.asp", "/telephone/f_appel.asp",
        "/telephone/fermeture.asp",      "/telephone/test_nti.asp",
        "/telephone/get_info_nti.asp"};
    if (!clientPages.contains(path))
        return htmlPage(QStringLiteral("Page introuvable"),
                        errorParagraph(QStringLiteral("Cette page n'existe pas.")), 404);
    if (!get)
        return clientAnswer({QStringLiteral("error: méthode refusée")}, 405);
    // Client queries are Windows-1252, unlike the UTF-8 browser search; undecodable text gets a
    // 400 naming the encoding.
    const auto query = QueryString::parse(r.query, QueryEncoding::Windows1252);
    if (!query)
        return badRequest(QStringLiteral("encodage"));

    if (path == "/telephone/demarrage.asp")
        return logOn(r, *query);
    // The _c page is the caller's look-up and _r the callee's; f_appel ends a call while fermeture
    // logs the client off.
    if (path == "/telephone/get_info_nti_c.asp")
        return lookUp(r, *query, true);
    if (path == "/telephone/get_info_nti_r.asp")
        return lookUp(r, *query, false);
    if (path == "/telephone/f_appel.asp")
        return callEnd(r, *query, false);
    if (path == "/telephone/fermeture.asp")
        return callEnd(r, *query, true);
    if (path == "/telephone/test_nti.asp")
        return statusCheck(*query);
    return contactInfo(*query);
}

static HttpResponse storageFailure() {
    // 503 as a client line, so the client can tell an outage apart from the "ERREUR" of a refused
    // password.
    return clientAnswer({QStringLiteral("error: annuaire indisponible")}, 503);
}

HttpResponse DirectoryService::logOn(const HttpRequest& r, const QueryString& q) {
    // The address the client reports is where its peers will call it. A
    // client whose host name resolves to loopback reports that, which sends
    // every caller to the caller's own machine; one that reads a broadcast or
    // multicast address off its interface would send them nowhere: the
    // address the request came from is the better answer.
    const QHostAddress from = plainAddress(r.peer);
    // remote is true only for a callable, non-loopback request address; from a loopback request
    // both remote is false and a loopback IP may be kept.
    const bool fromCallable = callableAddress(from);
    const bool remote = fromCallable && !from.isLoopback();
    QString address = q.valueOr(u"IP");
    const QHostAddress parsed(address);
    // Well formed means an IPv4 text equal to the address's own printed form, so text that parses
    // but prints back differently is rejected.
    const bool wellFormed =
        parsed.protocol() == QAbstractSocket::IPv4Protocol && parsed.toString() == address;
    // Loopback only between programs on one machine.
    const bool usable = wellFormed && callableAddress(parsed) && !(remote && parsed.isLoopback());
    if (!usable) {
        // Text that is no address at all, from this machine, is a broken client.
        if (!address.isEmpty() && !wellFormed && !remote && fromCallable)
            return badRequest(QStringLiteral("IP"));
        // Never "ERREUR": the client would take it for a wrong password.
        if (!fromCallable)
            return clientAnswer({QStringLiteral("error: adresse IP inutilisable")}, 400);
        // E.g. a remote client reporting a loopback address keeps no loopback: its request address
        // is stored instead.
        address = from.toString();
    }
    Subscriber s;
    // Authentication comes after the address checks and uses session=false, so a blocked pair is
    // refused here even from the owner's running client.
    if (auto refusal = refusedClient(r, q.valueOr(u"NTI"), q.valueOr(u"pass"), false, &s))
        return *refusal;
    const qint64 now = m_shared.now();
    int unread = 0;
    QString latest;
    // The store gets both the address peers will call and the address the request came from;
    // authenticate later compares the latter for ownSession.
    if (!m_store.logOn(s.nti, address, from.toString(), now) ||
        !m_store.unreadCount(s.nti, &unread) ||
        !m_store.setting(QStringLiteral("latest_version"), &latest))
        return storageFailure();
    // An empty latest_version setting means no version is announced, so every client is told
    // Version:OK.
    const bool outdated = !latest.isEmpty() && compareVersions(q.valueOr(u"VER"), latest) < 0;
    return clientAnswer(
        {QStringLiteral("Messages :"), greeting(s),
         unread > 0 ? QString::number(unread) : QStringLiteral("Pas de nouveau message"),
         outdated ? QStringLiteral("Version:NotOK") : QStringLiteral("Version:OK")});
}

std::optional<HttpResponse> DirectoryService::refusedClient(const HttpRequest& r,
                                                            const QString& ntiText,
                                                            const QString& password, bool session,
                                                            Subscriber* subscriber) {
    // Maps the three outcomes to client answers; nullopt means the caller may go on with
    // subscriber filled in.
    switch (authenticate(ntiText, password, r.peer, session, subscriber)) {
        case Auth::Refused:
            return clientAnswer({QStringLiteral("ERREUR")});
        case Auth::StorageFailed:
            return storageFailure();
        case Auth::Accepted:
            break;
    }
    return std::nullopt;
}

HttpResponse DirectoryService::lookUp(const HttpRequest& r, const QueryString& q, bool caller) {
    Subscriber self;
    // session=true: a running client already logged on from this address passes even while its
    // pair is blocked.
    if (auto refusal = refusedClient(r, q.valueOr(u"NTI"), q.valueOr(u"pass"), true, &self))
        return *refusal;
    const qint64 now = m_shared.now();
    std::optional<Subscriber> other;
    const auto otherNti = parseNti(q.valueOr(u"NTI2"));
    if (otherNti && !m_store.subscriber(*otherNti, &other))
        return storageFailure();
    // An unparsable or unknown NTI2 gives "IP:N" with two empty name lines, after refreshing the
    // asker's lastSeen at most once per kTouchIntervalSeconds.
    if (!other) {
        if (now - self.lastSeen >= kTouchIntervalSeconds && !m_store.touch(self.nti, now))
            return storageFailure();
        return clientAnswer(
            {QStringLiteral("IP:N<br>"), QStringLiteral("<br>"), QStringLiteral("<br>")});
    }
    const Presence state = presence(*other, now);
    // The callee's look-up finds its caller marked by the caller's own
    // look-up: that is the call being set up, so it gets the address.
    const bool reached = state == Presence::Connected || (state == Presence::InCall && !caller);
    const QString value = reached                     ? other->address
                          : state == Presence::InCall ? QStringLiteral("EnCom")
                                                      : QStringLiteral("No");
    // A reached look-up writes the in-call mark, which also counts as activity; otherwise only the
    // throttled touch runs.
    if (reached ? !m_store.setInCall(self.nti, now, !caller)
                : (now - self.lastSeen >= kTouchIntervalSeconds && !m_store.touch(self.nti, now)))
        return storageFailure();
    // The caller may now offer this callee a call through the rendezvous pages.
    if (reached && caller && !m_store.recordLookUp(self.nti, other->nti, now))
        return storageFailure();
    // Names go out raw; clientAnswer strips control characters so a name cannot add a line.
    return clientAnswer({QStringLiteral("IP:") + value + QStringLiteral("<br>"),
                         other->lastName + QStringLiteral("<br>"),
                         other->firstName + QStringLiteral("<br>")});
}

HttpResponse DirectoryService::callEnd(const HttpRequest& r, const QueryString& q, bool closing) {
    Subscriber self;
    // This page reads the password from "Pass", the others from "pass".
    if (auto refusal = refusedClient(r, q.valueOr(u"NTI"), q.valueOr(u"Pass"), true, &self))
        return *refusal;
    const qint64 now = m_shared.now();
    // Both paths answer the same "OK"; only the store update differs.
    if (!(closing ? m_store.logOff(self.nti, now) : m_store.clearInCall(self.nti, now)))
        return storageFailure();
    return clientAnswer({QStringLiteral("OK")});
}

HttpResponse DirectoryService::statusCheck(const QueryString& q) {
    // No password is asked: anyone may query presence for up to kMaxStatusBatch numbers.
    bool ok = false;
    const QString countText = q.valueOr(u"NBNTI");
    const int count = countText.toInt(&ok);
    if (!ok || count < 0 || count > kMaxStatusBatch)
        return badRequest(QStringLiteral("NBNTI"));
    QList<std::optional<qint32>> asked;
    QList<qint32> known;
    // Keys "1" to NBNTI must all be present; a missing key gets a 400 naming it, while a value
    // that does not parse is kept as nullopt so answer lines stay aligned with the question.
    for (int k = 1; k <= count; ++k) {
        const auto value = q.value(QString::number(k));
        if (!value)
            return badRequest(QString::number(k));
        asked.append(parseNti(*value));
        if (asked.back())
            known.append(*asked.back());
    }
    QHash<qint32, Subscriber> found;
    // One store read for all parsed numbers; a number asked twice is simply found twice in the
    // hash.
    if (!m_store.subscribers(known, &found))
        return storageFailure();
    const qint64 now = m_shared.now();
    QStringList lines;
    for (int k = 1; k <= count; ++k) {
        const auto& nti = asked[k - 1];
        QString code = QStringLiteral("N");
        if (nti && found.contains(*nti)) {
            switch (presence(found.value(*nti), now)) {
                case Presence::Connected:
                    code = QStringLiteral("Oui");
                    break;
                case Presence::InCall:
                    code = QStringLiteral("EnCom");
                    break;
                case Presence::NotConnected:
                case Presence::Unknown:
                    code = QStringLiteral("No");
                    break;
            }
        }
        // E.g. NBNTI=2 with 1=abc and 2 a connected subscriber gives "1=N<br>" then "2=Oui<br>".
        lines.append(QString::number(k) + u'=' + code + QStringLiteral("<br>"));
    }
    return clientAnswer(lines);
}

HttpResponse DirectoryService::contactInfo(const QueryString& q) {
    // No password is asked; an unparsable or unknown NTI gets "nti:non", otherwise last name,
    // first name and company.
    const auto nti = parseNti(q.valueOr(u"NTI"));
    std::optional<Subscriber> s;
    if (nti && !m_store.subscriber(*nti, &s))
        return storageFailure();
    if (!s)
        return clientAnswer({QStringLiteral("nti:non")});
    return clientAnswer({s->lastName + QStringLiteral("<br>"),
                         s->firstName + QStringLiteral("<br>"),
                         s->company + QStringLiteral("<br>")});
}

// --- Rendezvous pages ------------------------------------------------------

HttpResponse DirectoryService::rendezvousHello(const HttpRequest& r) {
    // Credentials come from a UTF-8 form body rather than the query, and authenticate runs with
    // session=false, so a blocked pair is always refused.
    const auto fields = formOf(r);
    if (!fields)
        return jsonError("malformed", 400);
    Subscriber self;
    switch (authenticate(fields->valueOr(u"NTI"), fields->valueOr(u"pass"), r.peer, false, &self)) {
        case Auth::Refused:
            return jsonError("refused", 403);
        case Auth::StorageFailed:
            return jsonError("unavailable", 503);
        case Auth::Accepted:
            break;
    }
    const ServiceConfig& c = m_shared.config();
    const qint64 now = m_shared.now();
    // The token goes to the client once; the store keeps only its hash, under the per-subscriber
    // cap.
    const QByteArray token = newRendezvousToken();
    if (!m_store.addRendezvousSession(rendezvousTokenHash(token), self.nti, now,
                                      kSessionsPerSubscriber))
        return jsonError("unavailable", 503);
    // Counts this write toward the next periodic sweep.
    sweepRendezvous(now);
    QJsonValue turn;
    if (!c.turnUri.isEmpty()) {
        // The username is "expiry:nti", e.g. now 1000 and NTI 42 give "87400:42", and the password
        // is derived from the shared secret and that username.
        const QByteArray username =
            QByteArray::number(now + kRelaySeconds) + ':' + QByteArray::number(self.nti);
        turn = QJsonObject{
            {QStringLiteral("uri"), c.turnUri},
            {QStringLiteral("username"), QString::fromLatin1(username)},
            {QStringLiteral("password"),
             QString::fromLatin1(relayPassword(c.turnSecret, username))},
            {QStringLiteral("ttl"), kRelaySeconds},
        };
    }
    // turn stays a JSON null when no relay URI is configured.
    return jsonAnswer({{QStringLiteral("v"), 1},
                       {QStringLiteral("token"), QString::fromLatin1(token)},
                       {QStringLiteral("poll"), c.pollSeconds},
                       {QStringLiteral("turn"), turn}});
}

std::optional<HttpResponse> DirectoryService::rendezvousToken(const HttpRequest& r,
                                                              QByteArray* tokenHash,
                                                              qint64* after) {
    // Token and position come from the query, even for a send whose message is in the body.
    const auto query = QueryString::parse(r.query, QueryEncoding::Windows1252);
    if (!query)
        return jsonError("malformed", 400);
    if (after) {
        const QString text = query->valueOr(u"after", QStringLiteral("0"));
        // One to eighteen digits always fit in qint64, so toLongLong cannot overflow; a missing
        // after counts as 0.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
        if (!digits.match(text).hasMatch())
            return jsonError("malformed", 400);
        *after = text.toLongLong();
    }
    const QByteArray token = query->valueOr(u"token").toLatin1();
    // Exactly 64 lowercase hex digits; an uppercase token is refused with 401 before any store
    // read.
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex64.match(QString::fromLatin1(token)).hasMatch())
        return jsonError("token", 401);
    *tokenHash = rendezvousTokenHash(token);
    return std::nullopt;
}

namespace {

HttpResponse messagesAnswer(const QList<MailboxMessage>& messages, qint64 after) {
    // Each stored body is parsed back into an object; last is the largest id seen, or after itself
    // when the list is empty, so the client can pass it as the next after.
    QJsonArray list;
    qint64 last = after;
    for (const MailboxMessage& m : messages) {
        list.append(
            QJsonObject{{QStringLiteral("id"), m.id},
                        {QStringLiteral("from"), m.sender},
                        {QStringLiteral("kind"), m.kind},
                        {QStringLiteral("call"), m.call},
                        {QStringLiteral("body"), QJsonDocument::fromJson(m.body).object()}});
        last = std::max(last, m.id);
    }
    return jsonAnswer({{QStringLiteral("messages"), list}, {QStringLiteral("last"), last}});
}

}  // namespace

DirectoryService::PollStart DirectoryService::beginPoll(const HttpRequest& r) {
    PollStart poll;
    // A malformed request leaves nti and seq at their defaults and puts the refusal in answer.
    if (auto refusal = rendezvousToken(r, &poll.tokenHash, &poll.after)) {
        poll.answer = refusal;
        return poll;
    }
    // The session counts as reachable while the poll is held: marked until
    // its answer is due (a poll that runs its time needs no second write), or
    // until now when messages answer it at once.
    const qint64 now = m_shared.now();
    std::optional<DirectoryStore::PollMark> mark;
    QList<MailboxMessage> messages;
    // One store call checks the session against the idle cutoff, marks the poll until now +
    // pollSeconds, and reads up to kMailboxLimit messages after the client's position.
    if (!m_store.startPoll(poll.tokenHash, now - kSessionIdleSeconds, now,
                           now + m_shared.config().pollSeconds, poll.after, now - kMessageSeconds,
                           kMailboxLimit, &mark, &messages))
        poll.answer = jsonError("unavailable", 503);
    else if (!mark)
        poll.answer = jsonError("token", 401);
    else if (!messages.isEmpty())
        poll.answer = messagesAnswer(messages, poll.after);
    // The mark is copied even when messages answer at once, so pollAnswer and endPoll can name it
    // later.
    if (mark) {
        poll.nti = mark->nti;
        poll.seq = mark->seq;
    }
    return poll;
}

std::optional<HttpResponse> DirectoryService::pollAnswer(const PollStart& poll, bool final) {
    // Re-reads the mailbox under the same mark; a non-final call with nothing new yields nullopt
    // and the poll stays held, while a final call always answers, empty if need be.
    const qint64 now = m_shared.now();
    QList<MailboxMessage> messages;
    if (!m_store.pollMessages(poll.tokenHash, {poll.nti, poll.seq}, poll.after,
                              now - kMessageSeconds, kMailboxLimit, now, &messages))
        return jsonError("unavailable", 503);
    if (messages.isEmpty() && !final)
        return std::nullopt;
    return messagesAnswer(messages, poll.after);
}

void DirectoryService::endPoll(const PollStart& poll) {
    // The result is not checked; the poll's answer does not depend on it.
    m_store.endPoll(poll.tokenHash, {poll.nti, poll.seq}, m_shared.now());
}

HttpResponse DirectoryService::replacedPollAnswer(qint64 after) {
    // Answers with an empty list and a replaced flag, with last left at after so the client's
    // position does not move.
    return jsonAnswer({{QStringLiteral("messages"), QJsonArray()},
                       {QStringLiteral("last"), after},
                       {QStringLiteral("replaced"), true}});
}

HttpResponse DirectoryService::rendezvousSend(const HttpRequest& r) {
    static const QStringList kinds = {QStringLiteral("offer"), QStringLiteral("answer"),
                                      QStringLiteral("reveal"), QStringLiteral("signal"),
                                      QStringLiteral("cancel")};
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-fA-F]{32}$"));
    // Checks run cheapest first: size, JSON shape, fields, then the token, then one store read.
    if (r.body.size() > kMaxSendBytes)
        return jsonError("malformed", 400);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return jsonError("malformed", 400);
    const QJsonObject in = doc.object();
    const QJsonValue toValue = in.value(QLatin1String("to"));
    // A non-number gives -1, which fails the range test; isDouble is checked too.
    const double toNumber = toValue.toDouble(-1);
    const QString kind = in.value(QLatin1String("kind")).toString();
    // call is lowered before matching, so the store always holds lowercase ids even though either
    // case is accepted.
    const QString call = in.value(QLatin1String("call")).toString().toLower();
    const QJsonValue body = in.value(QLatin1String("body"));
    // The integer test rejects fractions: 12.5 becomes 12 as qint64, 12.0 differs from 12.5, so
    // the send is malformed.
    if (!toValue.isDouble() || toNumber < 1 || toNumber > std::numeric_limits<qint32>::max() ||
        toNumber != double(qint64(toNumber)) || !kinds.contains(kind) ||
        !hex32.match(call).hasMatch() || !(body.isObject() || body.isUndefined()))
        return jsonError("malformed", 400);
    const auto to = static_cast<qint32>(toNumber);

    QByteArray tokenHash;
    if (auto refusal = rendezvousToken(r, &tokenHash, nullptr))
        return *refusal;
    const qint64 now = m_shared.now();
    const bool offer = kind == QLatin1String("offer");
    // Everything that decides the send in one read.
    DirectoryStore::SendCheck check;
    // The cutoffs: session idleness, offer look-up age, call age, recipient's latest poll, and
    // message age for counting waiting messages.
    if (!m_store.checkSend(tokenHash, now - kSessionIdleSeconds, to, offer, call,
                           now - kLookUpSeconds, now - kCallSeconds, now - kRepollSeconds,
                           now - kMessageSeconds, &check))
        return jsonError("unavailable", 503);
    if (!check.sender)
        return jsonError("token", 401);
    const qint32 self = *check.sender;
    // An offer without a recent look-up and any other kind without a recorded call both get 403,
    // with different codes.
    if (!check.allowed)
        return offer ? jsonError("not-looked-up", 403) : jsonError("no-call", 403);
    if (!check.capable)
        return jsonError("not-capable", 404);
    // waiting counts the recipient's unexpired messages; at kMailboxLimit the send gets 429.
    if (check.waiting >= kMailboxLimit)
        return jsonError("full", 429);
    // An offer records its call first, which later lets answer, reveal, signal and cancel messages
    // on that call id through checkSend.
    if (offer && !m_store.recordCall(call, self, to, now))
        return jsonError("unavailable", 503);
    MailboxMessage m;
    m.recipient = to;
    m.sender = self;
    m.kind = kind;
    m.call = call;
    // An absent body turns into an empty object, stored as "{}".
    m.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    m.createdAt = now;
    if (!m_store.addMailboxMessage(&m))
        return jsonError("unavailable", 503);
    // Wakes any poll held for the recipient so it answers now rather than at the end of its time.
    m_shared.polls.wake(to);
    sweepRendezvous(now);
    return jsonAnswer({{QStringLiteral("id"), m.id}});
}

void DirectoryService::sweepRendezvous(qint64 now) {
    // Now and then: what ran out would otherwise stay.
    if (++m_rendezvousWrites % kSweepEvery != 0)
        return;
    // Removes expired messages, calls and idle sessions in one store call; its result is not
    // checked.
    m_store.sweepRendezvous(now - kMessageSeconds, now - kCallSeconds, now - kSessionIdleSeconds);
}

// --- Browser pages ---------------------------------------------------------

HttpResponse DirectoryService::signUpPage(const HttpRequest& r) {
    const QString title = QStringLiteral("Inscription à Brivox");
    // Refills the escaped names but never the passwords; any error makes the status 400.
    auto form = [&](const QString& lastName, const QString& firstName, const QString& company,
                    const QString& error) {
        return htmlPage(
            title,
            (error.isEmpty() ? QString() : errorParagraph(error)) +
                QStringLiteral(
                    "<p>Remplissez ce formulaire : le service vous attribue un NTI, votre numéro "
                    "de téléphone Brivox.</p>"
                    "<form method=\"post\" action=\"/telephone/inscription.asp\">"
                    "<label for=\"nom\">Nom</label>"
                    "<input id=\"nom\" name=\"nom\" maxlength=\"30\" required value=\"%1\">"
                    "<label for=\"prenom\">Prénom</label>"
                    "<input id=\"prenom\" name=\"prenom\" maxlength=\"30\" value=\"%2\">"
                    "<label for=\"societe\">Société</label>"
                    "<input id=\"societe\" name=\"societe\" maxlength=\"30\" value=\"%3\">"
                    "<label for=\"motdepasse\">Mot de passe</label>"
                    "<input id=\"motdepasse\" name=\"motdepasse\" type=\"password\" required>"
                    "<label for=\"confirmation\">Mot de passe (confirmation)</label>"
                    "<input id=\"confirmation\" name=\"confirmation\" type=\"password\" "
                    "required>"
                    "<button type=\"submit\">S'inscrire</button></form>")
                    .arg(htmlEscape(lastName), htmlEscape(firstName), htmlEscape(company)),
            error.isEmpty() ? 200 : 400);
    };
    // GET and HEAD both get the blank form.
    if (r.method != "POST")
        return form({}, {}, {}, {});
    const auto fields = formOf(r);
    if (!fields)
        return form({}, {}, {}, QStringLiteral("Formulaire illisible."));
    // Names are cleaned to one line and cut to kMaxNameLength before any check, so a last name of
    // spaces counts as empty.
    const QString lastName = cleanText(fields->valueOr(u"nom"), kMaxNameLength);
    const QString firstName = cleanText(fields->valueOr(u"prenom"), kMaxNameLength);
    const QString company = cleanText(fields->valueOr(u"societe"), kMaxNameLength);
    const QString password = fields->valueOr(u"motdepasse");
    const QString confirmation = fields->valueOr(u"confirmation");
    if (lastName.isEmpty())
        return form(lastName, firstName, company, QStringLiteral("Le nom est obligatoire."));
    if (!acceptableName(lastName) || !acceptableName(firstName) || !acceptableName(company))
        return form(lastName, firstName, company,
                    QStringLiteral("Les caractères < et > ne sont pas acceptés dans les noms."));
    // Passwords are compared raw, before length and character checks.
    if (password != confirmation)
        return form(lastName, firstName, company,
                    QStringLiteral("Les deux mots de passe sont différents."));
    if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength)
        return form(lastName, firstName, company,
                    QStringLiteral("Le mot de passe doit compter de %1 à %2 caractères.")
                        .arg(kMinPasswordLength)
                        .arg(kMaxPasswordLength));
    // The client sends the password in Windows-1252: a character it cannot
    // write would make the account unusable.
    if (!representableInWindows1252(password) ||
        cleanText(password, kMaxPasswordLength) != password)
        return form(lastName, firstName, company,
                    QStringLiteral("Le mot de passe contient un caractère non accepté."));
    const qint64 now = m_shared.now();
    // Sign-ups share the failure table under a per-address key; the same key fills both counts and
    // the second is not used.
    const QString signUpKey = QStringLiteral("inscription@") + plainAddress(r.peer).toString();
    int signUps = 0;
    int unused = 0;
    if (!m_store.failureCounts(signUpKey, signUpKey, now - m_shared.config().failureWindowSeconds,
                               &signUps, &unused))
        return htmlPage(
            title, errorParagraph(QStringLiteral("L'inscription a échoué, réessayez plus tard.")),
            503);
    // Counts successful sign-ups from this address within the failure window, recorded after each
    // account is made.
    if (signUps >= m_shared.config().signUpLimit)
        return form(lastName, firstName, company,
                    QStringLiteral("Trop d'inscriptions depuis votre adresse, réessayez dans une "
                                   "minute."));
    Subscriber s;
    s.lastName = lastName;
    s.firstName = firstName;
    s.company = company;
    // Hashing uses the configured PBKDF2 iteration count.
    s.passwordHash = hashPassword(password, m_shared.config().pbkdf2Iterations);
    qint32 nti = 0;
    // The store assigns the NTI, starting from the configured first number.
    if (!m_store.signUp(s, now, m_shared.config().firstNti, &nti))
        return htmlPage(
            title, errorParagraph(QStringLiteral("L'inscription a échoué, réessayez plus tard.")),
            503);
    // The account exists: a failure to count it must not hide that.
    m_store.recordFailure(signUpKey, now, m_shared.config().failureWindowSeconds);
    // Names are escaped; the NTI is a plain number.
    return htmlPage(title,
                    QStringLiteral("<p class=\"ok\">Bienvenue %1 %2 : votre inscription est "
                                   "enregistrée.</p><p>Votre NTI est : <strong "
                                   "id=\"nti\">%3</strong></p><p>Entrez-le avec votre mot "
                                   "de passe dans Brivox.</p>")
                        .arg(htmlEscape(firstName), htmlEscape(lastName), QString::number(nti)));
}

HttpResponse DirectoryService::messagePage(const HttpRequest& r) {
    const QString title = QStringLiteral("R-Uzer");
    // notice is inserted unescaped, so callers pass errorParagraph output or already escaped text;
    // the second form posts to the read page.
    auto page = [&](const QString& from, const QString& to, const QString& text,
                    const QString& notice, int status) {
        return htmlPage(
            title,
            notice + QStringLiteral(
                         "<h2>Écrire un message</h2>"
                         "<form method=\"post\" action=\"/telephone/message.asp\">"
                         "<label for=\"de\">Votre NTI</label>"
                         "<input id=\"de\" name=\"de\" required value=\"%1\">"
                         "<label for=\"motdepasse\">Votre mot de passe</label>"
                         "<input id=\"motdepasse\" name=\"motdepasse\" type=\"password\" required>"
                         "<label for=\"a\">NTI du destinataire</label>"
                         "<input id=\"a\" name=\"a\" required value=\"%2\">"
                         "<label for=\"texte\">Message (2000 caractères au plus)</label>"
                         "<textarea id=\"texte\" name=\"texte\" rows=\"6\" maxlength=\"2000\" "
                         "required>%3</textarea>"
                         "<button type=\"submit\">Envoyer</button></form>"
                         "<h2>Mes messages</h2>"
                         "<form method=\"post\" action=\"/telephone/lire_messages.asp\">"
                         "<label for=\"nti\">Votre NTI</label>"
                         "<input id=\"nti\" name=\"nti\" required value=\"%1\">"
                         "<label for=\"mdp2\">Votre mot de passe</label>"
                         "<input id=\"mdp2\" name=\"motdepasse\" type=\"password\" required>"
                         "<button type=\"submit\">Lire mes messages</button></form>")
                         .arg(htmlEscape(from), htmlEscape(to), htmlEscape(text)),
            status);
    };
    if (r.method != "POST") {
        // A GET may prefill the sender's NTI from the query, cleaned to one line of at most 11
        // characters.
        const auto query = QueryString::parse(r.query, QueryEncoding::Windows1252);
        return page(query ? cleanText(query->valueOr(u"NTI"), 11) : QString(), {}, {}, {}, 200);
    }
    const auto fields = formOf(r);
    if (!fields)
        return page({}, {}, {}, errorParagraph(QStringLiteral("Formulaire illisible.")), 400);
    const QString from = fields->valueOr(u"de").trimmed();
    const QString to = fields->valueOr(u"a").trimmed();
    // The message keeps its line breaks and is cut to kMaxMessageLength after trimming.
    const QString text = cleanText(fields->valueOr(u"texte"), kMaxMessageLength, true);
    Subscriber sender;
    // Authentication comes before the empty-text and recipient checks, so a refused sender learns
    // nothing about the recipient.
    switch (authenticate(from, fields->valueOr(u"motdepasse"), r.peer, false, &sender)) {
        case Auth::Refused:
            return page(from, to, text,
                        errorParagraph(QStringLiteral("NTI ou mot de passe incorrect.")), 403);
        case Auth::StorageFailed:
            return page(
                from, to, text,
                errorParagraph(QStringLiteral("Service indisponible, réessayez plus tard.")), 503);
        case Auth::Accepted:
            break;
    }
    if (text.isEmpty())
        return page(from, to, text, errorParagraph(QStringLiteral("Le message est vide.")), 400);
    const auto recipient = parseNti(to);
    std::optional<Subscriber> target;
    if (recipient && !m_store.subscriber(*recipient, &target))
        return page(from, to, text,
                    errorParagraph(QStringLiteral("Service indisponible, réessayez plus tard.")),
                    503);
    if (!target)
        return page(from, to, text,
                    errorParagraph(QStringLiteral("Ce NTI destinataire n'existe pas.")), 400);
    // The sender's display name is stored with the message as it stands at send time.
    const QString senderName = (sender.firstName + u' ' + sender.lastName).trimmed();
    if (!m_store.addMessage(target->nti, sender.nti, senderName, text, m_shared.now()))
        return page(from, to, text,
                    errorParagraph(QStringLiteral("Service indisponible, réessayez plus tard.")),
                    503);
    // After a send the sender's NTI stays in the form while recipient and text are cleared.
    return page(from, {}, {},
                QStringLiteral("<p class=\"ok\">Message envoyé à %1 (%2 %3).</p>")
                    .arg(QString::number(target->nti), htmlEscape(target->firstName),
                         htmlEscape(target->lastName)),
                200);
}

HttpResponse DirectoryService::readMessagesPage(const HttpRequest& r) {
    const QString title = QStringLiteral("Mes messages");
    auto form = [&](const QString& nti, const QString& notice, int status) {
        return htmlPage(
            title,
            notice + QStringLiteral("<form method=\"post\" action=\"/telephone/lire_messages.asp\">"
                                    "<label for=\"nti\">Votre NTI</label>"
                                    "<input id=\"nti\" name=\"nti\" required value=\"%1\">"
                                    "<label for=\"motdepasse\">Votre mot de passe</label>"
                                    "<input id=\"motdepasse\" name=\"motdepasse\" "
                                    "type=\"password\" required>"
                                    "<button type=\"submit\">Lire mes messages</button></form>")
                         .arg(htmlEscape(nti)),
            status);
    };
    if (r.method != "POST") {
        const auto query = QueryString::parse(r.query, QueryEncoding::Windows1252);
        // Like the message page, a GET prefills the NTI from the query.
        return form(query ? cleanText(query->valueOr(u"NTI"), 11) : QString(), {}, 200);
    }
    const auto fields = formOf(r);
    if (!fields)
        return form({}, errorParagraph(QStringLiteral("Formulaire illisible.")), 400);
    const QString ntiText = fields->valueOr(u"nti").trimmed();
    Subscriber self;
    switch (authenticate(ntiText, fields->valueOr(u"motdepasse"), r.peer, false, &self)) {
        case Auth::Refused:
            return form(ntiText, errorParagraph(QStringLiteral("NTI ou mot de passe incorrect.")),
                        403);
        case Auth::StorageFailed:
            return form(
                ntiText,
                errorParagraph(QStringLiteral("Service indisponible, réessayez plus tard.")), 503);
        case Auth::Accepted:
            break;
    }
    QList<Message> messages;
    // Reads at most kMaxMessagesShown messages for the authenticated subscriber.
    if (!m_store.takeMessages(self.nti, kMaxMessagesShown, &messages))
        return form(ntiText,
                    errorParagraph(QStringLiteral("Service indisponible, réessayez plus tard.")),
                    503);
    QString content;
    if (messages.isEmpty())
        content = QStringLiteral("<p>Vous n'avez aucun message.</p>");
    // Unread messages get a "Nouveau" prefix; every stored value is escaped, and the message style
    // keeps line breaks.
    for (const Message& m : messages) {
        content +=
            QStringLiteral("<div class=\"message\"><strong>%1%2</strong> — de %3 (%4)\n%5</div>")
                .arg(m.read ? QString() : QStringLiteral("Nouveau · "),
                     htmlEscape(formatTime(m.createdAt)), QString::number(m.sender),
                     htmlEscape(m.senderName), htmlEscape(m.body));
    }
    return htmlPage(title, content);
}

HttpResponse DirectoryService::homePage() {
    return htmlPage(
        QStringLiteral("Brivox"),
        QStringLiteral("<p>Le service d'annuaire de Brivox, le téléphone par Internet.</p><ul>"
                       "<li><a href=\"/telephone/inscription.asp\">S'inscrire</a> et recevoir "
                       "son NTI</li>"
                       "<li><a href=\"/utilisateurs.asp\">Rechercher un abonné</a></li>"
                       "<li><a href=\"/telephone/message.asp\">Messages R-Uzer</a> : écrire "
                       "et lire ses messages</li>"
                       "<li><a href=\"/telephone/nouveau.asp\">Nouvelle version</a></li>"
                       "</ul>"));
}

HttpResponse DirectoryService::newVersionPage() {
    QString version;
    QString notes;
    // Either setting failing to load gives a 503; an empty version means nothing is announced.
    if (!m_store.setting(QStringLiteral("latest_version"), &version) ||
        !m_store.setting(QStringLiteral("latest_notes"), &notes))
        return htmlPage(QStringLiteral("Nouvelle version"),
                        errorParagraph(QStringLiteral("Service indisponible.")), 503);
    if (version.isEmpty())
        return htmlPage(QStringLiteral("Nouvelle version"),
                        QStringLiteral("<p>Aucune nouvelle version n'est annoncée.</p>"));
    // The notes are escaped and shown with line breaks kept, only when set.
    return htmlPage(
        QStringLiteral("Nouvelle version"),
        QStringLiteral("<p>La dernière version de Brivox est la <strong>%1</strong>.</p>%2")
            .arg(htmlEscape(version),
                 notes.isEmpty()
                     ? QString()
                     : QStringLiteral("<h2>Nouveautés</h2><div class=\"message\">%1</div>")
                           .arg(htmlEscape(notes))));
}

HttpResponse DirectoryService::searchPage(const HttpRequest& r) {
    const QString title = QStringLiteral("Rechercher un abonné");
    // Search uses a UTF-8 form query, unlike the Windows-1252 client pages, and the text is
    // cleaned to at most 60 characters.
    const auto query = QueryString::parse(r.query, QueryEncoding::FormUtf8);
    if (!query)
        return htmlPage(title, errorParagraph(QStringLiteral("Recherche illisible.")), 400);
    const QString text = cleanText(query->valueOr(u"q"), 60);
    QString content = QStringLiteral(
                          "<form method=\"get\" action=\"/utilisateurs.asp\">"
                          "<label for=\"q\">Nom, prénom ou société</label>"
                          "<input id=\"q\" name=\"q\" value=\"%1\">"
                          "<button type=\"submit\">Rechercher</button></form>")
                          .arg(htmlEscape(text));
    // An empty search shows only the form, without a store read.
    if (text.isEmpty())
        return htmlPage(title, content);
    QList<Subscriber> found;
    // At most kMaxSearchResults subscribers are listed.
    if (!m_store.search(text, kMaxSearchResults, &found))
        return htmlPage(title, content + errorParagraph(QStringLiteral("Service indisponible.")),
                        503);
    if (found.isEmpty())
        return htmlPage(title, content + QStringLiteral("<p>Aucun abonné trouvé.</p>"));
    const qint64 now = m_shared.now();
    content += QStringLiteral(
        "<table><thead><tr><th>NTI</th><th>Nom</th><th>Prénom</th><th>Société</th>"
        "<th>Statut</th><th></th></tr></thead><tbody>");
    for (const Subscriber& s : found) {
        // The link opens the Brivox client with the NTI in its call field.
        const QString nti = QString::number(s.nti);
        // Each row shows the subscriber's presence at this moment through the same rules as the
        // client's status page.
        content += QStringLiteral(
                       "<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td>"
                       "<td><a href=\"brivox:%1\" title=\"Appeler le %1 avec Brivox\">"
                       "Appeler</a></td></tr>")
                       .arg(nti, htmlEscape(s.lastName), htmlEscape(s.firstName),
                            htmlEscape(s.company), htmlEscape(statusText(presence(s, now))));
    }
    content += QStringLiteral("</tbody></table>");
    return htmlPage(title, content);
}

}  // namespace directory
