// Two calls, caller and callee, on the rendezvous route: each side's call
// and route with the real key agreement and sealing, joined by a scripted
// mailbox and a scripted ICE path that the test delivers, cuts or tampers
// with. Look-ups and port 6711 are scripted as in the call's own tests.
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <utility>

#include "core/callcontrol.h"
#include "core/rendezvouscall.h"
#include "support/manualtimers.h"
#include "support/scriptedcallservices.h"

namespace {

// These are the result texts expected in facts().result: the key check failing, no encrypted path
// being found, and an established path being lost.
const QString kKeyCheckFailed = QStringLiteral("Échec du contrôle de chiffrement");
const QString kNoPath = QStringLiteral("Liaison chiffrée impossible");
const QString kPathLost = QStringLiteral("Liaison chiffrée interrompue");

// FakeIce and Mailbox hold a Net pointer, but Net is defined only after Side, which contains them.
struct Net;

// The number field lives only in memory. Tests set nti to the number "typed" before pressing the
// call button.
struct View : CallView {
    QString nti;
    QString ntiField() const override { return nti; }
    void setNtiField(const QString& t) override { nti = t; }
    void bringToFront() override {}
};

// The voice mode chosen is recorded in events: "sealed voice, " plus the codec name for the
// encrypted route, or "voice on 9555" for the plain one. The tests compare these entries.
struct SideServices : ScriptedCallServices {
    QString nti;
    QString ownNti() const override { return nti; }
    void useSealedVoice(bool on, CallCodec codec) override {
        events << (on ? QStringLiteral("sealed voice, ") + callcodec::name(codec)
                      : QStringLiteral("voice on 9555"));
    }
};

// An ICE path joined only through Net. gather() just records that it was asked; candidates arrive
// when the test calls Side::gathered. setRemote must have run before Net::connect, and send does
// nothing until connected is set.
struct FakeIce : IcePath {
    Net* net = nullptr;
    int side = 0;
    Handlers on;
    bool gatherAsked = false;
    std::optional<rv::IceCredentials> remote;
    bool connected = false;
    // The destructor clears the side's pointer only while it still points at this path. A newer
    // path made by the route for a later call is therefore not forgotten when an older one is
    // destroyed.
    ~FakeIce() override;
    void gather() override { gatherAsked = true; }
    void setRemote(const rv::IceCredentials& r) override { remote = r; }
    bool send(const QByteArray& d) override;
};

// Every post is queued in Net::mail and reaches nobody until Net::settle. Setting isReady to false
// makes ready() refuse, which stands for a directory that lacks the rendezvous pages.
struct Mailbox : RendezvousMailbox {
    Net* net = nullptr;
    int side = 0;
    bool isReady = true;
    bool ready() const override { return isReady; }
    void send(qint32 to, const QString& kind, const QString& call, const QJsonObject& body,
              std::function<void(rv::Delivery)> done) override;
};

// One client. The members route and call are built from mailbox, timers, ring and services, so
// those are declared first and already exist when route and call are constructed.
struct Side {
    RingSettings ring;
    View view;
    SideServices services;
    ManualTimers timers;
    Mailbox mailbox;
    FakeIce* ice = nullptr;  // the current call's, made by the route
    int iceMade = 0;
    RendezvousCall route;
    CallControl call;
    QList<QByteArray> heard;  // voice the route delivered

    // The route is given a factory. Each call it makes creates a new FakeIce tied to this side and
    // net, takes the route's handlers, records the path in ice, and counts it in iceMade. The
    // route owns the returned pointer.
    Side(Net* net, int index, const QString& nti)
        : route(
              mailbox,
              [this, net, index](bool, IcePath::Handlers h) {
                  auto path = std::make_unique<FakeIce>();
                  path->net = net;
                  path->side = index;
                  path->on = std::move(h);
                  ice = path.get();
                  ++iceMade;
                  return path;
              },
              timers),
          call(ring, services, timers) {
        // The call gets this side's view and route, and every voice payload the route delivers is
        // appended to heard, in arrival order.
        services.nti = nti;
        mailbox.net = net;
        mailbox.side = index;
        call.setView(&view);
        call.setRendezvous(&route);
        QObject::connect(&route, &RendezvousCall::voiceReceived,
                         [this](const QByteArray& b) { heard << b; });
    }
    call::Status shown() const { return call.status(false); }
    // Returns the result text of every call-log entry, oldest first. The tests compare this
    // against single-entry lists.
    QStringList results() const {
        QStringList r;
        for (const CallLogEntry& e : services.log)
            r << e.ResultText;
        return r;
    }
    // Reports gathering finished, with credentials built from tag. For example, tag "2" gives
    // ufrag "u2", password "p2" and one host candidate at 198.18.0.2. Once the answer or offer is
    // delivered, the other side's setRemote receives these, and the tests check ufrag there.
    // gather() must have been asked first.
    void gathered(const QString& tag) {
        QVERIFY(ice && ice->gatherAsked);
        ice->on.gathered({QStringLiteral("u") + tag,
                          QStringLiteral("p") + tag,
                          {QStringLiteral("candidate:1 1 UDP 2013266431 198.18.0.") + tag +
                           QStringLiteral(" 40000 typ host")}});
    }
};

// One mailbox message waiting for settle. from is the sending side's index, and done is the
// sender's delivery callback.
struct Post {
    int from = 0;
    qint32 to = 0;
    QString kind, call;
    QJsonObject body;
    std::function<void(rv::Delivery)> done;
};

// These are the directory's look-up pages for each side. Entry 1 is the surname and entry 2 the
// first name, both with a trailing "<br>". B shows kNamesOfA as "Zoé Martin ?".
const QStringList kNamesOfA = {QString(), QStringLiteral("Martin<br>"), QStringLiteral("Zoé<br>")};
const QStringList kNamesOfB = {QString(), QStringLiteral("Durand<br>"), QStringLiteral("Léa<br>")};

// Both clients and the two channels between them. a has number 1001, b has 2002, and side indices
// 0 and 1 select them.
struct Net {
    Side a{this, 0, QStringLiteral("1001")};
    Side b{this, 1, QStringLiteral("2002")};
    QList<Post> mail;
    QList<QPair<int, QByteArray>> datagrams;  // (receiving side, bytes)
    bool cut = false;                         // the ICE path carries nothing
    bool flip = false;                        // every datagram arrives with one bit flipped
    // Kinds absent from refuse are delivered as Sent. tamperMail runs only on mail that will be
    // delivered.
    QHash<QString, rv::Delivery> refuse;      // the directory's answer by kind
    QStringList kinds;                        // every mailbox kind sent, in order
    std::function<void(Post&)> tamperMail;
    int dropped = 0;

    Side& side(int i) { return i == 0 ? a : b; }

    // Delivers mail and datagrams until nothing moves.
    void settle() {
        // Each round drains all mail, then all datagrams, because handling one can queue more of
        // either. The cap of 100 rounds keeps an endless exchange from hanging a test.
        for (int round = 0; round < 100 && (!mail.isEmpty() || !datagrams.isEmpty()); ++round) {
            while (!mail.isEmpty()) {
                Post p = mail.takeFirst();
                // The sender's done callback learns the outcome before the receiver sees the
                // message. Only Sent mail reaches the other side's route, tagged with the sender's
                // number, for example 1001 for side a.
                const rv::Delivery d = refuse.value(p.kind, rv::Delivery::Sent);
                if (d == rv::Delivery::Sent && tamperMail)
                    tamperMail(p);
                if (p.done)
                    p.done(d);
                if (d == rv::Delivery::Sent)
                    side(1 - p.from)
                        .route.received(
                            {side(p.from).services.nti.toInt(), p.kind, p.call, p.body});
            }
            while (!datagrams.isEmpty()) {
                auto [to, bytes] = datagrams.takeFirst();
                // Flips the lowest bit of the last byte of every datagram, so any integrity check
                // on sealed data must reject it.
                if (flip)
                    bytes[bytes.size() - 1] = char(bytes.back() ^ 1);
                // Datagrams addressed to a side with no path, or with a path not yet connected,
                // are dropped without trace.
                if (FakeIce* ice = side(to).ice; ice && ice->connected) {
                    // The handler is copied before the call because a receive can end the call,
                    // which destroys this FakeIce and its on.received with it.
                    const auto received = ice->on.received;  // the path may end inside
                    received(bytes);
                }
            }
        }
    }
    // Marks both paths up and reports the route to a, then b, then delivers everything that
    // follows. Both sides must already hold the other's credentials, so ringing has to run first.
    // The handler is copied for the same reason as in settle.
    void connect(rv::IceRoute route) {
        for (Side* s : {&a, &b}) {
            QVERIFY(s->ice && s->ice->remote);
            s->ice->connected = true;
            const auto connected = s->ice->on.connected;
            connected(route);
        }
        settle();
    }

    // A dials B; both look-ups and gatherings done: B rings, the keys agreed.
    void ringing() {
        // A calls 2002, its look-up answers with B's address, and its candidates are gathered, so
        // the offer goes out. B then must have looked up exactly the caller 1001 on the callee
        // page before answering its own look-up and gathering.
        a.view.nti = QStringLiteral("2002");
        a.call.Label38Click();
        a.services.answer(QStringLiteral("127.0.0.3"), kNamesOfB);
        a.gathered(QStringLiteral("2"));
        settle();
        QCOMPARE(b.services.lookUps, QStringList{"1001"});
        QCOMPARE(b.services.lookUpPages, QList{directory::LookUpPage::Callee});
        b.services.answer(QStringLiteral("127.0.0.2"), kNamesOfA);
        b.gathered(QStringLiteral("3"));
        settle();
    }
    // B says "Oui" and the "OK" arrives.
    void answered() {
        // B presses "Oui". ManualTimers never fire by themselves, so the answer step is fired by
        // hand; settle then carries the "OK".
        b.call.Label18Click();
        b.timers.fire("answer step");
        settle();
    }
    void talking(rv::IceRoute route = rv::IceRoute::Direct) {
        ringing();
        connect(route);
        answered();
    }
};

// Defined after Net because it uses Net's members.
FakeIce::~FakeIce() {
    if (net && net->side(side).ice == this)
        net->side(side).ice = nullptr;
}

bool FakeIce::send(const QByteArray& d) {
    // A cut path still reports success and only counts the drop, so the sender sees an ordinary
    // lost datagram rather than a send failure.
    if (!connected)
        return false;
    if (net->cut)
        ++net->dropped;
    else
        net->datagrams.append({1 - side, d});
    return true;
}

void Mailbox::send(qint32 to, const QString& kind, const QString& call, const QJsonObject& body,
                   std::function<void(rv::Delivery)> done) {
    // The kind is recorded when it is sent, even if refuse later rejects it, so kinds lists
    // attempts rather than deliveries.
    net->kinds << kind;
    net->mail.append({side, to, kind, call, body, std::move(done)});
}

}  // namespace

class TestRendezvousCall : public QObject {
    Q_OBJECT
private slots:
    // The whole call: set up while the look-ups run, the same code on both
    // sides before "Oui", sealed voice both ways, a hang-up from either side
    // that both logs keep; nothing on port 6711.
    void sealedCallFromOfferToHangUp_data() {
        QTest::addColumn<bool>("callerHangsUp");
        QTest::addColumn<rv::IceRoute>("path");
        QTest::newRow("caller hangs up, direct") << true << rv::IceRoute::Direct;
        QTest::newRow("callee hangs up, direct") << false << rv::IceRoute::Direct;
        QTest::newRow("caller hangs up, relayed") << true << rv::IceRoute::Relay;
    }
    // One run per row, varying who hangs up and whether the path found is direct or relayed. Each
    // step checks the phase and the mail sent so far, so that any change in order shows.
    void sealedCallFromOfferToHangUp() {
        QFETCH(bool, callerHangsUp);
        QFETCH(rv::IceRoute, path);
        Net net;
        Side& a = net.a;
        Side& b = net.b;
        a.view.nti = QStringLiteral("2002");
        // With a number in the field the button places the call; the same button hangs up later.
        a.call.Label38Click();
        // Gathering starts with the look-up.
        QVERIFY(a.ice && a.ice->gatherAsked);
        QVERIFY(net.kinds.isEmpty());
        a.services.answer(QStringLiteral("127.0.0.3"), kNamesOfB);
        QCOMPARE(a.call.phase(), call::Phase::Offering);
        QVERIFY(net.kinds.isEmpty());  // the offer waits for the candidates
        a.gathered(QStringLiteral("2"));
        net.settle();
        QCOMPARE(net.kinds, QStringList{"offer"});
        QCOMPARE(a.call.phase(), call::Phase::AwaitingAnswer);
        QCOMPARE(a.shown().security, QStringLiteral("Chiffrement en préparation"));
        QCOMPARE(b.call.phase(), call::Phase::LookingUp);
        b.services.answer(QStringLiteral("127.0.0.2"), kNamesOfA);
        QCOMPARE(b.call.phase(), call::Phase::Ringing);
        QCOMPARE(b.shown().peerLine, QStringLiteral("Zoé Martin ?"));
        b.gathered(QStringLiteral("3"));
        net.settle();
        // The order is the caller's offer with its commitment, the callee's answer, then the
        // caller's key reveal.
        QCOMPARE(net.kinds, (QStringList{"offer", "answer", "reveal"}));
        // The code is known on both sides while it rings.
        QVERIFY(a.call.facts().secure && b.call.facts().secure);
        // The short authentication code has four characters and matches on both sides before
        // anyone answers.
        QCOMPARE(a.call.facts().sas.size(), 4);
        QCOMPARE(a.call.facts().sas, b.call.facts().sas);
        QCOMPARE(b.shown().security, QStringLiteral("Appel chiffré – code ") + b.call.facts().sas);
        QCOMPARE(a.ice->remote->ufrag, QStringLiteral("u3"));
        QCOMPARE(b.ice->remote->ufrag, QStringLiteral("u2"));
        net.connect(path);
        const call::Route found =
            path == rv::IceRoute::Relay ? call::Route::Relay : call::Route::Direct;
        QCOMPARE(a.call.facts().route, found);
        QCOMPARE(b.call.facts().route, found);
        // The key check passed on both sides: nothing fails after its time.
        QVERIFY(!a.timers["key check"].active);
        QVERIFY(!b.timers["key check"].active);
        net.answered();
        QCOMPARE(a.call.phase(), call::Phase::Conversation);
        QCOMPARE(b.call.phase(), call::Phase::Conversation);
        // The caller switches to sealed Opus before opening the call. Plain voice from the
        // callee's address is not accepted.
        QCOMPARE(a.services.events, (QStringList{"sealed voice, Opus", "open 127.0.0.3"}));
        QVERIFY(b.services.events.contains(QStringLiteral("sealed voice, Opus")));
        QVERIFY(!a.call.hearsVoiceFrom(QHostAddress(QStringLiteral("127.0.0.3"))));
        // Voice both ways, sealed.
        const QByteArray block(65, '\x5a');
        QVERIFY(a.route.sendVoice(block));
        QVERIFY(b.route.sendVoice(block + block));
        net.settle();
        QCOMPARE(b.heard, QList<QByteArray>{block});
        QCOMPARE(a.heard, QList<QByteArray>{block + block});
        // Three duration ticks on each side give the 3-second duration that both logs must keep.
        a.timers.fire("duration", 3);
        b.timers.fire("duration", 3);
        Side& hangsUp = callerHangsUp ? a : b;
        Side& other = callerHangsUp ? b : a;
        hangsUp.call.Label38Click();
        QCOMPARE(hangsUp.call.phase(), call::Phase::HangingUp);
        net.settle();
        for (Side* s : {&a, &b}) {
            QCOMPARE(s->call.phase(), call::Phase::Idle);
            QCOMPARE(s->results(), QStringList{"Appel accepté"});
            QCOMPARE(s->services.log.first().DurationSeconds, 3);
            QVERIFY(s->services.sends.isEmpty());  // nothing on port 6711
            QVERIFY(s->services.events.contains(QStringLiteral("end")));
            QCOMPARE(s->shown().security, QString());
            QVERIFY(!s->route.active());
        }
        QVERIFY(a.services.log.first().Outgoing);
        QVERIFY(!b.services.log.first().Outgoing);
        // Checked on the side that did not hang up, whose code must also be cleared once the call
        // ends.
        QCOMPARE(other.call.facts().sas, QString());
    }

    // Before the offer reached the directory, anything that goes wrong leaves
    // the original route exactly as without the new one.
    void offerThatCannotGoTakesTheOriginalRoute_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("callee not capable") << "not capable";
        QTest::newRow("directory send failed") << "failed";
        QTest::newRow("no candidates gathered") << "gathering failed";
        QTest::newRow("directory without the new pages") << "no hello";
    }
    // Each row breaks the offer before it is delivered. "no hello" makes no ICE path at all; the
    // others make one and drop it. In every case the call goes the plain way: one send on port
    // 6711 to the callee's address carrying 1001, and the route is reported as Compatible.
    void offerThatCannotGoTakesTheOriginalRoute() {
        QFETCH(QString, how);
        Net net;
        Side& a = net.a;
        if (how == QLatin1String("no hello"))
            a.mailbox.isReady = false;
        if (how == QLatin1String("not capable"))
            net.refuse.insert(QStringLiteral("offer"), rv::Delivery::NotCapable);
        if (how == QLatin1String("failed"))
            net.refuse.insert(QStringLiteral("offer"), rv::Delivery::Failed);
        a.view.nti = QStringLiteral("2002");
        a.call.Label38Click();
        a.services.answer(QStringLiteral("127.0.0.3"), kNamesOfB);
        if (how == QLatin1String("gathering failed"))
            a.ice->on.failed(QStringLiteral("no interface"));
        else if (how != QLatin1String("no hello"))
            a.gathered(QStringLiteral("2"));
        net.settle();
        QCOMPARE(a.iceMade, how == QLatin1String("no hello") ? 0 : 1);
        QVERIFY(!a.route.active());
        QCOMPARE(a.services.sends.size(), 1);
        QCOMPARE(a.services.sends.first().host, QStringLiteral("127.0.0.3"));
        QCOMPARE(a.services.sends.first().text, QStringLiteral("1001"));
        QCOMPARE(a.call.facts().route, call::Route::Compatible);
        a.services.deliver();
        QCOMPARE(a.call.phase(), call::Phase::AwaitingAnswer);
        QCOMPARE(a.shown().security, QStringLiteral("Appel non chiffré"));
        // The answer on port 6711 plays as ever, voice on 9555.
        a.call.MsgServMSG(QStringLiteral("OK"), QHostAddress(QStringLiteral("127.0.0.3")));
        QCOMPARE(a.call.phase(), call::Phase::Conversation);
        QVERIFY(a.call.hearsVoiceFrom(QHostAddress(QStringLiteral("127.0.0.3"))));
        QCOMPARE(a.services.events, (QStringList{"voice on 9555", "open 127.0.0.3"}));
        QVERIFY(!a.route.active());
        QVERIFY(!net.kinds.contains(QStringLiteral("signal")));
        // B never looked anyone up, because nothing of the call reached it.
        QVERIFY(net.b.services.lookUps.isEmpty());
    }

    // Once the new route is chosen, a broken key agreement or path ends the
    // call on both sides with a text; nothing goes in clear.
    void failuresEndTheCallVisibly_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("callerText");
        QTest::addColumn<QString>("calleeText");
        QTest::newRow("reveal does not match the commitment")
            << "reveal" << QString() << kKeyCheckFailed;
        QTest::newRow("callee's key substituted")
            << "answer key" << kKeyCheckFailed << kKeyCheckFailed;
        QTest::newRow("sealed datagrams damaged") << "flip" << kKeyCheckFailed << kKeyCheckFailed;
        QTest::newRow("no ICE path") << "ice" << kNoPath << kNoPath;
        QTest::newRow("answer lost in the directory") << "answer lost" << QString() << kNoPath;
        QTest::newRow("caller's key never comes") << "reveal lost" << QString() << kNoPath;
    }
    void failuresEndTheCallVisibly() {
        QFETCH(QString, fault);
        QFETCH(QString, callerText);
        QFETCH(QString, calleeText);
        Net net;
        Side& a = net.a;
        Side& b = net.b;
        // A fresh public key, hex-encoded, that neither side holds, to be put in place of the real
        // one.
        const QByteArray otherKey = secure::KeyPair::generate().publicKey.toHex();
        net.tamperMail = [&](Post& p) {
            if ((fault == QLatin1String("reveal") && p.kind == QLatin1String("reveal")) ||
                (fault == QLatin1String("answer key") && p.kind == QLatin1String("answer")))
                p.body.insert(QStringLiteral("pub"), QString::fromLatin1(otherKey));
        };
        if (fault == QLatin1String("answer lost"))
            net.refuse.insert(QStringLiteral("answer"), rv::Delivery::Failed);
        if (fault == QLatin1String("reveal lost"))
            net.refuse.insert(QStringLiteral("reveal"), rv::Delivery::Failed);
        net.ringing();
        // With the answer's key replaced, each side completes the agreement against the
        // substituted key. Both therefore report secure, but their codes differ, and only the
        // confirmation over the path catches this.
        if (fault == QLatin1String("answer key")) {
            // Each side agreed with the one in the middle: the codes differ.
            QVERIFY(a.call.facts().secure && b.call.facts().secure);
            QVERIFY(a.call.facts().sas != b.call.facts().sas);
        }
        // ICE failure is reported on both sides, without any path ever connecting.
        if (fault == QLatin1String("ice")) {
            for (Side* s : {&a, &b}) {
                const auto failed = s->ice->on.failed;
                failed(QStringLiteral("checks timed out"));
            }
        } else if (fault == QLatin1String("reveal lost")) {
            QCOMPARE(b.call.phase(), call::Phase::Ringing);
            b.timers.fire("reveal wait");
        } else if (fault == QLatin1String("answer key") || fault == QLatin1String("flip")) {
            net.flip = fault == QLatin1String("flip");
            net.connect(rv::IceRoute::Direct);
            // Key confirmations go back and forth; none opens.
            for (Side* s : {&a, &b}) {
                s->timers.fire("sealed resend", 3);
                net.settle();
            }
            for (Side* s : {&a, &b}) {
                QVERIFY(s->call.phase() != call::Phase::Idle);
                s->timers.fire("key check");
            }
        }
        net.settle();
        // B must always end visibly, blinking, with the ring off. The caller is checked only in
        // rows where it also ends, which are those with a caller text.
        QCOMPARE(b.call.phase(), call::Phase::Idle);
        QCOMPARE(b.call.facts().result, calleeText);
        QVERIFY(b.call.facts().animation.blinking);
        QVERIFY(b.services.events.contains(QStringLiteral("ring off")));
        QVERIFY(!b.route.active());
        if (!callerText.isEmpty()) {
            QCOMPARE(a.call.phase(), call::Phase::Idle);
            QCOMPARE(a.call.facts().result, callerText);
            QVERIFY(!a.route.active());
        }
        // Never a fall back to clear.
        QVERIFY(a.services.sends.isEmpty());
        QVERIFY(b.services.sends.isEmpty());
        QVERIFY(a.heard.isEmpty() && b.heard.isEmpty());
    }

    // The caller gives up while it rings there: the callee stops ringing and
    // keeps a missed call.
    void callerGivesUpWhileItRings_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("another call placed") << "new call";
        QTest::newRow("no answer in time") << "answer wait";
        QTest::newRow("window closed") << "close";
    }
    // There are three ways to give up: dialling another number, the answer-wait timer, or closing
    // the window. Each must send a "cancel" that stops B's ringing.
    void callerGivesUpWhileItRings() {
        QFETCH(QString, how);
        Net net;
        Side& a = net.a;
        Side& b = net.b;
        net.ringing();
        QSignalSpy missed(&b.call, &CallControl::missedCall);
        QCOMPARE(b.call.phase(), call::Phase::Ringing);
        if (how == QLatin1String("new call")) {
            a.view.nti = QStringLiteral("3003");
            a.call.Label38Click();
        } else if (how == QLatin1String("answer wait")) {
            a.timers.fire("answer wait");
        } else {
            bool closed = false;
            // The close callback must wait until settle has delivered the cancel, so closing does
            // not cut it off.
            a.call.hangUpForClose([&] { closed = true; });
            // The program stays until the cancel has left.
            QVERIFY(!closed);
            net.settle();
            QVERIFY(closed);
        }
        net.settle();
        QVERIFY(net.kinds.contains(QStringLiteral("cancel")));
        QCOMPARE(b.call.phase(), call::Phase::Idle);
        QVERIFY(b.services.events.contains(QStringLiteral("ring off")));
        // B logs the call as unanswered and raises missedCall exactly once.
        QCOMPARE(b.results(), QStringList{"Pas de décrochage"});
        QCOMPARE(missed.size(), 1);
        QVERIFY(b.call.hasMissedCall());
        QVERIFY(!b.route.active());
        // The answer step never sends anything afterwards.
        QVERIFY(!b.timers["answer step"].active);
    }

    // Signals: acknowledged over the path, resent when lost, and through the
    // mailbox as well, played once however many copies arrive.
    void signalsArriveOnceByEitherWay_data() {
        QTest::addColumn<bool>("pathCut");
        QTest::addColumn<bool>("mailboxDown");
        QTest::newRow("path and mailbox") << false << false;
        QTest::newRow("path cut: through the mailbox") << true << false;
        QTest::newRow("mailbox down, first copy lost: resent") << true << true;
    }
    // The path alone, the mailbox alone, or neither at first with a later resend over the restored
    // path. In each case the "OK" must be played exactly once, whichever copy arrives first.
    void signalsArriveOnceByEitherWay() {
        QFETCH(bool, pathCut);
        QFETCH(bool, mailboxDown);
        Net net;
        Side& a = net.a;
        Side& b = net.b;
        net.ringing();
        net.connect(rv::IceRoute::Direct);
        QSignalSpy atA(&a.route, &RendezvousCall::signalReceived);
        QSignalSpy atB(&b.route, &RendezvousCall::signalReceived);
        net.cut = pathCut;
        if (mailboxDown)
            net.refuse.insert(QStringLiteral("signal"), rv::Delivery::Failed);
        net.answered();
        // Both channels were down, so A still waits. The path is restored and B's resend timer is
        // fired by hand so the "OK" crosses again.
        if (pathCut && mailboxDown) {
            QCOMPARE(a.call.phase(), call::Phase::AwaitingAnswer);
            net.cut = false;
            b.timers.fire("sealed resend");
            net.settle();
        }
        QCOMPARE(atA.size(), 1);
        QCOMPARE(atA.first().first().toString(), QStringLiteral("OK"));
        QCOMPARE(a.call.phase(), call::Phase::Conversation);
        QCOMPARE(b.call.phase(), call::Phase::Conversation);
        // The hang-up: "RAC" by whichever way is open.
        net.cut = pathCut && !mailboxDown;
        a.call.Label38Click();
        net.settle();
        QCOMPARE(atB.size(), 1);
        QCOMPARE(atB.first().first().toString(), QStringLiteral("RAC"));
        for (Side* s : {&a, &b}) {
            QCOMPARE(s->call.phase(), call::Phase::Idle);
            QCOMPARE(s->results(), QStringList{"Appel accepté"});
        }
        // When the path was cut, the datagrams sent meanwhile must have been counted as dropped.
        if (net.cut)
            QVERIFY(net.dropped > 0);
    }

    // A signal that neither the path nor the directory takes ends with an
    // error after its resends; the hang-up still finishes.
    void hangUpFinishesWhenNothingCarriesTheRac() {
        Net net;
        Side& a = net.a;
        net.talking();
        net.cut = true;
        net.refuse.insert(QStringLiteral("signal"), rv::Delivery::Failed);
        a.call.Label38Click();
        net.settle();
        QCOMPARE(a.call.phase(), call::Phase::HangingUp);
        // Fires up to kResends + 1 resends, stopping once the timer is no longer active. A must
        // then be idle with its log kept, while B, which never heard the "RAC", stays in
        // conversation.
        for (int i = 0; i <= RendezvousCall::kResends && a.timers["sealed resend"].active; ++i)
            a.timers.fire("sealed resend");
        QCOMPARE(a.call.phase(), call::Phase::Idle);
        QCOMPARE(a.results(), QStringList{"Appel accepté"});
        QCOMPARE(net.b.call.phase(), call::Phase::Conversation);
    }

    // One side's path comes up first and its confirmation arrives before the
    // other side hears that its own path is up: the key check has passed
    // there already and must not start again (it would end the call later).
    void peerHeardBeforeTheOwnPathIsUp_data() {
        QTest::addColumn<bool>("callerFirst");
        QTest::newRow("caller first") << true;
        QTest::newRow("callee first") << false;
    }
    void peerHeardBeforeTheOwnPathIsUp() {
        QFETCH(bool, callerFirst);
        Net net;
        net.ringing();
        Side& first = callerFirst ? net.a : net.b;
        Side& late = callerFirst ? net.b : net.a;
        // Only the first side's path is up. Its confirmation datagrams are taken from the queue
        // and handed straight to the late side's handler before that side hears its own path is
        // up.
        first.ice->connected = true;
        first.ice->on.connected(rv::IceRoute::Direct);
        const auto early = std::exchange(net.datagrams, {});
        QVERIFY(!early.isEmpty());
        for (const auto& [to, bytes] : early)
            late.ice->on.received(bytes);
        late.ice->connected = true;
        late.ice->on.connected(rv::IceRoute::Direct);
        net.settle();
        QVERIFY(!net.a.timers["key check"].active);
        QVERIFY(!net.b.timers["key check"].active);
        net.answered();
        QCOMPARE(net.a.call.phase(), call::Phase::Conversation);
        QCOMPARE(net.b.call.phase(), call::Phase::Conversation);
    }

    // A path that dies once found ends the call on both sides with a text,
    // whether it talks or still rings (the callee then keeps a missed call,
    // as when the caller gives up); one that carries nothing but the
    // keep-alives (nobody speaks, no microphone, the ring goes on) stays.
    void pathLostEndsTheCall_data() {
        QTest::addColumn<bool>("answered");
        QTest::newRow("in conversation") << true;
        QTest::newRow("while it rings") << false;
    }
    void pathLostEndsTheCall() {
        QFETCH(bool, answered);
        // kSteps is the number of watch ticks that add up to the path-loss time. Three times that
        // many ticks while the path carries only keep-alives must not end anything; kSteps ticks
        // after the cut must end the call.
        constexpr int kSteps = RendezvousCall::kPathLostMs / RendezvousCall::kPathWatchMs;
        Net net;
        Side& a = net.a;
        Side& b = net.b;
        net.ringing();
        net.connect(rv::IceRoute::Direct);
        if (answered)
            net.answered();
        const call::Phase callee = b.call.phase();
        QSignalSpy missed(&b.call, &CallControl::missedCall);
        for (int i = 0; i < 3 * kSteps; ++i) {
            for (Side* s : {&a, &b})
                s->timers.fire("path watch");
            net.settle();
        }
        QCOMPARE(b.call.phase(), callee);
        QVERIFY(a.route.active() && b.route.active());
        net.cut = true;
        for (int i = 0; i < kSteps; ++i) {
            for (Side* s : {&a, &b}) {
                // The route is still active at the start of every tick, so the call ends only on
                // the last tick.
                QVERIFY(s->route.active());
                s->timers.fire("path watch");
            }
            net.settle();
        }
        QVERIFY(net.dropped > 0);
        for (Side* s : {&a, &b}) {
            QCOMPARE(s->call.phase(), call::Phase::Idle);
            QCOMPARE(s->call.facts().result, kPathLost);
            QVERIFY(s->call.facts().animation.blinking);
            QVERIFY(!s->route.active());
            QVERIFY(!s->timers["path watch"].active);
            QVERIFY(s->services.sends.isEmpty());  // never in clear
        }
        if (answered) {
            for (Side* s : {&a, &b})
                QCOMPARE(s->results(), QStringList{"Appel accepté"});
        } else {
            QVERIFY(b.services.events.contains(QStringLiteral("ring off")));
            QCOMPARE(a.results(), QStringList{});
            QCOMPARE(b.results(), QStringList{"Pas de décrochage"});
            QVERIFY(b.call.hasMissedCall());
            // Once the call has ended while ringing, B's answer step and ring delay must not run
            // later.
            QVERIFY(!b.timers["answer step"].active && !b.timers["ring delay"].active);
        }
        QCOMPARE(missed.size(), answered ? 0 : 1);
    }

    // "Oui" before the caller's key arrived: the "OK" waits for the keys.
    void answerGivenBeforeTheKeysWaits() {
        Net net;
        Side& a = net.a;
        Side& b = net.b;
        a.view.nti = QStringLiteral("2002");
        a.call.Label38Click();
        a.services.answer(QStringLiteral("127.0.0.3"), kNamesOfB);
        a.gathered(QStringLiteral("2"));
        net.settle();
        // B answers before its own candidates are gathered. No signal may leave until gathering
        // completes and the keys are agreed; then the "OK" goes and both sides talk.
        b.services.answer(QStringLiteral("127.0.0.2"), kNamesOfA);
        b.call.Label18Click();
        b.timers.fire("answer step");
        QVERIFY(!net.kinds.contains(QStringLiteral("signal")));
        b.gathered(QStringLiteral("3"));
        net.settle();
        QVERIFY(net.kinds.contains(QStringLiteral("signal")));
        QCOMPARE(a.call.phase(), call::Phase::Conversation);
        QCOMPARE(b.call.phase(), call::Phase::Conversation);
    }

    // The codec each call takes from what the offer lists and the answer
    // names: both capable, Opus; a capable caller that knows only GSM (as
    // before wideband), GSM; the caller follows what the answer names, and
    // an answer naming nothing offered fails the call. A side told to take
    // only GSM gets GSM whichever side it is.
    void codecAgreed_data() {
        QTest::addColumn<QJsonValue>("offered");   // what the callee reads; null: as sent
        QTest::addColumn<QJsonValue>("answered");  // what the caller reads; null: as sent
        QTest::addColumn<QJsonArray>("answerNames");
        QTest::addColumn<QString>("callerCodec");  // empty: the caller fails
        QTest::addColumn<QString>("calleeCodec");
        // What each side takes (--codecs), caller then callee; empty: both.
        QTest::addColumn<QStringList>("takes");
        const QJsonValue asSent;
        const QStringList both{QString(), QString()};
        QTest::newRow("both capable") << asSent << asSent << QJsonArray{"Opus"} << "Opus"
                                      << "Opus" << both;
        QTest::newRow("caller knows only GSM")
            << QJsonValue(QJsonArray{"GSM"}) << asSent << QJsonArray{"GSM"} << "GSM"
            << "GSM" << both;
        QTest::newRow("unknown codec first")
            << QJsonValue(QJsonArray{"G722", 7, "GSM"}) << asSent << QJsonArray{"GSM"} << "GSM"
            << "GSM" << both;
        QTest::newRow("Opus alone")
            << QJsonValue(QJsonArray{"Opus"}) << asSent << QJsonArray{"Opus"} << "Opus"
            << "Opus" << both;
        QTest::newRow("answer from a callee that knows only GSM")
            << asSent << QJsonValue(QJsonArray{"GSM"}) << QJsonArray{"Opus"} << "GSM"
            << "Opus" << both;
        QTest::newRow("answer lists both, Opus first")
            << asSent << QJsonValue(QJsonArray{"Opus", "GSM"}) << QJsonArray{"Opus"} << "Opus"
            << "Opus" << both;
        QTest::newRow("answer names a codec not offered")
            << asSent << QJsonValue(QJsonArray{"G722"}) << QJsonArray{"Opus"} << QString()
            << QString() << both;
        QTest::newRow("answer names none") << asSent << QJsonValue(QJsonArray{})
                                           << QJsonArray{"Opus"} << QString() << QString() << both;
        QTest::newRow("answer's list not a list")
            << asSent << QJsonValue("Opus") << QJsonArray{"Opus"} << QString() << QString() << both;
        QTest::newRow("caller takes only GSM") << asSent << asSent << QJsonArray{"GSM"} << "GSM"
                                               << "GSM" << QStringList{"GSM", QString()};
        QTest::newRow("callee takes only GSM") << asSent << asSent << QJsonArray{"GSM"} << "GSM"
                                               << "GSM" << QStringList{QString(), "GSM"};
        QTest::newRow("callee prefers GSM") << asSent << asSent << QJsonArray{"GSM"} << "GSM"
                                            << "GSM" << QStringList{QString(), "GSM,Opus"};
        QTest::newRow("caller takes only Opus, answer names GSM")
            << asSent << QJsonValue(QJsonArray{"GSM"}) << QJsonArray{"Opus"} << QString()
            << QString() << QStringList{"Opus", QString()};
    }

    void codecAgreed() {
        QFETCH(QJsonValue, offered);
        QFETCH(QJsonValue, answered);
        QFETCH(QJsonArray, answerNames);
        QFETCH(QString, callerCodec);
        QFETCH(QString, calleeCodec);
        QFETCH(QStringList, takes);
        Net net;
        Side& a = net.a;
        Side& b = net.b;
        // This is what the caller offers by default. A caller restricted by takes offers its own
        // list instead, in the given order.
        QJsonArray offers{"Opus", "GSM"};
        for (auto [s, list] : {std::pair{&a, takes[0]}, std::pair{&b, takes[1]}}) {
            if (list.isEmpty())
                continue;
            QList<CallCodec> codecs;
            for (const QString& name : list.split(QLatin1Char(',')))
                codecs << *callcodec::fromName(name);
            s->route.setCodecs(codecs);
            if (s == &a)
                offers = QJsonArray::fromStringList(list.split(QLatin1Char(',')));
        }
        QJsonValue sentOffer, sentAnswer;
        // Records the codec list each of offer and answer actually carried, then replaces it with
        // the row's value unless that value is null.
        net.tamperMail = [&](Post& p) {
            const bool offer = p.kind == QLatin1String("offer");
            if (!offer && p.kind != QLatin1String("answer"))
                return;
            (offer ? sentOffer : sentAnswer) = p.body.value(QStringLiteral("codecs"));
            const QJsonValue& replaced = offer ? offered : answered;
            if (!replaced.isNull())
                p.body.insert(QStringLiteral("codecs"), replaced);
        };
        net.ringing();
        // Each side offers what it takes, best first; the answer names one.
        QCOMPARE(sentOffer, QJsonValue(offers));
        QCOMPARE(sentAnswer, QJsonValue(answerNames));
        // When no codec can be agreed, the caller ends with the key-check text before any path is
        // connected.
        if (callerCodec.isEmpty()) {
            QCOMPARE(a.call.phase(), call::Phase::Idle);
            QCOMPARE(a.call.facts().result, kKeyCheckFailed);
            return;
        }
        net.connect(rv::IceRoute::Direct);
        net.answered();
        for (auto [s, codec] : {std::pair{&a, callerCodec}, std::pair{&b, calleeCodec}}) {
            QCOMPARE(s->call.phase(), call::Phase::Conversation);
            QCOMPARE(call::codecName(s->call.facts()), codec);
            QVERIFY(s->services.events.contains(QStringLiteral("sealed voice, ") + codec));
        }
        a.call.Label38Click();
        net.settle();
        // The agreed codec no longer shows once the call has ended.
        QCOMPARE(call::codecName(a.call.facts()), QString());
    }

    // Offers that are not one, or that come at a bad time, change nothing.
    void offersIgnored_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("busy in a call") << "busy";
        QTest::newRow("wrong version") << "version";
        QTest::newRow("no common codec") << "codec";
        QTest::newRow("codecs not a list") << "codecs";
        QTest::newRow("commitment not hex") << "commit";
        QTest::newRow("no ICE credentials") << "ice";
    }
    void offersIgnored() {
        QFETCH(QString, what);
        Net net;
        Side& b = net.b;
        if (what == QLatin1String("busy")) {
            // B is already ringing for a plain call that arrived on port 6711, so the offer below
            // comes while it is busy.
            b.call.MsgServMSG(QStringLiteral("4004"), QHostAddress(QStringLiteral("127.0.0.4")));
            b.services.answer(QStringLiteral("127.0.0.4"), kNamesOfA);
            QCOMPARE(b.call.phase(), call::Phase::Ringing);
        }
        // A well-formed offer body in which each row spoils one field. The upper-case "OPUS" in
        // the "codec" row must not match, so codec names are compared with case.
        QJsonObject body{
            {"v", what == QLatin1String("version") ? 2 : 1},
            {"codecs",
             what == QLatin1String("codecs")
                 ? QJsonValue("GSM")
                 : QJsonValue(QJsonArray{what == QLatin1String("codec") ? "OPUS" : "GSM"})},
            {"commit", what == QLatin1String("commit") ? QString(64, QLatin1Char('z'))
                                                       : QString(64, QLatin1Char('a'))},
            {"ice", what == QLatin1String("ice") ? QJsonObject{}
                                                 : QJsonObject{{"ufrag", "u"}, {"pwd", "p"}}}};
        // An offer from 1001 with call id of 32 zeros. It must produce no mail, no route and no
        // look-up.
        b.route.received({1001, QStringLiteral("offer"), QString(32, QLatin1Char('0')), body});
        net.settle();
        QVERIFY(net.kinds.isEmpty());
        QVERIFY(!b.route.active());
        // In the busy case, the one look-up is the one made for the plain call.
        QCOMPARE(b.services.lookUps.size(), what == QLatin1String("busy") ? 1 : 0);
        // Messages of no call under way are dropped too.
        b.route.received({1001,
                          QStringLiteral("reveal"),
                          QString(32, QLatin1Char('0')),
                          {{"pub", QString(64, QLatin1Char('a'))}}});
        b.route.received({1001, QStringLiteral("cancel"), QString(32, QLatin1Char('0')), {}});
        QCOMPARE(b.call.phase(),
                 what == QLatin1String("busy") ? call::Phase::Ringing : call::Phase::Idle);
    }
};

QTEST_MAIN(TestRendezvousCall)
#include "test_rendezvouscall.moc"
