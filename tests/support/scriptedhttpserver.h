/*
 * Each connection parses its request from a buffer that its readyRead handler keeps between calls.
 * Once the head and the Content-Length body have arrived, the handler detaches, records the
 * request and takes a reply. The reply is written piece by piece from single-shot timers owned by
 * the server, and a pointer guard ends the chain if the socket object is deleted. Sockets become
 * children of the server, so they are deleted with it.
 */
#pragma once
// A loopback HTTP server whose answers a test scripts byte for byte: each accepted request
// takes the next scripted reply (or the fallback), written in pieces with pauses between, then
// the connection closes. A "silent" reply never answers. Every request is recorded.

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

struct ScriptedReply {
    QList<QByteArray> pieces;
    int gapMs = 0;        // pause between pieces
    bool silent = false;  // read the request, never answer

    // A whole response; without Content-Length the end of the body is the close.
    static ScriptedReply http(int status, const QByteArray& body, bool withLength = true,
                              const QByteArray& extraHeaders = {}) {
        // The reason phrase is "Status" for every code. extraHeaders is spliced in before the
        // optional length and the blank line, so each of its lines must end in CRLF itself.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n" +
                          "Content-Type: text/html\r\nConnection: close\r\n" + extraHeaders;
        if (withLength)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += "\r\n";
        // A single piece with no gap, so the whole response goes out in one write.
        return ScriptedReply{{head + body}, 0, false};
    }
    static ScriptedReply html(const QByteArray& bodyLines) {
        return http(200, "<html><head><title>x</title></head>\r\n<body>\r\n" + bodyLines +
                             "</body>\r\n</html>\r\n");
    }
    // With no pieces and silent set, the request is still recorded, but the connection stays open
    // until the client gives up.
    static ScriptedReply never() { return ScriptedReply{{}, 0, true}; }
};

struct RecordedRequest {
    QByteArray method;
    QByteArray target;  // as in the request line
    QByteArray head;    // request line and headers
    QByteArray body;
    // The match ignores case and takes the first header with that name. Splitting on LF leaves a
    // CR at each line end, which trimmed() drops. A missing header gives an empty array.
    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

class ScriptedHttpServer {
public:
    ScriptedHttpServer() {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
        // Listens on an ephemeral loopback port; a failed listen shows only through isListening().
        m_server.listen(QHostAddress::LocalHost);
    }
    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QString base() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
    void enqueue(const ScriptedReply& reply) { m_replies.append(reply); }
    ScriptedReply fallback = ScriptedReply::http(200, "fallback");
    QList<RecordedRequest> requests;
    int connections = 0;
    int closedConnections = 0;  // ended by either side

    // A port on loopback where nothing listens.
    static quint16 closedPort() {
        // The probe closes when it goes out of scope, so the port it was given is unused
        // afterwards, unless something else takes it in the meantime.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return probe.serverPort();
    }

private:
    void serve(QTcpSocket* socket) {
        ++connections;
        socket->setParent(&m_server);
        QObject::connect(socket, &QTcpSocket::disconnected, socket,
                         [this] { ++closedConnections; });
        // Shared by copies of the handler, so bytes from successive readyRead calls accumulate
        // until the whole request is present.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            RecordedRequest request;
            // Keeps the CRLF of the last header line, so header() sees every line terminated; the
            // body starts at end + 4, past the blank line.
            request.head = buffer->left(end + 2);
            const QList<QByteArray> words =
                request.head.left(request.head.indexOf('\r')).split(' ');
            request.method = words.value(0);
            request.target = words.value(1);
            // A missing or non-numeric Content-Length reads as 0, so the request is complete at
            // the end of its head. For example, a head ending at offset 100 with Content-Length: 5
            // waits until 109 bytes have arrived.
            const int length = request.header("Content-Length").toInt();
            if (buffer->size() < end + 4 + length)
                return;
            request.body = buffer->mid(end + 4, length);
            // Bytes that arrive later on this connection are ignored, so each connection serves
            // one request.
            QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
            requests.append(request);
            // Replies pair with requests in arrival order across all connections, not per
            // connection.
            const ScriptedReply reply = m_replies.isEmpty() ? fallback : m_replies.takeFirst();
            if (!reply.silent)
                write(socket, reply, 0);
        });
    }
    void write(QTcpSocket* socket, const ScriptedReply& reply, int index) {
        if (index >= reply.pieces.size()) {
            // Closing after the last piece marks the end of the body for a reply sent without
            // Content-Length.
            socket->disconnectFromHost();
            return;
        }
        socket->write(reply.pieces.at(index));
        socket->flush();
        QPointer<QTcpSocket> guard(socket);
        // The reply is captured by value, so its pieces stay available for the later calls. Even
        // with gapMs 0, the next piece waits for the event loop.
        QTimer::singleShot(reply.gapMs, &m_server, [this, guard, reply, index] {
            if (guard)
                write(guard, reply, index + 1);
        });
    }

    QTcpServer m_server;
    QList<ScriptedReply> m_replies;
};
