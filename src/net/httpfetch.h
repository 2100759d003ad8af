#pragma once
// One HTTP request at a time, its body handed back as text.
//
// URL grammar accepted by Fetch (requestUrl):
//   url  = [ ("http://" | "https://") ] host [ ":" port ] path
//   host = name | IPv4 | "[" IPv6 "]"
//   path = "/" *any
// The scheme is matched in any letter case; the host and port are everything
// before the first "/", read by QUrl; the path, query included, is sent byte
// for byte: Windows-1252, with what is not printable ASCII escaped.
// A URL without "/" names no host and fails.
//
// Outcome of one Fetch: OnProgress after every piece of up to 1,025 bytes read, then exactly one
// of OnDoneString (a non-empty body, whatever the status) or OnError (no connection, no body, a
// body over 1 MiB, a missing Content-Length while BinaryData is set, the time-out, Abort).
// Bytes of the body are Windows-1252; a POST body is sent in Windows-1252 too.

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkReply;

class THTTPFetch : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString AcceptTypes READ acceptTypes WRITE setAcceptTypes)
    Q_PROPERTY(QString Agent READ agent WRITE setAgent)
    Q_PROPERTY(bool BinaryData READ binaryData WRITE setBinaryData)
    Q_PROPERTY(QString URL READ url WRITE setUrl)
    Q_PROPERTY(bool UseCache READ useCache WRITE setUseCache)
    Q_PROPERTY(QString UserName READ userName WRITE setUserName)
    Q_PROPERTY(QString Password READ password WRITE setPassword)
    Q_PROPERTY(QString PostQuery READ postQuery WRITE setPostQuery)
    Q_PROPERTY(QString Referer READ referer WRITE setReferer)
    Q_PROPERTY(int TimeoutMs READ timeoutMs WRITE setTimeoutMs)

public:
    static constexpr int kDefaultTimeoutMs = 15000;
    static constexpr int kMaxBody = 1024 * 1024;
    static constexpr int kPiece = 1025;

    // The URL as it is requested: scheme, host and port always set; invalid when the URL names
    // no usable host or port.
    static QUrl requestUrl(const QString& url);

    explicit THTTPFetch(QObject* parent = nullptr);
    ~THTTPFetch() override;  // aborts a running fetch without reporting it

    QString acceptTypes() const { return m_acceptTypes; }
    void setAcceptTypes(const QString& v) { m_acceptTypes = v; }
    QString agent() const { return m_agent; }
    void setAgent(const QString& v) { m_agent = v; }
    bool binaryData() const { return m_binaryData; }
    void setBinaryData(bool v) { m_binaryData = v; }
    QString url() const { return m_url; }
    void setUrl(const QString& v) { m_url = v; }
    bool useCache() const { return m_useCache; }
    void setUseCache(bool v) { m_useCache = v; }
    QString userName() const { return m_userName; }
    void setUserName(const QString& v) { m_userName = v; }
    QString password() const { return m_password; }
    void setPassword(const QString& v) { m_password = v; }
    QString postQuery() const { return m_postQuery; }
    void setPostQuery(const QString& v) { m_postQuery = v; }
    QString referer() const { return m_referer; }
    void setReferer(const QString& v) { m_referer = v; }
    // Whole-fetch deadline, from Fetch to the last byte.
    int timeoutMs() const { return m_timeoutMs; }
    void setTimeoutMs(int v) { m_timeoutMs = v; }

    bool isBusy() const { return m_busy; }
    // Outcome of the last finished fetch.
    bool lastSucceeded() const { return m_lastSucceeded; }

    // Starts fetching URL and returns at once; dropped (no event) while a fetch runs. The
    // properties are copied now: changing them affects only the next fetch.
    void Fetch();
    // Ends a running fetch; OnError is raised before Abort returns. Idle: nothing happens.
    void Abort();

signals:
    // totalSize is the Content-Length, 0 when the response has none.
    void OnProgress(THTTPFetch* sender, int totalSize, int readed);
    void OnDoneString(THTTPFetch* sender, const QString& result);
    void OnError(THTTPFetch* sender);

private:
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void finish(bool ok);
    void dropReply();

    QString m_acceptTypes = QStringLiteral("*/*");
    QString m_agent = QStringLiteral("Brivox HTTPFetch");
    bool m_binaryData = false;
    QString m_url;
    bool m_useCache = false;
    QString m_userName;
    QString m_password;
    QString m_postQuery;
    QString m_referer;
    int m_timeoutMs = kDefaultTimeoutMs;

    QNetworkAccessManager m_nam;
    QPointer<QNetworkReply> m_reply;
    QTimer m_deadline;
    QTimer m_failSoon;  // a URL that cannot be fetched still reports later, never from Fetch
    bool m_busy = false;
    bool m_lastSucceeded = false;
    bool m_authTried = false;
    QString m_fetchUser;
    QString m_fetchPassword;
    int m_contentLength = 0;
    QByteArray m_body;
};
