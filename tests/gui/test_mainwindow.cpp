// The main window: elements, sizes, the start-up sequence and the periodic
// refresh, with the surroundings scripted.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/tformprincipale.h"
#include "app/trayicon.h"
#include "audio/beeper.h"
#include "audio/waveplayer.h"
#include "core/placementfile.h"
#include "core/settings.h"
#include "forms/tformparametres.h"
#include "forms/widgets.h"
#include "platform/settingsstore.h"
#include "support/fakes.h"

namespace {

// Adds the main window and the settings window to the shared context. The context's notification
// callbacks are routed into one list, so tests can compare the exact order of notices.
struct Fixture : WindowContext {
    std::unique_ptr<TFormPrincipale> main;
    std::unique_ptr<TFormParametres> settings;
    // Call notices get a "call " prefix and the closing of a call notice adds a fixed marker, so a
    // single list keeps both kinds in sequence.
    QStringList notices;  // desktop notifications, "[call ]title: text"

    // With storedIdentity false, nothing is saved before the window is built, so it starts with no
    // NTI; the close test relies on that.
    explicit Fixture(bool storedIdentity = true) {
        ctx.notify = [this](const QString& title, const QString& text) {
            notices << title + QStringLiteral(": ") + text;
        };
        ctx.notifyCall = [this](const QString& title, const QString& text) {
            notices << QStringLiteral("call ") + title + QStringLiteral(": ") + text;
        };
        ctx.endCallNotice = [this] { notices << QStringLiteral("call notice gone"); };
        if (storedIdentity) {
            // The defaults are rooted in the context's temporary directory, and only the NTI and
            // password change. Saving happens before the window is built so that its start-up
            // finds the identity.
            StoredSettings s = StoredSettings::defaults(dir.path());
            s.Nti = QStringLiteral("1001");
            s.Password = QStringLiteral("secret");
            saveSettings(store, s, nullptr);
        }
        main = std::make_unique<TFormPrincipale>(ctx);
        main->FormCreate([] { return std::optional<CodecFormat>(CodecFormat{}); });
        // The settings window receives the main window, and is also registered as the parametres
        // window so that Label39Click can open it.
        settings = std::make_unique<TFormParametres>(ctx, main.get());
        TFormPrincipale::Windows windows;
        windows.parametres = settings.get();
        main->setWindows(windows);
    }
    // The settings window is destroyed before the main window it was given.
    ~Fixture() {
        settings.reset();
        main.reset();
    }
    // The object is looked up by name and its text is read according to its type, first match
    // wins. ClickLabel is tried first, so for it the caption is returned.
    QString text(const char* name) {
        QObject* o = main->findChild<QObject*>(QString::fromLatin1(name));
        if (auto* c = qobject_cast<ClickLabel*>(o))
            return c->caption();
        if (auto* l = qobject_cast<QLabel*>(o))
            return l->text();
        if (auto* e = qobject_cast<QLineEdit*>(o))
            return e->text();
        if (auto* g = qobject_cast<QGroupBox*>(o))
            return g->title();
        // An unknown name stops the run, so a typo in a data table fails loudly instead of
        // comparing against an empty text.
        qFatal("no text element %s", name);
    }
    // A call placed to 2002 and accepted: the conversation runs.
    void enterConversation() {
        // The call is placed through the call button's handler. The answer's name parts
        // "Martin<br>" and "Zoé<br>" are what later show as "Zoé Martin" in Label7.
        main->Edit1->setText(QStringLiteral("2002"));
        main->Label38Click();
        calls.answer(QStringLiteral("127.0.0.3"),
                     {QString(), QStringLiteral("Martin<br>"), QStringLiteral("Zoé<br>")});
        // Delivering the queued sends and then the peer's "OK" from the same address is the step
        // that turns the placed call into a conversation.
        calls.deliver();
        main->calls().MsgServMSG(QStringLiteral("OK"), QHostAddress(QStringLiteral("127.0.0.3")));
    }
    // Zoé Martin's offer from 127.0.0.3 rings.
    void offered() {
        // The offer comes before its look-up answer; only after both does the call ring.
        main->calls().MsgServMSG(QStringLiteral("2002"), QHostAddress(QStringLiteral("127.0.0.3")));
        calls.answer(QStringLiteral("127.0.0.3"),
                     {QString(), QStringLiteral("Martin<br>"), QStringLiteral("Zoé<br>")});
    }
    // Each call runs the periodic refresh handler once, so blinking, dots and colours advance by
    // exact steps, without waiting on a real timer.
    void ticks(int n) {
        for (int i = 0; i < n; ++i)
            main->Timer2Timer();
    }
};

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    // The window title, tray tooltip and notice titles expected below all start with this name.
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Brivox")); }

    void elementsBeforeShowing_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        // Captions keep their "&" as set, because ClickLabel captions are compared raw.
        const QList<QPair<const char*, const char*>> table = {{"Label2", "Émission"},
                                                              {"Label4", "Réception"},
                                                              {"Label8", "Communication en cours"},
                                                              {"Label7", "nom destinataire"},
                                                              {"Label18", "Oui"},
                                                              {"Label19", "Non"},
                                                              {"Label62", "Votre NTI :"},
                                                              {"Label63", "non attribué"},
                                                              {"Label13", "Durée :"},
                                                              {"LDuree", "00:00"},
                                                              {"GroupBox1", "Volumes"},
                                                              {"Label38", "APPELER LE :"},
                                                              {"Edit1", ""},
                                                              {"Label9", "R-UZER"},
                                                              {"Label10", "RÉPERTOIRE"},
                                                              {"Label39", "&Params"},
                                                              {"Label52", "&Stats"},
                                                              {"Label40", "&À propos"},
                                                              {"Label11", "&Réduire"},
                                                              {"Label41", "&Quitter"},
                                                              {"Label49", "Émission"},
                                                              {"Label51", "Réception"},
                                                              {"Label45", "Paquets"},
                                                              {"Label47", "Débit"},
                                                              {"Label48", "Total"},
                                                              {"Label3", "0"},
                                                              {"Label30", "0"},
                                                              {"Label5", "0 o/s"},
                                                              {"Label31", "0 o/s"},
                                                              {"Label6", "0 Ko"},
                                                              {"Label32", "0 Ko"}};
        // Row names are the object names. Texts are read as UTF-8 for the accented captions.
        for (const auto& [name, text] : table)
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(text);
    }
    void elementsBeforeShowing() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        // The window is never shown, so these are construction-time texts. Showing it replaces
        // Label8 and Label7, as the start-up test checks.
        Fixture f;
        QCOMPARE(f.text(name.toLatin1().constData()), text);
    }

    void designColoursAndSize() {
        Fixture f;
        QCOMPARE(f.main->windowTitle(), QStringLiteral("Brivox"));
        // 325 is also the height that the stats toggle and start-up return to.
        QCOMPARE(f.main->size(), QSize(274, 325));
        QCOMPARE(f.main->Panel5->palette().color(QPalette::Window), QColor(151, 181, 149));
        QCOMPARE(f.main->Shape14->brush(), QColor(165, 191, 164));
        QCOMPARE(f.main->Label3->palette().color(QPalette::Window), QColor(99, 121, 180));
        QCOMPARE(f.main->Label31->palette().color(QPalette::Window), QColor(123, 142, 191));
        QCOMPARE(f.main->Label6->palette().color(QPalette::Window), QColor(148, 164, 205));
        QCOMPARE(f.main->Image5->toolTip(), QStringLiteral("Journal des appels"));
        // The hint goes as soon as the user types: nothing to erase first.
        QCOMPARE(f.main->Edit1->placeholderText(), QStringLiteral("(saisir le NTI)"));
        // The call button reacts, and looks it: dark on its grey bar.
        QCOMPARE(textColour(f.main->Label38), QColor(0, 0, 0));
        // The installed SVG icon, sharp at any size (the drawn stand-in stops at 64).
        QCOMPARE(f.main->windowIcon().pixmap(256, 256).size(), QSize(256, 256));
        // Oui and Non stay hidden until a call rings, and the call-state pictures show until then.
        QVERIFY(f.main->Label18->isHidden());
        QVERIFY(f.main->Label19->isHidden());
        QVERIFY(!f.main->Image2->isHidden());
        QVERIFY(!f.main->Image4->isHidden());
        // No mixer: the microphone slider is hidden and disabled.
        QVERIFY(f.main->TrackBarMic->isHidden());
        QVERIFY(!f.main->TrackBarMic->isEnabled());
    }

    // Showing runs the start-up sequence. The status texts change at once, but the log-on comes
    // later, hence QTRY_COMPARE.
    void startUpSequenceLogsOnWithStoredIdentity() {
        Fixture f;
        f.main->show();
        QCOMPARE(f.text("Label8"), QStringLiteral("Pas de communication en cours"));
        QCOMPARE(f.text("Label7"), QString());
        QTRY_COMPARE(f.login.calls.size(), 1);
        QCOMPARE(f.login.calls[0].nti, QStringLiteral("1001"));
        QCOMPARE(f.login.calls[0].password, QStringLiteral("secret"));
        QCOMPARE(f.login.loginLoops, 1);
    }

    // Stats clicks toggle the height between 325 and 439; the third click leaves it at 439 before
    // the window is hidden.
    void statsTogglesHeightAndStartUpResetsIt() {
        Fixture f;
        f.main->show();
        QTRY_COMPARE(f.login.calls.size(), 1);
        f.main->Label52Click();
        QCOMPARE(f.main->height(), 439);
        f.main->Label52Click();
        QCOMPARE(f.main->height(), 325);
        f.main->Label52Click();
        // A tray restore keeps the size and sends no log-on.
        f.main->hide();
        // A tray restore keeps 439 and clears RestoringFromTray. The 20 ms wait gives any queued
        // log-on time to arrive, and none must.
        f.main->restoreFromTray();
        QCOMPARE(f.main->height(), 439);
        QVERIFY(!f.session.RestoringFromTray);
        QTest::qWait(20);
        QCOMPARE(f.login.calls.size(), 1);
        // Showing it otherwise (an incoming call) runs the whole sequence.
        f.main->hide();
        f.main->show();
        // A plain show resets the height to 325 and logs on again, making the second log-on call.
        QCOMPARE(f.main->height(), 325);
        QTRY_COMPARE(f.login.calls.size(), 2);
    }

    // Minutes are not folded into hours: 3600 s reads 60:00 and 6000 s reads 100:00. Seconds keep
    // two digits.
    void durationText_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << "00:01";
        QTest::newRow("59") << 59 << "00:59";
        QTest::newRow("60") << 60 << "01:00";
        QTest::newRow("3600") << 3600 << "60:00";
        QTest::newRow("6000") << 6000 << "100:00";
    }
    void durationText() {
        QFETCH(int, seconds);
        Fixture f;
        f.enterConversation();
        QCOMPARE(f.text("LDuree"), QStringLiteral("00:00"));
        // The duration timer is fired the row's number of times from a fresh conversation showing
        // 00:00.
        f.timers.fire("duration", seconds);
        QTEST(f.text("LDuree"), "text");
    }

    // The look-up is left unanswered, so dialling continues on every tick.
    void dialingDotsCycleOneToFive() {
        Fixture f;
        f.main->Edit1->setText(QStringLiteral("2002"));
        f.main->Label38Click();  // the look-up is not answered: dialling goes on
        QVERIFY(f.session.dialling());
        QStringList seen;
        for (int i = 0; i < 7; ++i) {
            f.ticks(1);
            seen << f.text("Label7");
        }
        // The dot count grows by one per tick up to five, then wraps to one: 2, 3, 4, 5, 1, 2, 3
        // across the seven ticks.
        QCOMPARE(seen, (QStringList{"..", "...", "....", ".....", ".", "..", "..."}));
    }

    // The "EnCom" answer sets the busy text and starts the blink.
    void resultBlinksThenGivesWayToIdleText() {
        Fixture f;
        f.main->Edit1->setText(QStringLiteral("2002"));
        f.main->Label38Click();
        f.calls.answer(QStringLiteral("EnCom"));
        const QString busy = QStringLiteral("Utilisateur déjà en communication");
        QCOMPARE(f.text("Label8"), busy);
        QVERIFY(f.session.statusBlink());
        QList<QColor> colours;
        // For 11 ticks the text stays and its colour alternates, grey on the first tick and black
        // on the second. After that the blink flag is off, and one more tick restores the idle
        // text in black.
        for (int i = 0; i < 11; ++i) {
            f.ticks(1);
            colours << textColour(f.main->Label8);
            QCOMPARE(f.text("Label8"), busy);
        }
        QCOMPARE(colours.first(), QColor(128, 128, 128));
        QCOMPARE(colours.at(1), QColor(0, 0, 0));
        QVERIFY(!f.session.statusBlink());
        f.ticks(1);
        QCOMPARE(f.text("Label8"), QStringLiteral("Pas de communication en cours"));
        QCOMPARE(textColour(f.main->Label8), QColor(0, 0, 0));
    }

    // The offer is left to time out: the ring delay, then the answer step and delivery, leave a
    // missed call flagged.
    void missedCallIndicatorAlternatesUntilCleared() {
        Fixture f;
        f.offered();
        f.timers.fire("ring delay");
        f.timers.fire("answer step");
        f.calls.deliver();
        QVERIFY(f.session.missedCall());
        QList<QColor> seen;
        // Shape14 alternates red and pale on each tick while the missed call is flagged.
        for (int i = 0; i < 4; ++i) {
            f.ticks(1);
            seen << f.main->Shape14->brush();
        }
        const QColor red(255, 0, 0), pale(165, 191, 164);
        QCOMPARE(seen, (QList<QColor>{red, pale, red, pale}));
        // Opening the call log clears the flag. Two more ticks leave Shape14 pale, so the
        // alternation has stopped, not merely paused on pale.
        f.main->Image5Click();  // the call log was looked at
        QVERIFY(!f.session.missedCall());
        f.ticks(2);
        QCOMPARE(f.main->Shape14->brush(), pale);
        QCOMPARE(textColour(f.main->Label38), QColor(0, 0, 0));
    }

    void conversationIndicators() {
        Fixture f;
        f.enterConversation();
        QCOMPARE(f.text("Label38"), QStringLiteral("RACCROCHER"));
        QVERIFY(f.session.inConversation());
        // One tick turns both sides green and Shape14 white; the next returns Shape14 to pale, so
        // it alternates during the conversation.
        f.ticks(1);
        QCOMPARE(f.main->Shape4->brush(), QColor(0, 240, 0));
        QCOMPARE(f.main->Shape5->brush(), QColor(0, 240, 0));
        QCOMPARE(f.main->Shape14->brush(), QColor(255, 255, 255));
        QCOMPARE(f.text("Label8"), QStringLiteral("Communication avec"));
        QCOMPARE(f.text("Label7"), QStringLiteral("Zoé Martin"));
        f.ticks(1);
        QCOMPARE(f.main->Shape14->brush(), QColor(165, 191, 164));
    }

    // Muet and Ctrl+M act only in a conversation, show the state, reach the
    // capture and end with the conversation.
    void muteDuringAConversation() {
        Fixture f;
        f.main->show();
        // Active focus is needed for the Ctrl+M key to reach the window.
        f.main->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.main.get()));
        auto* muet = f.main->findChild<ClickLabel*>(QStringLiteral("Muet"));
        QVERIFY(muet);
        QVERIFY(muet->isHidden());
        // Before the conversation, Ctrl+M changes nothing and Muet stays hidden.
        QTest::keyClick(f.main.get(), Qt::Key_M, Qt::ControlModifier);
        QVERIFY(!f.session.muted());
        f.enterConversation();
        QVERIFY(muet->isVisible());
        QCOMPARE(muet->text(), QStringLiteral("Muet"));
        QTest::mouseClick(muet, Qt::LeftButton);
        QVERIFY(f.session.muted());
        QCOMPARE(f.calls.events.last(), QStringLiteral("mute"));
        QCOMPARE(muet->text(), QStringLiteral("Micro coupé"));
        QCOMPARE(f.text("Label8"), QStringLiteral("Communication avec"));  // untouched
        QTest::keyClick(f.main.get(), Qt::Key_M, Qt::ControlModifier);
        QVERIFY(!f.session.muted());
        QCOMPARE(f.calls.events.last(), QStringLiteral("unmute"));
        QCOMPARE(muet->text(), QStringLiteral("Muet"));
        QTest::keyClick(f.main.get(), Qt::Key_M, Qt::ControlModifier);
        QVERIFY(f.session.muted());
        // When the peer hangs up while muted, the microphone is unmuted, with "unmute" sent to the
        // capture, and Muet is hidden again.
        f.main->calls().MsgServMSG(QStringLiteral("RAC"),
                                   QHostAddress(QStringLiteral("127.0.0.3")));
        QVERIFY(!f.session.muted());
        QVERIFY(f.calls.events.contains(QStringLiteral("unmute")));
        QVERIFY(muet->isHidden());
    }

    void ringingShowsTheQuestion() {
        Fixture f;
        f.offered();
        // Oui appears as soon as the call rings; the question texts and the hidden picture appear
        // only after the next refresh tick.
        QVERIFY(!f.main->Label18->isHidden());
        f.ticks(1);
        QCOMPARE(f.text("Label8"), QStringLiteral("Acceptez-vous l'appel de"));
        QCOMPARE(f.text("Label7"), QStringLiteral("Zoé Martin ?"));
        QVERIFY(f.main->Image2->isHidden());
    }

    void paramsOpenOnlyWithoutConversation_data() {
        QTest::addColumn<bool>("conversation");
        QTest::addColumn<bool>("opens");
        QTest::newRow("idle") << false << true;
        QTest::newRow("conversation") << true << false;
    }
    void paramsOpenOnlyWithoutConversation() {
        QFETCH(bool, conversation);
        Fixture f;
        if (conversation)
            f.enterConversation();
        // Runs inside the settings window's modal loop if it opens, and closes it.
        bool opened = false;
        // The timer's context is the settings window. If no modal loop runs, the lambda is simply
        // dropped when the Fixture destroys that window, leaving opened false.
        QTimer::singleShot(0, f.settings.get(), [&f, &opened] {
            opened = f.settings->isVisible();
            f.settings->reject();
        });
        f.main->Label39Click();
        QTEST(opened, "opens");
        // An unchanged call button shows the click did not disturb the conversation.
        QCOMPARE(f.text("Label38"),
                 conversation ? QStringLiteral("RACCROCHER") : QStringLiteral("APPELER LE :"));
    }

    void closeLogsOffOnlyWithAnNti_data() {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("logoffs");
        QTest::newRow("with NTI") << true << 1;
        QTest::newRow("empty NTI") << false << 0;
    }
    void closeLogsOffOnlyWithAnNti() {
        QFETCH(bool, stored);
        Fixture f(stored);
        // closeFinished must be emitted once, by the time close() returns.
        QSignalSpy finished(f.main.get(), &TFormPrincipale::closeFinished);
        f.main->close();
        QCOMPARE(finished.size(), 1);
        int logoffs = 0;
        // A log-off is sent only when an NTI was stored; an empty NTI sends none.
        for (const auto& c : f.login.calls)
            logoffs += c.what == QLatin1String("logoff");
        QTEST(logoffs, "logoffs");
    }

    // An offer from 2002 while the window is shown or hidden in the tray,
    // ended by the ring delay, by "Non" or by "Oui".
    void notifications_data() {
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<QString>("end");  // timeout, refuse, accept
        QTest::addColumn<QStringList>("notices");
        // The ringing call's notice answers and refuses; it goes once the call rings no more.
        const QString ringing = QStringLiteral("call Brivox: Appel de Zoé Martin");
        const QString gone = QStringLiteral("call notice gone");
        const QString missed = QStringLiteral("Brivox: Appel manqué de Zoé Martin");
        QTest::newRow("hidden, not answered")
            << true << "timeout" << QStringList{ringing, gone, missed};
        QTest::newRow("hidden, refused") << true << "refuse" << QStringList{ringing, gone};
        QTest::newRow("hidden, answered") << true << "accept" << QStringList{ringing, gone};
        QTest::newRow("shown, not answered") << false << "timeout" << QStringList{missed};
        QTest::newRow("shown, answered") << false << "accept" << QStringList{};
    }
    void notifications() {
        QFETCH(bool, hidden);
        QFETCH(QString, end);
        Fixture f;
        f.main->show();
        // Waiting for the log-on keeps the start-up sequence from mixing into the notices.
        QTRY_COMPARE(f.login.calls.size(), 1);
        if (hidden)
            f.main->hide();
        f.offered();
        // The window comes back for the ring, as it always did.
        QVERIFY(f.main->isVisible());
        if (end == QLatin1String("timeout"))
            f.timers.fire("ring delay");  // "Non" in a second
        else if (end == QLatin1String("refuse"))
            f.main->Label19Click();
        else
            f.main->Label18Click();
        // The answer step is fired in every row, so the reply leaves whether it came from a click
        // or from the ring delay.
        f.timers.fire("answer step");
        QTEST(f.notices, "notices");
    }

    // "Répondre" and "Refuser" on the call's notification answer as "Oui" and
    // "Non" do, and only while the call rings: a late click changes nothing,
    // not even the R-Uzer question that shares those buttons.
    void notificationAnswersOnlyWhileRinging_data() {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("sent");
        QTest::newRow("Répondre") << true << "OK";
        QTest::newRow("Refuser") << false << "NOK";
    }
    void notificationAnswersOnlyWhileRinging() {
        QFETCH(bool, answer);
        Fixture f;
        // The same choice is made four times: while idle, while ringing, while answering, and
        // during the R-Uzer offer.
        const auto choose = [&] {
            if (answer)
                f.main->notificationAnswered();
            else
                f.main->notificationRefused();
        };
        choose();  // nothing rings
        QCOMPARE(f.call.phase(), call::Phase::Idle);
        f.offered();
        choose();
        QCOMPARE(f.call.phase(), call::Phase::Answering);
        // A second click while the answer leaves must not add a send.
        choose();  // a second click while the answer leaves
        f.timers.fire("answer step");
        QCOMPARE(f.calls.sends.size(), 1);
        QTEST(f.calls.sends.first().text, "sent");
        f.calls.deliver();
        // An accepted call is hung up and delivered so the next step starts from idle.
        if (answer) {
            QVERIFY(f.call.talking());
            f.main->Label38Click();  // hang up
            f.calls.deliver();       // "RAC" reached the peer
        }
        // "Utilisateur non connecté": "Oui" would open the R-Uzer page.
        f.main->Edit1->setText(QStringLiteral("3003"));
        f.main->Label38Click();
        // The "No" answer makes the call offer the R-Uzer page through the same Oui and Non
        // buttons.
        f.calls.answer(QStringLiteral("No"));
        QVERIFY(f.call.offeringTMail());
        choose();
        QVERIFY(f.call.offeringTMail());
        QVERIFY(!f.calls.events.contains(QStringLiteral("tmail")));
    }

    // Two clients side by side: each tray icon says whose it is.
    void trayTooltipNamesTheOwnNti() {
        Fixture f;
        auto* tray = f.main->findChild<TrayIcon*>();
        QVERIFY(tray);
        QCOMPARE(tray->toolTip(), QStringLiteral("Brivox"));
        // Each new NTI replaces the previous one in the tooltip rather than being appended to it.
        f.main->setOwnNtiLabel(QStringLiteral("1234"));
        QCOMPARE(tray->toolTip(), QStringLiteral("Brivox – 1234"));
        f.main->setOwnNtiLabel(QStringLiteral("5678"));
        QCOMPARE(tray->toolTip(), QStringLiteral("Brivox – 5678"));
    }

    void notificationClickRestoresTheWindow() {
        Fixture f;
        f.main->show();
        QTRY_COMPARE(f.login.calls.size(), 1);
        f.main->Label52Click();  // stats shown: a restore keeps them
        f.main->hide();
        // Clicking a notification restores the window like the tray does: the stats height of 439
        // stays and no new start-up runs.
        f.main->notificationClicked();
        QVERIFY(f.main->isVisible());
        QCOMPARE(f.main->height(), 439);
        // A restore, not a new start: no second log-on is on its way.
        QVERIFY(!f.session.RestoringFromTray);
        f.main->notificationClicked();  // already shown: stays so
        QVERIFY(f.main->isVisible());
    }
};

// QTEST_MAIN creates the application and runs every private slot, with initTestCase first.
QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
