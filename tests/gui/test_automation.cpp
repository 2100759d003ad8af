// The automation endpoint over a real local socket: a driver in another
// process sees exactly this.
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/automation.h"
#include "app/tformprincipale.h"
#include "support/fakes.h"

class TestAutomation : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowContext> m_fx;
    std::unique_ptr<TFormPrincipale> m_main;
    std::unique_ptr<Automation> m_automation;
    QLocalSocket m_socket;
    int m_quits = 0;

    // The server answers from this thread's event loop, which QTRY keeps running.
    QJsonObject readAnswer() {
        // QTRY_VERIFY returns with no value when it fails, which cannot compile inside a function
        // returning QJsonObject, so the lambda gives it a void body. If the timeout expires,
        // readLine gets nothing and the caller's checks fail on the empty object.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(m_socket.canReadLine(), 5000); }();
        return QJsonDocument::fromJson(m_socket.readLine()).object();
    }
    QJsonObject callServed(const QJsonObject& request) {
        // One request is one compact JSON line ending in a newline. Answers come back one line
        // each, in request order, so every write must be followed by exactly one read.
        m_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        return readAnswer();
    }

private slots:
    // The window must exist and the refused call must be delivered before the endpoint starts, so
    // sessionQuitAndBadRequests can find the caller's name in the session and see it is not in
    // conversation. If listen fails, its error text becomes the failure message.
    void initTestCase() {
        m_fx = std::make_unique<WindowContext>();
        m_main = std::make_unique<TFormPrincipale>(m_fx->ctx);
        m_main->FormCreate([] { return std::optional<CodecFormat>(CodecFormat{}); });
        m_main->show();
        // A call from Zoé Martin, refused: her name stays with the call.
        m_fx->call.MsgServMSG(QStringLiteral("2002"), QHostAddress(QStringLiteral("127.0.0.3")));
        m_fx->calls.answer(QStringLiteral("127.0.0.3"),
                           {QString(), QStringLiteral("Martin<br>"), QStringLiteral("Zoé<br>")});
        m_main->Label19Click();
        m_fx->timers.fire("answer step");
        m_fx->calls.deliver();
        // The session is serialised again for each request, so "session" reports its state at the
        // time of the call. The quit callback only counts calls.
        m_automation = std::make_unique<Automation>([this] { return gadgetJson(m_fx->session); },
                                                    [this] { ++m_quits; });
        QString error;
        const QString path = m_fx->dir.filePath(QStringLiteral("a.sock"));
        QVERIFY2(m_automation->listen(path, &error), qPrintable(error));
        m_socket.connectToServer(path);
        QVERIFY(m_socket.waitForConnected(2000));
    }
    // Torn down in reverse order of creation: the socket, then the endpoint, then the window, then
    // the fixture, because the window was built on m_fx->ctx.
    void cleanupTestCase() {
        m_socket.disconnectFromServer();
        m_automation.reset();
        m_main.reset();
        m_fx.reset();
    }

    void windowsListsTheMainWindow() {
        const QJsonObject r = callServed({{"op", "windows"}});
        QVERIFY(r.value("ok").toBool());
        bool found = false;
        for (const QJsonValue& w : r.value("windows").toArray()) {
            if (w["name"] == "FormPrincipale") {
                found = true;
                QCOMPARE(w["title"].toString(), QStringLiteral("Brivox"));
                QCOMPARE(w["visible"].toBool(), true);
                QCOMPARE(w["modal"].toBool(), false);
            }
        }
        QVERIFY(found);
    }

    void getReadsTextColoursAndState() {
        QJsonObject r =
            callServed({{"op", "get"}, {"window", "FormPrincipale"}, {"name", "Label8"}});
        QVERIFY(r["ok"].toBool());
        QCOMPARE(r["text"].toString(), QStringLiteral("Pas de communication en cours"));
        QCOMPARE(r["visible"].toBool(), true);
        QCOMPARE(r["enabled"].toBool(), true);
        r = callServed({{"op", "get"}, {"name", "Panel5"}});
        QCOMPARE(r["background"].toString(), QStringLiteral("#97b595"));
        r = callServed({{"op", "get"}, {"name", "Label18"}});
        QCOMPARE(r["visible"].toBool(), false);
        r = callServed({{"op", "get"}, {"name", "Label39"}});
        QCOMPARE(r["text"].toString(), QStringLiteral("&Params"));
        r = callServed({{"op", "get"}, {"name", "TrackBarOut"}});
        QVERIFY(r.contains("value"));
        r = callServed({{"op", "get"}, {"name", "NoSuchLabel"}});
        QCOMPARE(r["ok"].toBool(), false);
        QCOMPARE(r["error"].toString(), QStringLiteral("no element 'NoSuchLabel'"));
    }

    // Label52 toggles the height between 325 and 439. QTRY waits because the resize may land after
    // the reply has been sent.
    void clickRunsTheHandler() {
        QCOMPARE(m_main->height(), 325);
        QJsonObject r =
            callServed({{"op", "click"}, {"window", "FormPrincipale"}, {"name", "Label52"}});
        QVERIFY(r["ok"].toBool());
        QTRY_COMPARE(m_main->height(), 439);
        callServed({{"op", "click"}, {"name", "Label52"}});
        QTRY_COMPARE(m_main->height(), 325);
        // Clicks on hidden elements are refused, just as a user could not click them.
        r = callServed({{"op", "click"}, {"name", "Label18"}});  // hidden: a person cannot
        QCOMPARE(r["ok"].toBool(), false);
    }

    void setTypesIntoAField() {
        QJsonObject r = callServed({{"op", "set"}, {"name", "Edit1"}, {"text", "4242"}});
        QVERIFY(r["ok"].toBool());
        QCOMPARE(m_main->Edit1->text(), QStringLiteral("4242"));
    }

    // show() returns at once, unlike exec(). The event loop that QTRY drives then serves both the
    // box and the socket.
    void pressAnswersAModalMessageBox() {
        // Shown without a nested loop, so this test keeps driving the socket.
        QMessageBox box(QMessageBox::Question, QStringLiteral("Brivox"),
                        QStringLiteral("Question ?"), QMessageBox::Yes | QMessageBox::No);
        box.setWindowModality(Qt::ApplicationModal);
        box.show();
        QTRY_VERIFY(QApplication::activeModalWidget() == &box);
        QJsonObject r = callServed({{"op", "windows"}});
        bool boxListed = false;
        for (const QJsonValue& w : r["windows"].toArray())
            boxListed = boxListed || (w["name"] == "MessageBox" && w["text"] == "Question ?" &&
                                      w["modal"].toBool());
        QVERIFY(boxListed);
        // Buttons are matched by their text, mnemonic ampersand included.
        r = callServed({{"op", "press"}, {"text", "&No"}});
        QVERIFY2(r["ok"].toBool(), qPrintable(r["error"].toString()));
        QTRY_VERIFY(!box.isVisible());
        QCOMPARE(box.standardButton(box.clickedButton()), QMessageBox::No);
    }

    // Each malformed request still gets an answer line, so the next read stays in step with its
    // request.
    void sessionQuitAndBadRequests() {
        QJsonObject r = callServed({{"op", "session"}});
        QCOMPARE(r["session"].toObject()["PeerName"].toString(), QStringLiteral("Zoé Martin"));
        QCOMPARE(r["session"].toObject()["InConversation"].toBool(), false);
        r = callServed({{"op", "dance"}});
        QCOMPARE(r["error"].toString(), QStringLiteral("unknown op 'dance'"));
        m_socket.write("{not json\n");
        r = readAnswer();
        QCOMPARE(r["ok"].toBool(), false);
        r = callServed({{"op", "press"}, {"text", "OK"}});
        QCOMPARE(r["error"].toString(), QStringLiteral("no modal dialog is open"));
        r = callServed({{"op", "quit"}});
        QVERIFY(r["ok"].toBool());
        // QTRY because the quit callback may run after the reply.
        QTRY_COMPARE(m_quits, 1);
    }
};

QTEST_MAIN(TestAutomation)
#include "test_automation.moc"
