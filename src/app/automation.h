#pragma once
// The automation endpoint: a local socket speaking JSON, one object per line
// each way, through which tests and scripts drive the windows as a person
// would and read what they show.
//
//   request  := {"op": "windows" | "get" | "click" | "set" | "select" | "press"
//                      | "session" | "quit", ...}
//   response := {"ok": true, ...} | {"ok": false, "error": "..."}
//
// Requests are served on the UI thread between events, modal dialogs
// included. Actions that may open a modal dialog run after their answer is
// written, so the client never blocks inside a request.

#include <QJsonObject>
#include <QLocalServer>
#include <QPointer>
#include <functional>

class QLocalSocket;
class QWidget;

class Automation : public QObject {
    Q_OBJECT
public:
    using SessionReader = std::function<QJsonObject()>;

    Automation(SessionReader session, std::function<void()> quit, QObject* parent = nullptr);
    // Listens at path (a stale socket file is replaced). False with error set
    // when that is impossible.
    bool listen(const QString& path, QString* error);

    // One request, one answer: the same path the socket takes, for in-process tests.
    QJsonObject handle(const QJsonObject& request);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);

    QJsonObject windows() const;
    QJsonObject get(const QJsonObject& request) const;
    QJsonObject click(const QJsonObject& request);
    QJsonObject set(const QJsonObject& request);
    QJsonObject select(const QJsonObject& request);
    QJsonObject press(const QJsonObject& request);
    QObject* find(const QJsonObject& request, QString* error) const;

    QLocalServer m_server;
    SessionReader m_session;
    std::function<void()> m_quit;
};
