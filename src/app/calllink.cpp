/*
 * Connects a call to the network and to sound. start sets the time-outs and the optional bound
 * address, then wires incoming messages, voice datagrams and device errors to this link's signals
 * and handlers. Captured sound leaves by one of three paths in ACMWaveIn1Data: sealed Opus
 * packets, sealed 65-byte blocks, or plain datagrams on the voice socket. Received voice is played
 * and counted by UDP1DataReceived or playSealed. openDevices reads the codec last set by
 * useSealedVoice, so that call comes first, and the directory, ring, beeper and prompts are all
 * reached through the context's pointers.
 */
#include "app/calllink.h"

#include <memory>
#include <utility>

#include "audio/beeper.h"
#include "audio/waveplayer.h"
#include "core/calllogstore.h"
#include "core/directoryclient.h"
#include "core/prompts.h"
#include "platform/localaddress.h"

CallLink::CallLink(const ClientContext& context, QObject* parent)
    : QObject(parent), m_ctx(context) {}

void CallLink::start() {
    // The signalling client gets 5 s per message and the server 10 s; setSignalTimeOut can later
    // shorten the client's.
    Msg.setTimeOut(5000);
    MsgServ.setTimeOut(10000);
    // With no bind address the sockets keep their defaults; the client's local address set here is
    // replaced on each sendSignal anyway.
    if (!m_ctx.bindAddress.isEmpty()) {
        const QHostAddress own(m_ctx.bindAddress);
        MsgServ.setAddress(own);
        Msg.setLocalAddress(own);
        UDP1.setLocalAddress(own);
    }
    UDP1.setReportLevel(0);
    connect(&MsgServ, &TMsgServer::OnMSG, this,
            [this](QObject*, const QString&, const QString& text, const QHostAddress& peer) {
                emit messageReceived(text, peer);
            });
    // Only the peer is heard: anyone else's datagrams are dropped unread by
    // the decoder and uncounted.
    UDP1.setSourceFilter(
        [this](const QHostAddress& from, quint16) { return !m_hears || m_hears(from); });
    // With no voice filter set, the source filter above lets every sender through, and this
    // handler plays whatever arrives.
    connect(&UDP1, &TUDPSocket::OnDataReceived, this, &CallLink::UDP1DataReceived);
    // The capture callback is a plain function member, not a signal: each captured buffer is
    // handed straight to ACMWaveIn1Data.
    ACMWaveIn1.OnData = [this](const char* bytes, int size) { ACMWaveIn1Data(bytes, size); };
    // The devices' own texts are for the log, which they write; the user is
    // told in words of the window's (audioOpened).
    connect(&ACMWaveIn1, &TACMWaveIn::deviceError, this, [this] { m_microphoneFailed = true; });
    connect(&ACMWaveOut1, &TACMWaveOut::deviceError, this, [this] { m_speakerFailed = true; });
    // Unlike the device errors above, a handler error reaches the window directly as deviceError.
    connect(&ACMWaveIn1, &TACMWaveIn::handlerError, this, &CallLink::deviceError);
    // A port that fails is reported and start goes on, so the other port may still work.
    QString error;
    // Calls can still be placed; none can come in.
    if (!MsgServ.tryListen(&error))
        emit deviceError(QStringLiteral("Appels entrants impossibles (port 6711) : ") + error);
    if (!UDP1.tryBind(&error))
        emit deviceError(QStringLiteral("Voix impossible (port 9555) : ") + error);
}

void CallLink::ACMWaveIn1Data(const char* bytes, int size) {
    // On the sealed paths only what the sealed sender accepted is counted; with no sender set,
    // nothing is sent.
    if (m_sealed && m_codec == CallCodec::Opus) {
        // Each buffer is one packet, and one datagram.
        if (m_sendSealed && m_sendSealed(QByteArray(bytes, size)) && m_statistics)
            m_statistics->countSent(size);
        return;
    }
    if (m_sealed) {
        // One block per sealed datagram, whatever the datagram length chosen.
        constexpr int kBlock = 65;
        // Example: a 200-byte buffer sends blocks at 0, 65 and 130 (195 bytes); a remainder
        // shorter than 65 bytes is not sent.
        for (int at = 0; at + kBlock <= size; at += kBlock) {
            if (m_sendSealed && m_sendSealed(QByteArray(bytes + at, kBlock)) && m_statistics)
                m_statistics->countSent(kBlock);
        }
        return;
    }
    // An empty string from trySendDatagram means the datagram went out.
    const QString error = UDP1.trySendDatagram(bytes, size);
    if (!error.isEmpty()) {
        // std::exchange returns the old flag, so only the first failing send since openDevices is
        // shown; later ones are silent and uncounted.
        if (!std::exchange(m_sendErrorShown, true))
            emit deviceError(error);
    } else if (m_statistics) {
        m_statistics->countSent(size);
    }
}

void CallLink::UDP1DataReceived() {
    const QByteArray datagram = UDP1.lastDatagram();
    ACMWaveOut1.Play(datagram.constData(), static_cast<int>(datagram.size()));
    if (m_statistics)
        m_statistics->countReceived(static_cast<int>(datagram.size()));
}

// Sealed voice is played only on a sealed call whose speaker is open, e.g. not while no codec was
// chosen.
void CallLink::playSealed(const QByteArray& blocks) {
    if (!m_sealed || !ACMWaveOut1.isOpen())
        return;
    ACMWaveOut1.Play(blocks.constData(), static_cast<int>(blocks.size()));
    if (m_statistics)
        m_statistics->countReceived(static_cast<int>(blocks.size()));
}

void CallLink::lookUp(directory::LookUpPage page, const QString& nti,
                      std::function<void(const directory::LookUpAnswer&)> done) {
    m_ctx.directory->LookUpNti(page, nti, std::move(done));
}

void CallLink::reportCallEnd() {
    m_ctx.directory->ReportCallEnd();
}

void CallLink::openTMailPage() {
    m_ctx.directory->OpenTMailPage(ownNti());
}

QString CallLink::ownNti() const {
    return m_ctx.identity->Nti;
}

void CallLink::sendSignal(const QString& host, const QString& text, std::function<void()> written,
                          std::function<void(const QString&)> done) {
    Msg.setHost(host);
    Msg.setFromName(GetLocalAddress());
    // A peer takes an offer only from the address the directory holds for us;
    // on a host with several interfaces the kernel might choose another.
    const QString reported = m_ctx.directory ? m_ctx.directory->reportedAddress() : QString();
    // Source address order: the directory's reported address when usable, else any address when no
    // bind address was given, else the bind address.
    Msg.setLocalAddress(CallControl::isUsableAddress(reported) ? QHostAddress(reported)
                        : m_ctx.bindAddress.isEmpty()          ? QHostAddress()
                                                               : QHostAddress(m_ctx.bindAddress));
    // Shared so both lambdas can cut the one-shot OnMessageSent connection; otherwise a later
    // message's "sent" would also call this written.
    auto sent = std::make_shared<QMetaObject::Connection>();
    *sent = connect(&Msg, &TMsgClient::OnMessageSent, this, [written, sent](QObject*) {
        QObject::disconnect(*sent);
        if (written)
            written();
    });
    Msg.SendMsg(text, [done, sent](const QString&, const TSockFailure& failure) {
        QObject::disconnect(*sent);
        // done gets an empty string on success, the failure's text otherwise; the connection is
        // cut first in case "sent" never came.
        done(failure ? failure.text() : QString());
    });
}

void CallLink::openDevices(const QString& peerAddress) {
    UDP1.setRemoteHost(peerAddress);
    const ClientSession& s = *m_ctx.session;
    m_sendErrorShown = false;
    // This early return leaves the failure flags as they were and emits no audioOpened.
    if (!s.Codec)
        return;  // no format was chosen: the call goes on without sound
    // Reset before opening: deviceError during Open sets them, and audioOpened reports what they
    // then hold.
    m_microphoneFailed = m_speakerFailed = false;
    // One canceller per call: the speaker's sound is its reference.
    ACMWaveIn1.setCallCodec(m_codec);
    ACMWaveOut1.setCallCodec(m_codec);
    // The one canceller is shared by both devices.
    const auto echo = ACMWaveIn1.makeEchoCanceller(s.EchoCancellation);
    ACMWaveOut1.setEchoCanceller(echo);
    ACMWaveIn1.setEchoCanceller(echo);
    ACMWaveOut1.Open(&*s.Codec);
    ACMWaveIn1.setDatagramMs(s.DatagramMs);
    ACMWaveIn1.Open(&*s.Codec);
    emit audioOpened(!m_microphoneFailed, !m_speakerFailed);
}

void CallLink::closeDevices() {
    ACMWaveIn1.Close();
    ACMWaveOut1.Close();
}

void CallLink::setRinging(bool on) {
    if (m_ctx.ringPlayer)
        m_ctx.ringPlayer->setActive(on);
}

void CallLink::playSpeakerTune() {
    if (m_ctx.beeper)
        m_ctx.beeper->PlayDefault();
}

// With no call log set the entry is dropped; a failing add shows the store's error as an error
// prompt.
void CallLink::addCallLogEntry(const CallLogEntry& e) {
    QString error;
    if (m_callLog &&
        !m_callLog->add(CallLogRecord::make(e.Outgoing, e.ResultText, e.When, e.Interlocutor,
                                            e.DurationSeconds, e.VolumeKo, e.PeerNti),
                        &error))
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
}

Prompts& CallLink::prompts() {
    return *m_ctx.prompts;
}
