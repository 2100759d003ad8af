// Address book costs with a large book, run by hand:
//   cmake --build build --target bench_agenda && QT_QPA_PLATFORM=offscreen
//   build/bench/agenda/bench_agenda
#include <QSignalSpy>
#include <QTest>

#include "support/agendafixture.h"
#include "support/directoryfixture.h"

// Each slot builds its own book, directory and fixture, so the slots share no state and can run in
// any order.
class BenchAgenda : public QObject {
    Q_OBJECT

    static QList<ContactRecord> book(int n) {
        // Keys come from (i * 7919) % 1000003, so they are scattered rather than ascending, and
        // the names count down from "Nom n" to "Nom 1", so neither order matches a sorted list.
        QList<ContactRecord> out;
        for (int i = 0; i < n; ++i)
            out.append({(i * 7919) % 1000003, QStringLiteral("Nom %1").arg(n - i),
                        QStringLiteral("Prénom"), QStringLiteral("Société")});
        return out;
    }

private slots:
    void saveAndLoad10000() {
        QTemporaryDir dir;
        ContactBook b(dir.filePath(QStringLiteral("agenda.dat")));
        for (const ContactRecord& r : book(10000))
            b.append(r);
        // Each iteration saves, then loads the file into a fresh book at the same path, so a full
        // round trip is timed.
        QBENCHMARK {
            QVERIFY(b.SaveContacts());
            ContactBook again(b.path());
            QVERIFY(again.LoadContacts());
        }
    }

    // Creating the window: load, one row per contact, sort by NTI.
    void openWindow10000() {
        AgendaFixture f(QStringLiteral("127.0.0.1:1"));
        QVERIFY(f.writeContacts(book(10000)));
        // Only open() is timed; writing the contacts happens before the measure.
        QBENCHMARK {
            f.open();
        }
        QCOMPARE(f.rowCount(), 10000);
    }

    void sortByNom10000() {
        AgendaFixture f(QStringLiteral("127.0.0.1:1"));
        QVERIFY(f.writeContacts(book(10000)));
        TFormAgenda& form = f.open();
        // Toggles 0 → 2 → 0, so every click sorts by a different column than the one before.
        int column = 0;
        QBENCHMARK {
            column = column == 2 ? 0 : 2;
            form.ListView1ColumnClick(column);
        }
    }

    // A whole status check of 1,000 contacts (50 requests) against the real server.
    void statusCheck1000() {
        directorytest::DirectoryFixture server;
        // start() returns an empty string when it succeeds.
        QVERIFY(server.start().isEmpty());
        AgendaFixture f(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        QVERIFY(f.writeContacts(book(1000)));
        TFormAgenda& form = f.open();
        // The spy is created inside each iteration, so wait() waits for this round's
        // statusCheckFinished, with a limit of 60 s.
        QBENCHMARK {
            QSignalSpy finished(&form, &TFormAgenda::statusCheckFinished);
            form.VerifyAllClick();
            QVERIFY(finished.wait(60000));
        }
    }
};

QTEST_MAIN(BenchAgenda)
#include "bench_agenda.moc"
