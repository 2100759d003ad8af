#pragma once
// The echo-test subscriber: logs on to the directory as an ordinary client
// and stays logged on, answers calls on port 6711 and returns voice on port
// 9555, one EchoCall per caller and up to maxCalls callers at once, and logs
// one line per call (category brivox.echo). Messages and datagrams go to the
// call of the address they come from; one address holds one call. Past the
// bound (the directory answers "EnCom" there, so only a directory that
// miscounted lets one through) a confirmed offer is answered "NOK".

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

#include "core/clientsession.h"
#include "core/directoryclient.h"
#include "core/prompts.h"
#include "echo/echocall.h"
#include "net/msgprotocol.h"
#include "voice/tudpsocket.h"

Q_DECLARE_LOGGING_CATEGORY(lcEcho)

struct EchoOptions {
    QString directory = QStringLiteral("127.0.0.1:8711");
    QString address;  // own IPv4 address; the machine's when empty
    QString nti = QStringLiteral("1000");
    QString password;
    EchoSettings call;
    // While idle the log-on is repeated this often, so that a directory that
    // restarted or forgot us knows us again; a failed one sooner.
    int refreshMs = 300000;
    int retryMs = 5000;
    int maxCalls = 50;
};

// Questions the directory client would put to a user: logged, answered "no".
class LogPrompts : public Prompts {
public:
    Answer ask(Kind kind, const QString& text, Buttons buttons) override;
};

class EchoService : public QObject, public EchoServices {
    Q_OBJECT
public:
    explicit EchoService(EchoOptions options, QObject* parent = nullptr);
    ~EchoService() override;

    // Listens on 6711, binds 9555 and starts logging on. False with a reason
    // when a port cannot be had or an option is unusable.
    bool start(QString* error);
    // Hangs up a call in progress, logs off, then runs done (within a bound).
    void stop(std::function<void()> done);

    bool loggedOn() const { return m_loggedOn; }
    // Calls past their offer and not yet over.
    int activeCalls() const;

    // EchoServices
    void lookUp(directory::LookUpPage page, const QString& nti,
                std::function<void(const directory::LookUpAnswer&)> done) override;
    void reportCallEnd() override;
    void sendSignal(const QString& host, const QString& text, std::function<void()> written,
                    std::function<void(const QString&)> done) override;
    void sendDatagram(const QString& host, const QByteArray& bytes) override;

private:
    void logOn();
    void logCall(const EchoCall::Summary& s);
    void message(const QString& text, const QHostAddress& from);
    EchoCall* callFrom(const QHostAddress& from) const;
    EchoCall* idleCall(bool busy);
    bool allIdle() const;

    EchoOptions m_options;
    ClientSession m_session;
    Identity m_identity;
    LogPrompts m_prompts;
    DirectoryClient m_directory;
    TMsgServer m_msgServer;
    TUDPSocket m_udp;
    QList<EchoCall*> m_calls;              // children, idle ones reused
    QHash<quint32, EchoCall*> m_byCaller;  // the calls in progress, by caller's address
    QTimer m_refresh;
    bool m_loggedOn = false;
    std::optional<DirectoryClient::LogonResult> m_lastLogOn;
    bool m_logOnPending = false;
    bool m_stopping = false;
};
