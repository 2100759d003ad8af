/*
 * Encodes and parses the message protocol's length-prefixed fields and runs both of its ends on
 * top of the socket session and general server components. The client converts and encodes the
 * sender name and text before it connects, writes both fields once Connect reports success, then
 * reads the fixed reply and ends in finish, which disconnects and reports through OnMessageDone
 * and the stored callback. The server parses both fields through its blocking ServeRead, writes
 * the reply, and only then hands the message to the listening instance, which posts OnMSG to its
 * own thread.
 */
#include "net/msgprotocol.h"

#include "net/log.h"

#include <algorithm>
#include <limits>

#include "text/ansi.h"

namespace msgwire {

QByteArray encodeField(const QByteArray& bytes) {
    Q_ASSERT(bytes.size() <= kMaxField);
    // The decimal count is padded with zeros to kLengthSize, e.g. the 3 bytes "RAC" give
    // "0003RAC"; counts up to kMaxField fit in four digits, which is why callers check the size
    // first.
    QByteArray out = QByteArray::number(bytes.size()).rightJustified(kLengthSize, '0');
    out.append(bytes);
    return out;
}

// Scans like the grammar in the header: leading spaces, an optional sign, an optional "$" or "0x"
// prefix, then digits to the very end. E.g. "0012" gives 12, " -12" gives -12, "$0FF" gives 255
// and "0x1F" gives 31.
std::optional<int> strToInt(const QByteArray& text) {
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Nothing left after the blanks, sign and prefix, e.g. "   +" or "  0x", is not a number.
    if (i == n)
        return std::nullopt;
    qint64 value = 0;
    for (; i < n; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        // The bound is INT_MAX + 1 so that "-2147483648" still negates to INT_MIN; checking after
        // every digit keeps the 64-bit value from overflowing.
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // Catches the positive INT_MAX + 1 that the loop's bound let through.
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        return std::nullopt;
    return static_cast<int>(value);
}

namespace {

// A field's length, or nullopt when the exchange must end.
std::optional<int> readLength(const ReadExact& read) {
    // Fewer than four bytes means the peer closed before the length was complete.
    const QByteArray field = read(kLengthSize);
    if (field.size() != kLengthSize)
        return std::nullopt;
    const std::optional<int> length = strToInt(field);
    // Capping at kMaxField means read is never asked for more than 9999 bytes, whatever the peer
    // announces.
    if (!length || *length > kMaxField)
        return std::nullopt;
    // A negative length such as "-005" becomes 0, so the field is empty and no bytes are read for
    // it.
    return std::max(*length, 0);
}

std::optional<QByteArray> readField(const ReadExact& read) {
    const std::optional<int> length = readLength(read);
    if (!length)
        return std::nullopt;
    // A zero length returns at once, so read is never asked for zero bytes.
    if (*length == 0)
        return QByteArray();
    QByteArray bytes = read(*length);
    // A short read means the peer closed in the middle of the field.
    if (bytes.size() != *length)
        return std::nullopt;
    return bytes;
}

}  // namespace

// The name comes first, then the text; either one failing gives nullopt, and the server then
// writes no reply.
std::optional<Fields> readFields(const ReadExact& read) {
    std::optional<QByteArray> from = readField(read);
    if (!from)
        return std::nullopt;
    std::optional<QByteArray> msg = readField(read);
    if (!msg)
        return std::nullopt;
    return Fields{std::move(*from), std::move(*msg)};
}

}  // namespace msgwire

// ---- TMsgClient ----------------------------------------------------------

TMsgClient::TMsgClient(QObject* parent) : TSocketSession(parent) {
    // Every client starts on the protocol's port.
    setPort(msgwire::kPort);
}

void TMsgClient::SendMsg(const QString& text, SendDone done) {
    // done is captured by reference and moved into the queued call, so failLater may run at most
    // once and only on a path that does not keep done; the callback then always comes from the
    // event loop.
    auto failLater = [this, &done](const TSockFailure& failure) {
        QMetaObject::invokeMethod(
            this,
            [this, done = std::move(done), failure] {
                emit OnMessageDone(this, QString(), failure);
                if (done)
                    done(QString(), failure);
            },
            Qt::QueuedConnection);
    };
    // The new request is refused while an exchange is running or the socket is still open; the
    // running exchange keeps its own m_done.
    if (m_busy || Connected()) {
        failLater(TSockFailure::sock(QString::fromUtf8(sockerr::kAlreadyConnected)));
        return;
    }
    // Both texts become Windows-1252 bytes, and the limit below counts those bytes, not
    // characters.
    const QByteArray name = ansi::fromUnicode(m_fromName);
    const QByteArray body = ansi::fromUnicode(text);
    if (name.size() > msgwire::kMaxField || body.size() > msgwire::kMaxField) {
        // A longer field would need five digits, which the peer misreads.
        failLater(TSockFailure::sock(sockerr::errorText(sockerr::MessageTooLong),
                                     sockerr::MessageTooLong));
        return;
    }
    // Set before Connect so a second SendMsg during the connect is refused.
    m_busy = true;
    m_done = std::move(done);
    // Encoded now and kept until connected() runs, since Connect completes only later from the
    // event loop.
    m_wireName = msgwire::encodeField(name);
    m_wireText = msgwire::encodeField(body);
    Connect([this](const TSockFailure& failure) { connected(failure); });
}

void TMsgClient::connected(const TSockFailure& failure) {
    // A failed connect has already closed its socket, so finish is told not to disconnect, which
    // also skips OnDisconnect.
    if (failure) {
        finish({}, failure, false);
        return;
    }
    // SendBuffer throws at once, e.g. EAbortError after a Cancel; bytes the socket could not take
    // yet are queued and sent in order.
    try {
        SendBuffer(m_wireName);
        SendBuffer(m_wireText);
    } catch (const ESockError& e) {
        finish({}, TSockFailure::fromException(e), true);
        return;
    }
    emit OnMessageSent(this);
    // A peer that closes before 16 bytes gives a shorter reply with no failure, e.g. an empty one.
    Read(msgwire::kReplySize, [this](const QByteArray& reply, const TSockFailure& readFailure) {
        finish(reply, readFailure, true);
    });
}

// Ends every exchange: the disconnect (and its OnDisconnect) comes first, then both completions.
void TMsgClient::finish(const QByteArray& reply, const TSockFailure& failure, bool disconnect) {
    m_wireName.clear();
    m_wireText.clear();
    if (disconnect)
        Disconnect();
    // Cleared before the callbacks run, so a callback may start the next SendMsg.
    m_busy = false;
    // Moved out and nulled first, so a SendMsg from inside the callback can store its own
    // callback.
    SendDone done = std::move(m_done);
    m_done = nullptr;
    const QString text = ansi::toUnicode(reply);
    if (failure)
        qCDebug(lcNet).noquote() << "message to" << Host() << "failed:" << failure.text();
    emit OnMessageDone(this, text, failure);
    if (done)
        done(text, failure);
}

// While still resolving or connecting this does nothing; a time-out still ends the connect through
// TimeoutFired's own settleLater.
void TMsgClient::Abort() {
    if (!Connected())
        return;
    // Cancel queues the settle that ends a pending Read with the abort failure; Disconnect then
    // closes the socket, so finish's own Disconnect finds nothing left to close.
    Cancel();
    Disconnect();
}

// ---- TMsgServer ----------------------------------------------------------

TMsgServer::TMsgServer(QObject* parent) : TGeneralServer(parent) {
    // Every server starts on the protocol's port.
    setPort(msgwire::kPort);
}

// Builds the per-connection instances that CreateConnection hands out.
TMsgServer::TMsgServer(ConnectionTag tag) : TGeneralServer(tag) {
    setPort(msgwire::kPort);
}

TMsgServer::~TMsgServer() {
    // The serve threads deliver to this object: they end before it goes.
    StopServing();
}

TGeneralServer* TMsgServer::CreateConnection() const {
    // Each accepted connection gets a fresh instance of the same type, built with the tag
    // constructor.
    return new TMsgServer(ConnectionTag{});
}

// Runs on a serve thread, where ServeRead blocks until the count is there or the stream ends.
void TMsgServer::Serve() {
    const std::optional<msgwire::Fields> fields =
        msgwire::readFields([this](int n) { return ServeRead(n); });
    // A malformed or cut-short message ends here with no reply and no OnMSG.
    if (!fields)
        return;
    MarkEngaged();
    // The reply goes out before the delivery, so OnMSG always follows a written reply.
    ServeWrite(QByteArray(msgwire::kReply, msgwire::kReplySize));
    // Delivered to the listening instance, because this connection's instance is gone by the time
    // OnMSG is handled.
    static_cast<TMsgServer*>(Server())->deliver(ansi::toUnicode(fields->from),
                                                ansi::toUnicode(fields->msg), RemoteAddress());
    // After the reply, waits for the client's close, bounded by the serve time-out.
    setServeDeadline(ServeTimeOut());
    WaitForClose();
}

void TMsgServer::deliver(const QString& from, const QString& msg, const QHostAddress& peer) {
    qCDebug(lcNet).noquote() << "message from" << peer.toString() << from << ":" << msg;
    // Called on a serve thread; the UI thread raises the event. Posting keeps
    // the order in which the exchanges got here.
    QMetaObject::invokeMethod(
        this, [this, from, msg, peer] { emit OnMSG(this, from, msg, peer); }, Qt::QueuedConnection);
}
