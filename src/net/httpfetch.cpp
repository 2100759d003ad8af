#include "net/httpfetch.h"

#include "net/log.h"

#include <QAuthenticator>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

#include "text/ansi.h"

namespace {

// Qt trusts the system's CA store but not OpenSSL's SSL_CERT_FILE and
// SSL_CERT_DIR, where an operator names a private authority: trust those too.
void trustOpenSslEnvironment() {
    static const bool once = [] {
        if (!QSslSocket::supportsSsl())
            return false;
        const QString file = qEnvironmentVariable("SSL_CERT_FILE");
        const QString dir = qEnvironmentVariable("SSL_CERT_DIR");
        if (file.isEmpty() && dir.isEmpty())
            return false;
        // Adding certificates ends Qt's loading of the system's on demand:
        // keep the system's in the list explicitly.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(QSslConfiguration::systemCaCertificates());
        bool added = false;
        if (!file.isEmpty())
            added |= config.addCaCertificates(file, QSsl::Pem);
        if (!dir.isEmpty())
            added |= config.addCaCertificates(dir + QStringLiteral("/*"), QSsl::Pem,
                                              QSslCertificate::PatternSyntax::Wildcard);
        if (added)
            QSslConfiguration::setDefaultConfiguration(config);
        return added;
    }();
    Q_UNUSED(once);
}

// The path leaves as Windows-1252 bytes; what is not printable ASCII is escaped so that the
// request line stays one line of ASCII. Escapes already present are kept.
QByteArray encodePath(const QString& path) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (char c : ansi::fromUnicode(path)) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F) {
            out.append('%');
            out.append(hex[b >> 4]);
            out.append(hex[b & 0x0F]);
        } else {
            out.append(c);
        }
    }
    return out;
}

bool isHttpStatusError(QNetworkReply::NetworkError e) {
    // Content (2xx codes) and server (4xx codes) errors stand for a status the server sent.
    const int code = static_cast<int>(e);
    return (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
}

}  // namespace

QUrl THTTPFetch::requestUrl(const QString& url) {
    bool secure = false;
    QString rest = url;
    if (rest.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        rest.remove(0, 7);
    } else if (rest.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        rest.remove(0, 8);
        secure = true;
    }
    const qsizetype slash = rest.indexOf(u'/');
    if (slash < 0)
        return {};
    // QUrl reads the host and the port, nothing else: a user name, an empty port after ":" or
    // port 0 names no server.
    const QString authority = rest.left(slash);
    if (authority.contains(u'@') || authority.endsWith(u':'))
        return {};
    QUrl origin((secure ? QStringLiteral("https://") : QStringLiteral("http://")) + authority,
                QUrl::StrictMode);
    if (!origin.isValid() || origin.host().isEmpty() || origin.port() == 0)
        return {};
    origin.setPort(origin.port(secure ? 443 : 80));
    // The path as the request line carries it.
    const QUrl target =
        QUrl::fromEncoded(origin.toEncoded() + encodePath(rest.mid(slash)), QUrl::TolerantMode);
    return target.isValid() ? target : QUrl();
}

THTTPFetch::THTTPFetch(QObject* parent) : QObject(parent) {
    trustOpenSslEnvironment();
    m_deadline.setSingleShot(true);
    m_failSoon.setSingleShot(true);
    m_failSoon.setInterval(0);
    connect(&m_deadline, &QTimer::timeout, this, [this] { finish(false); });
    connect(&m_failSoon, &QTimer::timeout, this, [this] { finish(false); });
    connect(&m_nam, &QNetworkAccessManager::authenticationRequired, this,
            [this](QNetworkReply* reply, QAuthenticator* auth) {
                // One try with the given credentials; a second challenge means they were refused.
                if (reply != m_reply || m_authTried || m_fetchUser.isEmpty())
                    return;
                m_authTried = true;
                auth->setUser(m_fetchUser);
                auth->setPassword(m_fetchPassword);
            });
}

THTTPFetch::~THTTPFetch() {
    m_deadline.stop();
    m_failSoon.stop();
    dropReply();
}

void THTTPFetch::Fetch() {
    if (m_busy)
        return;
    m_busy = true;
    m_body.clear();
    m_contentLength = 0;
    m_authTried = false;
    m_fetchUser = m_userName;
    m_fetchPassword = m_password;

    const QUrl qurl = requestUrl(m_url);
    if (!qurl.isValid()) {
        m_failSoon.start();
        return;
    }

    QNetworkRequest request(qurl);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(
        QNetworkRequest::CacheLoadControlAttribute,
        m_useCache ? QNetworkRequest::PreferCache : QNetworkRequest::AlwaysNetwork);
    if (!m_useCache) {
        request.setRawHeader("Cache-Control", "no-cache");
        request.setRawHeader("Pragma", "no-cache");
    }
    if (!m_agent.isEmpty())
        request.setRawHeader("User-Agent", ansi::fromUnicode(m_agent));
    if (!m_acceptTypes.isEmpty())
        request.setRawHeader("Accept", ansi::fromUnicode(m_acceptTypes));
    if (!m_referer.isEmpty())
        request.setRawHeader("Referer", ansi::fromUnicode(m_referer));
    // The body's bytes as the server sent them: no transparent decompression.
    request.setRawHeader("Accept-Encoding", "identity");

    if (m_postQuery.isEmpty()) {
        m_reply = m_nam.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded"));
        m_reply = m_nam.post(request, ansi::fromUnicode(m_postQuery));
    }
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &THTTPFetch::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &THTTPFetch::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &THTTPFetch::onFinished);
    m_deadline.start(m_timeoutMs);
}

void THTTPFetch::Abort() {
    if (m_busy)
        finish(false);
}

void THTTPFetch::onMetaData() {
    if (!m_reply || !m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    if (!m_reply->hasRawHeader("Content-Length")) {
        if (m_binaryData)
            finish(false);
        return;
    }
    bool ok = false;
    const qint64 length = m_reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
    if (!ok || length < 0 || length > kMaxBody) {
        finish(false);
        return;
    }
    m_contentLength = static_cast<int>(length);
}

void THTTPFetch::onReadyRead() {
    while (m_reply && m_reply->bytesAvailable() > 0) {
        const QByteArray piece = m_reply->read(kPiece);
        if (piece.isEmpty())
            break;
        m_body += piece;
        if (m_body.size() > kMaxBody) {
            finish(false);
            return;
        }
        emit OnProgress(this, m_contentLength, static_cast<int>(m_body.size()));
    }
}

void THTTPFetch::onFinished() {
    onReadyRead();
    if (!m_reply)
        return;  // ended while reading the rest
    const QNetworkReply::NetworkError error = m_reply->error();
    const bool statusReceived =
        m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    const bool complete =
        error == QNetworkReply::NoError || (statusReceived && isHttpStatusError(error));
    finish(complete && !m_body.isEmpty());
}

void THTTPFetch::dropReply() {
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

void THTTPFetch::finish(bool ok) {
    m_deadline.stop();
    m_failSoon.stop();
    dropReply();
    const QString text = ok ? ansi::toUnicode(m_body) : QString();
    m_body.clear();
    // Idle before reporting: a handler may start the next fetch.
    m_busy = false;
    m_lastSucceeded = ok;
    if (ok) {
        qCDebug(lcNet) << "fetch" << m_url << "done," << text.size() << "characters";
        emit OnDoneString(this, text);
    } else {
        qCDebug(lcNet) << "fetch" << m_url << "failed";
        emit OnError(this);
    }
}
