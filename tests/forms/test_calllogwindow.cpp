// The call log window over the call-log store and its file: rows, their order, the purge.
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "core/calllogstore.h"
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
    // The store reads its file as the application has it read.
    CallLogStore& load() {
        QString error;
        if (!log.load(&error))
            prompts.tell(Prompts::Kind::Error, error);
        return log;
    }
    CallLogStore log{file()};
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
