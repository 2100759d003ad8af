// "historique.dat": byte-exact records, partial files, cuts, dates.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/callbacknti.h"
#include "core/calllog.h"
#include "support/filefaults.h"

namespace {

// One record as the file holds it, written field by field from the layout.
QByteArray handWritten(char outgoing, double when, const QByteArray& result,
                       const QByteArray& interlocutor, qint32 seconds, qint32 ko) {
    // Every byte starts as 0x55, so the decoder is shown to ignore whatever lies outside the
    // fields. The layout is: byte 0 is the direction, bytes 8..15 hold the day count, byte 16 is a
    // length with 30 bytes of room from byte 17, byte 47 is a length with 60 bytes of room from
    // byte 48, then the seconds at 108 and the Ko at 112. Lengths are written unchecked, so
    // callers pass texts that fit their room.
    QByteArray b(120, '\x55');  // unused bytes hold anything
    b[0] = outgoing;
    // The date is a little-endian double counting days and fractions of a day, as
    // dayCountRoundTrips shows: day 0 is 1899-12-30 at midnight.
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
    // The expected values are read from the hand-built record, so the decoder is checked against
    // the layout rather than against encode().
    void decodesAHandWrittenFixture() {
        // 2026-12-07 04:50:39 is day 46363 plus 17439 s.
        const double when = 46363.0 + 17439.0 / 86400.0;
        // Outgoing is the byte 7 rather than 1, and the texts are Latin-1 bytes, with \xe9
        // standing for é.
        const QByteArray rec = handWritten(7, when, "Appel accept\xe9", "Zo\xe9 Martin", 65, 3);
        const CallLogRecord r = CallLogRecord::decode(rec.constData());
        QVERIFY(r.Outgoing);  // any non-zero byte
        QCOMPARE(r.When, QDateTime(QDate(2026, 12, 7), QTime(4, 50, 39)));
        QCOMPARE(r.ResultText, QStringLiteral("Appel accepté"));
        QCOMPARE(r.Interlocutor, QStringLiteral("Zoé Martin"));
        QCOMPARE(r.DurationSeconds, 65);
        QCOMPARE(r.VolumeKo, 3);
        // 65 seconds are 1 minute and 5 seconds, each padded to two digits.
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
        // 1899-12-31 at noon is one day and a half after day 0, hence 1.5.
        QCOMPARE(qFromLittleEndian<double>(b.constData() + 8), 1.5);
        // 0x0c is 12, the character count of "Appel refusé" at one byte per character. The literal
        // is split because a hex escape goes on eating hex digits, so "\x0cA" would swallow the A.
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
        // 33 characters are cut to the 30 bytes of room in the result field, counted in Latin-1
        // characters.
        QTest::newRow("33-character result") << "Utilisateur déjà en communication"
                                             << "x"
                                             << "Utilisateur déjà en communicat"
                                             << "x";
        const QString seventy = QString(70, QLatin1Char('n'));
        // A name of 70 characters keeps its first 60, the room of the interlocutor field.
        QTest::newRow("70-character name")
            << "Appel accepté" << seventy << "Appel accepté" << seventy.left(60);
        // A character with no Latin-1 byte is stored as '?', and the rest of the name is kept.
        QTest::newRow("non-Latin name") << "Appel refusé"
                                        << "王 Zoé"
                                        << "Appel refusé"
                                        << "? Zoé";
    }
    void textsAreCutToTheirFields() {
        QFETCH(QString, result);
        QFETCH(QString, interlocutor);
        // make applies the same cuts that encode would, so the stored text can be read straight
        // from the record without encoding it.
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
        // Minutes are never folded into hours. 3600 s give 60:00, and 6000 s give 100:00, where
        // the minutes widen past two digits.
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
        // The date is NaN, the duration is negative, and both texts are empty until their length
        // bytes are overwritten below.
        QByteArray rec = handWritten(0, std::nan(""), "", "", -5, 0);
        // Length 200 claims more than the 30 bytes of room, so decode must clamp it and not read
        // into the next field.
        rec[16] = static_cast<char>(200);  // length beyond the room
        rec[47] = static_cast<char>(255);
        const CallLogRecord r = CallLogRecord::decode(rec.constData());
        QVERIFY(!r.When.isValid());
        QCOMPARE(r.dateText(), QString());
        // Both lengths are clamped to their room: 200 becomes 30 and 255 becomes 60, with the 0x55
        // filler read as text.
        QCOMPARE(r.ResultText.size(), 30);
        QCOMPARE(r.Interlocutor.size(), 60);
        // A finite but huge day count lies far outside any date QDateTime holds, so it must also
        // give an invalid date.
        qToLittleEndian<double>(1e300, rec.data() + 8);
        QVERIFY(!CallLogRecord::decode(rec.constData()).When.isValid());
    }

    // The peer's NTI lives in bytes 1..7, which older readers skip and older
    // writers left as they found them.
    void peerNtiRoundTrips_data() {
        // These values cover the sign and width of a qint32, including zero, which must still
        // count as a present NTI.
        QTest::addColumn<qint32>("nti");
        QTest::newRow("2002") << 2002;
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -1;
        QTest::newRow("largest") << std::numeric_limits<qint32>::max();
    }
    void peerNtiRoundTrips() {
        QFETCH(qint32, nti);
        const QDateTime when(QDate(2026, 12, 7), QTime(4, 50, 39));
        const CallLogRecord without = CallLogRecord::make(
            true, QStringLiteral("Appel accepté"), when, QStringLiteral("Zoé Martin"), 65, 3);
        const CallLogRecord with = CallLogRecord::make(true, QStringLiteral("Appel accepté"), when,
                                                       QStringLiteral("Zoé Martin"), 65, 3, nti);
        QCOMPARE(with.PeerNti, std::optional<qint32>(nti));
        const QByteArray a = without.encode();
        const QByteArray b = with.encode();
        // What an older reader reads is the same byte for byte.
        QCOMPARE(b.first(1), a.first(1));
        QCOMPARE(b.sliced(8), a.sliced(8));
        QCOMPARE(a.sliced(1, 7), QByteArray(7, '\0'));
        // Byte 1 is the mark 'N', and bytes 2..5 hold the NTI in little-endian order. Bytes 6 and
        // 7 are left to the round trip below.
        QCOMPARE(b.at(1), 'N');
        QCOMPARE(qFromLittleEndian<qint32>(b.constData() + 2), nti);
        const CallLogRecord back = CallLogRecord::decode(b.constData());
        QCOMPARE(back.PeerNti, std::optional<qint32>(nti));
        QCOMPARE(back.When, when);
        QCOMPARE(back.Interlocutor, QStringLiteral("Zoé Martin"));
        QCOMPARE(back.DurationSeconds, 65);
        // Encoding the decoded record again must reproduce all 120 bytes, the unchecked bytes 6
        // and 7 included.
        QCOMPARE(back.encode(), b);
    }

    // Older records name no NTI, whatever their padding holds; a damaged NTI
    // is no NTI either.
    void olderOrDamagedRecordsHaveNoPeerNti_data() {
        QTest::addColumn<QByteArray>("bytes1to7");
        QTest::newRow("zeros, as this program wrote them") << QByteArray(7, '\0');
        QTest::newRow("stray padding") << QByteArray(7, '\x55');
        // The mark and the NTI bytes are present, but the last two bytes are zero, which decode
        // must not accept as the check the row name refers to.
        QTest::newRow("mark without a check") << QByteArray("N\xd2\x07\0\0\0\0", 7);
        // Bytes 1..7 are taken from a real record with NTI 2002. Index 3 of that slice is record
        // byte 4, inside the NTI, so the stored check no longer matches.
        QByteArray flipped =
            CallLogRecord::make(false, {}, {}, {}, 0, 0, 2002).encode().sliced(1, 7);
        flipped[3] = static_cast<char>(flipped[3] ^ 0x01);
        QTest::newRow("one bit of the NTI flipped") << flipped;
    }
    void olderOrDamagedRecordsHaveNoPeerNti() {
        QFETCH(QByteArray, bytes1to7);
        QByteArray rec = handWritten(1, 46363.5, "Appel accept\xe9", "Zo\xe9 Martin", 65, 3);
        // Only the bytes that carry the NTI are swapped in, so the other fields must still decode
        // as in the fixture.
        rec.replace(1, 7, bytes1to7);
        const CallLogRecord r = CallLogRecord::decode(rec.constData());
        QVERIFY(!r.PeerNti);
        QCOMPARE(r.Interlocutor, QStringLiteral("Zoé Martin"));
        QCOMPARE(r.DurationSeconds, 65);
        // Saved again, such a record keeps no stray bytes.
        QCOMPARE(r.encode().sliced(1, 7), QByteArray(7, '\0'));
    }

    // Whom an entry calls back: its NTI, else the one contact of its name.
    void callBackByNtiOrName_data() {
        QTest::addColumn<QString>("interlocutor");
        // -1 is only a marker in these rows and turns into std::nullopt before make is called. The
        // negative row of peerNtiRoundTrips shows that -1 is a valid stored NTI.
        QTest::addColumn<int>("storedNti");  // -1: an older entry, without one
        QTest::addColumn<int>("expected");   // -1: not offered
        QTest::newRow("entry with its NTI") << "Inconnu" << 4004 << 4004;
        QTest::newRow("NTI wins over the name") << "Zoé Martin" << 4004 << 4004;
        QTest::newRow("older, one contact of that name") << "Zoé Martin" << -1 << 2002;
        QTest::newRow("older, blanks around") << " Zoé Martin " << -1 << 2002;
        QTest::newRow("older, two contacts of that name") << "Jean Dupont" << -1 << -1;
        QTest::newRow("older, one contact twice") << "Luc Bernard" << -1 << 5005;
        QTest::newRow("older, no such contact") << "Marc Petit" << -1 << -1;
        QTest::newRow("older, other case") << "zoé martin" << -1 << -1;
        QTest::newRow("older, last name only") << "Martin" << -1 << -1;
        QTest::newRow("older, no name") << "" << -1 << -1;
        // 61 characters: the log and the match both cut it to 60.
        QTest::newRow("older, long name cut as stored")
            << QString(30, 'a') + " " + QString(30, 'b') << -1 << 6006;
    }
    void callBackByNtiOrName() {
        QFETCH(QString, interlocutor);
        QFETCH(int, storedNti);
        QFETCH(int, expected);
        // As the Zoé Martin rows show, a contact's name is matched as the third field, a space,
        // then the second. The Dupont entries carry different NTIs, so their name is ambiguous.
        // The Bernard entries repeat the same NTI and count as one. The contact with empty names
        // is never offered for an empty interlocutor.
        const QList<ContactRecord> contacts = {
            {2002, QStringLiteral("Martin"), QStringLiteral("Zoé"), {}},
            {3003, QStringLiteral("Dupont"), QStringLiteral("Jean"), {}},
            {3004, QStringLiteral("Dupont"), QStringLiteral("Jean"), QStringLiteral("Autre")},
            {5005, QStringLiteral("Bernard"), QStringLiteral("Luc"), {}},
            {5005, QStringLiteral("Bernard"), QStringLiteral("Luc"), {}},
            {7007, QStringLiteral(""), QStringLiteral(""), {}},
            {6006, QString(30, 'b'), QString(30, 'a'), {}},
        };
        const CallLogRecord r = CallLogRecord::make(
            false, QStringLiteral("Appel refusé"), QDateTime::currentDateTime(), interlocutor, 0, 0,
            storedNti < 0 ? std::nullopt : std::optional<qint32>(storedNti));
        // The result is compared through value_or(-1), so "not offered" and an expected -1 are
        // read the same way.
        const std::optional<qint32> nti = ::callBackNti(r, contacts);
        QCOMPARE(nti.value_or(-1), expected);
    }

    void datesAreFrenchWhateverTheLocale() {
        const QLocale before;
        CallLogRecord r;
        // Day and month are both 2, so the order of day and month is not tested here. Only the
        // separators, the padding and the 24-hour clock are.
        r.When = QDateTime(QDate(2026, 2, 2), QTime(23, 5, 9));
        for (const QLocale& system :
             {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates),
              QLocale(QLocale::German, QLocale::Germany)}) {
            // The default locale changes on each pass, and dateText must give the same French text
            // each time.
            QLocale::setDefault(system);
            QCOMPARE(r.dateText(), QStringLiteral("02/02/2026 23:05:09"));
        }
        // The default locale is process-wide, so it is put back for the tests that follow.
        QLocale::setDefault(before);
    }

    void dayCountRoundTrips() {
        // The 500 ms must survive the double day count without being lost to rounding.
        const QDateTime t(QDate(2026, 2, 2), QTime(23, 59, 59, 500));
        QCOMPARE(fromDayCount(toDayCount(t)), t);
        // 6 hours are a quarter of a day, which also fixes day 0 at 1899-12-30 midnight.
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
        // Two records of 120 bytes plus 10 stray bytes make 250 bytes. Load must keep the two
        // whole records and report no error for the tail.
        writeFile(path, a + b + QByteArray(10, 'z'));  // 250 bytes
        CallLogFile file(path);
        QString error;
        QList<CallLogRecord> records = file.load(&error);
        QVERIFY(error.isEmpty());
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[1].Interlocutor, QStringLiteral("B"));
        // The next save drops the partial tail.
        QVERIFY(file.save(records, &error));
        // 240 is two records: save writes whole records only.
        QCOMPARE(QFile(path).size(), 240);
    }

    void missingFileIsCreatedEmpty() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        QString error;
        // An absent file loads as an empty list without an error and is created at zero length.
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
        // With the record already on disk, this makes 10 records, which is 1200 bytes to write.
        for (int i = 0; i < 9; ++i)
            records.append(CallLogRecord::make(true, QStringLiteral("Appel accepté"),
                                               QDateTime::currentDateTime(), QStringLiteral("B"), 1,
                                               1));
        bool saved = true;
        {
            // The disk fills up half-way through the new file.
            filefaults::WriteLimit full(5 * 120);
            // If the fault cannot be put in place, the save below would succeed and the test would
            // prove nothing.
            QVERIFY(full.active());
            saved = file.save(records, &error);
        }
        QVERIFY(!saved);
        // The error text must name the file, so the message tells the user which file failed.
        QVERIFY(error.contains(path));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The old content must be intact, so save must not have truncated or partly overwritten it
        // before the failure.
        QCOMPARE(f.readAll(), before);
    }
};

// No GUI is needed, so the tests run without a display.
QTEST_GUILESS_MAIN(TestCallLog)
#include "test_calllog.moc"
