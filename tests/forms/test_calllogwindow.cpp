// The call log window over the call-log store and its file: rows, their order, the purge.
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "core/callcontrol.h"
#include "core/calllogstore.h"
#include "core/contactbook.h"
#include "core/placementfile.h"
#include "forms/tformhistorique.h"
#include "forms/widgets.h"
#include "support/fakes.h"
#include "support/manualtimers.h"
#include "support/scriptedcallservices.h"

namespace {
struct Fixture {
    QTemporaryDir dir;
    ClientSession session;
    RecordingPrompts prompts;
    PlacementFile placement{dir.filePath(QStringLiteral("Brivox.ini"))};
    ClientContext ctx;
    Fixture() {
        ctx.session = &session;
        ctx.prompts = &prompts;
        ctx.workingDir = dir.path();
        TPersistentForm::setPlacementFile(&placement);
        watchCalls();
    }
    ~Fixture() { TPersistentForm::setPlacementFile(nullptr); }
    QString file() const { return dir.filePath(QStringLiteral("historique.dat")); }
    // The store reads its file as the application has it read.
    CallLogStore& load() {
        QString error;
        if (!log.load(&error))
            prompts.tell(Prompts::Kind::Error, error);
        return log;
    }
    CallLogStore log{file()};
    // The main window's call, as the log sees it.
    bool idle = true;
    QStringList called;
    ContactBook contacts{dir.filePath(QStringLiteral("agenda.dat"))};
    QString ignored;
    void watchCalls() {
        ctx.callIdle = [this] { return idle; };
        ctx.callNti = [this](const QString& nti) { called << nti; };
        // Zoé Martin once, Jean Dupont twice (two people), Luc Bernard.
        contacts.append({2002, QStringLiteral("Martin"), QStringLiteral("Zoé"), {}});
        contacts.append({3003, QStringLiteral("Dupont"), QStringLiteral("Jean"), {}});
        contacts.append({3004, QStringLiteral("Dupont"), QStringLiteral("Jean"), {}});
    }
};

bool add(CallLogStore& log, bool outgoing, const QString& result, const QDateTime& when,
         const QString& interlocutor, qint32 seconds, qint32 volumeKo, QString* error = nullptr) {
    QString ignored;
    return log.add(CallLogRecord::make(outgoing, result, when, interlocutor, seconds, volumeKo),
                   error ? error : &ignored);
}

QAbstractItemModel* rowsOf(const TFormHistorique& w) {
    return w.findChild<QTreeView*>(QStringLiteral("ListView1"))->model();
}

QStringList row(const QAbstractItemModel* rows, int i) {
    QStringList r;
    for (int c = 0; c < rows->columnCount(); ++c)
        r << rows->index(i, c).data().toString();
    return r;
}
}  // namespace

class TestCallLogWindow : public QObject {
    Q_OBJECT
private slots:
    void missingFileIsCreatedAndListIsEmpty() {
        Fixture f;
        TFormHistorique w(f.ctx, f.load());
        QVERIFY(QFile::exists(f.file()));
        QCOMPARE(rowsOf(w)->rowCount(), 0);
        QCOMPARE(w.windowTitle(), QStringLiteral("Journal des appels"));
    }

    void entriesShowCutTextsAndStandInTimeOrder() {
        Fixture f;
        {
            TFormHistorique w(f.ctx, f.load());
            // The 15th of November first, then the 2nd of December: a day-first text
            // sort would put the 2nd above the 15th.
            QVERIFY(add(f.log, false, QStringLiteral("Appel accepté"),
                        QDateTime(QDate(2026, 12, 2), QTime(9, 0)), QStringLiteral("Zoé Martin"),
                        65, 3));
            QVERIFY(add(f.log, true, QStringLiteral("Utilisateur déjà en communication"),
                        QDateTime(QDate(2026, 11, 15), QTime(18, 30)), QString(70, 'n'), 0, 0));
        }
        QCOMPARE(QFile(f.file()).size(), 240);  // saved at each entry
        CallLogStore again(f.file());           // and read back
        QString error;
        QVERIFY(again.load(&error));
        TFormHistorique w(f.ctx, again);
        auto* list = rowsOf(w);
        QCOMPARE(list->rowCount(), 2);
        const QStringList first = row(list, 0);
        QCOMPARE(first[1], QStringLiteral("Utilisateur déjà en communicat"));
        QCOMPARE(first[2], QString(60, 'n'));
        QCOMPARE(first[3], QStringLiteral("00:00"));
        QCOMPARE(first[4], QStringLiteral("0 Ko"));
        const QStringList second = row(list, 1);
        QCOMPARE(second[1], QStringLiteral("Appel accepté"));
        QCOMPARE(second[3], QStringLiteral("01:05"));
        QCOMPARE(second[4], QStringLiteral("3 Ko"));
        QVERIFY(second[0].contains(QStringLiteral("09:00:00")));
        QVERIFY(!list->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    }

    // Sorting after every row made 20,000 records take minutes to open; the rows must
    // still stand in time order, records of one instant in file order.
    void largeLogOpensInTimeOrder() {
        Fixture f;
        constexpr int n = 30000;
        const QDateTime start(QDate(2025, 3, 1), QTime(8, 0));
        const auto record = [&](qint64 minute, const QString& who) {
            return CallLogRecord::make(minute % 2 == 0, QStringLiteral("Appel accepté"),
                                       start.addSecs(minute * 60), who, int(minute % 3600), 2);
        };
        QByteArray data;
        for (qint64 i = 0; i < n; ++i) {
            const qint64 minute = (i * 7919) % n;  // every minute once, out of order
            data += record(minute, QStringLiteral("Appelant %1").arg(minute)).encode();
        }
        data += record(5, QStringLiteral("même instant A")).encode();
        data += record(5, QStringLiteral("même instant B")).encode();
        QFile file(f.file());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(data), data.size());
        file.close();

        TFormHistorique w(f.ctx, f.load());
        QVERIFY(add(f.log, true, QStringLiteral("Appel refusé"), start.addSecs(5 * 60),
                    QStringLiteral("même instant C"), 0, 0));
        auto* list = rowsOf(w);
        QCOMPARE(list->rowCount(), n + 3);
        QStringList expected;
        for (int minute = 0; minute < n; ++minute) {
            expected << QStringLiteral("Appelant %1").arg(minute);
            if (minute == 5)
                expected << QStringLiteral("même instant A") << QStringLiteral("même instant B")
                         << QStringLiteral("même instant C");
        }
        QStringList shown;
        for (int i = 0; i < list->rowCount(); ++i)
            shown << list->index(i, 2).data().toString();
        QCOMPARE(shown, expected);
        const int last = list->rowCount() - 1;
        const CallLogRecord lastRecord = record(n - 1, QStringLiteral("Appelant %1").arg(n - 1));
        QCOMPARE(row(list, last),
                 (QStringList{lastRecord.dateText(), lastRecord.ResultText, lastRecord.Interlocutor,
                              lastRecord.durationText(), lastRecord.volumeText()}));
        QVERIFY(f.prompts.asked.isEmpty());
    }

    void purgeEmptiesListAndFile() {
        Fixture f;
        TFormHistorique w(f.ctx, f.load());
        QVERIFY(add(f.log, true, QStringLiteral("Appel refusé"), QDateTime::currentDateTime(),
                    QStringLiteral("Luc"), 0, 0));
        QCOMPARE(rowsOf(w)->rowCount(), 1);
        w.PurgerClick();
        QCOMPARE(rowsOf(w)->rowCount(), 0);
        QCOMPARE(QFile(f.file()).size(), 0);
        w.PurgerClick();  // on an empty log: an empty file again
        QCOMPARE(QFile(f.file()).size(), 0);
        QVERIFY(f.prompts.asked.isEmpty());
    }

    // A failed save is reported to whoever added the entry (the call tells the user); the
    // entry stays in the list and its row is shown. A purge that cannot save is told.
    // Calling back from a row: with the button, a double-click or Enter, the
    // log closes and the call goes to the row's NTI; an older row without
    // one calls only the one contact of its name; never during a call.
    void callBackFromARow_data() {
        QTest::addColumn<QString>("interlocutor");
        QTest::addColumn<int>("storedNti");  // -1: an older row, without one
        QTest::addColumn<bool>("idle");
        QTest::addColumn<QString>("called");  // empty: greyed, nothing happens
        QTest::newRow("row with its NTI") << "Inconnu" << 4004 << true << "4004";
        QTest::newRow("older, one contact") << "Zoé Martin" << -1 << true << "2002";
        QTest::newRow("older, two contacts") << "Jean Dupont" << -1 << true << "";
        QTest::newRow("older, no contact") << "Marc Petit" << -1 << true << "";
        QTest::newRow("during a call") << "Inconnu" << 4004 << false << "";
    }
    void callBackFromARow() {
        QFETCH(QString, interlocutor);
        QFETCH(int, storedNti);
        QFETCH(bool, idle);
        QFETCH(QString, called);
        for (const char* way : {"button", "double-click", "Enter"}) {
            Fixture f;
            f.idle = idle;
            QVERIFY(f.log.add(CallLogRecord::make(
                                  false, QStringLiteral("Appel refusé"),
                                  QDateTime::currentDateTime(), interlocutor, 0, 0,
                                  storedNti < 0 ? std::nullopt : std::optional<qint32>(storedNti)),
                              &f.ignored));
            TFormHistorique w(f.ctx, f.log);
            w.setContacts(&f.contacts);
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            auto* list = w.findChild<QTreeView*>(QStringLiteral("ListView1"));
            auto* rappeler = w.findChild<ClickLabel*>(QStringLiteral("Rappeler"));
            QVERIFY(rappeler);
            QCOMPARE(rappeler->caption(), QStringLiteral("&Rappeler"));
            QVERIFY(!rappeler->isEnabled());  // nothing chosen yet
            const QModelIndex row = list->model()->index(0, 2);
            list->setCurrentIndex(row);
            QCOMPARE(rappeler->isEnabled(), !called.isEmpty());
            if (qstrcmp(way, "button") == 0) {
                w.RappelerClick();
            } else if (qstrcmp(way, "double-click") == 0) {
                const QPoint at = list->visualRect(row).center();
                // As the window system sends it: a click, then the second press.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
                QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
            } else {
                list->setFocus();
                QTest::keyClick(list, Qt::Key_Return);
            }
            if (called.isEmpty()) {
                QVERIFY2(w.isVisible(), way);
                QCoreApplication::processEvents();  // a call would have been posted
                QCOMPARE(f.called, QStringList{});
            } else {
                QVERIFY2(!w.isVisible(), way);
                QCOMPARE(w.result(), int(QDialog::Accepted));
                QTRY_COMPARE(f.called, QStringList{called});
            }
        }
    }

    // The button follows the chosen row, the contact book and the call.
    void rappelerFollowsRowContactsAndCall() {
        Fixture f;
        const QDateTime t = QDateTime::currentDateTime();
        QVERIFY(f.log.add(CallLogRecord::make(true, QStringLiteral("Appel refusé"), t,
                                              QStringLiteral("Zoé Martin"), 0, 0),
                          &f.ignored));
        QVERIFY(f.log.add(CallLogRecord::make(true, QStringLiteral("Appel refusé"), t.addSecs(1),
                                              QStringLiteral("Marc Petit"), 0, 0),
                          &f.ignored));
        TFormHistorique w(f.ctx, f.log);
        w.setContacts(&f.contacts);
        auto* list = w.findChild<QTreeView*>(QStringLiteral("ListView1"));
        auto* rappeler = w.findChild<ClickLabel*>(QStringLiteral("Rappeler"));
        list->setCurrentIndex(list->model()->index(0, 0));
        QVERIFY(rappeler->isEnabled());
        list->setCurrentIndex(list->model()->index(1, 0));
        QVERIFY(!rappeler->isEnabled());
        QVERIFY(f.contacts.addContact({8008, QStringLiteral("Petit"), QStringLiteral("Marc"), {}},
                                      &f.ignored));
        QVERIFY(rappeler->isEnabled());
        // A second Zoé Martin makes the older row ambiguous.
        list->setCurrentIndex(list->model()->index(0, 0));
        QVERIFY(f.contacts.addContact({9009, QStringLiteral("Martin"), QStringLiteral("Zoé"), {}},
                                      &f.ignored));
        QVERIFY(!rappeler->isEnabled());
        // Without the contact book, an older row calls nobody back.
        list->setCurrentIndex(list->model()->index(1, 0));
        QVERIFY(rappeler->isEnabled());
        w.setContacts(nullptr);
        QVERIFY(!rappeler->isEnabled());
        // A call in progress greys the button when the log opens again.
        w.setContacts(&f.contacts);
        f.idle = false;
        w.show();
        QVERIFY(!rappeler->isEnabled());
    }

    // A call that rings while the log is open is not dropped for a call back:
    // the button greys, a double-click does nothing, until the call is over.
    void noCallBackWhileACallRings() {
        Fixture f;
        RingSettings ring;
        ScriptedCallServices services;
        ManualTimers timers;
        CallControl call(ring, services, timers);
        f.ctx.call = &call;
        QVERIFY(f.log.add(
            CallLogRecord::make(true, QStringLiteral("Appel refusé"), QDateTime::currentDateTime(),
                                QStringLiteral("Zoé Martin"), 0, 0, 2002),
            &f.ignored));
        TFormHistorique w(f.ctx, f.log);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* list = w.findChild<QTreeView*>(QStringLiteral("ListView1"));
        auto* rappeler = w.findChild<ClickLabel*>(QStringLiteral("Rappeler"));
        const QModelIndex row = list->model()->index(0, 0);
        list->setCurrentIndex(row);
        QVERIFY(rappeler->isEnabled());
        call.MsgServMSG(QStringLiteral("3003"), QHostAddress(QStringLiteral("127.0.0.4")));
        services.answer(QStringLiteral("127.0.0.4"),
                        {QString(), QStringLiteral("Durand<br>"), QStringLiteral("Luc<br>")});
        QCOMPARE(call.phase(), call::Phase::Ringing);
        QVERIFY(!rappeler->isEnabled());
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Return);
        QVERIFY(w.isVisible());
        QCOMPARE(call.phase(), call::Phase::Ringing);
        call.Label19Click();
        timers.fire("answer step");
        services.deliver();
        QCOMPARE(call.phase(), call::Phase::Idle);
        QVERIFY(rappeler->isEnabled());
        w.RappelerClick();
        QTRY_COMPARE(f.called, QStringList{QStringLiteral("2002")});
    }

    // Rows written before the log held NTIs, from a file, call back by name.
    void olderFileCallsBackByName() {
        Fixture f;
        QByteArray data =
            CallLogRecord::make(false, QStringLiteral("Appel refusé"), QDateTime::currentDateTime(),
                                QStringLiteral("Zoé Martin"), 0, 0, 2002)
                .encode();
        data.replace(1, 7, QByteArray(7, '\0'));  // as an older version wrote it
        QFile file(f.file());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(data), data.size());
        file.close();
        TFormHistorique w(f.ctx, f.load());
        w.setContacts(&f.contacts);
        QVERIFY(!f.log.records().first().PeerNti);
        auto* list = w.findChild<QTreeView*>(QStringLiteral("ListView1"));
        list->setCurrentIndex(list->model()->index(0, 0));
        QCOMPARE(w.callBackNti(0), std::optional<qint32>(2002));
    }

    void failedSaveIsReportedAndTheEntryKept() {
        Fixture f;
        TFormHistorique w(f.ctx, f.load());
        QFile::remove(f.file());
        QVERIFY(QDir().mkdir(f.file()));  // a folder where the file should be
        QString error;
        QVERIFY(!add(f.log, true, QStringLiteral("Appel refusé"), QDateTime::currentDateTime(),
                     QStringLiteral("Luc"), 0, 0, &error));
        QVERIFY(error.startsWith(QStringLiteral("Impossible d'écrire dans")));
        QCOMPARE(f.log.records().size(), 1);
        QCOMPARE(rowsOf(w)->rowCount(), 1);
        QVERIFY(f.prompts.asked.isEmpty());
        w.PurgerClick();
        QCOMPARE(f.prompts.asked.size(), 1);
        QVERIFY(f.prompts.asked[0].text.startsWith(QStringLiteral("Impossible d'écrire dans")));
        QCOMPARE(rowsOf(w)->rowCount(), 0);
    }
};

QTEST_MAIN(TestCallLogWindow)
#include "test_calllogwindow.moc"
