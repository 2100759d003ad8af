// "historique.dat": byte-exact records, partial files, cuts, dates.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <cmath>
#include <cstring>

#include "core/calllog.h"
#include "support/filefaults.h"

namespace {

// One record as the file holds it, written field by field from the layout.
QByteArray handWritten(char outgoing, double when, const QByteArray& result,
                       const QByteArray& interlocutor, qint32 seconds, qint32 ko) {
    QByteArray b(120, '\x55');  // unused bytes hold anything
    b[0] = outgoing;
    qToLittleEndian<double>(when, b.data() + 8);
    b[16] = static_cast<char>(result.size());
    std::memcpy(b.data() + 17, result.constData(), result.size());
    b[47] = static_cast<char>(interlocutor.size());
    std::memcpy(b.data() + 48, interlocutor.constData(), interlocutor.size());
    qToLittleEndian<qint32>(seconds, b.data() + 108);
    qToLittleEndian<qint32>(ko, b.data() + 112);
    return b;
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

}  // namespace

class TestCallLog : public QObject {
    Q_OBJECT
private slots:
    void decodesAHandWrittenFixture() {
        // 2026-12-07 04:50:39 is day 46363 plus 17439 s.
        const double when = 46363.0 + 17439.0 / 86400.0;
        const QByteArray rec = handWritten(7, when, "Appel accept\xe9", "Zo\xe9 Martin", 65, 3);
        const CallLogRecord r = CallLogRecord::decode(rec.constData());
        QVERIFY(r.Outgoing);  // any non-zero byte
        QCOMPARE(r.When, QDateTime(QDate(2026, 12, 7), QTime(4, 50, 39)));
        QCOMPARE(r.ResultText, QStringLiteral("Appel accepté"));
        QCOMPARE(r.Interlocutor, QStringLiteral("Zoé Martin"));
        QCOMPARE(r.DurationSeconds, 65);
        QCOMPARE(r.VolumeKo, 3);
        QCOMPARE(r.durationText(), QStringLiteral("01:05"));
        QCOMPARE(r.volumeText(), QStringLiteral("3 Ko"));
    }

    void encodesByteExactly() {
        const CallLogRecord r = CallLogRecord::make(false, QStringLiteral("Appel refusé"),
                                                    QDateTime(QDate(1899, 12, 31), QTime(12, 0)),
                                                    QStringLiteral("Luc"), 0, 0);
        const QByteArray b = r.encode();
        QCOMPARE(b.size(), 120);
        QCOMPARE(b.at(0), '\0');
        QCOMPARE(qFromLittleEndian<double>(b.constData() + 8), 1.5);
        QCOMPARE(b.mid(16, 13), QByteArray("\x0c"
                                           "Appel refus\xe9"));
        QCOMPARE(b.mid(47, 4), QByteArray("\x03Luc"));
        QCOMPARE(qFromLittleEndian<qint32>(b.constData() + 108), 0);
        // Everything else is zero.
        QByteArray expected(120, '\0');
        qToLittleEndian<double>(1.5, expected.data() + 8);
        std::memcpy(expected.data() + 16,
                    "\x0c"
                    "Appel refus\xe9",
                    13);
        std::memcpy(expected.data() + 47, "\x03Luc", 4);
        QCOMPARE(b, expected);
    }

    void textsAreCutToTheirFields_data() {
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("interlocutor");
        QTest::addColumn<QString>("storedResult");
        QTest::addColumn<QString>("storedInterlocutor");
        QTest::newRow("33-character result") << "Utilisateur déjà en communication"
                                             << "x"
                                             << "Utilisateur déjà en communicat"
                                             << "x";
        const QString seventy = QString(70, QLatin1Char('n'));
        QTest::newRow("70-character name")
            << "Appel accepté" << seventy << "Appel accepté" << seventy.left(60);
        QTest::newRow("non-Latin name") << "Appel refusé"
                                        << "王 Zoé"
                                        << "Appel refusé"
                                        << "? Zoé";
    }
    void textsAreCutToTheirFields() {
        QFETCH(QString, result);
        QFETCH(QString, interlocutor);
        const CallLogRecord r =
            CallLogRecord::make(true, result, QDateTime::currentDateTime(), interlocutor, 1, 1);
        QTEST(r.ResultText, "storedResult");
        QTEST(r.Interlocutor, "storedInterlocutor");
    }

    void durationText_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "00:00";
        QTest::newRow("5") << 5 << "00:05";
        QTest::newRow("65") << 65 << "01:05";
        QTest::newRow("3600") << 3600 << "60:00";
        QTest::newRow("6000") << 6000 << "100:00";
    }
    void durationText() {
        QFETCH(int, seconds);
        CallLogRecord r;
        r.DurationSeconds = seconds;
        QTEST(r.durationText(), "text");
    }

    void damagedFieldsDecodeWithoutHarm() {
        QByteArray rec = handWritten(0, std::nan(""), "", "", -5, 0);
        rec[16] = static_cast<char>(200);  // length beyond the room
        rec[47] = static_cast<char>(255);
        const CallLogRecord r = CallLogRecord::decode(rec.constData());
        QVERIFY(!r.When.isValid());
        QCOMPARE(r.dateText(), QString());
        QCOMPARE(r.ResultText.size(), 30);
        QCOMPARE(r.Interlocutor.size(), 60);
        qToLittleEndian<double>(1e300, rec.data() + 8);
        QVERIFY(!CallLogRecord::decode(rec.constData()).When.isValid());
    }

    void datesAreFrenchWhateverTheLocale() {
        const QLocale before;
        CallLogRecord r;
        r.When = QDateTime(QDate(2026, 2, 2), QTime(23, 5, 9));
        for (const QLocale& system :
             {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates),
              QLocale(QLocale::German, QLocale::Germany)}) {
            QLocale::setDefault(system);
            QCOMPARE(r.dateText(), QStringLiteral("02/02/2026 23:05:09"));
        }
        QLocale::setDefault(before);
    }

    void dayCountRoundTrips() {
        const QDateTime t(QDate(2026, 2, 2), QTime(23, 59, 59, 500));
        QCOMPARE(fromDayCount(toDayCount(t)), t);
        QCOMPARE(toDayCount(QDateTime(QDate(1899, 12, 30), QTime(6, 0))), 0.25);
    }

    void partialFileLoadsItsWholeRecords() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        const QByteArray a = handWritten(1, 46000.5, "Appel refus\xe9", "A", 0, 0);
        const QByteArray b = handWritten(0, 46001.5,
                                         "Pas de d\xe9"
                                         "crochage",
                                         "B", 0, 0);
        writeFile(path, a + b + QByteArray(10, 'z'));  // 250 bytes
        CallLogFile file(path);
        QString error;
        QList<CallLogRecord> records = file.load(&error);
        QVERIFY(error.isEmpty());
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[1].Interlocutor, QStringLiteral("B"));
        // The next save drops the partial tail.
        QVERIFY(file.save(records, &error));
        QCOMPARE(QFile(path).size(), 240);
    }

    void missingFileIsCreatedEmpty() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        QString error;
        QVERIFY(CallLogFile(path).load(&error).isEmpty());
        QVERIFY(QFile::exists(path));
        QCOMPARE(QFile(path).size(), 0);
    }

    void failedSaveLeavesThePreviousFileWhole() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        const QByteArray before = handWritten(1, 46000.5, "Appel accept\xe9", "A", 10, 1);
        writeFile(path, before);
        CallLogFile file(path);
        QString error;
        QList<CallLogRecord> records = file.load(&error);
        QVERIFY(error.isEmpty());
        for (int i = 0; i < 9; ++i)
            records.append(CallLogRecord::make(true, QStringLiteral("Appel accepté"),
                                               QDateTime::currentDateTime(), QStringLiteral("B"), 1,
                                               1));
        bool saved = true;
        {
            // The disk fills up half-way through the new file.
            filefaults::WriteLimit full(5 * 120);
            QVERIFY(full.active());
            saved = file.save(records, &error);
        }
        QVERIFY(!saved);
        QVERIFY(error.contains(path));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }
};

QTEST_GUILESS_MAIN(TestCallLog)
#include "test_calllog.moc"
