#pragma once
// The client's side of the directory server: sends the requests of directoryrequests.h through
// its HTTP component, one at a time, and reads the answers into the ClientSession.
//
// Nothing here blocks. Each operation takes a continuation that runs once its answer or its
// failure is in; requests made meanwhile wait in a FIFO queue and start in order, so that a
// request never receives the answer of another. A failed request (no connection, the HTTP
// component's time-out, an answer without a readable line) ends only itself: the next in the
// queue still runs. The continuation runs after the session fields are set (RequestKind,
// RequestState, AnswerLines) and before the next queued request starts, and it receives the
// answer read into its type (directoryrequests.h); only this class sees raw paths and lines.
//
// Identity: Logon and Logoff take the NTI and password they send. LookUpNti and ReportCallEnd
// send the client's current identity (core/identity.h), whose NTI is also the one shown after
// a log-on.
//
// A log-on that gets no answer, or a server error, asks the user: "Réessayer" sends it again,
// "Continuer hors ligne" leaves the client offline, "Quitter" emits terminateRequested. Offline,
// the same log-on is sent again every retry interval without a word, until the directory
// answers it (accepted or refused) or another log-on is sent.
//
// Messages go through Prompts; pages for the browser leave as pageRequested with full http(s)
// URLs: the application opens them, a headless user ignores them.

#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "core/calltimers.h"
#include "core/clientsession.h"
#include "core/directoryrequests.h"
#include "core/identity.h"
#include "net/httpfetch.h"

class Prompts;

class DirectoryClient : public QObject {
    Q_OBJECT
public:
    using Identity = ::Identity;

    enum class LogonResult {
        Accepted,       // LoginAccepted is true
        Refused,        // "ERREUR": LoginAccepted is false
        ServerFailure,  // "error" in line 0: the user chose offline or to quit
        Unreachable,    // no readable answer: the user chose offline or to quit
    };
    static constexpr int kRetryMs = 30000;

    // Request kinds, as stored in ClientSession::RequestKind.
    static constexpr int kLogon = 1;
    static constexpr int kLookUp = 2;
    static constexpr int kClosing = 3;
    static constexpr int kAddressBook = 4;

    DirectoryClient(ClientSession& session, Prompts& prompts, TimerSource& timers = systemTimers(),
                    QObject* parent = nullptr);
    ~DirectoryClient() override;

    void setServer(const directory::ServerAddress& server) { m_server = server; }
    directory::ServerAddress server() const { return m_server; }
    // The identity lives elsewhere and outlives the client; none: an empty one.
    void setIdentity(const Identity* identity) { m_identity = identity; }
    // The HTTP component's deadline for each request (15 s unless set).
    void setTimeoutMs(int ms) { m_http.setTimeoutMs(ms); }
    // For the component's properties only: fetches go through the calls below.
    THTTPFetch& http() { return m_http; }

    // Full URL of a request path or page on the directory server.
    QString urlFor(const QString& path) const { return m_server.base() + path; }
    bool isBusy() const { return m_current.has_value(); }
    // The user chose to go on without the directory; log-ons are retried meanwhile.
    bool offline() const { return m_offline; }
    void setRetryIntervalMs(int ms) { m_retryMs = ms; }
    int queuedRequests() const { return static_cast<int>(m_queue.size()); }

    // Log-on with this identity and address; sets LoginAccepted. On a failure it asks the user
    // (see above); done runs once the log-on is answered or the user chose offline or to quit.
    void Logon(const QString& nti, const QString& password, const QString& address,
               std::function<void(LogonResult)> done = {});
    // The own address the last accepted log-on reported (empty before one): the
    // address peers are told to expect our messages from.
    QString reportedAddress() const { return m_reportedAddress; }
    // The other subscriber's presence, address and name, asked on the caller's or the callee's
    // page; a failed request reads as a server error.
    void LookUpNti(directory::LookUpPage page, const QString& otherNti,
                   std::function<void(const directory::LookUpAnswer&)> done);
    // The answers are not read; done runs once the request has ended either way.
    void Logoff(const QString& nti, const QString& password, std::function<void()> done = {});
    void ReportCallEnd(std::function<void()> done = {});
    // The presence of at most kMaxNtisPerCheck NTIs, in their order, as far as the answer goes;
    // empty when the check failed as a whole (see directory::readAddressBookCheck).
    void CheckPresence(const QList<qint32>& ntis,
                       std::function<void(const std::optional<QList<directory::Presence>>&)> done);
    // A subscriber's names for the address book, the NTI sent as typed.
    void GetContactDetails(const QString& nti,
                           std::function<void(const directory::ContactDetails&)> done);
    void OpenTMailPage(const QString& nti);
    // Asks for a page of the directory server in the browser (pageRequested).
    void openPage(const QString& path);

public slots:
    void HTTPDoneString(THTTPFetch* sender, const QString& result);
    void HTTPError(THTTPFetch* sender);

signals:
    // The own NTI as the main window shows it (Label63): the NTI once logged on, or
    // "Connexion impossible".
    void ownNtiChanged(const QString& text);
    // The application is to end (the log-on failed and the user chose "Quitter").
    void terminateRequested();
    // Going offline, or back: a log-on was answered again.
    void offlineChanged(bool offline);

    // A page of the directory server for the user's browser.
    void pageRequested(const QUrl& url);

private:
    struct Answer {
        bool answered = false;  // RequestState 1; false for -1
        QStringList lines;      // the answer's lines (after CheckLookUpAnswer for a look-up)
    };
    using AnswerHandler = std::function<void(const Answer&)>;
    struct Request {
        int kind = 0;
        QString path;
        AnswerHandler done;
        QString nti;  // the NTI a log-on sent: the messages page is opened for it
    };

    // Sends one request of the given kind and calls done with its outcome (queued when another
    // request is outstanding).
    void WaitForAnswer(int kind, const QString& path, AnswerHandler done);
    void enqueue(Request request);
    void startNext();
    void complete(bool answered);
    void CheckLogonAnswer();
    void CheckLookUpAnswer();
    struct LogonRequest {
        QString nti, password, address;
    };
    // quiet: a retry while offline, which asks nothing and has no continuation.
    void sendLogon(const LogonRequest& logon, bool quiet, std::function<void(LogonResult)> done);
    void setOffline(bool offline);
    Identity identity() const;

    ClientSession& m_session;
    Prompts& m_prompts;
    THTTPFetch m_http;
    directory::ServerAddress m_server;
    const Identity* m_identity = nullptr;
    std::optional<Request> m_current;
    QQueue<Request> m_queue;
    bool m_offline = false;
    int m_retryMs = kRetryMs;
    LogonRequest m_lastLogon;
    QString m_reportedAddress;
    int m_logonGeneration = 0;  // a newer log-on supersedes a retry's answer
    std::unique_ptr<CallTimer> m_retry;
};
