// The call log window over its file: rows, their order, the purge.
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "core/placementfile.h"
#include "forms/tformhistorique.h"
#include "support/fakes.h"

namespace {
// dir is declared first because placement is built from its path. The placement file is a static
// on TPersistentForm, so the destructor clears it and no later test keeps a pointer to a deleted
// object.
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
    }
    ~Fixture() { TPersistentForm::setPlacementFile(nullptr); }
    // The log lives in the working directory, which is the temporary directory.
    QString file() const { return dir.filePath(QStringLiteral("historique.dat")); }
};

// Collects the text of every column of top-level row i; i must be a valid row.
QStringList row(QTreeWidget* list, int i) {
    QStringList r;
    for (int c = 0; c < list->columnCount(); ++c)
        r << list->topLevelItem(i)->text(c);
    return r;
}
}  // namespace

class TestCallLogWindow : public QObject {
    Q_OBJECT
private slots:
    // Just constructing the window creates the missing file.
    void missingFileIsCreatedAndListIsEmpty() {
        Fixture f;
        TFormHistorique w(f.ctx);
        QVERIFY(QFile::exists(f.file()));
        QCOMPARE(w.findChild<QTreeWidget*>(QStringLiteral("ListView1"))->topLevelItemCount(), 0);
        QCOMPARE(w.windowTitle(), QStringLiteral("Journal des appels"));
    }

    // The entries are added newest first. Row 0 must still be the earlier one, which shows the
    // rows are sorted by time. The block closes the first window so the second one reloads from
    // disk.
    void entriesShowCutTextsAndStandInTimeOrder() {
        Fixture f;
        {
            TFormHistorique w(f.ctx);
            // The 15th of November first, then the 2nd of December: a day-first text
            // sort would put the 2nd above the 15th.
            w.AddCallLogEntry(false, QStringLiteral("Appel accepté"),
                              QDateTime(QDate(2026, 12, 2), QTime(9, 0)),
                              QStringLiteral("Zoé Martin"), 65, 3);
            w.AddCallLogEntry(true, QStringLiteral("Utilisateur déjà en communication"),
                              QDateTime(QDate(2026, 11, 15), QTime(18, 30)), QString(70, 'n'), 0,
                              0);
        }
        // Two entries make 240 bytes.
        QCOMPARE(QFile(f.file()).size(), 240);  // saved at each entry
        TFormHistorique w(f.ctx);               // and read back at creation
        auto* list = w.findChild<QTreeWidget*>(QStringLiteral("ListView1"));
        QCOMPARE(list->topLevelItemCount(), 2);
        const QStringList first = row(list, 0);
        // The status is cut to 30 characters and the 70-character name to 60. The duration of 65
        // seconds shows as 01:05, and a size of 3 shows as 3 Ko.
        QCOMPARE(first[1], QStringLiteral("Utilisateur déjà en communicat"));
        QCOMPARE(first[2], QString(60, 'n'));
        QCOMPARE(first[3], QStringLiteral("00:00"));
        QCOMPARE(first[4], QStringLiteral("0 Ko"));
        const QStringList second = row(list, 1);
        QCOMPARE(second[1], QStringLiteral("Appel accepté"));
        QCOMPARE(second[3], QStringLiteral("01:05"));
        QCOMPARE(second[4], QStringLiteral("3 Ko"));
        QVERIFY(second[0].contains(QStringLiteral("09:00:00")));
        QVERIFY(!list->topLevelItem(0)->icon(0).isNull());
    }

    // The purge never asks for confirmation, and on an empty log it still leaves an empty file.
    void purgeEmptiesListAndFile() {
        Fixture f;
        TFormHistorique w(f.ctx);
        w.AddCallLogEntry(true, QStringLiteral("Appel refusé"), QDateTime::currentDateTime(),
                          QStringLiteral("Luc"), 0, 0);
        w.PurgerClick();
        QCOMPARE(w.findChild<QTreeWidget*>(QStringLiteral("ListView1"))->topLevelItemCount(), 0);
        QCOMPARE(QFile(f.file()).size(), 0);
        w.PurgerClick();  // on an empty log: an empty file again
        QCOMPARE(QFile(f.file()).size(), 0);
        QVERIFY(f.prompts.asked.isEmpty());
    }

    // A directory at the log's path makes the save fail. That produces exactly one prompt, and the
    // entry stays both in memory and in the list.
    void failedSaveIsReportedAndTheEntryKept() {
        Fixture f;
        TFormHistorique w(f.ctx);
        QFile::remove(f.file());
        QVERIFY(QDir().mkdir(f.file()));  // a folder where the file should be
        w.AddCallLogEntry(true, QStringLiteral("Appel refusé"), QDateTime::currentDateTime(),
                          QStringLiteral("Luc"), 0, 0);
        QCOMPARE(f.prompts.asked.size(), 1);
        QVERIFY(f.prompts.asked[0].text.startsWith(QStringLiteral("Impossible d'écrire dans")));
        QCOMPARE(w.CallLogEntries().size(), 1);
        QCOMPARE(w.findChild<QTreeWidget*>(QStringLiteral("ListView1"))->topLevelItemCount(), 1);
    }
};

QTEST_MAIN(TestCallLogWindow)
#include "test_calllogwindow.moc"
