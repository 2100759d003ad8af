/*
 * Runs one call on the rendezvous route as a state machine: the caller moves through Preparing,
 * Offering, AwaitingAnswer and Keyed, the callee through Offered, Answered and Keyed, and reset()
 * brings either back to Idle. Mailbox messages come in through received() and ICE events through
 * the closures built by handlers(). Both paths lead to agreeKeys(), which builds the sealed
 * channel once the peer's public key is known. Each asynchronous callback captures m_generation
 * and does nothing once reset() has bumped it. Signals are sealed once, sent over the ICE path and
 * through the mailbox, and kept in m_pending until an Ack or a mailbox delivery finishes them; the
 * resend and path-watch timers repeat datagrams and confirms meanwhile.
 */
#include "core/rendezvouscall.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtEndian>
#include <utility>

#include "core/log.h"

namespace {

// The first three are the texts passed to failed() for the window; kEnded is the error given to
// signals dropped when a call ends or fails.
const QString kKeyCheckFailed = QStringLiteral("Échec du contrôle de chiffrement");
const QString kNoPath = QStringLiteral("Liaison chiffrée impossible");
const QString kPathLost = QStringLiteral("Liaison chiffrée interrompue");
const QString kEnded = QStringLiteral("call ended");

// Sixteen random bytes from the system generator, as 32 lower-case hex characters; received()
// drops an offer whose id is not exactly this shape.
QString newCallId() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

// Exactly bytes bytes in lower- or upper-case hex, else empty.
QByteArray fromHex(const QJsonValue& v, int bytes) {
    // The pattern admits only hex digits and the length check fixes the size, so bytes = 32 needs
    // exactly 64 digits; a wrong length, a stray character or a non-string value yields an empty
    // array, which every caller treats as absent.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]*$"));
    const QString s = v.toString();
    if (s.size() != 2 * bytes || !hex.match(s).hasMatch())
        return {};
    return QByteArray::fromHex(s.toLatin1());
}

QJsonObject iceJson(const rv::IceCredentials& c) {
    return {{QStringLiteral("ufrag"), c.ufrag},
            {QStringLiteral("pwd"), c.pwd},
            {QStringLiteral("candidates"), QJsonArray::fromStringList(c.candidates)}};
}

std::optional<rv::IceCredentials> iceFrom(const QJsonValue& v) {
    const QJsonObject o = v.toObject();
    rv::IceCredentials c;
    c.ufrag = o.value(QStringLiteral("ufrag")).toString();
    c.pwd = o.value(QStringLiteral("pwd")).toString();
    // An empty or over-long ufrag or pwd rejects the whole credentials, and with them the offer or
    // answer that carried them.
    if (c.ufrag.isEmpty() || c.pwd.isEmpty() || c.ufrag.size() > 256 || c.pwd.size() > 256)
        return std::nullopt;
    // Bad candidates are dropped one at a time instead of failing: empty lines, lines over 256
    // characters and any beyond the first kMaxCandidates kept.
    for (const QJsonValue& candidate : o.value(QStringLiteral("candidates")).toArray()) {
        const QString line = candidate.toString();
        if (!line.isEmpty() && line.size() <= 256 &&
            c.candidates.size() < RendezvousCall::kMaxCandidates)
            c.candidates << line;
    }
    return c;
}

// Offers list every codec the client takes, best first; answers name the
// one chosen. A peer that knows only GSM lists only GSM, and an answer from
// it still names it.
QJsonArray namesOf(const QList<CallCodec>& codecs) {
    QJsonArray names;
    for (CallCodec c : codecs)
        names.append(callcodec::name(c));
    return names;
}

QJsonArray codecsOf(const QJsonObject& body) {
    // A body of any version but 1 yields no codecs, so neither chooseCodec nor chosenCodec finds
    // one and the offer is ignored or the answer fails.
    if (body.value(QStringLiteral("v")).toInt() != 1)
        return {};
    return body.value(QStringLiteral("codecs")).toArray();
}

// The callee's choice: its own best codec that the offer lists; none when
// the offer lists none of them (or is of another version).
std::optional<CallCodec> chooseCodec(const QJsonObject& offer, const QList<CallCodec>& own) {
    const QJsonArray codecs = codecsOf(offer);
    // Walking the own list keeps the callee's order: with own {Opus, GSM} and an offer listing
    // ["GSM", "Opus"], Opus is chosen.
    for (CallCodec c : own)
        if (codecs.contains(callcodec::name(c)))
            return c;
    return std::nullopt;
}

// The caller's reading of the answer: the first codec it names that the
// offer listed.
std::optional<CallCodec> chosenCodec(const QJsonObject& answer, const QList<CallCodec>& offered) {
    // Unknown names and codecs the offer did not list are skipped, so an answer naming something
    // else falls through to the next name or to none.
    for (const QJsonValue& v : codecsOf(answer)) {
        const std::optional<CallCodec> c = callcodec::fromName(v.toString());
        if (c && offered.contains(*c))
            return c;
    }
    return std::nullopt;
}

}  // namespace

// The key-check and reveal-wait timers end the call through fail() when they fire; the resend and
// path-watch timers drive tick() and watchPath().
RendezvousCall::RendezvousCall(RendezvousMailbox& mailbox, IcePathFactory ice, TimerSource& timers,
                               QObject* parent)
    : QObject(parent),
      m_mailbox(mailbox),
      m_iceFactory(std::move(ice)),
      m_resend(timers.create("sealed resend", true, [this] { tick(); })),
      m_keyCheck(timers.create("key check", false, [this] { fail(kKeyCheckFailed); })),
      m_revealWait(timers.create("reveal wait", false, [this] { fail(kNoPath); })),
      m_pathWatch(timers.create("path watch", true, [this] { watchPath(); })) {}

RendezvousCall::~RendezvousCall() = default;

void RendezvousCall::reset() {
    // Bumping the generation first makes every callback already captured by the mailbox, the ICE
    // path or the timers of this call a no-op.
    ++m_generation;
    m_state = State::Idle;
    m_resend->stop();
    m_keyCheck->stop();
    m_revealWait->stop();
    m_pathWatch->stop();
    m_silentMs = 0;
    if (m_ice) {
        // The queued clear runs only after control returns to the event loop, so a path that ended
        // the call from its own handler is not destroyed under itself.
        m_retired.push_back(std::move(m_ice));
        QMetaObject::invokeMethod(
            this, [this] { m_retired.clear(); }, Qt::QueuedConnection);
    }
    m_channel.reset();
    m_local.reset();
    m_remote.reset();
    m_offerDone = nullptr;
    m_answerWanted = false;
    m_connected = m_heard = m_peerHeard = false;
    m_peerCommit.clear();
    m_peerPublic.clear();
    m_callId.clear();
    m_pair = {};
    // m_pending and m_queued are left alone here; callers follow with dropPending() so their done
    // callbacks run after the state is Idle.
    m_codec = CallCodec::Gsm;
}

void RendezvousCall::dropPending(const QString& error) {
    // Both lists are swapped out before any callback runs, so a done that sends a new signal or
    // ends the call finds empty lists and nothing is iterated while it changes.
    QList<Pending> pending = std::exchange(m_pending, {});
    QList<Queued> queued = std::exchange(m_queued, {});
    for (Pending& p : pending)
        p.done(error);
    for (Queued& q : queued)
        q.done(error);
}

void RendezvousCall::fail(const QString& text) {
    // Failing an idle call is a no-op, so a second failure or a timer firing after the end emits
    // nothing.
    if (m_state == State::Idle)
        return;
    qCWarning(lcCore).noquote() << "rendezvous call" << m_callId << "failed:" << text;
    // The state is reset before failed() is emitted, so a handler sees this call already idle.
    reset();
    emit failed(text);
    dropPending(kEnded);
}

void RendezvousCall::end(bool cancel, std::function<void()> left) {
    if (m_state == State::Idle) {
        if (left)
            left();
        return;
    }
    // The callee hears of a call given up only once the offer reached it.
    const bool tell =
        cancel && m_caller && m_state != State::Preparing && m_state != State::Offering;
    if (tell)
        m_mailbox.send(m_peerNti, QStringLiteral("cancel"), m_callId, {}, [left](rv::Delivery) {
            if (left)
                left();
        });
    reset();
    dropPending(kEnded);
    if (!tell && left)
        left();
}

IcePath::Handlers RendezvousCall::handlers() {
    // Each set of handlers is tied to the generation current at the path's creation, so events
    // from a retired path are ignored even if it still runs.
    const int generation = m_generation;
    auto live = [this, generation] { return generation == m_generation; };
    IcePath::Handlers h;
    h.gathered = [this, live](const rv::IceCredentials& c) {
        if (live())
            gathered(c);
    };
    h.connected = [this, live](rv::IceRoute r) {
        if (live())
            connected(r);
    };
    h.failed = [this, live](const QString& why) {
        if (live())
            iceFailed(why);
    };
    h.received = [this, live](const QByteArray& d) {
        if (live())
            datagram(d);
    };
    return h;
}

void RendezvousCall::prepare(qint32 ownNti, qint32 calleeNti) {
    // Gives up any call under way first, telling its callee when the offer had reached it.
    end(true);
    m_caller = true;
    m_ownNti = ownNti;
    m_peerNti = calleeNti;
    m_callId = newCallId();
    m_pair = secure::KeyPair::generate();
    m_state = State::Preparing;
    // The path is created as caller (true); its gathered credentials arrive through gathered(),
    // which sends the offer once offer() has been called.
    m_ice = m_iceFactory(true, handlers());
    m_ice->gather();
}

void RendezvousCall::offer(std::function<void(bool)> done) {
    // done(false) at once unless a prepared caller; otherwise the offer leaves now if gathering is
    // over, else from gathered().
    if (m_state != State::Preparing || !m_caller) {
        done(false);
        return;
    }
    m_offerDone = std::move(done);
    m_state = State::Offering;
    if (m_local)
        sendOffer();
}

void RendezvousCall::gathered(const rv::IceCredentials& local) {
    // Either side may finish gathering before or after the user acted; this sends whichever of
    // offer or answer was waiting for it.
    m_local = local;
    if (m_state == State::Offering)
        sendOffer();
    else if (m_state == State::Offered && m_answerWanted)
        sendAnswer();
}

void RendezvousCall::iceFailed(const QString& why) {
    qCInfo(lcCore).noquote() << "ICE:" << why;
    // Before the offer left, the failure is quiet: the call is reset without failed(), and
    // done(false) lets the call take the original route.
    if (m_state == State::Preparing || m_state == State::Offering) {
        // Nothing was offered: the original route remains.
        auto done = std::exchange(m_offerDone, nullptr);
        reset();
        if (done)
            done(false);
        return;
    }
    fail(kNoPath);
}

void RendezvousCall::sendOffer() {
    QJsonObject body{{QStringLiteral("v"), 1}, {QStringLiteral("codecs"), namesOf(m_codecs)}};
    // Only a commitment to the caller's key goes in the offer; the key itself leaves in the
    // reveal, once the callee's key is fixed.
    body.insert(QStringLiteral("commit"),
                QString::fromLatin1(secure::commitment(m_pair.publicKey).toHex()));
    body.insert(QStringLiteral("ice"), iceJson(*m_local));
    const int generation = m_generation;
    m_mailbox.send(m_peerNti, QStringLiteral("offer"), m_callId, body,
                   [this, generation](rv::Delivery d) {
                       // A delivery result for an ended call, or after the state moved on, is
                       // ignored.
                       if (generation != m_generation || m_state != State::Offering)
                           return;
                       auto done = std::exchange(m_offerDone, nullptr);
                       if (d == rv::Delivery::Sent) {
                           m_state = State::AwaitingAnswer;
                       } else {
                           // An undelivered offer resets quietly, like an ICE failure before it,
                           // and reports done(false).
                           reset();
                       }
                       if (done)
                           done(d == rv::Delivery::Sent);
                   });
}

void RendezvousCall::answer(qint32 ownNti) {
    // Answering is taken only while an offer is pending; m_answerWanted lets gathered() send the
    // answer if gathering is not over yet.
    if (m_state != State::Offered)
        return;
    m_ownNti = ownNti;
    m_answerWanted = true;
    if (m_local)
        sendAnswer();
}

void RendezvousCall::sendAnswer() {
    // The answer names only the codec the callee chose and carries its full public key.
    QJsonObject body{{QStringLiteral("v"), 1},
                     {QStringLiteral("codecs"), QJsonArray{callcodec::name(m_codec)}}};
    body.insert(QStringLiteral("pub"), QString::fromLatin1(m_pair.publicKey.toHex()));
    body.insert(QStringLiteral("ice"), iceJson(*m_local));
    m_state = State::Answered;
    // If the caller's reveal does not come within kRevealWaitMs, the reveal-wait timer fails the
    // call with kNoPath.
    m_revealWait->start(kRevealWaitMs);
    const int generation = m_generation;
    m_mailbox.send(m_peerNti, QStringLiteral("answer"), m_callId, body,
                   [this, generation](rv::Delivery d) {
                       // A refused answer ends the call; a delivered one waits for the reveal.
                       if (generation == m_generation && d != rv::Delivery::Sent)
                           fail(kNoPath);
                   });
}

void RendezvousCall::received(const rv::Message& m) {
    qCDebug(lcCore).noquote() << "rendezvous: mailbox" << m.kind << "from" << m.from;
    if (m.kind == QLatin1String("offer")) {
        // The commitment must be 32 bytes and the call id 16 bytes, both in hex; an offer with
        // either wrong, with bad ICE data or with no codec in common is dropped silently.
        const QByteArray commit = fromHex(m.body.value(QStringLiteral("commit")), 32);
        const auto ice = iceFrom(m.body.value(QStringLiteral("ice")));
        const auto codec = chooseCodec(m.body, m_codecs);
        // One call at a time; an offer that cannot be answered is not one.
        if (m_state != State::Idle || commit.isEmpty() || !ice || !codec ||
            fromHex(m.call, 16).isEmpty())
            return;
        m_caller = false;
        m_codec = *codec;
        m_peerNti = m.from;
        m_callId = m.call;
        m_peerCommit = commit;
        m_remote = ice;
        // The callee's key pair is fresh for each call, and gathering starts before the user
        // answers so the answer can leave at once.
        m_pair = secure::KeyPair::generate();
        m_state = State::Offered;
        m_ice = m_iceFactory(false, handlers());
        m_ice->gather();
        emit offered(m.from);
        return;
    }
    // Everything else belongs to the call under way, from its peer.
    if (m_state == State::Idle || m.call != m_callId || m.from != m_peerNti)
        return;
    // Each kind is taken only in its role and state, so a repeated answer or reveal after the keys
    // are agreed changes nothing.
    if (m.kind == QLatin1String("answer") && m_caller && m_state == State::AwaitingAnswer) {
        answerReceived(m);
    } else if (m.kind == QLatin1String("reveal") && !m_caller && m_state == State::Answered) {
        revealReceived(m);
    } else if (m.kind == QLatin1String("signal") && m_channel) {
        // A signal through the mailbox is the same sealed datagram as over ICE, so the channel's
        // open() drops the second copy whichever arrives last.
        datagram(
            QByteArray::fromBase64(m.body.value(QStringLiteral("seal")).toString().toLatin1()));
    } else if (m.kind == QLatin1String("cancel") && !m_caller) {
        // Only the callee heeds a cancel; it reports cancelled(), not failed().
        reset();
        emit cancelled();
        dropPending(kEnded);
    }
}

void RendezvousCall::answerReceived(const rv::Message& m) {
    const QByteArray pub = fromHex(m.body.value(QStringLiteral("pub")), secure::kKeyBytes);
    const auto ice = iceFrom(m.body.value(QStringLiteral("ice")));
    const auto codec = chosenCodec(m.body, m_codecs);
    // A malformed answer ends the call with the key-check text.
    if (pub.isEmpty() || !ice || !codec) {
        fail(kKeyCheckFailed);
        return;
    }
    m_codec = *codec;
    m_remote = ice;
    // The key is revealed only now, after the callee's key is fixed.
    m_mailbox.send(m_peerNti, QStringLiteral("reveal"), m_callId,
                   {{QStringLiteral("pub"), QString::fromLatin1(m_pair.publicKey.toHex())}},
                   [](rv::Delivery) {});
    // The remote credentials go to ICE only when agreeKeys() reports the call still keyed.
    if (agreeKeys(pub) && m_ice)
        m_ice->setRemote(*m_remote);
}

void RendezvousCall::revealReceived(const rv::Message& m) {
    m_revealWait->stop();
    const QByteArray pub = fromHex(m.body.value(QStringLiteral("pub")), secure::kKeyBytes);
    // The revealed key must match the commitment from the offer, so a caller cannot choose its key
    // after seeing the callee's.
    if (pub.isEmpty() || secure::commitment(pub) != m_peerCommit) {
        fail(kKeyCheckFailed);
        return;
    }
    if (agreeKeys(pub) && m_ice)
        m_ice->setRemote(*m_remote);
}

bool RendezvousCall::agreeKeys(const QByteArray& peerPublic) {
    m_peerPublic = peerPublic;
    secure::Transcript t;
    t.callId = m_callId;
    // The transcript is filled by role, not by side, so both ends build the same one: the caller
    // puts its own number, key and ICE credentials in the caller fields, the callee in the callee
    // fields.
    t.callerNti = m_caller ? m_ownNti : m_peerNti;
    t.calleeNti = m_caller ? m_peerNti : m_ownNti;
    t.callerPublic = m_caller ? m_pair.publicKey : peerPublic;
    t.calleePublic = m_caller ? peerPublic : m_pair.publicKey;
    const rv::IceCredentials& caller = m_caller ? *m_local : *m_remote;
    const rv::IceCredentials& callee = m_caller ? *m_remote : *m_local;
    t.callerUfrag = caller.ufrag;
    t.callerPwd = caller.pwd;
    t.calleeUfrag = callee.ufrag;
    t.calleePwd = callee.pwd;
    const auto keys = secure::deriveKeys(m_caller, m_pair, t);
    if (!keys) {
        fail(kKeyCheckFailed);
        return false;
    }
    m_channel = std::make_unique<secure::SealedChannel>(*keys);
    m_state = State::Keyed;
    qCDebug(lcCore) << "rendezvous: keys agreed," << m_queued.size() << "signals waiting";
    emit keysAgreed(keys->sas);
    // Signals given while the keys were agreed leave now.
    for (Queued& q : std::exchange(m_queued, {}))
        seal(q.text, std::move(q.written), std::move(q.done));
    // False when a handler ended or failed the call meanwhile, so callers do not touch the reset
    // state.
    return m_state == State::Keyed;
}

void RendezvousCall::connected(rv::IceRoute route) {
    // A path that comes up before the keys are agreed is not used.
    if (m_state != State::Keyed)
        return;
    m_connected = true;
    qCDebug(lcCore) << "rendezvous: path up, heard" << m_heard;
    emit routeFound(route);
    // A routeFound handler may have ended the call.
    if (m_state != State::Keyed)
        return;
    // The peer's path may come up first: what it sent may have opened here
    // before this side heard of its own path, and the check has passed then.
    if (!m_heard)
        m_keyCheck->start(kKeyCheckMs);
    // Resends and confirms go out every kResendMs until both sides have heard each other, and the
    // path watch starts counting silence.
    m_resend->start(kResendMs);
    m_pathWatch->start(kPathWatchMs);
    sendConfirm(m_heard ? 1 : 0);
    // What left only through the mailbox goes over the path too.
    for (const Pending& p : m_pending)
        m_ice->send(p.sealed);
}

void RendezvousCall::sendConfirm(quint8 heard) {
    // The confirm is sealed like any datagram; it carries one byte, 0, 1 or 2.
    if (m_connected)
        m_ice->send(m_channel->seal(secure::Kind::Confirm, QByteArray(1, char(heard))));
}

void RendezvousCall::watchPath() {
    if (!m_heard)
        return;  // the key check bounds the wait for the first datagram
    // Each step adds kPathWatchMs and each opened datagram sets it back to 0: with 2000 and 10000,
    // the fifth step without a datagram reaches 10000 and fails.
    m_silentMs += kPathWatchMs;
    if (m_silentMs >= kPathLostMs) {
        fail(kPathLost);
        return;
    }
    sendConfirm(1);
}

void RendezvousCall::datagram(const QByteArray& bytes) {
    if (!m_channel)
        return;
    const auto opened = m_channel->open(bytes);
    if (!opened)
        return;  // forged, damaged, replayed or too old
    m_silentMs = 0;
    // The first opened datagram proves the keys match and stops the key check.
    if (!m_heard) {
        m_heard = true;
        m_keyCheck->stop();
    }
    switch (opened->kind) {
        case secure::Kind::Confirm: {
            // Said 1 or more means the peer opened ours; 0 and 1 get a 2 in reply, and a 2 gets
            // none, so the exchange stops.
            const quint8 said = opened->payload.isEmpty() ? 0 : quint8(opened->payload.at(0));
            if (said >= 1)
                m_peerHeard = true;
            if (said <= 1)
                sendConfirm(2);
            break;
        }
        case secure::Kind::Ack:
            // An Ack of any other size is ignored; a valid one also shows the peer opened ours.
            if (opened->payload.size() == 8) {
                m_peerHeard = true;
                finishSignal(qFromBigEndian<quint64>(opened->payload.constData()), QString());
            }
            break;
        case secure::Kind::Signal: {
            // Signals are acked over the path only, and only while it is up, also when they came
            // through the mailbox.
            if (m_connected) {
                QByteArray seq(8, '\0');
                qToBigEndian<quint64>(opened->seq, seq.data());
                m_ice->send(m_channel->seal(secure::Kind::Ack, seq));
            }
            const QString text = QString::fromLatin1(opened->payload);
            qCDebug(lcCore).noquote()
                << "rendezvous: signal" << text << "opened, seq" << opened->seq;
            emit signalReceived(text);
            break;
        }
        case secure::Kind::Voice:
            emit voiceReceived(opened->payload);
            break;
    }
}

void RendezvousCall::sendSignal(const QString& text, std::function<void()> written,
                                std::function<void(const QString&)> done) {
    // Before an offer has gone out there is no sealed route; after it, a signal waits in m_queued
    // until the keys exist.
    if (m_state == State::Idle || m_state == State::Preparing || m_state == State::Offering) {
        done(QStringLiteral("no sealed route"));
        return;
    }
    if (!m_channel) {
        m_queued.append({text, std::move(written), std::move(done)});
        return;
    }
    seal(text, std::move(written), std::move(done));
}

void RendezvousCall::seal(const QString& text, std::function<void()> written,
                          std::function<void(const QString&)> done) {
    qCDebug(lcCore).noquote() << "rendezvous: signal" << text << "sealed, path up" << m_connected;
    Pending p;
    p.sealed = m_channel->seal(secure::Kind::Signal, text.toLatin1());
    p.seq = m_channel->lastSentSeq();
    p.done = std::move(done);
    const quint64 seq = p.seq;
    const QByteArray sealed = p.sealed;
    // The entry is stored before anything is sent, so an Ack coming back at once finds it by seq.
    m_pending.append(std::move(p));
    if (m_connected)
        m_ice->send(sealed);
    const int generation = m_generation;
    m_mailbox.send(m_peerNti, QStringLiteral("signal"), m_callId,
                   {{QStringLiteral("seal"), QString::fromLatin1(sealed.toBase64())}},
                   [this, generation, seq](rv::Delivery d) {
                       if (generation != m_generation)
                           return;
                       // Delivery to the directory counts as done, and an Ack coming later finds
                       // nothing to finish.
                       if (d == rv::Delivery::Sent) {
                           finishSignal(seq, QString());
                           return;
                       }
                       for (Pending& waiting : m_pending) {
                           if (waiting.seq == seq) {
                               waiting.mailboxPending = false;
                               waiting.mailboxFailed = true;
                           }
                       }
                       // A failed mailbox copy lets tick() declare the signal lost at once when
                       // the path can no longer carry it.
                       tick();
                   });
    // The resend timer is restarted for the new signal.
    m_resend->start(kResendMs);
    if (written)
        written();
}

void RendezvousCall::finishSignal(quint64 seq, const QString& error) {
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        if (m_pending[i].seq == seq) {
            // The entry is taken out before done runs, so a done that sends or ends does not see
            // it; an unknown seq, as from a second Ack, is ignored.
            Pending p = m_pending.takeAt(i);
            p.done(error);
            return;
        }
    }
}

void RendezvousCall::tick() {
    const int generation = m_generation;
    QList<quint64> lost;
    for (Pending& p : m_pending) {
        // Each signal goes over the path up to kResends times, about 3 s at kResendMs = 300, and
        // is declared lost only once its mailbox copy has failed too.
        if (p.resends < kResends && m_connected) {
            ++p.resends;
            m_ice->send(p.sealed);
        } else if (p.mailboxFailed && (p.resends >= kResends || !m_connected)) {
            lost << p.seq;
        }
    }
    for (quint64 seq : lost) {
        finishSignal(seq, QStringLiteral("signal not acknowledged"));
        // A done may end the call, after which the remaining seqs belong to nothing.
        if (generation != m_generation)
            return;
    }
    if (m_connected && !checksDone())
        sendConfirm(m_heard ? 1 : 0);
    // The timer runs on while any signal waits, or while the path is up and the confirm exchange
    // is not over.
    if (m_pending.isEmpty() && (checksDone() || !m_connected))
        m_resend->stop();
}

bool RendezvousCall::sendVoice(const QByteArray& blocks) {
    // No datagram without both the path and the channel; otherwise the result is the path's own.
    if (!m_connected || !m_channel)
        return false;
    return m_ice->send(m_channel->seal(secure::Kind::Voice, blocks));
}
