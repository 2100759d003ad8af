#pragma once
// The directory's pages, independent of the HTTP transport.
//
// Client pages (GET, query values percent-encoded Windows-1252; answers are
// Windows-1252 HTML: "<body>" then one value per line, each ended by CR LF;
// "<br>" is the four-character terminator the client drops):
//   /telephone/demarrage.asp?NTI=&pass=&IP=&VER=   "ERREUR" | "error..." |
//        "Messages :" CRLF greeting CRLF (count | "Pas de nouveau message")
//        CRLF ("Version:OK" | "Version:NotOK")
//   /telephone/get_info_nti_c.asp?NTI=&pass=&NTI2= and get_info_nti_r.asp:
//        "IP:" (address | "N" | "No" | "EnCom") "<br>" CRLF last "<br>" CRLF
//        first "<br>"; "ERREUR" when the credentials are refused
//   /telephone/f_appel.asp?NTI=&Pass=, /telephone/fermeture.asp?NTI=&Pass=
//   /telephone/test_nti.asp?NBNTI=n&1=..&n=..  line k-1: k "=" code "<br>",
//        code "N" | "No" | "EnCom" | "Oui"; at most 100 NTIs
//   /telephone/get_info_nti.asp?NTI=  "nti:non" | last, first, company,
//        each followed by "<br>"
// Browser pages (French, UTF-8, state changes by POST): inscription.asp,
// message.asp, lire_messages.asp, nouveau.asp under /telephone/, and
// /utilisateurs.asp. A malformed request gets a 400 page whose first line
// contains "error", which the client reads as a server failure.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include <functional>
#include <memory>

#include "credentials.h"
#include "directorystore.h"
#include "rendezvous.h"

namespace directory {

inline constexpr int kMaxNameLength = 30;
inline constexpr int kMaxMessageLength = 2000;
inline constexpr int kMaxStatusBatch = 100;

struct ServiceConfig {
    // Failed authentications per window: per NTI at one address, and per
    // address over every NTI. Never per NTI alone: a guesser elsewhere must
    // not lock the owner out.
    int failureLimit = 10;
    int addressFailureLimit = 30;
    int failureWindowSeconds = 60;
    int signUpLimit = 10;  // sign-ups per window and address
    qint64 presenceTimeoutSeconds = 24 * 3600;
    qint64 inCallTimeoutSeconds = 4 * 3600;
    int pbkdf2Iterations = kDefaultPbkdf2Iterations;
    qint32 firstNti = 1001;
    // Load balancers whose X-Forwarded-For names the client's address.
    QList<QHostAddress> trustedProxies;
    // Seconds since the epoch; tests move it.
    std::function<qint64()> clock;
    // The relay server for rendezvous clients ("turn:HOST:PORT"; empty: none)
    // and the secret it shares with the directory.
    QString turnUri;
    QByteArray turnSecret;
    // How long a poll with nothing for it is held.
    int pollSeconds = 25;
};

// What every thread's service shares: settings and the credential cache.
// Thread-safe. The rate limits live in the database, where every instance
// sees them.
class DirectoryShared {
public:
    explicit DirectoryShared(ServiceConfig config);
    const ServiceConfig& config() const { return m_config; }
    qint64 now() const;

    CredentialCache credentials;
    PollHub polls;

private:
    ServiceConfig m_config;
};

struct HttpRequest {
    QByteArray method;  // "GET", "POST", ...
    QByteArray path;    // percent-encoded as received
    QByteArray query;   // raw, without "?"
    QByteArray contentType;
    QByteArray body;
    QHostAddress peer;
    QByteArray forwardedFor;  // X-Forwarded-For, believed only from a trusted proxy
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// One per thread: owns that thread's database connection.
class DirectoryService {
public:
    DirectoryService(DirectoryShared& shared, const QString& dbSpec, const QString& connectionName);
    bool open();
    QString lastError() const { return m_store.lastError(); }

    HttpResponse handle(const HttpRequest& request);
    DirectoryShared& shared() { return m_shared; }

    // A rendezvous poll: either answered at once, or to be held for nti.
    struct PollStart {
        std::optional<HttpResponse> answer;
        qint32 nti = 0;
        qint64 seq = 0;  // which of its session's polls
        qint64 after = 0;
        QByteArray tokenHash;
    };
    PollStart beginPoll(const HttpRequest& request);
    // The answer when messages wait for the poll; with final (its time is
    // up) an answer in any case.
    std::optional<HttpResponse> pollAnswer(const PollStart& poll, bool final);
    // A held poll that ends unanswered (its client left, a newer poll
    // replaced it): its subscriber may be reachable no more.
    void endPoll(const PollStart& poll);
    static HttpResponse replacedPollAnswer(qint64 after);

    // Status codes as the address-book check writes them.
    enum class Presence { Unknown, NotConnected, InCall, Connected };
    Presence presence(const Subscriber& s, qint64 now) const;
    // The peer, or the address a trusted proxy forwards for.
    QHostAddress clientAddress(const HttpRequest& r) const;

private:
    enum class Auth { Accepted, Refused, StorageFailed };
    // For the client's pages: no value when accepted, else the answer to send
    // ("ERREUR", or the storage failure).
    std::optional<HttpResponse> refusedClient(const HttpRequest& r, const QString& ntiText,
                                              const QString& password, bool session,
                                              Subscriber* subscriber);
    // session: the request belongs to a logged-on client (a look-up, a call's
    // end), which keeps working from the address it logged on from.
    Auth authenticate(const QString& ntiText, const QString& password, const QHostAddress& peer,
                      bool session, Subscriber* out);
    bool recordFailure(const QString& pairKey, const QString& addressKey, qint64 now);

    HttpResponse logOn(const HttpRequest& r, const class QueryString& q);
    HttpResponse lookUp(const HttpRequest& r, const QueryString& q, bool caller);
    HttpResponse callEnd(const HttpRequest& r, const QueryString& q, bool closing);
    HttpResponse statusCheck(const QueryString& q);
    HttpResponse contactInfo(const QueryString& q);

    HttpResponse rendezvousHello(const HttpRequest& r);
    HttpResponse rendezvousSend(const HttpRequest& r);
    // The hash of the request's token (and its "after"), or the answer that
    // refuses the request's form.
    std::optional<HttpResponse> rendezvousToken(const HttpRequest& r, QByteArray* tokenHash,
                                                qint64* after);
    void sweepRendezvous(qint64 now);

    HttpResponse signUpPage(const HttpRequest& r);
    HttpResponse messagePage(const HttpRequest& r);
    HttpResponse readMessagesPage(const HttpRequest& r);
    HttpResponse newVersionPage();
    HttpResponse homePage();
    HttpResponse searchPage(const HttpRequest& r);

    DirectoryShared& m_shared;
    DirectoryStore m_store;
    quint64 m_rendezvousWrites = 0;
};

// Rendezvous answers: a JSON object, UTF-8.
HttpResponse jsonAnswer(const class QJsonObject& object, int status = 200);
HttpResponse jsonError(const char* error, int status);

// Client answers: lines joined by CR LF after "<body>", Windows-1252.
HttpResponse clientAnswer(const QStringList& lines, int status = 200);
HttpResponse badRequest(const QString& why);
QString htmlEscape(const QString& text);
// Control characters out, blanks trimmed, cut to maxLength characters.
QString cleanText(const QString& text, int maxLength, bool keepNewLines = false);
// Names go to the client byte for byte and it shows them as they are; a page
// that opens one of its answers must find no markup in them.
bool acceptableName(const QString& name);
// -1, 0, 1 as a is older, equal, newer than b; dotted decimal, missing parts 0.
int compareVersions(const QString& a, const QString& b);

}  // namespace directory
