// The call state machine without widgets: each event in each state, with
// what it shows, sends, logs and reports. Look-ups and sends are answered
// by the test, timers are fired by hand.
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "core/callcontrol.h"
#include "support/scriptedcallservices.h"

namespace {

struct View : CallView {
    QString nti = QStringLiteral("(saisir le NTI)");
    QString own = QStringLiteral("1001");
    QString status, peer, duration;
    bool answers = false;
    int fronts = 0, roundResets = 0;
    QString ntiField() const override { return nti; }
    void setNtiField(const QString& t) override { nti = t; }
    QString ownNtiLabel() const override { return own; }
    void setStatusLine(const QString& t) override { status = t; }
    void setPeerLine(const QString& t) override { peer = t; }
    void showAnswerButtons(bool shown) override { answers = shown; }
    void setDuration(const QString& t) override { duration = t; }
    void resetRoundIndicator() override { ++roundResets; }
    void bringToFront() override { ++fronts; }
};

const QStringList kNames = {QStringLiteral("IP:127.0.0.3"), QStringLiteral("Martin<br>"),
                            QStringLiteral("Zoé<br>")};

struct Fixture {
    ClientSession s;
    RingSettings ring;
    View view;
    ScriptedCallServices services;
    QTimer timer10s;
    QTimer timerDuree;
    CallControl call{s, ring, view, services, &timer10s, &timerDuree};

    // Caller side up to the offer written and delivered.
    void dialAndOffer(const QString& nti = QStringLiteral("2002")) {
        view.nti = nti;
        call.Label38Click();
        services.answer(QStringLiteral("127.0.0.3"), kNames);
        services.deliver();
    }
    // A message on port 6711, by default from the peer (or, outside a
    // call, from the caller at 127.0.0.2).
    void msg(const QString& text, const QString& from = {}) {
        const QString sender = !from.isEmpty()            ? from
                               : !s.PeerAddress.isEmpty() ? s.PeerAddress
                                                          : QStringLiteral("127.0.0.2");
        call.MsgServMSG(text, QHostAddress(sender));
    }
    // Callee side up to ringing.
    void offered(const QString& from = QStringLiteral("2002")) {
        msg(from);
        services.answer(QStringLiteral("127.0.0.2"), kNames);
    }
    QStringList results() const {
        QStringList r;
        for (const CallLogEntry& e : services.log)
            r << e.ResultText;
        return r;
    }
};

}  // namespace

class TestCallControl : public QObject {
    Q_OBJECT
private slots:
    void invalidOrOwnNtiSendsNothing_data() {
        QTest::addColumn<QString>("nti");
        QTest::addColumn<QString>("status");
        QTest::newRow("own NTI") << "1001"
                                 << "Vous ne pouvez pas vous appeler.";
        QTest::newRow("placeholder") << "(saisir le NTI)"
                                     << "Veuillez saisir un NTI valide.";
        QTest::newRow("empty") << ""
                               << "Veuillez saisir un NTI valide.";
        QTest::newRow("letters") << "12a4"
                                 << "Veuillez saisir un NTI valide.";
        QTest::newRow("beyond 32 bits") << "2147483648"
                                        << "Veuillez saisir un NTI valide.";
        QTest::newRow("blank around") << " 2002"
                                      << "Veuillez saisir un NTI valide.";
    }
    void invalidOrOwnNtiSendsNothing() {
        QFETCH(QString, nti);
        Fixture f;
        f.view.nti = nti;
        f.call.Label38Click();
        QTEST(f.view.status, "status");
        QVERIFY(f.s.StatusBlink);
        QVERIFY(!f.s.Dialling);
        QVERIFY(f.services.lookUps.isEmpty());
        QVERIFY(f.services.log.isEmpty());
        QVERIFY(f.s.CallStart.isValid());
    }

    void validNtiRange() {
        QVERIFY(CallControl::isValidNti(QStringLiteral("2147483647")));
        QVERIFY(CallControl::isValidNti(QStringLiteral("-2147483648")));
        QVERIFY(!CallControl::isValidNti(QStringLiteral("-2147483649")));
    }

    void lookUpResultsOfTheCaller_data() {
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("peerLine");
        QTest::addColumn<bool>("blinks");
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<bool>("offersTMail");
        QTest::newRow("N") << "N"
                           << "NTI inexistant"
                           << "" << true << QStringList{} << false;
        QTest::newRow("no, lower case")
            << "no"
            << "Utilisateur non connecté"
            << "Envoyer un R-Uzer ?" << false << QStringList{"Utilisateur non connecté"} << true;
        QTest::newRow("ENCOM, upper case")
            << "ENCOM"
            << "Utilisateur déjà en communication"
            << "" << true << QStringList{"Utilisateur déjà en communication"} << false;
    }
    void lookUpResultsOfTheCaller() {
        QFETCH(QString, result);
        QFETCH(QStringList, logged);
        Fixture f;
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        QCOMPARE(f.view.status, QStringLiteral("Numérotation en cours"));
        QVERIFY(f.s.Dialling);
        QVERIFY(f.s.PlacingCall);
        QCOMPARE(f.services.lookUps, QStringList{"2002"});
        f.services.answer(result, kNames);
        QTEST(f.view.status, "status");
        QTEST(f.view.peer, "peerLine");
        QTEST(f.s.StatusBlink, "blinks");
        QTEST(f.view.answers, "offersTMail");
        QTEST(f.s.OfferingTMail, "offersTMail");
        QCOMPARE(f.results(), logged);
        for (const CallLogEntry& e : f.services.log) {
            QVERIFY(e.Outgoing);
            QCOMPARE(e.Interlocutor, QStringLiteral("Zoé Martin"));
            QCOMPARE(e.DurationSeconds, 0);
        }
        QCOMPARE(f.services.events, QStringList{"end"});
        QVERIFY(!f.s.Dialling);
        QVERIFY(!f.s.PlacingCall);
        QVERIFY(f.services.sends.isEmpty());
    }

    void tmailOfferYesOpensThePageNoOnlyHides() {
        for (bool yes : {true, false}) {
            Fixture f;
            f.view.nti = QStringLiteral("2002");
            f.call.Label38Click();
            f.services.answer(QStringLiteral("No"), kNames);
            f.services.events.clear();
            if (yes)
                f.call.Label18Click();
            else
                f.call.Label19Click();
            QVERIFY(!f.view.answers);
            QCOMPARE(f.services.events, yes ? QStringList{"tmail"} : QStringList{});
            QVERIFY(!f.timer10s.isActive());
        }
    }

    void serverErrorTellsAndEnds() {
        Fixture f;
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        f.services.answer(QStringLiteral("Err"));
        QCOMPARE(f.services.prompter.texts(),
                 QStringList{"La communication n'a pas pu être établie suite\rà un problème "
                             "technique de notre serveur.\rMerci de relancer Brivox."});
        QCOMPARE(f.services.prompter.asked.first().buttons, Prompts::Buttons::Abort);
        QCOMPARE(f.services.events, (QStringList{"end", "terminate"}));
        QVERIFY(f.services.log.isEmpty());
    }

    void offerCarriesOwnNtiAndFailedSendOffersTMail() {
        Fixture f;
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        f.services.answer(QStringLiteral("127.0.0.3"), kNames);
        QCOMPARE(f.services.sends.size(), 1);
        QCOMPARE(f.services.sends[0].host, QStringLiteral("127.0.0.3"));
        QCOMPARE(f.services.sends[0].text, QStringLiteral("1001"));
        QVERIFY(f.s.MessageInFlight);
        f.services.prompter.answers = {Prompts::Answer::Yes};
        f.services.deliver(QStringLiteral("La connection a échoué"));
        QVERIFY(!f.s.MessageInFlight);
        QVERIFY(f.services.prompter.texts().first().endsWith(
            QStringLiteral("Souhaitez-vous lui envoyer un R-Uzer ?")));
        QCOMPARE(f.services.events, (QStringList{"tmail", "end"}));
        QVERIFY(!f.s.PlacingCall);
        QVERIFY(!f.s.Dialling);
        QVERIFY(f.services.log.isEmpty());
    }

    void callerAnswers_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("NOK") << "NOK"
                             << "Votre interlocuteur a refusé l'appel"
                             << QStringList{"Appel refusé"};
        QTest::newRow("nok lower")
            << "nok"
            << "Votre interlocuteur a refusé l'appel" << QStringList{"Appel refusé"};
        QTest::newRow("NODEC") << "NODEC"
                               << "Votre interlocuteur n'a pas décroché"
                               << QStringList{"Pas de décrochage"};
        QTest::newRow("anything else")
            << "bonjour"
            << "Votre interlocuteur n'a pas décroché" << QStringList{"Pas de décrochage"};
    }
    void callerAnswers() {
        QFETCH(QString, text);
        Fixture f;
        f.dialAndOffer();
        QVERIFY(f.call.answerWaitTimer()->isActive());
        f.msg(text);
        QTEST(f.view.status, "status");
        QVERIFY(f.s.StatusBlink);
        QTEST(f.results(), "logged");
        QCOMPARE(f.services.events, QStringList{"end"});
        QVERIFY(!f.s.PlacingCall);
        QVERIFY(!f.call.answerWaitTimer()->isActive());
    }

    void callerWithoutAnswerGivesUpAfterTheWait() {
        Fixture f;
        f.dialAndOffer();
        QCOMPARE(f.call.answerWaitTimer()->interval(), 60000);
        f.call.AnswerWaitTimeout();
        QCOMPARE(f.view.status, QStringLiteral("Votre interlocuteur n'a pas décroché"));
        QCOMPARE(f.results(), QStringList{"Pas de décrochage"});
        QCOMPARE(f.services.events, QStringList{"end"});
        QVERIFY(!f.s.PlacingCall);
    }

    void acceptedCallThenHangUpFromEitherSide_data() {
        QTest::addColumn<bool>("localHangUp");
        QTest::addColumn<bool>("racDelivered");
        QTest::newRow("local, RAC delivered") << true << true;
        QTest::newRow("local, peer gone") << true << false;
        QTest::newRow("remote") << false << true;
    }
    void acceptedCallThenHangUpFromEitherSide() {
        QFETCH(bool, localHangUp);
        QFETCH(bool, racDelivered);
        Fixture f;
        QSignalSpy states(&f.call, &CallControl::stateChanged);
        f.dialAndOffer();
        QVERIFY(states.isEmpty());  // dialling is not a conversation
        f.msg(QStringLiteral("ok"));
        QCOMPARE(states.size(), 1);
        QVERIFY(f.s.InConversation);
        QVERIFY(f.s.PlacingCall);  // kept, so the hang-up logs an outgoing call
        QCOMPARE(f.call.state(), CallControl::State::Conversation);
        QCOMPARE(f.view.duration, QStringLiteral("00:00"));
        QVERIFY(f.timerDuree.isActive());
        QCOMPARE(f.services.events, QStringList{"open 127.0.0.3"});
        f.s.CallSeconds = 75;
        f.s.SentBytes = 3 * 1024 + 1023;
        const int sendsBefore = f.services.sends.size();
        if (localHangUp) {
            f.call.Label38Click();
            QCOMPARE(f.services.sends.size(), sendsBefore + 1);
            QCOMPARE(f.services.sends.last().text, QStringLiteral("RAC"));
            // A message crossing the hang-up is not a new call.
            f.msg(QStringLiteral("RAC"));
            QVERIFY(f.services.lookUps.size() == 1);
            // Until the hang-up has finished, no new call may start.
            QCOMPARE(f.call.state(), CallControl::State::Conversation);
            f.services.deliver(racDelivered ? QString() : QStringLiteral("10054"));
        } else {
            f.msg(QStringLiteral("RAC"));
            QCOMPARE(f.services.sends.size(), sendsBefore);  // not answered
        }
        QCOMPARE(f.results(), QStringList{"Appel accepté"});
        const CallLogEntry e = f.services.log.first();
        QVERIFY(e.Outgoing);
        QCOMPARE(e.DurationSeconds, 75);
        QCOMPARE(e.VolumeKo, 3);
        QCOMPARE(e.Interlocutor, QStringLiteral("Zoé Martin"));
        QCOMPARE(f.services.events, (QStringList{"open 127.0.0.3", "close", "end"}));
        QCOMPARE(f.call.state(), CallControl::State::Idle);
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.last().first().value<CallControl::State>(), CallControl::State::Idle);
        QVERIFY(!f.s.InConversation);
        QVERIFY(!f.s.PlacingCall);
        QVERIFY(!f.timerDuree.isActive());
        QVERIFY(f.s.PeerName.isEmpty());
        QCOMPARE(f.view.roundResets, 1);
    }

    void closingDuringAConversationHangsUpWithoutLogging_data() {
        QTest::addColumn<bool>("racDelivered");
        QTest::newRow("RAC delivered") << true;
        QTest::newRow("peer gone") << false;
    }
    void closingDuringAConversationHangsUpWithoutLogging() {
        QFETCH(bool, racDelivered);
        Fixture f;
        f.dialAndOffer();
        f.msg(QStringLiteral("OK"));
        bool closed = false;
        f.call.hangUpForClose([&] { closed = true; });
        QCOMPARE(f.services.sends.last().text, QStringLiteral("RAC"));
        QVERIFY(!closed);
        f.services.deliver(racDelivered ? QString() : QStringLiteral("10061"));
        QVERIFY(closed);  // the close goes on either way
        QVERIFY(f.services.log.isEmpty());
        QVERIFY(f.services.events.contains(QStringLiteral("close")));
        QVERIFY(!f.timerDuree.isActive());
        // Idle: nothing to hang up.
        Fixture idle;
        bool idleClosed = false;
        idle.call.hangUpForClose([&] { idleClosed = true; });
        QVERIFY(idleClosed);
        QVERIFY(idle.services.sends.isEmpty());
    }

    // A look-up answer that is no address: no message can come from it, so
    // the caller's wait runs out; the callee's "OK" cannot start a conversation.
    void peerWithoutUsableAddress() {
        const QString unusable(16, QLatin1Char('1'));
        Fixture caller;
        caller.view.nti = QStringLiteral("2002");
        caller.call.Label38Click();
        caller.services.answer(unusable, kNames);
        caller.services.deliver();
        caller.msg(QStringLiteral("OK"), QStringLiteral("127.0.0.3"));
        QVERIFY(!caller.s.InConversation);
        QVERIFY(caller.call.answerWaitTimer()->isActive());
        Fixture callee;
        callee.msg(QStringLiteral("2002"));
        callee.services.answer(unusable, kNames);
        callee.call.Label18Click();
        callee.call.Timer10sTimer();
        callee.services.deliver();
        QVERIFY(!callee.s.InConversation);
        QCOMPARE(callee.services.events.count(QStringLiteral("end")), 1);
        QCOMPARE(callee.call.state(), CallControl::State::Idle);
    }

    void incomingCallRingsWithTheSettings_data() {
        QTest::addColumn<bool>("ring");
        QTest::addColumn<bool>("speaker");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("both") << true << true << QStringList{"tune", "ring on"};
        QTest::newRow("ring only") << true << false << QStringList{"ring on"};
        QTest::newRow("speaker only") << false << true << QStringList{"tune"};
        QTest::newRow("silent") << false << false << QStringList{};
    }
    void incomingCallRingsWithTheSettings() {
        QFETCH(bool, ring);
        QFETCH(bool, speaker);
        Fixture f;
        f.ring.RingEnabled = ring;
        f.ring.SpeakerEnabled = speaker;
        f.ring.RingDelay = 20;
        f.offered();
        QCOMPARE(f.view.nti, QStringLiteral("2002"));
        QCOMPARE(f.services.lookUps, QStringList{"2002"});
        QCOMPARE(f.view.fronts, 1);
        QCOMPARE(f.view.status, QStringLiteral("Acceptez-vous l'appel de"));
        QCOMPARE(f.view.peer, QStringLiteral("Zoé Martin ?"));
        QVERIFY(f.view.answers);
        QVERIFY(f.timer10s.isActive());
        QCOMPARE(f.timer10s.interval(), 20000);
        QTEST(f.services.events, "events");
    }

    void incomingLookUpFailures_data() {
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("N") << "N"
                           << "NTI inexistant" << QStringList{"end"};
        QTest::newRow("No") << "NO"
                            << "Utilisateur non connecté" << QStringList{"end"};
        QTest::newRow("Err") << "err"
                             << "" << QStringList{"terminate", "end"};
    }
    void incomingLookUpFailures() {
        QFETCH(QString, result);
        Fixture f;
        f.msg(QStringLiteral("2002"));
        f.services.answer(result);
        QTEST(f.view.status, "status");
        QTEST(f.services.events, "events");
        QVERIFY(!f.timer10s.isActive());
        if (result == QLatin1String("err"))
            QVERIFY(f.services.prompter.texts().first().startsWith(
                QStringLiteral("L'utilisateur 2002 a souhaité vous contacter.\rLa communication")));
    }

    void busyCalleeStillRings() {
        Fixture f;
        f.msg(QStringLiteral("2002"));
        f.services.answer(QStringLiteral("EnCom"), kNames);
        QVERIFY(f.timer10s.isActive());
        QCOMPARE(f.view.status, QStringLiteral("Acceptez-vous l'appel de"));
    }

    void answersOfTheCallee_data() {
        QTest::addColumn<QString>("action");  // oui, non, timeout
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<bool>("missed");
        QTest::newRow("Oui") << "oui"
                             << "OK" << QStringList{} << false;
        QTest::newRow("Non") << "non"
                             << "NOK" << QStringList{"Appel refusé"} << false;
        QTest::newRow("ring delay") << "timeout"
                                    << "NODEC" << QStringList{"Pas de décrochage"} << true;
    }
    void answersOfTheCallee() {
        QFETCH(QString, action);
        Fixture f;
        f.ring.RingDelay = 15;
        f.offered();
        f.services.events.clear();
        if (action == QLatin1String("oui"))
            f.call.Label18Click();
        else if (action == QLatin1String("non"))
            f.call.Label19Click();
        else
            f.call.Timer10sTimer();  // the 15 s ran out
        QVERIFY(!f.view.answers);
        // The answer leaves one second later; the ring stops only then.
        QVERIFY(f.timer10s.isActive());
        QCOMPARE(f.timer10s.interval(), 1000);
        QVERIFY(f.services.sends.isEmpty());
        const int ringOffs = f.services.events.count(QStringLiteral("ring off"));
        f.call.Timer10sTimer();
        QCOMPARE(f.services.events.count(QStringLiteral("ring off")), ringOffs + 1);
        QVERIFY(!f.timer10s.isActive());
        QCOMPARE(f.timer10s.interval(), 15000);
        QCOMPARE(f.services.sends.size(), 1);
        QCOMPARE(f.services.sends[0].host, QStringLiteral("127.0.0.2"));
        QTEST(f.services.sends[0].text, "sent");
        QTEST(f.results(), "logged");  // written before the message leaves
        QTEST(f.s.MissedCall, "missed");
        for (const CallLogEntry& e : f.services.log)
            QVERIFY(!e.Outgoing);
        f.services.deliver();
        if (action == QLatin1String("oui")) {
            QVERIFY(f.s.InConversation);
            QVERIFY(f.services.events.contains(QStringLiteral("open 127.0.0.2")));
            QVERIFY(!f.services.events.contains(QStringLiteral("end")));
        } else {
            QVERIFY(!f.s.InConversation);
            QCOMPARE(f.services.events.count(QStringLiteral("end")), 1);
        }
    }

    void failedAnswerOffersTMailAndKeepsTheLog() {
        Fixture f;
        f.offered();
        f.call.Label19Click();
        f.call.Timer10sTimer();
        f.services.deliver(QStringLiteral("La connection a échoué"));
        QCOMPARE(f.results(), QStringList{"Appel refusé"});
        QCOMPARE(f.services.prompter.texts().size(), 1);
        QCOMPARE(f.services.events.count(QStringLiteral("end")), 1);
    }

    // The caller's own new offer while it rings starts the ring again.
    void newOfferWhileRingingStartsAgain() {
        Fixture f;
        f.ring.RingDelay = 30;
        f.offered(QStringLiteral("2002"));
        f.msg(QStringLiteral("3003"));
        QCOMPARE(f.view.nti, QStringLiteral("3003"));
        f.services.answer(QStringLiteral("127.0.0.4"),
                          {QStringLiteral("IP:127.0.0.4"), QStringLiteral("Durand<br>"),
                           QStringLiteral("Luc<br>")});
        QCOMPARE(f.view.peer, QStringLiteral("Luc Durand ?"));
        QCOMPARE(f.s.PeerAddress, QStringLiteral("127.0.0.4"));
        QCOMPARE(f.timer10s.interval(), 30000);
    }

    void floodOfOffersLooksUpOnlyTheNewest() {
        Fixture f;
        f.msg(QStringLiteral("2002"));
        for (int i = 0; i < 100; ++i)
            f.msg(QString::number(3000 + i));
        QCOMPARE(f.services.lookUps, QStringList{"2002"});
        f.services.answer(QStringLiteral("127.0.0.2"), kNames);  // of the past: no ring
        QVERIFY(!f.timer10s.isActive());
        QCOMPARE(f.services.lookUps, (QStringList{"2002", "3099"}));
        f.services.answer(QStringLiteral("127.0.0.4"), kNames);
        QVERIFY(f.timer10s.isActive());
        QCOMPARE(f.view.nti, QStringLiteral("3099"));
        QCOMPARE(f.s.PeerAddress, QStringLiteral("127.0.0.4"));
    }

    void anyTextDuringConversationEndsIt() {
        Fixture f;
        f.offered();
        f.call.Label18Click();
        f.call.Timer10sTimer();
        f.services.deliver();
        QVERIFY(f.s.InConversation);
        const int sends = f.services.sends.size();
        f.msg(QStringLiteral("2002"));  // an offer text, still a hang-up
        QVERIFY(!f.s.InConversation);
        QCOMPARE(f.services.sends.size(), sends);
        QCOMPARE(f.results(), QStringList{"Appel accepté"});
        QVERIFY(!f.services.log.first().Outgoing);
    }

    // Every call state, then texts from other addresses: acknowledged by the
    // server already, they change nothing here; the peer's own still counts.
    void strangerChangesNothingDuringACall_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("peerText");  // empty: no peer known yet
        QTest::newRow("placing, looking up") << "lookup"
                                             << "";
        QTest::newRow("placing, offer delivered") << "offered"
                                                  << "OK";
        QTest::newRow("ringing") << "ringing"
                                 << "3003";
        QTest::newRow("answer step") << "answerStep"
                                     << "3003";
        QTest::newRow("answer leaving") << "answerLeaving"
                                        << "RAC";
        QTest::newRow("conversation, caller") << "talkingCaller"
                                              << "RAC";
        QTest::newRow("conversation, callee") << "talkingCallee"
                                              << "RAC";
    }
    void strangerChangesNothingDuringACall() {
        QFETCH(QString, state);
        QFETCH(QString, peerText);
        Fixture f;
        if (state == "lookup") {
            f.s.PeerAddress = QStringLiteral("127.0.0.9");  // of an earlier call
            f.view.nti = QStringLiteral("2002");
            f.call.Label38Click();
        } else if (state == "offered" || state == "talkingCaller") {
            f.dialAndOffer();
            if (state == "talkingCaller")
                f.msg(QStringLiteral("OK"));
        } else {
            f.offered();
            if (state != "ringing")
                f.call.Label18Click();
            if (state == "answerLeaving" || state == "talkingCallee")
                f.call.Timer10sTimer();
            if (state == "talkingCallee")
                f.services.deliver();
        }
        const auto snapshot = [&f] {
            return QStringList{f.s.PeerAddress,
                               f.s.PeerName,
                               f.view.status,
                               f.view.peer,
                               f.view.nti,
                               QString::number(int(f.call.state())),
                               QString::number(f.s.InConversation),
                               QString::number(f.s.PlacingCall),
                               QString::number(f.s.Dialling),
                               QString::number(f.s.CallAccepted),
                               QString::number(f.view.answers),
                               QString::number(f.timer10s.isActive()),
                               QString::number(f.call.answerWaitTimer()->isActive()),
                               f.services.lookUps.join(','),
                               QString::number(f.services.sends.size()),
                               QString::number(f.services.log.size()),
                               f.services.events.join(',')};
        };
        const QStringList before = snapshot();
        for (const char* from : {"198.18.0.9", "127.0.0.9", "::ffff:198.18.0.9"}) {
            for (const char* text : {"RAC", "OK", "ok", "NOK", "NON", "NODEC", "3003", ""})
                f.msg(QString::fromLatin1(text), QString::fromLatin1(from));
        }
        QCOMPARE(snapshot(), before);
        if (peerText.isEmpty())
            return;
        f.msg(peerText);
        QVERIFY(snapshot() != before);
    }

    void peerAddressMatch_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("heard");
        QTest::newRow("same") << "198.18.0.3"
                              << "198.18.0.3" << true;
        QTest::newRow("IPv4-mapped") << "198.18.0.3"
                                     << "::ffff:198.18.0.3" << true;
        QTest::newRow("other host") << "198.18.0.3"
                                    << "198.18.0.4" << false;
        QTest::newRow("no peer yet") << ""
                                     << "198.18.0.3" << false;
        QTest::newRow("peer not an address") << "EnCom"
                                             << "198.18.0.3" << false;
        QTest::newRow("sender unknown") << "198.18.0.3"
                                        << "" << false;
    }
    void peerAddressMatch() {
        QFETCH(QString, peer);
        QFETCH(QString, from);
        QTEST(CallControl::isPeerAddress(peer, QHostAddress(from)), "heard");
        Fixture f;
        f.s.PeerAddress = peer;
        QTEST(f.call.hearsVoiceFrom(QHostAddress(from)), "heard");
    }

    void callButtonWhileDiallingPlacesANewCall() {
        Fixture f;
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        auto first = f.services.pendingLookUp;
        f.view.nti = QStringLiteral("3003");
        f.call.Label38Click();
        QCOMPARE(f.services.lookUps, (QStringList{"2002", "3003"}));
        first(ScriptedCallServices::lookUpAnswer(QStringLiteral("127.0.0.3"),
                                                 kNames));  // the first answer comes late
        QVERIFY(f.services.sends.isEmpty());
        f.services.answer(QStringLiteral("127.0.0.4"), kNames);
        QCOMPARE(f.services.sends.size(), 1);
        QCOMPARE(f.services.sends[0].host, QStringLiteral("127.0.0.4"));
    }

    void trafficTexts() {
        qint32 packets = 0, bytes = 0;
        TrafficTexts t = countDatagram(packets, bytes, 1023, 0);
        QCOMPARE(t.packets, QStringLiteral("1"));
        QCOMPARE(t.total, QStringLiteral("0 Ko"));
        QVERIFY(t.rate.isEmpty());  // first second: the label keeps its text
        t = countDatagram(packets, bytes, 1025, 2);
        QCOMPARE(t.total, QStringLiteral("2 Ko"));
        QCOMPARE(t.rate, QStringLiteral("1024 o/s"));
        bytes = 2147483647;
        countDatagram(packets, bytes, 1, 1);  // wraps, no overflow
        QCOMPARE(bytes, -2147483647 - 1);
    }
};

QTEST_GUILESS_MAIN(TestCallControl)
#include "test_callcontrol.moc"
