// Opening the call log window on a large log, run by hand:
//   cmake --build build --target bench_calllog && QT_QPA_PLATFORM=offscreen
//   build/bench/calllog/bench_calllog
// Goal: 100,000 records open in well under a second.
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <optional>

#include "core/calllog.h"
#include "core/calllogstore.h"
#include "core/placementfile.h"
#include "forms/tformhistorique.h"
#include "support/fakes.h"

class BenchCallLog : public QObject {
    Q_OBJECT

    // Instants out of order, as a log whose clock was changed would hold.
    static QByteArray log(int n) {
        QByteArray data;
        data.reserve(n * CallLogRecord::kSize);
        const QDateTime start(QDate(2020, 1, 1), QTime(8, 0));
        for (int i = 0; i < n; ++i)
            data += CallLogRecord::make(i % 2 == 0, QStringLiteral("Appel accepté"),
                                        start.addSecs((i * 7919LL) % (n * 60LL)),
                                        QStringLiteral("Interlocuteur %1").arg(i), i % 600, i % 50)
                        .encode();
        return data;
    }

    void open(int n) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(log(n)) == n * CallLogRecord::kSize);
        file.close();
        ClientSession session;
        RecordingPrompts prompts;
        PlacementFile placement(dir.filePath(QStringLiteral("Brivox.ini")));
        TPersistentForm::setPlacementFile(&placement);
        ClientContext ctx;
        ctx.session = &session;
        ctx.prompts = &prompts;
        ctx.workingDir = dir.path();
        CallLogStore store(path);
        std::optional<TFormHistorique> w;  // closed outside the measure
        QBENCHMARK_ONCE {
            QString error;
            QVERIFY(store.load(&error));
            w.emplace(ctx, store);
            w->show();
            QCoreApplication::processEvents();  // first paint
        }
        QCOMPARE(w->findChild<QTreeView*>(QStringLiteral("ListView1"))->model()->rowCount(), n);
        w.reset();
        TPersistentForm::setPlacementFile(nullptr);
    }

private slots:
    void open10000() { open(10000); }
    void open100000() { open(100000); }
};

QTEST_MAIN(BenchCallLog)
#include "bench_calllog.moc"
