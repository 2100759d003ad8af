// The call-log store over "historique.dat": what reaches the file, what is signalled, and what
// a failed save keeps.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/calllogstore.h"

namespace {

CallLogRecord entry(const QString& who, int minute) {
    return CallLogRecord::make(true, QStringLiteral("Appel accepté"),
                               QDateTime(QDate(2026, 3, 1), QTime(8, minute)), who, 65, 3);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestCallLogStore : public QObject {
    Q_OBJECT
private slots:
    // Load creates the missing file; each entry is saved at once, cut to its fields, and
    // signalled with its index, always the last.
    void entriesReachTheFileAndAreSignalled() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        CallLogStore log(path);
        QSignalSpy reset(&log, &CallLogStore::reset);
        QSignalSpy added(&log, &CallLogStore::added);
        QString error;
        QVERIFY(log.load(&error));
        QCOMPARE(reset.size(), 1);
        QVERIFY(QFile::exists(path));
        QVERIFY(log.add(entry(QStringLiteral("Zoé"), 5), &error));
        QVERIFY(log.add(entry(QString(70, u'n'), 1), &error));
        QCOMPARE(added.size(), 2);
        QCOMPARE(added.at(0).at(0).value<qsizetype>(), 0);
        QCOMPARE(added.at(1).at(0).value<qsizetype>(), 1);
        QCOMPARE(log.records().at(1).Interlocutor, QString(60, u'n'));
        QCOMPARE(readAll(path), log.records().at(0).encode() + log.records().at(1).encode());

        CallLogStore again(path);
        QVERIFY(again.load(&error));
        QCOMPARE(again.records().size(), 2);
        QCOMPARE(again.records().at(0).Interlocutor, QStringLiteral("Zoé"));
    }

    // A save that fails is returned; the entry stays and the next save writes it.
    void failedSaveKeepsTheEntryForTheNextSave() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        CallLogStore log(path);
        QSignalSpy added(&log, &CallLogStore::added);
        QString error;
        QVERIFY(log.load(&error));
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));  // a folder where the file should be
        QVERIFY(!log.add(entry(QStringLiteral("first"), 1), &error));
        QVERIFY(error.contains(path));
        QCOMPARE(log.records().size(), 1);
        QCOMPARE(added.size(), 1);
        QVERIFY(QDir().rmdir(path));
        QVERIFY(log.add(entry(QStringLiteral("second"), 2), &error));
        QCOMPARE(readAll(path).size(), 2 * CallLogRecord::kSize);
    }

    void clearEmptiesListAndFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        CallLogStore log(path);
        QString error;
        QVERIFY(log.load(&error));
        QVERIFY(log.add(entry(QStringLiteral("Luc"), 1), &error));
        QSignalSpy reset(&log, &CallLogStore::reset);
        QVERIFY(log.clear(&error));
        QCOMPARE(reset.size(), 1);
        QVERIFY(log.records().isEmpty());
        QCOMPARE(QFileInfo(path).size(), 0);
    }

    // A file that could not be read is never replaced: neither an entry nor a purge writes.
    void unreadableFileRefusesSaves() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        QVERIFY(QDir().mkdir(path));
        CallLogStore log(path);
        QString error;
        QVERIFY(!log.load(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QDir().rmdir(path));
        error.clear();
        QVERIFY(!log.add(entry(QStringLiteral("Luc"), 1), &error));
        QVERIFY(error.contains(path));
        QVERIFY(!log.clear(&error));
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestCallLogStore)
#include "test_calllogstore.moc"
