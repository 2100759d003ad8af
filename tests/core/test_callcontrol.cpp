// The call without widgets: each event in each phase, with what it shows,
// sends, logs and reports; and the table of what the window shows of a call.
// Look-ups and sends are answered by the test, timers are fired by hand.
#include <QSignalSpy>
#include <QTest>
#include <ctime>

#include "core/callcontrol.h"
#include "support/manualtimers.h"
#include "support/scriptedcallservices.h"

// Registering the two types lets call::Facts and call::Status sit in QVariant, which
// QTest::addColumn needs for the facts and shown columns of statusOfTheCall_data.
Q_DECLARE_METATYPE(call::Facts)
Q_DECLARE_METATYPE(call::Status)

namespace {

// The clock a script outside the process reads.
qint64 monotonicMs() {
    // Zero-initialised so both fields are defined even before clock_gettime fills them.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Seconds times 1000 plus nanoseconds divided by a million, truncated. For example, 12 s and
    // 345,678,901 ns give 12345 ms. statisticsCountEachWayAndShowTheLastCounts brackets
    // firstReceivedMs between two reads of this, so it expects that value on this same scale.
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A CallView that keeps the NTI field in a plain string and counts window raises, so tests can set
// what the user typed and read back what the control wrote there.
struct View : CallView {
    QString nti;  // untouched: the hint is a placeholder, not text
    // Counts bringToFront calls. offerRingsOnlyFromTheNamedCallersAddress compares it before and
    // after an offer to see whether that offer rang.
    int fronts = 0;
    QString ntiField() const override { return nti; }
    void setNtiField(const QString& t) override { nti = t; }
    void bringToFront() override { ++fronts; }
};

const QStringList kNames = {QStringLiteral("IP:127.0.0.3"), QStringLiteral("Martin<br>"),
                            QStringLiteral("Zoé<br>")};

// One CallControl wired to ring settings, a view, scripted services and hand-fired timers, plus a
// record of every phase change. Each test builds its own Fixture as a local, so no state crosses
// tests.
struct Fixture {
    RingSettings ring;
    View view;
    ScriptedCallServices services;
    ManualTimers timers;
    // Declared after ring, services and timers because C++ builds members in declaration order, so
    // all three exist when the control is constructed with them.
    CallControl call{ring, services, timers};
    // Every phaseChanged value in the order emitted. acceptedCallThenHangUpFromEitherSide reads it
    // to check that dialling passes LookingUp, Offering and AwaitingAnswer before Conversation.
    QList<call::Phase> phases;

    Fixture() {
        // The view is set first so that Label38Click can read the typed NTI and an offer can write
        // the caller's NTI into the field.
        call.setView(&view);
        // The lambda keeps this, so the Fixture must stay where it was built; every test uses it
        // as a local and never copies it.
        QObject::connect(&call, &CallControl::phaseChanged, [this](call::Phase p) { phases << p; });
    }
    // What the window shows now.
    call::Status shown() const { return call.status(false); }
    // True while a result such as a refusal text is still blinking on the status line.
    bool blinks() const { return call.facts().animation.blinking; }
    // The timers are found by the names the control gives them; these three and "duration" are the
    // only ones the tests query or fire.
    bool ringTimer() const { return timers["ring delay"].active; }
    bool answerStepTimer() const { return timers["answer step"].active; }
    bool answerWaitTimer() const { return timers["answer wait"].active; }

    // Caller side up to the offer written and delivered.
    void dialAndOffer(const QString& nti = QStringLiteral("2002"),
                      const QString& address = QStringLiteral("127.0.0.3")) {
        // The value the call button reads as the typed NTI.
        view.nti = nti;
        // Label38Click is the call button: outside a call it starts a look-up, and during a
        // conversation it hangs up.
        call.Label38Click();
        // Answers the pending look-up with the peer's address, which makes the control send its
        // offer there.
        services.answer(address, kNames);
        // An empty argument means the offer arrived. The call then waits for the answer with the
        // "answer wait" timer running.
        services.deliver();
    }
    // A message on port 6711, by default from the peer (or, outside a
    // call, from the caller at 127.0.0.2).
    void msg(const QString& text, const QString& from = {}) {
        // Empty while no call has a peer, so messages outside a call fall back to 127.0.0.2.
        const QString peer = call.peerAddress();
        const QString sender = !from.isEmpty()   ? from
                               : !peer.isEmpty() ? peer
                                                 : QStringLiteral("127.0.0.2");
        // MsgServMSG is the single entry for incoming texts; the control tells offers, answers and
        // hang-ups apart by its phase and by the sender.
        call.MsgServMSG(text, QHostAddress(sender));
    }
    // Callee side up to ringing: the offer comes from the address the
    // directory gives for its NTI.
    void offered(const QString& nti = QStringLiteral("2002"),
                 const QString& address = QStringLiteral("127.0.0.2")) {
        // The offer text is the caller's NTI. It starts a callee-side look-up of that NTI.
        msg(nti, address);
        // Answering with the sender's own address is what lets the offer ring. Any other address
        // is refused, as offerRingsOnlyFromTheNamedCallersAddress shows.
        services.answer(address, kNames);
    }
    // The ResultText of each log entry, in log order, so one comparison checks both how many calls
    // were logged and how each ended.
    QStringList results() const {
        QStringList r;
        for (const CallLogEntry& e : services.log)
            r << e.ResultText;
        return r;
    }
};

// Builds facts with only phase and direction set; every other field keeps its default, which the
// status table then changes row by row.
call::Facts facts(call::Phase phase, bool outgoing = false) {
    call::Facts f;
    f.phase = phase;
    f.outgoing = outgoing;
    return f;
}

// Builds the expected status for a call at zero seconds. The button text and base text are chosen
// only by talking; for example, status(dialling, "...") keeps the idle base text and the "APPELER
// LE :" button.
call::Status status(const QString& line, const QString& peer = {}, bool buttons = false,
                    bool talking = false) {
    call::Status st;
    st.statusLine = line;
    st.peerLine = peer;
    st.answerButtons = buttons;
    st.talking = talking;
    // Every row starts at "00:00"; the rows with seconds set their own duration.
    st.duration = QStringLiteral("00:00");
    // While talking the button reads as the hang-up button; otherwise it invites a call.
    st.callButton = talking ? QStringLiteral("RACCROCHER") : QStringLiteral("APPELER LE :");
    st.baseText = talking ? QStringLiteral("Communication avec")
                          : QStringLiteral("Pas de communication en cours");
    return st;
}

const QString kNoCall = QStringLiteral("Pas de communication en cours");
const QString kOffline = QStringLiteral("Hors ligne : appels impossibles");

// Same as status(line) with only the base text swapped. This is how the offline rows differ from
// idle: the status line can carry a refusal while the base stays on the offline text.
call::Status offlineStatus(const QString& line) {
    call::Status st = status(line);
    st.baseText = kOffline;
    return st;
}

}  // namespace

// Each private slot is one test, and each slot ending in _data fills a row table that QTest runs
// through the slot of the same name, once per row.
class TestCallControl : public QObject {
    Q_OBJECT
private slots:
    // Rows of typed texts that must not start a call. "1001" is refused as the user's own number,
    // and every other row is refused as malformed.
    void invalidOrOwnNtiSendsNothing_data() {
        QTest::addColumn<QString>("nti");
        QTest::addColumn<QString>("status");
        QTest::newRow("own NTI") << "1001"
                                 << "Vous ne pouvez pas vous appeler.";
        // The hint text typed in literally is just an invalid NTI, not the placeholder.
        QTest::newRow("the hint typed in") << "(saisir le NTI)"
                                           << "Veuillez saisir un NTI valide.";
        QTest::newRow("empty") << ""
                               << "Veuillez saisir un NTI valide.";
        QTest::newRow("letters") << "12a4"
                                 << "Veuillez saisir un NTI valide.";
        // One past 2147483647, the largest qint32, so it cannot be stored in the log's PeerNti.
        QTest::newRow("beyond 32 bits") << "2147483648"
                                        << "Veuillez saisir un NTI valide.";
        // A leading blank is refused rather than trimmed.
        QTest::newRow("blank around") << " 2002"
                                      << "Veuillez saisir un NTI valide.";
    }
    // Each refusal only blinks a text: no look-up, no log entry, and the control is not left
    // dialling.
    void invalidOrOwnNtiSendsNothing() {
        QFETCH(QString, nti);
        Fixture f;
        f.view.nti = nti;
        f.call.Label38Click();
        QTEST(f.shown().statusLine, "status");
        QVERIFY(f.blinks());
        QVERIFY(!f.call.dialling());
        QVERIFY(f.services.lookUps.isEmpty());
        QVERIFY(f.services.log.isEmpty());
        // The call start time reads as valid even after a refused click.
        QVERIFY(f.call.callStart().isValid());
    }

    // The accepted range is the whole signed 32-bit one, negatives included; one below -2147483648
    // fails just as one above the maximum does in the row above.
    void validNtiRange() {
        QVERIFY(CallControl::isValidNti(QStringLiteral("2147483647")));
        QVERIFY(CallControl::isValidNti(QStringLiteral("-2147483648")));
        QVERIFY(!CallControl::isValidNti(QStringLiteral("-2147483649")));
    }

    // Caller-side look-up answers are matched without regard to case ("no", "ENCOM"). Each row
    // ends the call differently: "N" only blinks a result, "no" logs and asks about sending an
    // R-Uzer instead of blinking, and "ENCOM" logs and blinks.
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
    // Before the answer, the click has made exactly one look-up, of the typed NTI on the Caller
    // page, and the call is both dialling and placing.
    void lookUpResultsOfTheCaller() {
        QFETCH(QString, result);
        QFETCH(QStringList, logged);
        Fixture f;
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        QCOMPARE(f.shown().statusLine, QStringLiteral("Numérotation en cours"));
        QVERIFY(f.call.dialling());
        QVERIFY(f.call.placingCall());
        QCOMPARE(f.services.lookUps, QStringList{"2002"});
        QCOMPARE(f.services.lookUpPages, QList{directory::LookUpPage::Caller});
        QCOMPARE(f.phases, QList{call::Phase::LookingUp});
        // Sends one of the three results with the usual names, so every logged entry can be
        // checked against "Zoé Martin".
        f.services.answer(result, kNames);
        QTEST(f.shown().statusLine, "status");
        QTEST(f.shown().peerLine, "peerLine");
        QTEST(f.blinks(), "blinks");
        // While the R-Uzer question is up, the answer buttons are reused for it, so the same
        // column drives both checks.
        QTEST(f.shown().answerButtons, "offersTMail");
        QTEST(f.call.offeringTMail(), "offersTMail");
        QCOMPARE(f.results(), logged);
        // Only the "no" and "ENCOM" rows reach this loop. Their entries are outgoing, carry the
        // typed NTI parsed to a number, and last zero seconds.
        for (const CallLogEntry& e : f.services.log) {
            QVERIFY(e.Outgoing);
            QCOMPARE(e.Interlocutor, QStringLiteral("Zoé Martin"));
            QCOMPARE(e.PeerNti, std::optional<qint32>(2002));  // to call back
            QCOMPARE(e.DurationSeconds, 0);
        }
        // Whatever the result, the call ends once, returns to Idle and sends nothing.
        QCOMPARE(f.services.events, QStringList{"end"});
        QVERIFY(!f.call.dialling());
        QVERIFY(!f.call.placingCall());
        QCOMPARE(f.call.phase(), call::Phase::Idle);
        QVERIFY(f.services.sends.isEmpty());
    }

    // The R-Uzer question's two answers: Label18Click records "tmail" and Label19Click records
    // nothing. Both hide the buttons, leave no timer running and return to the no-call text.
    void tmailOfferYesOpensThePageNoOnlyHides() {
        for (bool yes : {true, false}) {
            Fixture f;
            f.view.nti = QStringLiteral("2002");
            f.call.Label38Click();
            f.services.answer(QStringLiteral("No"), kNames);
            // Drops the "end" already recorded when the look-up ended the call, so only the
            // button's own effect is compared.
            f.services.events.clear();
            if (yes)
                f.call.Label18Click();
            else
                f.call.Label19Click();
            QVERIFY(!f.shown().answerButtons);
            QCOMPARE(f.services.events, yes ? QStringList{"tmail"} : QStringList{});
            QCOMPARE(f.timers.running(), QStringList{});
            QCOMPARE(f.shown().statusLine, kNoCall);
        }
    }

    // The program goes on: the next call may find the directory back.
    void serverErrorTellsAndGoesOn() {
        // A server error ends the call without a log entry and without a blinking result. It asks
        // a single Ok-only prompt instead, and the next click looks up again as usual.
        Fixture f;
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        f.services.answer(QStringLiteral("Err"));
        // The prompt text separates its lines with \r.
        QCOMPARE(f.services.prompter.texts(),
                 QStringList{"La communication n'a pas pu être établie suite\rà un problème "
                             "technique de notre serveur.\rVeuillez essayer à nouveau plus "
                             "tard."});
        QCOMPARE(f.services.prompter.asked.first().buttons, Prompts::Buttons::Ok);
        QCOMPARE(f.services.events, QStringList{"end"});
        QVERIFY(f.services.log.isEmpty());
        QCOMPARE(f.call.phase(), call::Phase::Idle);
        // Clears the first prompt so the second call starts from an empty record; that call is
        // then checked only through its look-up count and phase.
        f.services.prompter.asked.clear();
        f.call.Label38Click();
        QCOMPARE(f.services.lookUps.size(), 2);
        f.services.answer(QStringLiteral("127.0.0.3"), kNames);
        // A second look-up answered with an address reaches Offering, so the earlier error left no
        // state behind.
        QCOMPARE(f.call.phase(), call::Phase::Offering);
    }

    // Offline, a call is refused on the spot; back online it goes out again.
    void offlineRefusesCallsWithAText() {
        // setOffline changes the idle text at once. A click made while offline blinks its own
        // refusal and touches neither the directory, the log nor the prompter.
        Fixture f;
        f.call.setOffline(true);
        QCOMPARE(f.shown().statusLine, kOffline);
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        QCOMPARE(f.shown().statusLine, QStringLiteral("Appel impossible hors ligne"));
        QVERIFY(f.blinks());
        QVERIFY(f.services.lookUps.isEmpty());
        QVERIFY(f.services.log.isEmpty());
        QVERIFY(f.services.prompter.asked.isEmpty());
        QCOMPARE(f.call.phase(), call::Phase::Idle);
        // The typed NTI is still in the field, so the same click now goes out as a normal look-up.
        f.call.setOffline(false);
        f.call.Label38Click();
        QCOMPARE(f.services.lookUps, QStringList{"2002"});
        QCOMPARE(f.call.phase(), call::Phase::LookingUp);
    }

    // The offer's text is the user's own NTI, sent to the looked-up host, and it stays in flight
    // until delivery reports back.
    void offerCarriesOwnNtiAndFailedSendOffersTMail() {
        Fixture f;
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        f.services.answer(QStringLiteral("127.0.0.3"), kNames);
        QCOMPARE(f.services.sends.size(), 1);
        QCOMPARE(f.services.sends[0].host, QStringLiteral("127.0.0.3"));
        QCOMPARE(f.services.sends[0].text, QStringLiteral("1001"));
        QVERIFY(f.call.messageInFlight());
        // Scripted before delivery because the question is asked while the failed delivery is
        // handled.
        f.services.prompter.answers = {Prompts::Answer::Yes};
        // A non-empty text is the delivery error. The offer never arrived, so nothing is logged;
        // the R-Uzer question is asked, and "tmail" is recorded before "end".
        f.services.deliver(QStringLiteral("La connection a échoué"));
        QVERIFY(!f.call.messageInFlight());
        QVERIFY(f.services.prompter.texts().first().endsWith(
            QStringLiteral("Souhaitez-vous lui envoyer un R-Uzer ?")));
        QCOMPARE(f.services.events, (QStringList{"tmail", "end"}));
        QVERIFY(!f.call.placingCall());
        QVERIFY(!f.call.dialling());
        QVERIFY(f.services.log.isEmpty());
    }

    // Only "NOK", in any case, counts as a refusal. "NODEC" and any other text, even a greeting,
    // count as not picked up, each with its own log result.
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
    // The answer wait runs from the delivered offer, and the peer's answer stops it and ends the
    // call with a blinking result.
    void callerAnswers() {
        QFETCH(QString, text);
        Fixture f;
        f.dialAndOffer();
        QVERIFY(f.answerWaitTimer());
        f.msg(text);
        QTEST(f.shown().statusLine, "status");
        QVERIFY(f.blinks());
        QTEST(f.results(), "logged");
        QCOMPARE(f.services.events, QStringList{"end"});
        QVERIFY(!f.call.placingCall());
        QVERIFY(!f.answerWaitTimer());
    }

    // The wait is 60000 ms, and running out acts like a "NODEC" answer: the same text, the same
    // log result and one "end".
    void callerWithoutAnswerGivesUpAfterTheWait() {
        Fixture f;
        f.dialAndOffer();
        QCOMPARE(f.call.phase(), call::Phase::AwaitingAnswer);
        QCOMPARE(f.timers["answer wait"].interval(), 60000);
        f.timers.fire("answer wait");
        QCOMPARE(f.shown().statusLine, QStringLiteral("Votre interlocuteur n'a pas décroché"));
        QCOMPARE(f.results(), QStringList{"Pas de décrochage"});
        QCOMPARE(f.services.events, QStringList{"end"});
        QVERIFY(!f.call.placingCall());
    }

    // Three ways to end an accepted call: a local hang-up whose "RAC" arrives, a local one whose
    // delivery fails, and a "RAC" from the peer.
    void acceptedCallThenHangUpFromEitherSide_data() {
        QTest::addColumn<bool>("localHangUp");
        QTest::addColumn<bool>("racDelivered");
        QTest::newRow("local, RAC delivered") << true << true;
        QTest::newRow("local, peer gone") << true << false;
        QTest::newRow("remote") << false << true;
    }
    // Every route must end with the same single log entry and the same idle display, so the checks
    // after the branch are shared.
    void acceptedCallThenHangUpFromEitherSide() {
        QFETCH(bool, localHangUp);
        QFETCH(bool, racDelivered);
        Fixture f;
        f.dialAndOffer();
        // Dialling is not a conversation.
        QCOMPARE(f.phases, (QList{call::Phase::LookingUp, call::Phase::Offering,
                                  call::Phase::AwaitingAnswer}));
        QCOMPARE(f.shown().statusLine, QStringLiteral("Numérotation en cours"));
        f.phases.clear();
        // Lower-case "ok" from the peer is enough to start the conversation.
        f.msg(QStringLiteral("ok"));
        QCOMPARE(f.phases, QList{call::Phase::Conversation});
        QVERIFY(f.call.talking());
        // placingCall stays true into the conversation; the log entry's Outgoing flag at the end
        // depends on it.
        QVERIFY(f.call.placingCall());  // kept, so the hang-up logs an outgoing call
        QCOMPARE(f.shown().statusLine, QStringLiteral("Communication avec"));
        QCOMPARE(f.shown().peerLine, QStringLiteral("Zoé Martin"));
        QCOMPARE(f.shown().duration, QStringLiteral("00:00"));
        // This setup gives the Compatible route, whose security line is the unencrypted text.
        QCOMPARE(f.shown().security, QStringLiteral("Appel non chiffré"));
        QCOMPARE(f.call.facts().route, call::Route::Compatible);
        QVERIFY(f.timers["duration"].active);
        // The only event since the offer is "open" with the peer's address, made on entering the
        // conversation.
        QCOMPARE(f.services.events, QStringList{"open 127.0.0.3"});
        // Fires the duration timer 75 times, one second each, so 75 s shows as "01:15".
        f.timers.fire("duration", 75);
        QCOMPARE(f.shown().duration, QStringLiteral("01:15"));
        // 4095 bytes. The log later shows VolumeKo 3, so kilobytes are counted as 1024 bytes
        // rounded down (4095 / 1024 = 3.99).
        f.call.statistics().countSent(3 * 1024 + 1023);
        // One animation step during a conversation lights the round white; the end of the call
        // must put it back to Pale.
        f.call.animate(false);
        QCOMPARE(f.shown().round, call::Status::Round::White);
        const int sendsBefore = f.services.sends.size();
        // A local hang-up sends "RAC" at once but finishes only when its delivery reports back.
        if (localHangUp) {
            f.call.Label38Click();
            QCOMPARE(f.services.sends.size(), sendsBefore + 1);
            QCOMPARE(f.services.sends.last().text, QStringLiteral("RAC"));
            // A message crossing the hang-up is not a new call.
            f.msg(QStringLiteral("RAC"));
            // Still one look-up: the crossing "RAC" neither started a new call nor finished this
            // one early.
            QVERIFY(f.services.lookUps.size() == 1);
            // Until the hang-up has finished, no new call may start.
            QCOMPARE(f.call.phase(), call::Phase::HangingUp);
            QVERIFY(f.call.talking());
            // Either outcome finishes the hang-up, so a peer that has already gone cannot hold the
            // call open.
            f.services.deliver(racDelivered ? QString() : QStringLiteral("10054"));
        } else {
            f.msg(QStringLiteral("RAC"));
            QCOMPARE(f.services.sends.size(), sendsBefore);  // not answered
        }
        // Both routes log one "Appel accepté" entry, outgoing, with the counted seconds and
        // kilobytes.
        QCOMPARE(f.results(), QStringList{"Appel accepté"});
        const CallLogEntry e = f.services.log.first();
        QVERIFY(e.Outgoing);
        QCOMPARE(e.DurationSeconds, 75);
        QCOMPARE(e.VolumeKo, 3);
        QCOMPARE(e.Interlocutor, QStringLiteral("Zoé Martin"));
        QCOMPARE(e.PeerNti, std::optional<qint32>(2002));
        // The order is open, close, end.
        QCOMPARE(f.services.events, (QStringList{"open 127.0.0.3", "close", "end"}));
        QCOMPARE(f.call.phase(), call::Phase::Idle);
        QCOMPARE(f.phases.last(), call::Phase::Idle);
        QVERIFY(!f.call.talking());
        QVERIFY(!f.call.placingCall());
        QVERIFY(!f.timers["duration"].active);
        // Nothing of the call survives: the name, the round, the security line and the route are
        // all cleared.
        QVERIFY(f.call.peerName().isEmpty());
        QCOMPARE(f.shown().round, call::Status::Round::Pale);
        QCOMPARE(f.shown().security, QString());
        QCOMPARE(f.call.facts().route, call::Route::None);
    }

    // Closing the window during a conversation, with "RAC" delivered or not.
    void closingDuringAConversationHangsUpWithoutLogging_data() {
        QTest::addColumn<bool>("racDelivered");
        QTest::newRow("RAC delivered") << true;
        QTest::newRow("peer gone") << false;
    }
    // hangUpForClose sends "RAC" and calls its callback only once delivery reports back, whatever
    // the outcome. This hang-up writes no log entry, unlike Label38Click.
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
        QVERIFY(!f.timers["duration"].active);
        // Idle: nothing to hang up.
        Fixture idle;
        bool idleClosed = false;
        idle.call.hangUpForClose([&] { idleClosed = true; });
        QVERIFY(idleClosed);
        QVERIFY(idle.services.sends.isEmpty());
    }

    // A look-up answer that is no address: no message can come from it, so
    // the caller's wait runs out; the callee does not even ring.
    void peerWithoutUsableAddress() {
        // Sixteen characters, one more than a dotted IPv4 address can take.
        const QString unusable(16, QLatin1Char('1'));
        Fixture caller;
        caller.view.nti = QStringLiteral("2002");
        caller.call.Label38Click();
        // On the caller side, the string is kept as the peer, the offer goes out to it and is
        // delivered.
        caller.services.answer(unusable, kNames);
        caller.services.deliver();
        caller.msg(QStringLiteral("OK"), QStringLiteral("127.0.0.3"));
        QVERIFY(!caller.call.talking());
        QVERIFY(caller.answerWaitTimer());
        Fixture callee;
        callee.msg(QStringLiteral("2002"));
        // The warning comes from the look-up answer, so it is announced before answer; QTest fails
        // the test if the exact text never appears.
        QTest::ignoreMessage(
            QtWarningMsg,
            "offer of 2002 from 127.0.0.2 ignored: the directory gives " + unusable.toLatin1());
        callee.services.answer(unusable, kNames);
        // Without a ring there is nothing to accept: no answer step starts and nothing is sent.
        callee.call.Label18Click();
        QVERIFY(!callee.answerStepTimer());
        QVERIFY(callee.services.sends.isEmpty());
        QVERIFY(!callee.call.talking());
        // The look-up still counts one end, and the callee goes back to Idle.
        QCOMPARE(callee.services.events.count(QStringLiteral("end")), 1);
        QCOMPARE(callee.call.phase(), call::Phase::Idle);
    }

    // The two settings act independently: speaker gives "tune", ring gives "ring on", and with
    // both on "tune" comes first.
    void incomingCallRingsWithTheSettings_data() {
        QTest::addColumn<bool>("ring");
        QTest::addColumn<bool>("speaker");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("both") << true << true << QStringList{"tune", "ring on"};
        QTest::newRow("ring only") << true << false << QStringList{"ring on"};
        QTest::newRow("speaker only") << false << true << QStringList{"tune"};
        QTest::newRow("silent") << false << false << QStringList{};
    }
    // A ringing offer writes the caller's NTI into the field, looks it up on the Callee page and
    // raises the window once. It shows the name followed by " ?" with the answer buttons, and runs
    // only the ring delay timer.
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
        QCOMPARE(f.shown().statusLine, QStringLiteral("Acceptez-vous l'appel de"));
        QCOMPARE(f.shown().peerLine, QStringLiteral("Zoé Martin ?"));
        QVERIFY(f.shown().answerButtons);
        QCOMPARE(f.services.lookUpPages, QList{directory::LookUpPage::Callee});
        QCOMPARE(f.call.phase(), call::Phase::Ringing);
        QCOMPARE(f.timers.running(), QStringList{"ring delay"});
        // RingDelay is in seconds: 20 becomes 20000 ms.
        QCOMPARE(f.timers["ring delay"].interval(), 20000);
        QTEST(f.services.events, "events");
    }

    // Callee-side failures, also matched without regard to case. "N" and "NO" show their result,
    // while "err" leaves the no-call text and asks a prompt instead; every row ends once.
    void incomingLookUpFailures_data() {
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("N") << "N"
                           << "NTI inexistant" << QStringList{"end"};
        QTest::newRow("No") << "NO"
                            << "Utilisateur non connecté" << QStringList{"end"};
        QTest::newRow("Err") << "err"
                             << "Pas de communication en cours" << QStringList{"end"};
    }
    // None of these rings: no timer runs and the phase returns to Idle.
    void incomingLookUpFailures() {
        QFETCH(QString, result);
        Fixture f;
        f.msg(QStringLiteral("2002"));
        f.services.answer(result);
        QTEST(f.shown().statusLine, "status");
        QTEST(f.services.events, "events");
        QCOMPARE(f.timers.running(), QStringList{});
        QCOMPARE(f.call.phase(), call::Phase::Idle);
        if (result == QLatin1String("err")) {
            // The error prompt names the NTI that tried to call, taken from the offer text.
            QCOMPARE(f.services.prompter.texts(),
                     QStringList{"L'utilisateur 2002 a souhaité vous contacter.\rLa communication "
                                 "n'a pas pu être établie suite\rà un problème technique de "
                                 "notre serveur."});
            QCOMPARE(f.services.prompter.asked.first().buttons, Prompts::Buttons::Ok);
        }
    }

    // An offer rings only from the address the directory gives for the NTI it
    // names (the server acknowledged it on the wire already); any other is
    // logged and leaves everything as it was, a ring in progress too.
    void offerRingsOnlyFromTheNamedCallersAddress_data() {
        QTest::addColumn<bool>("ringingBefore");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("lookedUp");
        QTest::addColumn<bool>("rings");
        QTest::addColumn<int>("callEnds");  // the look-up that gave an address counted a call
        QTest::newRow("from the named address") << false << "127.0.0.2"
                                                << "127.0.0.2" << true << 0;
        QTest::newRow("IPv4-mapped form of it") << false << "::ffff:127.0.0.2"
                                                << "127.0.0.2" << true << 0;
        QTest::newRow("a third host") << false << "198.18.0.9"
                                      << "127.0.0.2" << false << 1;
        QTest::newRow("in a call, no address given") << false << "127.0.0.2"
                                                     << "EnCom" << false << 0;
        QTest::newRow("any address") << false << "0.0.0.0"
                                     << "0.0.0.0" << false << 1;
        QTest::newRow("beyond 15 characters") << false << "127.0.0.2"
                                              << "::ffff:127.0.0.2" << false << 1;
        QTest::newRow("ringing: another NTI's offer from the ringing host")
            << true << "127.0.0.2"
            << "127.0.0.4" << false << 0;
    }
    // The tested offer is always NTI 3003; the row decides who sends it and what the directory
    // answers.
    void offerRingsOnlyFromTheNamedCallersAddress() {
        QFETCH(bool, ringingBefore);
        QFETCH(QString, sender);
        QFETCH(QString, lookedUp);
        QFETCH(bool, rings);
        QFETCH(int, callEnds);
        Fixture f;
        f.ring.RingDelay = 20;
        // The field starts with a typed number, so a refused offer can be shown to leave the
        // user's text alone.
        f.view.nti = QStringLiteral("5005");  // what the user typed
        QString before = QStringLiteral("5005");
        if (ringingBefore) {
            f.offered(QStringLiteral("2002"), QStringLiteral("127.0.0.2"));
            before = QStringLiteral("2002");
        }
        // The spy is set up after any earlier ring, so it counts only emissions caused by this
        // offer.
        QSignalSpy ringing(&f.call, &CallControl::ringing);
        const int fronts = f.view.fronts;
        const QStringList events = f.services.events;
        f.msg(QStringLiteral("3003"), sender);
        // Set between msg and answer because the refusal is decided, and the warning written, when
        // the look-up answers. The sender is formatted through QHostAddress as the control formats
        // it.
        if (!rings)
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("offer of 3003 from %1 ignored: the "
                                                           "directory gives %2")
                                                .arg(QHostAddress(sender).toString(), lookedUp)));
        f.services.answer(lookedUp, kNames);
        QCOMPARE(ringing.size(), rings ? 1 : 0);
        QCOMPARE(f.view.fronts, fronts + (rings ? 1 : 0));
        // Only a ringing offer writes its NTI. Otherwise the field keeps the typed 5005, or the
        // 2002 of the ring in progress.
        QCOMPARE(f.view.nti, rings ? QStringLiteral("3003") : before);
        QCOMPARE(f.services.events.count(QStringLiteral("end")), callEnds);
        // No row sends anything or writes a log entry; ringing alone never answers.
        QVERIFY(f.services.sends.isEmpty());
        QVERIFY(f.services.log.isEmpty());
        if (rings) {
            QCOMPARE(f.call.phase(), call::Phase::Ringing);
            QCOMPARE(f.call.peerAddress(), lookedUp);
        } else if (ringingBefore) {
            // The ring in progress goes on, for its own caller.
            QCOMPARE(f.call.phase(), call::Phase::Ringing);
            QCOMPARE(f.call.peerAddress(), QStringLiteral("127.0.0.2"));
            QCOMPARE(f.shown().peerLine, QStringLiteral("Zoé Martin ?"));
            QCOMPARE(f.timers.running(), QStringList{"ring delay"});
            QCOMPARE(f.services.events, events);
        } else {
            QCOMPARE(f.call.phase(), call::Phase::Idle);
            QCOMPARE(f.timers.running(), QStringList{});
            QCOMPARE(f.shown().statusLine, QStringLiteral("Pas de communication en cours"));
            QVERIFY(!f.services.events.contains(QStringLiteral("ring on")));
        }
    }

    // The three ways a ring ends and what each sends: "OK" for yes with no log entry yet, "NOK"
    // for no and "NODEC" when the delay runs out, each logged. Only the timeout marks a missed
    // call.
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
    // Every answer passes through the Answering phase and a one-second step before anything is
    // sent.
    void answersOfTheCallee() {
        QFETCH(QString, action);
        Fixture f;
        f.ring.RingDelay = 15;
        f.offered();
        // Drops the ringing's own events so the later checks on "open" and "end" see only what
        // follows the answer.
        f.services.events.clear();
        if (action == QLatin1String("oui"))
            f.call.Label18Click();
        else if (action == QLatin1String("non"))
            f.call.Label19Click();
        else
            f.timers.fire("ring delay");  // the 15 s ran out
        QVERIFY(!f.shown().answerButtons);
        QCOMPARE(f.call.phase(), call::Phase::Answering);
        // The answer leaves one second later; the ring stops only then.
        QCOMPARE(f.timers.running(), QStringList{"answer step"});
        QCOMPARE(f.timers["answer step"].interval(), 1000);
        QVERIFY(f.services.sends.isEmpty());
        // Counted before the step fires, so the check below proves that the step itself stopped
        // the ring.
        const int ringOffs = f.services.events.count(QStringLiteral("ring off"));
        f.timers.fire("answer step");
        QCOMPARE(f.services.events.count(QStringLiteral("ring off")), ringOffs + 1);
        QCOMPARE(f.timers.running(), QStringList{});
        QCOMPARE(f.services.sends.size(), 1);
        QCOMPARE(f.services.sends[0].host, QStringLiteral("127.0.0.2"));
        QTEST(f.services.sends[0].text, "sent");
        QTEST(f.results(), "logged");  // written before the message leaves
        QTEST(f.call.hasMissedCall(), "missed");
        // Entries written on the callee side are incoming and carry the caller's NTI, from the
        // offer text.
        for (const CallLogEntry& e : f.services.log) {
            QVERIFY(!e.Outgoing);
            QCOMPARE(e.PeerNti, std::optional<qint32>(2002));  // the caller's
        }
        // After delivery, a yes opens the devices toward the caller with no end; a no or a timeout
        // ends the call once.
        f.services.deliver();
        if (action == QLatin1String("oui")) {
            QVERIFY(f.call.talking());
            QVERIFY(f.services.events.contains(QStringLiteral("open 127.0.0.2")));
            QVERIFY(!f.services.events.contains(QStringLiteral("end")));
        } else {
            QVERIFY(!f.call.talking());
            QCOMPARE(f.call.phase(), call::Phase::Idle);
            QCOMPARE(f.services.events.count(QStringLiteral("end")), 1);
        }
    }

    // A refusal whose delivery fails keeps its "Appel refusé" entry, asks one prompt and ends
    // once.
    void failedAnswerOffersTMailAndKeepsTheLog() {
        Fixture f;
        f.offered();
        f.call.Label19Click();
        f.timers.fire("answer step");
        f.services.deliver(QStringLiteral("La connection a échoué"));
        QCOMPARE(f.results(), QStringList{"Appel refusé"});
        QCOMPARE(f.services.prompter.texts().size(), 1);
        QCOMPARE(f.services.events.count(QStringLiteral("end")), 1);
    }

    // The caller's own new offer while it rings starts the ring again.
    void newOfferWhileRingingStartsAgain() {
        // The ring delay is set so the interval check at the end can tell it is the configured
        // one.
        Fixture f;
        f.ring.RingDelay = 30;
        f.offered(QStringLiteral("2002"));
        // Another subscriber on the same host (the directory gives its address).
        f.msg(QStringLiteral("3003"));
        QCOMPARE(f.view.nti, QStringLiteral("3003"));
        f.services.answer(QStringLiteral("127.0.0.2"),
                          {QStringLiteral("IP:127.0.0.2"), QStringLiteral("Durand<br>"),
                           QStringLiteral("Luc<br>")});
        // The name comes from the new look-up's list, Luc then Durand.
        QCOMPARE(f.shown().peerLine, QStringLiteral("Luc Durand ?"));
        QCOMPARE(f.call.peerAddress(), QStringLiteral("127.0.0.2"));
        // Still a single ring delay timer at 30000 ms; no second timer is added for the second
        // offer.
        QCOMPARE(f.timers.running(), QStringList{"ring delay"});
        QCOMPARE(f.timers["ring delay"].interval(), 30000);
    }

    // 101 offers in a row. While one look-up is pending, no other is made; once it is answered,
    // only the newest offer waiting is looked up.
    void floodOfOffersLooksUpOnlyTheNewest() {
        Fixture f;
        f.msg(QStringLiteral("2002"));
        for (int i = 0; i < 100; ++i)
            f.msg(QString::number(3000 + i));
        QCOMPARE(f.services.lookUps, QStringList{"2002"});
        // The answer for 2002 is out of date by now, so it does not ring even though its address
        // matches.
        f.services.answer(QStringLiteral("127.0.0.2"), kNames);  // of the past: no ring
        QVERIFY(!f.ringTimer());
        // 3000 + 99 = 3099. The 99 offers in between are never looked up.
        QCOMPARE(f.services.lookUps, (QStringList{"2002", "3099"}));
        f.services.answer(QStringLiteral("127.0.0.2"), kNames);
        QVERIFY(f.ringTimer());
        QCOMPARE(f.view.nti, QStringLiteral("3099"));
        QCOMPARE(f.call.peerAddress(), QStringLiteral("127.0.0.2"));
    }

    // A result still blinking from before does not stay up into the next
    // conversation.
    void incomingCallEndsAnOldResult() {
        // The user's own NTI starts a blinking refusal, which is still up when the offer comes in.
        Fixture f;
        f.view.nti = QStringLiteral("1001");
        f.call.Label38Click();
        QVERIFY(f.blinks());
        f.offered();
        f.call.Label18Click();
        f.timers.fire("answer step");
        f.services.deliver();
        QVERIFY(f.call.talking());
        // Once the answer is delivered, the conversation text replaces the old result rather than
        // waiting for its blinking to end.
        QCOMPARE(f.shown().statusLine, QStringLiteral("Communication avec"));
    }

    // During a conversation, any text from the peer ends it. The control sends nothing back, and
    // the callee logs an incoming accepted call.
    void anyTextDuringConversationEndsIt() {
        Fixture f;
        f.offered();
        f.call.Label18Click();
        f.timers.fire("answer step");
        f.services.deliver();
        QVERIFY(f.call.talking());
        const int sends = f.services.sends.size();
        f.msg(QStringLiteral("2002"));  // an offer text, still a hang-up
        QVERIFY(!f.call.talking());
        QCOMPARE(f.services.sends.size(), sends);
        QCOMPARE(f.results(), QStringList{"Appel accepté"});
        QVERIFY(!f.services.log.first().Outgoing);
    }

    // Every call state, then texts from other addresses: acknowledged by the
    // server already, they change nothing here; the peer's own still counts.
    void strangerChangesNothingDuringACall_data() {
        // Rows of call states. The peer text is one the peer could send there that must change
        // something; it is empty for the look-up row, which has no peer yet.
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
        // The earlier call is refused and delivered, so it is over but its peer address remains.
        if (state == "lookup") {
            // An earlier call, refused, leaves its peer's address behind.
            f.offered(QStringLiteral("2002"), QStringLiteral("127.0.0.9"));
            f.call.Label19Click();
            f.timers.fire("answer step");
            f.services.deliver();
            QCOMPARE(f.call.peerAddress(), QStringLiteral("127.0.0.9"));
            f.view.nti = QStringLiteral("2002");
            // The new call is stopped at the look-up, which the test never answers.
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
                f.timers.fire("answer step");
            if (state == "talkingCallee")
                f.services.deliver();
        }
        // Sixteen values taken together: the control's own state, the view's field, the running
        // timers and everything the services recorded. One comparison then shows that nothing at
        // all moved.
        const auto snapshot = [&f] {
            return QStringList{f.call.peerAddress(),
                               f.call.peerName(),
                               f.shown().statusLine,
                               f.shown().peerLine,
                               f.view.nti,
                               QString::number(int(f.call.phase())),
                               QString::number(f.call.talking()),
                               QString::number(f.call.placingCall()),
                               QString::number(f.call.dialling()),
                               QString::number(f.call.callAccepted()),
                               QString::number(f.shown().answerButtons),
                               f.timers.running().join(','),
                               f.services.lookUps.join(','),
                               QString::number(f.services.sends.size()),
                               QString::number(f.services.log.size()),
                               f.services.events.join(',')};
        };
        const QStringList before = snapshot();
        // 3 senders by 8 texts, 24 messages, covering hang-up, answers, an offer and an empty
        // text. The last sender is the IPv4-mapped form of a third host.
        for (const char* from : {"198.18.0.9", "127.0.0.9", "::ffff:198.18.0.9"}) {
            for (const char* text : {"RAC", "OK", "ok", "NOK", "NON", "NODEC", "3003", ""})
                f.msg(QString::fromLatin1(text), QString::fromLatin1(from));
        }
        QCOMPARE(snapshot(), before);
        // The look-up row has no peer, so it ends here.
        if (peerText.isEmpty())
            return;
        // One text from the real peer, by msg's default sender, must change at least one value, so
        // the snapshot is shown to be sensitive.
        f.msg(peerText);
        QVERIFY(snapshot() != before);
    }

    // Rows for the static address check: the same dotted address and its IPv4-mapped form match.
    // Another host, no peer, a peer string that is no address and an empty sender do not.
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
    // The same rows go through a live call: the peer is set by answering the look-up with the
    // row's text.
    void peerAddressMatch() {
        QFETCH(QString, peer);
        QFETCH(QString, from);
        QTEST(CallControl::isPeerAddress(peer, QHostAddress(from)), "heard");
        Fixture f;
        if (!peer.isEmpty()) {
            f.view.nti = QStringLiteral("2002");
            f.call.Label38Click();
            f.services.answer(peer, kNames);
        }
        // peerAddress keeps whatever the look-up answered, "EnCom" included, and hearsVoiceFrom
        // gives the same result as the static check.
        QCOMPARE(f.call.peerAddress(), peer);
        QTEST(f.call.hearsVoiceFrom(QHostAddress(from)), "heard");
    }

    // The address a conversation sends its voice to holds at most 15
    // characters, as a dotted IPv4 address does (a callee never rings for
    // another, see above).
    void conversationNeedsAnAddressOf15CharactersAtMost_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("answeredFrom");
        QTest::addColumn<bool>("talks");
        QTest::addColumn<int>("phase");
        QTest::newRow("15 characters")
            << "192.168.100.200"
            << "192.168.100.200" << true << int(call::Phase::Conversation);
        QTest::newRow("16 characters, IPv4-mapped")
            << "::ffff:10.0.0.12"
            << "10.0.0.12" << false << int(call::Phase::Idle);
        // No sender has that address: the "OK" is a stranger's.
        QTest::newRow("16 digits") << "1111111111111111"
                                   << "10.0.0.12" << false << int(call::Phase::AwaitingAnswer);
    }
    // Devices open toward the peer only when the call actually talks.
    void conversationNeedsAnAddressOf15CharactersAtMost() {
        QFETCH(QString, peer);
        QFETCH(QString, answeredFrom);
        QFETCH(bool, talks);
        Fixture f;
        f.dialAndOffer(QStringLiteral("2002"), peer);
        f.msg(QStringLiteral("OK"), answeredFrom);
        QTEST(f.call.talking(), "talks");
        QCOMPARE(f.services.events.contains(QStringLiteral("open ") + peer), talks);
        QTEST(int(f.call.phase()), "phase");
    }

    void callButtonWhileDiallingPlacesANewCall() {
        Fixture f;
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        // Kept before the second click replaces the pending look-up, so the first answer can be
        // delivered late by hand.
        auto first = f.services.pendingLookUp;
        f.view.nti = QStringLiteral("3003");
        // A second click while still dialling starts a second look-up rather than being ignored.
        f.call.Label38Click();
        QCOMPARE(f.services.lookUps, (QStringList{"2002", "3003"}));
        first(ScriptedCallServices::lookUpAnswer(QStringLiteral("127.0.0.3"),
                                                 kNames));  // the first answer comes late
        // The late answer of the first look-up sends no offer.
        QVERIFY(f.services.sends.isEmpty());
        f.services.answer(QStringLiteral("127.0.0.4"), kNames);
        // Only the answer for the newest call sends, to 127.0.0.4.
        QCOMPARE(f.services.sends.size(), 1);
        QCOMPARE(f.services.sends[0].host, QStringLiteral("127.0.0.4"));
    }

    // Counts in each direction are shown by the shown signal. The first count is shown at once,
    // and counts within the repaint time come out later as one emission. The time of the first
    // packet received is kept until a new conversation resets everything.
    void statisticsCountEachWayAndShowTheLastCounts() {
        Fixture f;
        CallStatistics& stats = f.call.statistics();
        QList<QPair<TrafficTexts, TrafficTexts>> shown;
        QObject::connect(&stats, &CallStatistics::shown,
                         [&](const TrafficTexts& sent, const TrafficTexts& received) {
                             shown.append({sent, received});
                         });
        // 65 + 65 = 130 bytes sent in all, as sentBytes confirms below.
        stats.countSent(65);  // shown at once
        stats.countSent(65);
        QCOMPARE(stats.firstReceivedMs(), qint64(0));  // sending is not hearing
        const qint64 before = monotonicMs();
        // 130 bytes received show as "0 Ko", since 130 / 1024 rounds down to 0.
        stats.countReceived(130);  // within the repaint time: later, together
        const qint64 heard = stats.firstReceivedMs();
        QVERIFY(heard >= before && heard <= monotonicMs());
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].first.packets, QStringLiteral("1"));
        QVERIFY(shown[0].second.packets.isEmpty());  // nothing came in yet
        // QTRY_COMPARE lets the event loop run until the delayed emission arrives.
        QTRY_COMPARE(shown.size(), 2);
        QCOMPARE(shown[1].first.packets, QStringLiteral("2"));
        QCOMPARE(shown[1].second.packets, QStringLiteral("1"));
        QCOMPARE(shown[1].second.total, QStringLiteral("0 Ko"));
        QCOMPARE(stats.sentPackets(), 2);
        QCOMPARE(stats.sentBytes(), 130);
        QCOMPARE(stats.receivedPackets(), 1);
        QCOMPARE(stats.receivedBytes(), 130);
        QCOMPARE(stats.firstReceivedMs(), heard);  // the first stays the first
        // A new conversation counts from zero.
        f.dialAndOffer();
        f.msg(QStringLiteral("OK"));
        QCOMPARE(stats.sentPackets(), 0);
        QCOMPARE(stats.receivedBytes(), 0);
        QCOMPARE(stats.firstReceivedMs(), qint64(0));
        // Two duration ticks make 2 seconds, so 2048 bytes received show a rate of 2048 / 2 = 1024
        // o/s.
        f.timers.fire("duration", 2);
        stats.countReceived(2048);
        QVERIFY(stats.firstReceivedMs() >= heard);
        QTRY_COMPARE(shown.last().second.rate, QStringLiteral("1024 o/s"));
    }

    // Muet works only in a conversation, on either side.
    void muteOnlyInAConversation_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("mutes");
        QTest::newRow("idle") << "idle" << false;
        QTest::newRow("looking up") << "lookup" << false;
        QTest::newRow("awaiting the answer") << "offered" << false;
        QTest::newRow("ringing") << "ringing" << false;
        QTest::newRow("answer step") << "answerStep" << false;
        QTest::newRow("conversation, caller") << "talkingCaller" << true;
        QTest::newRow("conversation, callee") << "talkingCallee" << true;
        QTest::newRow("hanging up") << "hangingUp" << false;
    }
    void muteOnlyInAConversation() {
        QFETCH(QString, state);
        QFETCH(bool, mutes);
        Fixture f;
        // Each state is reached by the shortest path; hanging up is a conversation with the call
        // button pressed again.
        if (state == "lookup") {
            f.view.nti = QStringLiteral("2002");
            f.call.Label38Click();
        } else if (state == "offered" || state == "talkingCaller" || state == "hangingUp") {
            f.dialAndOffer();
            if (state != "offered")
                f.msg(QStringLiteral("OK"));
            if (state == "hangingUp")
                f.call.Label38Click();
        } else if (state != "idle") {
            f.offered();
            if (state != "ringing")
                f.call.Label18Click();
            if (state == "talkingCallee") {
                f.timers.fire("answer step");
                f.services.deliver();
            }
        }
        // Only the two rows whose names start with "talking" are in Conversation.
        QCOMPARE(f.shown().muteShown, state.startsWith("talking"));
        // Drops the events of reaching the state, so only mute changes are compared.
        f.services.events.clear();
        f.call.toggleMute();
        QCOMPARE(f.call.muted(), mutes);
        QCOMPARE(f.shown().muted, mutes);
        QCOMPARE(f.services.events, mutes ? QStringList{"mute"} : QStringList{});
        // Setting the value it already has records no event, so the list below shows just the two
        // toggles.
        f.call.setMuted(mutes);  // already so: nothing more
        f.call.toggleMute();
        QVERIFY(!f.call.muted());
        QCOMPARE(f.services.events, mutes ? (QStringList{"mute", "unmute"}) : QStringList{});
    }

    // The end of the conversation, however it comes, turns the microphone
    // on again before the devices close; the next call starts unmuted.
    void muteEndsWithTheConversation_data() {
        QTest::addColumn<QString>("end");
        QTest::newRow("local hang-up") << "local";
        QTest::newRow("the peer hangs up") << "remote";
        QTest::newRow("the window closes") << "close";
    }
    // Each of the three ends records "unmute" before "close" as its first two events, and the next
    // conversation starts unmuted with the mute button shown.
    void muteEndsWithTheConversation() {
        QFETCH(QString, end);
        Fixture f;
        f.dialAndOffer();
        f.msg(QStringLiteral("OK"));
        f.call.toggleMute();
        QVERIFY(f.call.muted());
        f.services.events.clear();
        if (end == "local") {
            f.call.Label38Click();
            // The microphone is on again as soon as the button is pressed, before the "RAC"
            // delivery completes.
            QVERIFY(!f.call.muted());  // at once, while "RAC" is on its way
            f.services.deliver();
        } else if (end == "remote") {
            f.msg(QStringLiteral("RAC"));
        } else {
            f.call.hangUpForClose([] {});
            f.services.deliver();
        }
        QVERIFY(!f.call.muted());
        QVERIFY(!f.shown().muted);
        QCOMPARE(f.services.events.mid(0, 2), (QStringList{"unmute", "close"}));
        f.dialAndOffer();
        f.msg(QStringLiteral("OK"));
        QVERIFY(!f.call.muted());
        QVERIFY(!f.shown().muted);
        QVERIFY(f.shown().muteShown);
    }

    // A table for call::status(facts, loading). It covers which text wins when states overlap:
    // dialling and ringing over a blinking result, loading over ringing, and the blinking and
    // round steps. It also covers duration formatting and the security line by phase and route.
    void statusOfTheCall_data() {
        using call::Phase;
        QTest::addColumn<call::Facts>("facts");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<call::Status>("shown");
        const QString dialling = QStringLiteral("Numérotation en cours");
        const QString question = QStringLiteral("Acceptez-vous l'appel de");
        const QString loadingText = QStringLiteral("Chargement du répertoire");
        const QString talkingText = QStringLiteral("Communication avec");

        QTest::newRow("idle") << facts(Phase::Idle) << false << status(kNoCall);
        call::Facts off = facts(Phase::Idle);
        off.offline = true;
        QTest::newRow("offline") << off << false << offlineStatus(kOffline);
        off.result = QStringLiteral("Appel impossible hors ligne");
        off.animation.blinking = off.animation.showsResult = true;
        QTest::newRow("offline, refusal blinking") << off << false << offlineStatus(off.result);
        call::Facts f = facts(Phase::LookingUp, true);
        f.animation.dotCount = 2;
        // The dots shown are one more than dotCount: 2 shows "...", 4 shows ".....", and the
        // default 0 shows ".".
        QTest::newRow("caller looking up") << f << false << status(dialling, "...");
        f.phase = Phase::AwaitingAnswer;
        f.animation.dotCount = 4;
        QTest::newRow("caller awaiting the answer") << f << false << status(dialling, ".....");
        // A callee's look-up shows nothing yet; only a ringing offer changes the display.
        QTest::newRow("callee looking up the offer")
            << facts(Phase::LookingUp) << false << status(kNoCall);
        f = facts(Phase::Ringing);
        f.peerName = QStringLiteral("Zoé");
        QTest::newRow("ringing") << f << false << status(question, "Zoé ?", true);
        f.result = QStringLiteral("NTI inexistant");
        f.animation.showsResult = f.animation.blinking = true;
        // The ringing question hides a result that is still blinking.
        QTest::newRow("ringing over a result") << f << false << status(question, "Zoé ?", true);
        // Answering shows the idle text while the one-second step runs.
        QTest::newRow("answering") << facts(Phase::Answering) << false << status(kNoCall);
        f = facts(Phase::Idle);
        f.result = QStringLiteral("Utilisateur non connecté");
        f.tmailQuestion = true;
        // The R-Uzer question keeps the result on the status line and puts the question in the
        // peer line, with the buttons.
        QTest::newRow("R-Uzer offered")
            << f << false << status(f.result, "Envoyer un R-Uzer ?", true);
        f = facts(Phase::Idle);
        f.result = QStringLiteral("Votre interlocuteur a refusé l'appel");
        f.animation.blinking = f.animation.showsResult = true;
        QTest::newRow("result, dark") << f << false << status(f.result);
        // blinkPhase picks grey over dark while the result blinks.
        f.animation.blinkPhase = true;
        call::Status grey = status(f.result);
        grey.statusGrey = true;
        QTest::newRow("result, grey") << f << false << grey;
        f.animation.blinking = false;
        // Once blinking stops, the result stays shown grey for one last step, until showsResult
        // clears it.
        QTest::newRow("result, last step") << f << false << grey;
        f.animation.showsResult = false;
        QTest::newRow("result over") << f << false << status(kNoCall);
        f = facts(Phase::LookingUp, true);
        f.result = QStringLiteral("NTI inexistant");
        f.animation.blinking = f.animation.showsResult = true;
        // Dialling takes the status line over a blinking result.
        QTest::newRow("dialling over a result") << f << false << status(dialling, ".");
        f = facts(Phase::Conversation, true);
        f.peerName = QStringLiteral("Zoé Martin");
        f.seconds = 75;
        call::Status talk = status(talkingText, "Zoé Martin", false, true);
        talk.duration = QStringLiteral("01:15");
        QTest::newRow("conversation") << f << false << talk;
        f.animation.roundLit = true;
        talk.round = call::Status::Round::White;
        // A lit round during a conversation is white.
        QTest::newRow("conversation, round lit") << f << false << talk;
        f.phase = Phase::HangingUp;
        // While hanging up, the display stays that of a conversation; only the call button stops
        // working.
        talk.callButtonLive = false;  // the hang-up is on its way
        QTest::newRow("hanging up") << f << false << talk;
        f = facts(Phase::Idle);
        f.missedCall = true;
        // A missed call shows only as a red round, and only on the lit steps.
        QTest::newRow("missed call, round dark") << f << false << status(kNoCall);
        f.animation.roundLit = true;
        call::Status missed = status(kNoCall);
        missed.round = call::Status::Round::Red;
        QTest::newRow("missed call, round lit") << f << false << missed;
        f = facts(Phase::Ringing);
        f.peerName = QStringLiteral("Zoé");
        f.animation.dotCount = 1;
        // Loading the address book replaces the question but keeps the answer buttons; dotCount 1
        // shows "..".
        QTest::newRow("address book loading while it rings")
            << f << true << status(loadingText, "..", true);
        f = facts(Phase::Idle);
        // Minutes are not capped at 59 or carried into hours: 3600 s is "60:00" and 6000 s is
        // "100:00", three digits wide.
        for (int seconds : {59, 60, 3600, 6000}) {
            f.seconds = seconds;
            call::Status st = status(kNoCall);
            st.duration = seconds == 59     ? QStringLiteral("00:59")
                          : seconds == 60   ? QStringLiteral("01:00")
                          : seconds == 3600 ? QStringLiteral("60:00")
                                            : QStringLiteral("100:00");
            QTest::addRow("duration of the last call, %d s", seconds) << f << false << st;
        }
        // The security line: during a call only, after the route is chosen.
        const QString clear = QStringLiteral("Appel non chiffré");
        // The sealed text ends with the sas value set below.
        const QString sealed = QStringLiteral("Appel chiffré – code 0042");
        const QString preparing = QStringLiteral("Chiffrement en préparation");
        const struct {
            const char* tag;
            Phase phase;
            call::Route route;
            bool secure;
            QString text;
        } security[] = {
            {"ringing in clear", Phase::Ringing, call::Route::Compatible, false, clear},
            {"awaiting the answer in clear", Phase::AwaitingAnswer, call::Route::Compatible, false,
             clear},
            {"conversation in clear", Phase::Conversation, call::Route::Compatible, false, clear},
            {"ringing, keys not agreed yet", Phase::Ringing, call::Route::Rendezvous, false,
             preparing},
            {"ringing, sealed", Phase::Ringing, call::Route::Rendezvous, true, sealed},
            {"awaiting the answer, sealed", Phase::AwaitingAnswer, call::Route::Rendezvous, true,
             sealed},
            {"conversation, direct", Phase::Conversation, call::Route::Direct, true, sealed},
            {"conversation, relayed", Phase::Conversation, call::Route::Relay, true, sealed},
            {"hanging up, sealed", Phase::HangingUp, call::Route::Direct, true, sealed},
            {"looking up: no route yet", Phase::LookingUp, call::Route::Rendezvous, false, {}},
            {"idle after a sealed call", Phase::Idle, call::Route::Direct, true, {}},
        };
        for (const auto& row : security) {
            // Only the awaiting row is outgoing, matching the caller side.
            f = facts(row.phase, row.phase == Phase::AwaitingAnswer);
            f.route = row.route;
            f.secure = row.secure;
            f.sas = row.secure ? QStringLiteral("0042") : QString();
            f.peerName = QStringLiteral("Zoé");
            // call::talking counts HangingUp as a conversation too, so the hanging-up row expects
            // the conversation status.
            const bool talking = call::talking(row.phase);
            call::Status st = row.phase == Phase::Ringing ? status(question, "Zoé ?", true)
                              : row.phase == Phase::AwaitingAnswer ? status(dialling, ".")
                              : talking ? status(talkingText, "Zoé", false, true)
                                        : status(kNoCall);
            // Only the hanging-up row disables the call button.
            st.callButtonLive = row.phase != Phase::HangingUp;
            st.security = row.text;
            QTest::newRow(row.tag) << f << false << st;
        }
    }
    // Compares field by field. muteShown and muted are derived from the facts rather than the
    // table: mute is shown only in Conversation, and muted only when it is shown and the facts say
    // muted.
    void statusOfTheCall() {
        QFETCH(call::Facts, facts);
        QFETCH(bool, loading);
        QFETCH(call::Status, shown);
        const call::Status st = call::status(facts, loading);
        QCOMPARE(st.statusLine, shown.statusLine);
        QCOMPARE(st.peerLine, shown.peerLine);
        QCOMPARE(st.statusGrey, shown.statusGrey);
        QCOMPARE(st.answerButtons, shown.answerButtons);
        QCOMPARE(st.talking, shown.talking);
        QCOMPARE(st.round, shown.round);
        QCOMPARE(st.duration, shown.duration);
        QCOMPARE(st.baseText, shown.baseText);
        QCOMPARE(st.callButton, shown.callButton);
        QCOMPARE(st.callButtonLive, shown.callButtonLive);
        QCOMPARE(st.muteShown, facts.phase == call::Phase::Conversation);
        QCOMPARE(st.muted, st.muteShown && facts.muted);
        QCOMPARE(st.security, shown.security);
    }

    // The window shows nothing of the last call's duration and traffic once
    // a new one is placed or rings, well before its conversation.
    void newCallClearsTheLastDurationAndTraffic_data() {
        QTest::addColumn<bool>("placed");
        QTest::newRow("placed") << true;
        QTest::newRow("ringing") << false;
    }
    // A finished 75-second call with 4096 bytes sent. The new call, placed or ringing, must clear
    // both before any conversation starts.
    void newCallClearsTheLastDurationAndTraffic() {
        QFETCH(bool, placed);
        Fixture f;
        f.dialAndOffer();
        f.msg(QStringLiteral("OK"));
        f.timers.fire("duration", 75);
        f.call.statistics().countSent(4096);
        f.call.Label38Click();
        f.services.deliver();
        QCOMPARE(f.call.phase(), call::Phase::Idle);
        // While idle, the last call's duration stays on screen.
        QCOMPARE(f.shown().duration, QStringLiteral("01:15"));  // the last call's, while idle
        // Connected only after the hang-up, so the single emission counted is the one the new call
        // makes.
        QList<QPair<TrafficTexts, TrafficTexts>> shown;
        QObject::connect(&f.call.statistics(), &CallStatistics::shown,
                         [&](const TrafficTexts& sent, const TrafficTexts& received) {
                             shown.append({sent, received});
                         });
        if (placed) {
            f.view.nti = QStringLiteral("3003");
            f.call.Label38Click();
            QCOMPARE(f.call.phase(), call::Phase::LookingUp);
        } else {
            f.offered(QStringLiteral("3003"), QStringLiteral("127.0.0.4"));
            QCOMPARE(f.call.phase(), call::Phase::Ringing);
        }
        QCOMPARE(f.shown().duration, QStringLiteral("00:00"));
        QCOMPARE(f.call.statistics().sentBytes(), 0);
        QCOMPARE(shown.size(), 1);
        // Both directions show zeros: "0" packets, "0 Ko" and "0 o/s".
        for (const TrafficTexts& t : {shown[0].first, shown[0].second}) {
            QCOMPARE(t.packets, QStringLiteral("0"));
            QCOMPARE(t.total, QStringLiteral("0 Ko"));
            QCOMPARE(t.rate, QStringLiteral("0 o/s"));
        }
    }

    // The 500 ms steps: a result blinks eleven steps and shows one more;
    // dots cycle while dialling, twice as fast while the address book loads.
    void animationSteps() {
        // "12a4" gives an invalid-NTI result to blink through the steps.
        Fixture f;
        f.view.nti = QStringLiteral("12a4");
        f.call.Label38Click();
        QString phases;
        for (int i = 0; i < 11; ++i) {
            f.call.animate(false);
            QCOMPARE(f.shown().statusLine, QStringLiteral("Veuillez saisir un NTI valide."));
            // Records 'g' for grey and 'b' for dark at each of the 11 steps; the first step is
            // grey.
            phases += f.shown().statusGrey ? u'g' : u'b';
        }
        QCOMPARE(phases, QStringLiteral("gbgbgbgbgbg"));
        // After 11 steps the blinking is over, but the result is still shown for one more step.
        QVERIFY(!f.blinks());
        f.call.animate(false);
        QCOMPARE(f.shown().statusLine, kNoCall);
        f.view.nti = QStringLiteral("2002");
        f.call.Label38Click();
        // Read after the click rather than assumed to be zero.
        const int dots = f.call.facts().animation.dotCount;
        f.call.animate(false);
        // A normal step adds 1 to dotCount and a loading step adds 2, both mod 5. For example,
        // from 3 the normal step gives 4, then the loading step gives 1.
        QCOMPARE(f.call.facts().animation.dotCount, (dots + 1) % 5);
        f.call.animate(true);
        QCOMPARE(f.call.facts().animation.dotCount, (dots + 3) % 5);
    }

    void trafficTexts() {
        qint32 packets = 0, bytes = 0;
        // The last argument acts as the elapsed seconds. At 0 there is no rate, so the text comes
        // back empty.
        TrafficTexts t = countDatagram(packets, bytes, 1023, 0);
        QCOMPARE(t.packets, QStringLiteral("1"));
        QCOMPARE(t.total, QStringLiteral("0 Ko"));
        QVERIFY(t.rate.isEmpty());  // first second: the label keeps its text
        // 1023 + 1025 = 2048 bytes: 2048 / 1024 gives "2 Ko", and 2048 / 2 s gives 1024 o/s.
        t = countDatagram(packets, bytes, 1025, 2);
        QCOMPARE(t.total, QStringLiteral("2 Ko"));
        QCOMPARE(t.rate, QStringLiteral("1024 o/s"));
        // At the largest qint32 value, adding one byte wraps to the smallest one.
        bytes = 2147483647;
        countDatagram(packets, bytes, 1, 1);  // wraps, no overflow
        QCOMPARE(bytes, -2147483647 - 1);
    }
};

// A QCoreApplication main without widgets, whose event loop lets QTRY_COMPARE wait for the delayed
// statistics emissions. The moc include is needed because the Q_OBJECT test class lives in this
// .cpp file.
QTEST_GUILESS_MAIN(TestCallControl)
#include "test_callcontrol.moc"
