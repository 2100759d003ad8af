#pragma once
// What a call reaches beyond the call state machine: the signalling client and
// server (port 6711), the voice socket (9555) and the sound devices, the
// directory, the ring and the call log. The call uses it as its
// CallServices and is told of the voice datagrams; the main window shows
// the device errors.

#include <QHostAddress>
#include <QObject>
#include <functional>

#include "audio/tacmwave.h"
#include "core/callcontrol.h"
#include "core/clientcontext.h"
#include "net/msgprotocol.h"
#include "voice/tudpsocket.h"

class CallLogStore;

class CallLink : public QObject, public CallServices {
    Q_OBJECT
public:
    explicit CallLink(const ClientContext& context, QObject* parent = nullptr);

    // Listens on 6711 and binds 9555 (at --address when given); a port that
    // cannot be had comes as deviceError, and the client goes on without it.
    void start();
    void setCallLog(CallLogStore* log) { m_callLog = log; }
    // Where the voice datagrams each way are counted.
    void setStatistics(CallStatistics* statistics) { m_statistics = statistics; }
    // Which senders' voice is played and counted (the call's peer only).
    void setVoiceFilter(std::function<bool(const QHostAddress&)> hears) {
        m_hears = std::move(hears);
    }
    // Where sealed voice goes on the rendezvous route: one WAV49 block or
    // one Opus packet per datagram; false when the path is not there.
    void setSealedSender(std::function<bool(const QByteArray&)> send) {
        m_sendSealed = std::move(send);
    }
    // Voice that came sealed: played and counted as a datagram on 9555 is.
    void playSealed(const QByteArray& blocks);
    // How long a signalling message may take; shorter when the program must
    // end soon.
    void setSignalTimeOut(int ms) {
        Msg.setTimeOut(ms);
        Msg.setReadTimeOut(ms);
    }

    // CallServices
    void lookUp(directory::LookUpPage page, const QString& nti,
                std::function<void(const directory::LookUpAnswer&)> done) override;
    void reportCallEnd() override;
    void openTMailPage() override;
    QString ownNti() const override;
    void sendSignal(const QString& host, const QString& text, std::function<void()> written,
                    std::function<void(const QString&)> done) override;
    void openDevices(const QString& peerAddress) override;
    void closeDevices() override;
    void setMuted(bool on) override { ACMWaveIn1.setMuted(on); }
    void useSealedVoice(bool on, CallCodec codec) override {
        m_sealed = on;
        m_codec = on ? codec : CallCodec::Gsm;
    }
    void setRinging(bool on) override;
    void playSpeakerTune() override;
    void addCallLogEntry(const CallLogEntry& entry) override;
    Prompts& prompts() override;

Q_SIGNALS:
    // A signalling message from another client, with the sender's address.
    void messageReceived(const QString& text, const QHostAddress& from);
    // A port failed, or the voice could not be sent; the call goes on.
    void deviceError(const QString& text);
    // The call's sound devices were opened: which of them could be (those
    // that could not are logged); the call goes on either way.
    void audioOpened(bool microphone, bool speaker);

private:
    // Voice: one datagram per captured block, played on arrival.
    void ACMWaveIn1Data(const char* bytes, int size);
    void UDP1DataReceived();

    ClientContext m_ctx;
    CallLogStore* m_callLog = nullptr;
    std::function<bool(const QHostAddress&)> m_hears;
    CallStatistics* m_statistics = nullptr;
    bool m_sendErrorShown = false;  // one report of a failing send per opening
    bool m_microphoneFailed = false;
    bool m_speakerFailed = false;
    bool m_sealed = false;  // this call's voice goes over the rendezvous route
    CallCodec m_codec = CallCodec::Gsm;
    std::function<bool(const QByteArray&)> m_sendSealed;

public:
    TMsgClient Msg;
    TMsgServer MsgServ;
    TUDPSocket UDP1;
    TACMWaveIn ACMWaveIn1;
    TACMWaveOut ACMWaveOut1;
};
