#pragma once
// The client's side of the directory's rendezvous pages: how a capable client
// hears of calls when it cannot be reached directly.
//
//   POST /rv/hello  NTI=&pass= (form, UTF-8)
//        200 {"v":1,"token":T,"poll":S,"turn":{"uri":"turn:H:P","username","password","ttl"}|null}
//        403 refused; 404 (a directory without the pages)
//   GET  /rv/poll?token=T&after=N
//        200 {"messages":[{"id","from","kind","call","body"}],"last":N[,"replaced":true]}
//        401 {"error":"token"}: say hello again
//   POST /rv/send?token=T  {"to","kind","call","body"} (JSON)
//        200 {"id":N}; 403 not-looked-up | no-call; 404 not-capable; 429 full; 401 token
//
// After start(): hello, then one poll held open at all times. An answered poll
// is followed at once by the next, which acknowledges what was delivered
// ("after"); errors back off 1, 2, 4 .. 30 s; a 401 brings a hello again (a
// restarted directory may have forgotten every token), and so does every
// 12 h, which renews the relay credentials. A directory without the pages
// (404) or that refuses the hello is asked again after some minutes; ready()
// stays false meanwhile and the original route is the only one.
//
// Lives on the UI thread. Every request has a time-out; answers are read up
// to 64 KiB and parsed defensively.

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace rendezvous {
struct Relay {
    QString host;  // empty: none
    quint16 port = 0;
    QString username, password;
};
struct Message {
    qint64 id = 0;
    qint32 from = 0;
    QString kind;
    QString call;
    QJsonObject body;
};
enum class SendResult { Sent, NotCapable, NotLookedUp, NoCall, Full, Failed };

// The pacing of the client; tests shorten it.
struct Timing {
    int requestMs = 15000;        // hello and send
    int pollGraceMs = 10000;      // beyond the poll time the directory names
    int firstBackoffMs = 1000;    // doubled after each error in a row...
    int maxBackoffMs = 30000;     // ...up to this
    int slowRetryMs = 5 * 60000;  // after a 404 or a refused hello
    qint64 helloEveryMs = 12LL * 3600 * 1000;
};
}  // namespace rendezvous

Q_DECLARE_METATYPE(rendezvous::Message)

class RendezvousClient : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;

    explicit RendezvousClient(QNetworkAccessManager& http, QObject* parent = nullptr);
    ~RendezvousClient() override;

    // The same directory as the log-on: "http(s)://host:port".
    void setDirectory(const QUrl& base);
    void setTiming(const rendezvous::Timing& timing) { m_timing = timing; }

    // After every accepted log-on. Starting again drops the previous session.
    void start(qint32 nti, const QString& password);
    void stop();
    // The hello was accepted: the new route may be tried.
    bool ready() const { return !m_token.isEmpty(); }
    std::optional<rendezvous::Relay> relay() const { return m_relay; }
    // done runs once, later, on this thread (Failed when not ready).
    void send(qint32 to, const QString& kind, const QString& call, const QJsonObject& body,
              std::function<void(rendezvous::SendResult)> done);

Q_SIGNALS:
    void readyChanged(bool ready);
    // In id order, each message once.
    void received(const rendezvous::Message& message);

private:
    enum class Outcome { Answer, Timeout, Failed };
    // Sends a request bounded in time and size; handler gets status and body.
    QNetworkReply* request(const QByteArray& verb, const QUrl& url, const QByteArray& contentType,
                           const QByteArray& body, int timeoutMs,
                           std::function<void(int status, const QByteArray& body)> handler);
    QUrl pageUrl(const QString& path, const QList<QPair<QString, QString>>& query) const;
    void hello();
    void onHello(int status, const QByteArray& body);
    void poll();
    void onPoll(int status, const QByteArray& body);
    void retryLater(int ms);
    int nextBackoff();
    void setToken(const QByteArray& token);

    QNetworkAccessManager& m_http;
    rendezvous::Timing m_timing;
    QUrl m_base;
    qint32 m_nti = 0;
    QString m_password;
    bool m_running = false;
    quint64 m_generation = 0;  // a stop or a start makes older answers moot
    QByteArray m_token;
    std::optional<rendezvous::Relay> m_relay;
    int m_pollSeconds = 25;
    qint64 m_after = 0;  // delivered up to here; the next poll acknowledges it
    int m_backoffMs = 0;
    bool m_helloInFlight = false;
    QPointer<QNetworkReply> m_pollReply;
    QTimer m_retry;       // the next hello or poll after an error
    QTimer m_helloTimer;  // the periodic hello
};
