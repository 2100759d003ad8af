// The main actions from the keyboard, and what picture-only controls tell a
// screen reader and a mouse pointer.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/tformprincipale.h"
#include "forms/tformnewnti.h"
#include "forms/tidentification.h"
#include "forms/tinscription.h"
#include "forms/widgets.h"
#include "support/fakes.h"

namespace {

// Builds the main window on the shared context and runs FormCreate with a callback that returns a
// default CodecFormat every time, so each test starts from a created but unshown window.
struct Fixture : WindowContext {
    std::unique_ptr<TFormPrincipale> main;
    Fixture() {
        main = std::make_unique<TFormPrincipale>(ctx);
        main->FormCreate([] { return std::optional<CodecFormat>(CodecFormat{}); });
    }
};

}  // namespace

// Each slot builds its own Fixture, so no call, prompt or timer state carries from one test into
// the next.
class TestKeyboard : public QObject {
    Q_OBJECT
private slots:
    // Enter in Edit1 starts a look-up for exactly the typed text. Once the call is accepted, Enter
    // in the same field must neither send anything nor disturb the conversation.
    void enterInTheNtiFieldPlacesTheCall() {
        Fixture f;
        f.main->Edit1->setText(QStringLiteral("2002"));
        QTest::keyClick(f.main->Edit1, Qt::Key_Return);
        QCOMPARE(f.calls.lookUps, QStringList{QStringLiteral("2002")});
        QCOMPARE(f.main->Label38->caption(), QStringLiteral("APPELER LE :"));
        // Accepted: the conversation runs and the button hangs up; Enter does not.
        f.calls.answer(QStringLiteral("127.0.0.3"),
                       {QString(), QStringLiteral("Martin<br>"), QStringLiteral("Zoé<br>")});
        // The look-up answer alone is not enough: the queued sends are delivered and the peer's
        // "OK" from the same address arrives before the button reads RACCROCHER.
        f.calls.deliver();
        f.main->calls().MsgServMSG(QStringLiteral("OK"), QHostAddress(QStringLiteral("127.0.0.3")));
        QCOMPARE(f.main->Label38->caption(), QStringLiteral("RACCROCHER"));
        // Counting before the key makes the comparison independent of how many sends the call
        // set-up itself produced.
        const qsizetype sends = f.calls.sends.size();
        QTest::keyClick(f.main->Edit1, Qt::Key_Enter);
        QCOMPARE(f.calls.sends.size(), sends);
        QVERIFY(f.main->calls().talking());
    }

    // While a call rings, Enter answers and Escape refuses, wherever the focus
    // is; Enter never calls the caller back instead, nor does a second Enter
    // while the answer leaves.
    void ringingAnswersFromTheKeyboard_data() {
        // Each row gives the key, the objectName of the widget that receives it, and the text that
        // the single answer must carry.
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("sent");
        QTest::newRow("Return in the NTI field") << int(Qt::Key_Return) << "Edit1"
                                                 << "OK";
        QTest::newRow("Enter on a slider") << int(Qt::Key_Enter) << "TrackBarMic"
                                           << "OK";
        QTest::newRow("Escape in the NTI field") << int(Qt::Key_Escape) << "Edit1"
                                                 << "NOK";
        QTest::newRow("Escape on a slider") << int(Qt::Key_Escape) << "TrackBarOut"
                                            << "NOK";
    }
    // The offer message arrives first, then its look-up is answered. The key then goes to
    // whichever widget the row names, and a second Return must not place a call back.
    void ringingAnswersFromTheKeyboard() {
        QFETCH(int, key);
        QFETCH(QString, focus);
        Fixture f;
        f.main->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.main.get()));
        f.main->calls().MsgServMSG(QStringLiteral("2002"),
                                   QHostAddress(QStringLiteral("127.0.0.3")));
        f.calls.answer(QStringLiteral("127.0.0.3"),
                       {QString(), QStringLiteral("Martin<br>"), QStringLiteral("Zoé<br>")});
        // In the Ringing phase, Edit1 already holds the caller's number, which is why a Return
        // there could otherwise be taken as "call 2002".
        QCOMPARE(f.main->calls().phase(), call::Phase::Ringing);
        QCOMPARE(f.main->Edit1->text(), QStringLiteral("2002"));
        auto* target = f.main->findChild<QWidget*>(focus);
        QVERIFY(target);
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(f.main->calls().phase(), call::Phase::Answering);
        QTest::keyClick(f.main->Edit1, Qt::Key_Return);
        QCOMPARE(f.main->calls().phase(), call::Phase::Answering);
        // One entry means the only look-up is the one the offer triggered; the second Return added
        // none.
        QCOMPARE(f.calls.lookUps, QStringList{QStringLiteral("2002")});  // the offer's only
        QVERIFY(f.main->isVisible());
        // The answer goes out only when the answer-step timer is fired. Exactly one send then
        // proves that the two keys together produced a single answer, "OK" or "NOK" by row.
        f.timers.fire("answer step");
        QCOMPARE(f.calls.sends.size(), 1);
        QTEST(f.calls.sends.first().text, "sent");
    }

    // Unlike the dialogs below, the main window ignores Escape: it stays visible.
    void escapeInTheMainWindowDoesNothing() {
        Fixture f;
        f.main->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.main.get()));
        QTest::keyClick(f.main.get(), Qt::Key_Escape);
        QVERIFY(f.main->isVisible());
    }

    // Escape in each dialog does what its cancel button does.
    void escapeClosesAsCancelDoes_data() {
        // The answer column uses -1 for dialogs that ask nothing. The effects column lists, in
        // order, what the Escape caused.
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("answer");  // the confirmation's answer, where one is asked
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QStringList>("effects");
        // The login dialog asks before quitting. Ok ends the application; Cancel leaves only the
        // question asked and keeps the dialog open.
        QTest::newRow("login, confirmed")
            << "login" << int(Prompts::Answer::Ok) << true
            << QStringList{"asked Appuyer sur OK fermera l'application", "terminate"};
        QTest::newRow("login, not confirmed")
            << "login" << int(Prompts::Answer::Cancel) << false
            << QStringList{"asked Appuyer sur OK fermera l'application"};
        // The first-run dialog closes and runs its callback; the new-contact dialog closes with no
        // other effect.
        QTest::newRow("first run") << "first run" << -1 << true << QStringList{"main closed"};
        QTest::newRow("new contact") << "new contact" << -1 << true << QStringList{};
    }
    void escapeClosesAsCancelDoes() {
        QFETCH(QString, dialog);
        QFETCH(int, answer);
        QFETCH(bool, closed);
        Fixture f;
        QStringList effects;
        if (answer >= 0)
            f.prompts.answers << Prompts::Answer(answer);
        // The dialog is held as a QDialog so that one path shows, keys and checks all three kinds.
        std::unique_ptr<QDialog> d;
        if (dialog == QLatin1String("login"))
            d = std::make_unique<TIdentification>(f.ctx, [](const QString&) {});
        else if (dialog == QLatin1String("first run"))
            d = std::make_unique<TInscription>(f.ctx, [&] { effects << "main closed"; });
        else
            d = std::make_unique<TFormNewNti>(f.ctx, TFormNewNti::Mode::Add,
                                              [](qint32) { return false; });
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QTest::keyClick(d.get(), Qt::Key_Escape);
        // The first-run callback has already appended its entry during the key click. The
        // questions asked and the termination follow, in that order.
        for (const auto& q : f.prompts.asked)
            effects << QStringLiteral("asked ") + q.text;
        if (f.login.ending)
            effects << QStringLiteral("terminate");
        QTEST(effects, "effects");
        // A closed dialog must also report Rejected, the result its cancel button gives.
        QCOMPARE(!d->isVisible(), closed);
        if (closed)
            QCOMPARE(d->result(), int(QDialog::Rejected));
    }

    // Whatever shows only a picture in the main window, shown or not yet.
    void picturesSayWhatTheyAre() {
        Fixture f;
        int pictures = 0;
        // A picture-only label has a pixmap and no text. The window is never shown, so labels that
        // are still hidden are checked as well.
        for (QLabel* l : f.main->findChildren<QLabel*>()) {
            if (l->pixmap().isNull() || !l->text().isEmpty())
                continue;
            ++pictures;
            // objectName is the failure message, naming the label that lacks a description.
            QVERIFY2(!l->accessibleName().isEmpty(), qPrintable(l->objectName()));
            QVERIFY2(!l->toolTip().isEmpty(), qPrintable(l->objectName()));
        }
        // The count guards against the loop passing because it found no pictures at all.
        QVERIFY(pictures >= 5);  // the call-state images, volumes and call log
        QCOMPARE(f.main->findChild<QWidget*>(QStringLiteral("Image5"))->accessibleName(),
                 QStringLiteral("Journal des appels"));
    }
};

// QTEST_MAIN creates the application object and runs every private slot, each _data function
// before its test.
QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
