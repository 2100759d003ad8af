// The call log window over its file: rows, their order, the purge.
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "core/placementfile.h"
#include "forms/tformhistorique.h"
#include "support/fakes.h"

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
    }
    ~Fixture() { TPersistentForm::setPlacementFile(nullptr); }
    QString file() const { return dir.filePath(QStringLiteral("historique.dat")); }
};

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
        TFormHistorique w(f.ctx);
        QVERIFY(QFile::exists(f.file()));
        QCOMPARE(rowsOf(w)->rowCount(), 0);
        QCOMPARE(w.windowTitle(), QStringLiteral("Journal des appels"));
    }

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
        QCOMPARE(QFile(f.file()).size(), 240);  // saved at each entry
        TFormHistorique w(f.ctx);               // and read back at creation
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

        TFormHistorique w(f.ctx);
        w.AddCallLogEntry(true, QStringLiteral("Appel refusé"), start.addSecs(5 * 60),
                          QStringLiteral("même instant C"), 0, 0);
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
        TFormHistorique w(f.ctx);
        w.AddCallLogEntry(true, QStringLiteral("Appel refusé"), QDateTime::currentDateTime(),
                          QStringLiteral("Luc"), 0, 0);
        w.PurgerClick();
        QCOMPARE(rowsOf(w)->rowCount(), 0);
        QCOMPARE(QFile(f.file()).size(), 0);
        w.PurgerClick();  // on an empty log: an empty file again
        QCOMPARE(QFile(f.file()).size(), 0);
        QVERIFY(f.prompts.asked.isEmpty());
    }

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
        QCOMPARE(rowsOf(w)->rowCount(), 1);
    }
};

QTEST_MAIN(TestCallLogWindow)
#include "test_calllogwindow.moc"
