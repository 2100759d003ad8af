// The address book's dialogs and commands under the offscreen platform.
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "support/agendafixture.h"
#include "support/directoryfixture.h"
#include "support/scriptedhttpserver.h"

// Lets ScriptedReply be used as a QTest data column.
Q_DECLARE_METATYPE(ScriptedReply)

class TestAgendaDialogs : public QObject {
    Q_OBJECT

    // The real server, with a few subscribers.
    std::unique_ptr<directorytest::DirectoryFixture> m_server;
    // host:port of the fixture server, given to every AgendaFixture.
    QString m_base;

private slots:
    // Starts the server once for all tests: a failure text beginning with "skip" skips the whole
    // case, any other non-empty text fails it. NTIs 2001 and 9 become subscribers, used by add and
    // sortByNomThenAdd.
    void initTestCase() {
        m_server = std::make_unique<directorytest::DirectoryFixture>();
        const QString failure = m_server->start();
        if (failure.startsWith(QLatin1String("skip")))
            QSKIP(qPrintable(failure));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(m_server->addSubscriber(2001, QStringLiteral("pw"), QStringLiteral("Martin"),
                                        QStringLiteral("Alice"), QStringLiteral("ACME")));
        QVERIFY(m_server->addSubscriber(9, QStringLiteral("pw"), QStringLiteral("Charlie"),
                                        QStringLiteral("Carl"), QStringLiteral("Chez moi")));
        m_base = QStringLiteral("127.0.0.1:%1").arg(m_server->port());
    }
    // Stops the server after the last test.
    void cleanupTestCase() { m_server.reset(); }

    // Missing file: an empty one is created and the list is empty.
    void missingFileStartsEmpty() {
        // Opening the form creates the file when it is missing.
        AgendaFixture f(m_base);
        TFormAgenda& form = f.open();
        QCOMPARE(f.rowCount(), 0);
        QVERIFY(QFile::exists(f.agendaPath()));
        QCOMPARE(form.windowTitle(), QStringLiteral("Répertoire"));
        QCOMPARE(form.size(), QSize(370, 224));
        // The & in each caption marks the access-key letter.
        const QStringList captions{form.Ajouter->caption(),    form.Modifier->caption(),
                                   form.Supprimer->caption(),  form.Appeler->caption(),
                                   form.Rechercher->caption(), form.Fermer->caption()};
        QCOMPARE(captions, (QStringList{"&Ajouter", "&Modifier", "&Supprimer", "A&ppeler",
                                        "&Rechercher", "&Fermer"}));
        QStringList headers;
        const QAbstractItemModel* model = form.ListView1->model();
        for (int i = 0; i < model->columnCount(); ++i)
            headers << model->headerData(i, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"NTI", "État", "Nom", "Prénom", "Société"}));
        // ImageList1 holds four 16x16 images; stateImage gives a row's index into it, 1 for a
        // registered subscriber who is not logged on.
        QCOMPARE(form.ImageList1.size(), 4);
        for (const QPixmap& p : form.ImageList1)
            QCOMPARE(p.size(), QSize(16, 16));
    }

    // Ajouter: "Infos" fills the names from the real server and enables the boxes; without it
    // the names are empty. The record reaches the file, the row gets a status.
    void add_data() {
        QTest::addColumn<bool>("infos");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("with Infos") << true << QStringList{"Martin", "Alice", "ACME"};
        QTest::newRow("without Infos") << false << QStringList{"", "", ""};
    }
    // Starts with NTI 5, which the server does not know, so after the addition its status reads
    // kUnknownNti while 2001 reads kNotConnected.
    void add() {
        QFETCH(bool, infos);
        QFETCH(QStringList, names);
        AgendaFixture f(m_base);
        QVERIFY(f.writeContacts({{5, QStringLiteral("Zed"), {}, {}}}));
        TFormAgenda& form = f.open();
        QSignalSpy finished(&form, &TFormAgenda::statusCheckFinished);
        // Steps queued with then run in order while the modal dialog opened by AjouterClick is
        // showing, each after its condition holds; done reports whether all of them ran.
        ModalScript script;
        bool boxesWereDisabled = false;
        QString caption, button;
        script.then(&ModalScript::dialogShown, [&] {
            TFormNewNti* d = ModalScript::dialog();
            caption = d->windowTitle();
            button = d->Button1->text();
            // Before any look-up the three name boxes are disabled and painted silver.
            boxesWereDisabled = !d->Edit2->isEnabled() && !d->Edit3->isEnabled() &&
                                !d->Edit4->isEnabled() &&
                                d->Edit2->palette().color(QPalette::Base) == colours::silver;
            d->Edit1->setText(QStringLiteral("2001"));
            // Infos starts a look-up; the next step waits until lookUpPending is false before
            // checking the boxes.
            if (infos)
                d->Infos->click();
        });
        if (infos) {
            script.then([] { return !ModalScript::dialog()->lookUpPending(); },
                        [&] {
                            TFormNewNti* d = ModalScript::dialog();
                            QVERIFY(d->Edit2->isEnabled());
                            QCOMPARE(d->Edit4->palette().color(QPalette::Base), colours::white);
                        });
        }
        // Button1 adds the record and closes the dialog, which ends AjouterClick.
        script.then([] { ModalScript::dialog()->Button1->click(); });
        form.AjouterClick();
        QVERIFY(script.done());
        QCOMPARE(caption, QStringLiteral("Nouveau NTI"));
        QCOMPARE(button, QStringLiteral("Ajouter"));
        QVERIFY(boxesWereDisabled);
        QVERIFY(f.prompts.asked.isEmpty());

        // Without Infos the three names stay empty.
        const ContactRecord want{2001, names.at(0), names.at(1), names.at(2)};
        QCOMPARE(f.fileContacts(), (QList<ContactRecord>{{5, "Zed", {}, {}}, want}));
        // The new row lands after 5 because the list is sorted by NTI.
        QCOMPARE(f.column(0), (QStringList{"5", "2001"}));
        QCOMPARE(f.text(1, 2), want.LastName);
        QCOMPARE(f.text(1, 4), want.Company);
        // The status check follows the addition (2001 is registered, not logged on).
        QVERIFY(finished.wait(10000));
        QCOMPARE(f.text(1, 1), TFormAgenda::kNotConnected);
        QCOMPARE(form.stateImage(1), 1);
        QCOMPARE(f.text(0, 1), TFormAgenda::kUnknownNti);
    }

    // The add-mode refusals keep the dialog open; the book stays as it was.
    void addRefused_data() {
        // Each NTI is refused with its message: one already in the book, non-digits, empty, or a
        // number too large for 32 bits.
        QTest::addColumn<QString>("nti");
        QTest::addColumn<QString>("message");
        QTest::newRow("duplicate") << "2001" << TFormNewNti::kDuplicate;
        QTest::newRow("letters") << "12a" << TFormNewNti::kBadNti;
        QTest::newRow("empty") << "" << TFormNewNti::kBadNti;
        QTest::newRow("beyond 32 bits") << "4294967296" << TFormNewNti::kBadNti;
    }
    // After the refused click the second step checks that the dialog is still showing and cancels
    // it with Button2; exactly one error prompt with only Cancel must have been asked, and the
    // file and list stay unchanged.
    void addRefused() {
        QFETCH(QString, nti);
        QFETCH(QString, message);
        AgendaFixture f(m_base);
        QVERIFY(f.writeContacts({{2001, QStringLiteral("Martin"), {}, {}}}));
        const QList<ContactRecord> before = f.fileContacts();
        TFormAgenda& form = f.open();
        ModalScript script;
        bool stillOpen = false;
        script.then(&ModalScript::dialogShown, [&] {
            ModalScript::dialog()->Edit1->setText(nti);
            ModalScript::dialog()->Button1->click();
        });
        script.then([&] {
            stillOpen = ModalScript::dialogShown();
            if (stillOpen)
                ModalScript::dialog()->Button2->click();
        });
        form.AjouterClick();
        QVERIFY(script.done());
        QVERIFY(stillOpen);
        QCOMPARE(f.prompts.asked.size(), 1);
        QCOMPARE(f.prompts.asked.first().text, message);
        QCOMPARE(f.prompts.asked.first().kind, Prompts::Kind::Error);
        QCOMPARE(f.prompts.asked.first().buttons, Prompts::Buttons::Cancel);
        QCOMPARE(f.fileContacts(), before);
        QCOMPARE(f.rowCount(), 1);
    }

    // "Infos" answers: the boxes it fills, and the message boxes.
    void infos_data() {
        // Edit4 starts as "Mine" to show whether the company box is overwritten: an answer of
        // exactly three lines fills all three boxes, two or four lines fill only the two names.
        QTest::addColumn<QString>("nti");
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QStringList>("boxes");  // Edit2..4 afterwards; Edit4 held "Mine"
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("kind");
        const int none = -1, warning = int(Prompts::Kind::Warning),
                  information = int(Prompts::Kind::Information);
        QTest::newRow("three lines")
            << "77" << ScriptedReply::html("Dupont<br>\r\nJean<br>\r\nSoc<br>\r\n")
            << QStringList{"Dupont", "Jean", "Soc"} << true << QString() << none;
        QTest::newRow("four lines leave Société")
            << "77" << ScriptedReply::html("Dupont<br>\r\nJean<br>\r\nSoc<br>\r\nmore<br>\r\n")
            << QStringList{"Dupont", "Jean", "Mine"} << true << QString() << none;
        QTest::newRow("two lines leave Société")
            << "77" << ScriptedReply::html("Dupont<br>\r\nJean<br>\r\n")
            << QStringList{"Dupont", "Jean", "Mine"} << true << QString() << none;
        // A "NTI:Non" answer gives kNoSuchNti as information and leaves the boxes disabled.
        QTest::newRow("no such NTI, any case")
            << "77" << ScriptedReply::html("NTI:Non\r\n") << QStringList{"", "", "Mine"} << false
            << TFormNewNti::kNoSuchNti << information;
        // An error text and an HTTP 500 both give kSiteProblem as a warning.
        QTest::newRow("server error")
            << "77" << ScriptedReply::html("error: annuaire indisponible\r\n")
            << QStringList{"", "", "Mine"} << false << TFormNewNti::kSiteProblem << warning;
        QTest::newRow("no answer")
            << "77" << ScriptedReply::http(500, "") << QStringList{"", "", "Mine"} << false
            << TFormNewNti::kSiteProblem << warning;
        // One line gives kBadValue; so does a non-numeric NTI, which sends no request at all, its
        // reply being empty.
        QTest::newRow("one line") << "77" << ScriptedReply::html("Dupont<br>\r\n")
                                  << QStringList{"", "", "Mine"} << false << TFormNewNti::kBadValue
                                  << warning;
        QTest::newRow("not a number") << "7x" << ScriptedReply{} << QStringList{"", "", "Mine"}
                                      << false << TFormNewNti::kBadValue << warning;
    }
    // Runs the dialog on its own, not modally, against a scripted server answering with the row's
    // reply; the look-up's end is awaited through lookUpPending.
    void infos() {
        QFETCH(QString, nti);
        QFETCH(ScriptedReply, reply);
        QFETCH(QStringList, boxes);
        QFETCH(bool, enabled);
        QFETCH(QString, message);
        QFETCH(int, kind);
        ScriptedHttpServer http;
        http.enqueue(reply);
        AgendaFixture f(http.base());
        TFormNewNti dialog(f.context, TFormNewNti::Mode::Add, {});
        dialog.Edit4->setText(QStringLiteral("Mine"));
        dialog.Edit1->setText(nti);
        dialog.InfosClick();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.lookUpPending(), 10000);
        QCOMPARE((QStringList{dialog.Edit2->text(), dialog.Edit3->text(), dialog.Edit4->text()}),
                 boxes);
        QCOMPARE(dialog.Edit2->isEnabled(), enabled);
        // Edit3's background follows the enabled state: white when filled, silver otherwise.
        QCOMPARE(dialog.Edit3->palette().color(QPalette::Base),
                 enabled ? colours::white : colours::silver);
        if (message.isEmpty()) {
            QVERIFY(f.prompts.asked.isEmpty());
        } else {
            QCOMPARE(f.prompts.asked.size(), 1);
            QCOMPARE(f.prompts.asked.first().text, message);
            QCOMPARE(int(f.prompts.asked.first().kind), kind);
            QCOMPARE(f.prompts.asked.first().buttons, Prompts::Buttons::Ok);
        }
        // An empty reply marks the rows where no request may be made; otherwise the one request
        // carries the NTI in its query.
        if (reply.pieces.isEmpty()) {
            QVERIFY(http.requests.isEmpty());
        } else {
            QCOMPARE(http.requests.size(), 1);
            QCOMPARE(http.requests.first().target,
                     "/telephone/get_info_nti.asp?NTI=" + nti.toLatin1());
        }
    }

    // Modifier: the dialog shows the row, the NTI fixed; the file keeps 30 characters and the
    // row shows what the file keeps.
    void modify() {
        // Row 0 is selected so Modifier is enabled; the dialog shows its title, button and the
        // four values with Edit1 disabled. The 35-character name keeps only its first 30
        // characters, accented letters counting one each, in both file and row.
        AgendaFixture f(m_base);
        QVERIFY(f.writeContacts(
            {{3001, QStringLiteral("Old"), QStringLiteral("Name"), QStringLiteral("Co")},
             {3002, QStringLiteral("Other"), {}, {}}}));
        TFormAgenda& form = f.open();
        QSignalSpy finished(&form, &TFormAgenda::statusCheckFinished);
        f.select({0});
        QVERIFY(form.Modifier->isEnabled());
        const QString longName = QStringLiteral("Abcdefghijklmnopqrstuvwxyzéèàç12345");
        QStringList shown;
        bool ntiFixed = false;
        ModalScript script;
        script.then(&ModalScript::dialogShown, [&] {
            TFormNewNti* d = ModalScript::dialog();
            shown << d->windowTitle() << d->Button1->text() << d->Edit1->text() << d->Edit2->text()
                  << d->Edit3->text() << d->Edit4->text();
            ntiFixed = !d->Edit1->isEnabled() && d->Edit2->isEnabled();
            d->Edit2->setText(longName);
            d->Edit4->setText(QStringLiteral("Nouvelle"));
            d->Button1->click();
        });
        form.ModifierClick();
        QVERIFY(script.done());
        QCOMPARE(shown, (QStringList{"Modifier NTI", "Modifier", "3001", "Old", "Name", "Co"}));
        QVERIFY(ntiFixed);
        const QString kept = longName.left(30);
        QCOMPARE(f.fileContacts(),
                 (QList<ContactRecord>{{3001, kept, "Name", "Nouvelle"}, {3002, "Other", {}, {}}}));
        QCOMPARE(f.text(0, 2), kept);
        QCOMPARE(f.text(0, 4), QStringLiteral("Nouvelle"));
        // A status check still follows the modification, with no prompt.
        QVERIFY(finished.wait(10000));
        QVERIFY(f.prompts.asked.isEmpty());
    }

    // Three selected rows go from the list and the file at once; the labels follow the
    // selection.
    void deleteThreeRows() {
        // NTIs 10 to 50; selecting rows 0, 2 and 3 enables only Supprimer, since Modifier and
        // Appeler need exactly one row, and deleting leaves 20 and 50.
        AgendaFixture f(m_base);
        QList<ContactRecord> records;
        for (int i = 1; i <= 5; ++i)
            records.append({i * 10, QStringLiteral("N%1").arg(i), {}, {}});
        QVERIFY(f.writeContacts(records));
        TFormAgenda& form = f.open();
        QVERIFY(!form.Supprimer->isEnabled());
        f.select({0, 2, 3});
        QVERIFY(!form.Modifier->isEnabled());
        QVERIFY(!form.Appeler->isEnabled());
        QVERIFY(form.Supprimer->isEnabled());
        form.SupprimerClick();
        QCOMPARE(f.column(0), (QStringList{"20", "50"}));
        QCOMPARE(f.fileContacts(), (QList<ContactRecord>{records.at(1), records.at(4)}));
        QVERIFY(!form.Supprimer->isEnabled());
        QVERIFY(f.prompts.asked.isEmpty());
        QVERIFY(f.requested.isEmpty());  // no status check after a deletion
    }

    // Columns sort: NTI numerically, text columns without regard to case; a new row takes its
    // place by the current column.
    void sortByNomThenAdd() {
        // The list opens sorted by NTI as numbers (20, 300, 1000, not text order); column 2 then
        // sorts the names ignoring case. NTI 9 gets its name from Infos, lands between bravo and
        // Delta, and the selection stays on bravo.
        AgendaFixture f(m_base);
        QVERIFY(f.writeContacts({{300, QStringLiteral("bravo"), {}, {}},
                                 {20, QStringLiteral("Delta"), {}, {}},
                                 {1000, QStringLiteral("alpha"), {}, {}}}));
        TFormAgenda& form = f.open();
        QCOMPARE(f.column(0), (QStringList{"20", "300", "1000"}));
        form.ListView1ColumnClick(2);
        QCOMPARE(f.column(2), (QStringList{"alpha", "bravo", "Delta"}));
        f.select({1});
        ModalScript script;
        script.then(&ModalScript::dialogShown, [] {
            ModalScript::dialog()->Edit1->setText(QStringLiteral("9"));
            ModalScript::dialog()->Infos->click();
        });
        script.then([] { return !ModalScript::dialog()->lookUpPending(); },
                    [] { ModalScript::dialog()->Button1->click(); });
        form.AjouterClick();
        QVERIFY(script.done());
        // Column 0 now follows the name order.
        QCOMPARE(f.column(2), (QStringList{"alpha", "bravo", "Charlie", "Delta"}));
        QCOMPARE(f.column(0), (QStringList{"1000", "300", "9", "20"}));
        QCOMPARE(f.selectedColumn(2).value(0), QStringLiteral("bravo"));
        // A click on the header does the same as the handler.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QHeaderView* header = form.ListView1->header();
        // Clicks 5 pixels into section 0 of the header viewport; this must sort by NTI and set
        // SortColumn to 0, as ListView1ColumnClick(0) would.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(0) + 5, header->height() / 2));
        QCOMPARE(f.column(0), (QStringList{"9", "20", "300", "1000"}));
        QCOMPARE(form.SortColumn, 0);
    }

    // NTIs sort as signed numbers across the whole 32-bit range, both ends, 0 and a negative
    // included.
    void sortKeepsNegativeAndFarApartNtisInOrder() {
        AgendaFixture f(m_base);
        // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit in int.
        QVERIFY(f.writeContacts({{2147483647, {}, {}, {}},
                                 {-2147483647 - 1, {}, {}, {}},
                                 {0, {}, {}, {}},
                                 {-5, {}, {}, {}}}));
        f.open();
        QCOMPARE(f.column(0), (QStringList{"-2147483648", "-5", "0", "2147483647"}));
    }

    // Appeler: only with one row and no call in progress; it closes the window and has the main
    // window call the row's NTI.
    void call() {
        // During a call (callIdle false) Appeler stays disabled with one row and its handler does
        // nothing; ListView1Click refreshes the buttons once callIdle is true, then Appeler
        // accepts and hides the dialog, and the number is called afterwards, hence QTRY.
        AgendaFixture f(m_base);
        QVERIFY(f.writeContacts({{2001, {}, {}, {}}, {4242, {}, {}, {}}}));
        TFormAgenda& form = f.open();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        f.callIdle = false;
        f.select({1});
        QVERIFY(form.Modifier->isEnabled());
        QVERIFY(!form.Appeler->isEnabled());
        form.AppelerClick();
        QVERIFY(form.isVisible());
        f.callIdle = true;
        form.ListView1Click();
        QVERIFY(form.Appeler->isEnabled());
        form.AppelerClick();
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QTRY_COMPARE(f.called, QStringList{"4242"});
    }

    // Rechercher opens the subscriber list page of the configured server over http.
    void searchOpensSubscriberPage() {
        AgendaFixture f(m_base);
        TFormAgenda& form = f.open();
        form.RechercherClick();
        QCOMPARE(f.opened, QStringList{"http://" + m_base + "/utilisateurs.asp"});
    }

    // A save that fails is reported and changes neither the list nor the book.
    void failedSaveChangesNothing() {
        AgendaFixture f(m_base);
        QVERIFY(f.writeContacts({{1, QStringLiteral("One"), {}, {}}, {2, {}, {}, {}}}));
        TFormAgenda& form = f.open();
        // The file's place is taken by a folder: it cannot be replaced any more.
        QVERIFY(QFile::remove(f.agendaPath()));
        // A folder at the file's path makes every later save fail.
        QVERIFY(QDir().mkpath(f.agendaPath()));
        f.select({0, 1});
        // The failed deletion keeps both rows and both contacts and raises one error prompt naming
        // the path.
        form.SupprimerClick();
        QCOMPARE(f.rowCount(), 2);
        QCOMPARE(form.book().Contacts().size(), 2);
        QCOMPARE(f.prompts.asked.size(), 1);
        QCOMPARE(f.prompts.asked.first().kind, Prompts::Kind::Error);
        QVERIFY(f.prompts.asked.first().text.contains(f.agendaPath()));

        ModalScript script;
        script.then(&ModalScript::dialogShown, [] {
            ModalScript::dialog()->Edit1->setText(QStringLiteral("3"));
            ModalScript::dialog()->Button1->click();
        });
        // An addition fails the same way: no new row, no contact 3, and a second prompt.
        form.AjouterClick();
        QVERIFY(script.done());
        QCOMPARE(f.rowCount(), 2);
        QVERIFY(!form.book().ContactExists(3));
        QCOMPARE(f.prompts.asked.size(), 2);
    }
};

QTEST_MAIN(TestAgendaDialogs)
#include "test_agenda_dialogs.moc"
