/*
 * Checks the contact file's fixed 100-byte record and the ContactBook that loads, saves and edits
 * a file of such records. The record tests compare encode and decode against bytes built by hand:
 * a little-endian NTI, three rooms of a length byte plus 30 one-byte characters, and three zero
 * bytes. The book tests work in a temporary directory and force failures either by putting a
 * folder where the file should be or by lowering the process file-size limit. They then check that
 * the list, the signals and the file on disk are left as they were. The change test logs every
 * signal with the list size at the moment it fires, which pins down the order of saving,
 * signalling and changing the list.
 */
#include <sys/resource.h>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "core/contactbook.h"

namespace {

// One record written out by hand: NTI 0x01020304 = 16909060, then "Dupont", "Zoé", "ACME & Cie"
// (é as 0xE9), each in its 31-byte room, and the three unused bytes.
QByteArray handWrittenRecord() {
    QByteArray r;
    // The NTI goes least significant byte first, so these four bytes are the existing comment's
    // 0x01020304.
    r += QByteArray("\x04\x03\x02\x01", 4);
    // Each room is a count byte, the characters, then zero padding up to 30, which makes 31 bytes;
    // three rooms plus the NTI and the tail give 100.
    auto room = [&r](const QByteArray& chars) {
        r += static_cast<char>(chars.size());
        r += chars;
        r += QByteArray(30 - chars.size(), '\0');
    };
    room("Dupont");
    room("Zo\xe9");
    room("ACME & Cie");
    r += QByteArray(3, '\0');
    return r;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

}  // namespace

class TestContactFile : public QObject {
    Q_OBJECT

private slots:
    // Both directions are checked, so encode must give exactly these bytes and decode must read
    // them back into an equal record.
    void recordLayoutIsByteExact() {
        const ContactRecord r{16909060, QStringLiteral("Dupont"), QStringLiteral("Zoé"),
                              QStringLiteral("ACME & Cie")};
        QCOMPARE(contactfile::encode(r), handWrittenRecord());
        QCOMPARE(contactfile::decode(handWrittenRecord().constData()), r);
    }

    void negativeNtiIsLittleEndianTwosComplement() {
        // A negative NTI has to survive the round trip, which means decode reads the four bytes as
        // a signed value.
        const QByteArray bytes = contactfile::encode({-2, {}, {}, {}});
        QCOMPARE(bytes.left(4), QByteArray("\xfe\xff\xff\xff", 4));
        QCOMPARE(contactfile::decode(bytes.constData()).Nti, -2);
    }

    void namesAreCutTo30_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kept");
        const QString thirty = QString(30, u'a');
        QTest::newRow("short") << QStringLiteral("Martin") << QStringLiteral("Martin");
        QTest::newRow("exactly 30") << thirty << thirty;
        QTest::newRow("31") << thirty + u'b' << thirty;
        // That is 32 characters. Each é takes one byte here, so the cut keeps 29 é plus the x,
        // exactly 30.
        QTest::newRow("accents count once")
            << QString(29, u'é') + QStringLiteral("xyz") << QString(29, u'é') + u'x';
        // A character with no one-byte form is stored as '?' and does not count as more than one
        // character.
        QTest::newRow("unrepresentable") << QStringLiteral("Wang 王") << QStringLiteral("Wang ?");
    }
    void namesAreCutTo30() {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        QCOMPARE(contactfile::stored(text), kept);
        const QByteArray bytes = contactfile::encode({1, text, text, text});
        // Whatever the input length, every encoded record is kRecordSize bytes long.
        QCOMPARE(bytes.size(), contactfile::kRecordSize);
        const ContactRecord back = contactfile::decode(bytes.constData());
        QCOMPARE(back.LastName, kept);
        QCOMPARE(back.FirstName, kept);
        QCOMPARE(back.Company, kept);
        // Offset 97 is 4 + 3 × 31, so this checks that the last three bytes stay zero even when
        // every room is full.
        QCOMPARE(bytes.mid(97), QByteArray(3, '\0'));
    }

    void lengthAbove30IsReadAs30() {
        QByteArray bytes = handWrittenRecord();
        // A length byte of 200 is more than the room holds. Decode must cap it at 30 so that it
        // never reads past the room into the next field.
        bytes[4] = char(200);
        std::fill(bytes.begin() + 5, bytes.begin() + 35, 'x');
        QCOMPARE(contactfile::decode(bytes.constData()).LastName, QString(30, u'x'));
    }

    // Loading a file that does not exist succeeds and leaves an empty file of zero bytes behind.
    void missingFileIsCreatedEmpty() {
        QTemporaryDir dir;
        const QString path = dir.filePath(contactfile::FileName);
        ContactBook book(path);
        QVERIFY(book.LoadContacts());
        QVERIFY(book.Contacts().isEmpty());
        QVERIFY(QFile::exists(path));
        QCOMPARE(QFileInfo(path).size(), 0);
    }

    void loadsInFileOrderAndIgnoresTrailingPartialRecord_data() {
        QTest::addColumn<int>("tail");
        QTest::newRow("whole records") << 0;
        QTest::newRow("1 extra byte") << 1;
        QTest::newRow("99 extra bytes") << 99;
    }
    void loadsInFileOrderAndIgnoresTrailingPartialRecord() {
        QFETCH(int, tail);
        QTemporaryDir dir;
        const QString path = dir.filePath(contactfile::FileName);
        QByteArray second = handWrittenRecord();
        // Rewriting the four NTI bytes gives the copy NTI 7, so the two records can be told apart
        // by order.
        second[0] = 7;
        second[1] = second[2] = second[3] = 0;
        // The tail is at most 99 bytes, less than one record, so it is dropped and exactly two
        // records load.
        QVERIFY(writeAll(path, handWrittenRecord() + second + QByteArray(tail, 'z')));
        ContactBook book(path);
        QVERIFY(book.LoadContacts());
        QCOMPARE(book.Contacts().size(), 2);
        QCOMPARE(book.Contacts().at(0).Nti, 16909060);
        QCOMPARE(book.Contacts().at(1).Nti, 7);
        QCOMPARE(book.Contacts().at(1).FirstName, QStringLiteral("Zoé"));
    }

    void saveRewritesWholeFileAndRoundTrips() {
        QTemporaryDir dir;
        const QString path = dir.filePath(contactfile::FileName);
        // The book is never loaded here, so this junk (two whole records and 50 bytes) must be
        // replaced rather than added to.
        QVERIFY(writeAll(path, QByteArray(250, 'q')));  // two records of junk and a partial one
        ContactBook book(path);
        book.append({16909060, QStringLiteral("Dupont"), QStringLiteral("Zoé"),
                     QStringLiteral("ACME & Cie")});
        // Append already cuts the 40-character name to 30, before any save happens.
        book.append({5, QString(40, u'L'), {}, {}});
        QCOMPARE(book.Contacts().at(1).LastName, QString(30, u'L'));
        QVERIFY(book.SaveContacts());
        const QByteArray bytes = readAll(path);
        // Two records at 100 bytes each prove that the 250 junk bytes were truncated away.
        QCOMPARE(bytes.size(), 200);
        QCOMPARE(bytes.left(100), handWrittenRecord());
        ContactBook again(path);
        QVERIFY(again.LoadContacts());
        QCOMPARE(again.Contacts(), book.Contacts());
    }

    void findAndExistsTakeTheFirstMatch() {
        // The path is never read or written, so the lookups work on the list alone.
        ContactBook book(QStringLiteral("unused"));
        book.append({10, QStringLiteral("a"), {}, {}});
        book.append({20, QStringLiteral("b"), {}, {}});
        // NTI 10 appears twice; FindContact must return the first one added, whose last name is
        // "a".
        book.append({10, QStringLiteral("c"), {}, {}});
        QVERIFY(book.ContactExists(20));
        QVERIFY(!book.ContactExists(30));
        QVERIFY(!book.FindContact(30));
        QCOMPARE(book.FindContact(10)->LastName, QStringLiteral("a"));
    }

    // Each change reaches the file before the list takes it, and is signalled: "about to"
    // while the list is still as it was (a list model needs that), then done. Removals go from
    // the last index up, so that each index still names its record; duplicate and unknown
    // indexes are ignored.
    void changesReachTheFileAndAreSignalled() {
        QTemporaryDir dir;
        const QString path = dir.filePath(contactfile::FileName);
        ContactBook book(path);
        QStringList seen;
        auto record = [&](const char* what) {
            // Each log line holds the signal, its index and the list size when it fired. An "about
            // to" line therefore shows the size from before the change.
            return [&seen, &book, what](qsizetype i) {
                seen << QStringLiteral("%1 %2 of %3").arg(what).arg(i).arg(book.Contacts().size());
            };
        };
        connect(&book, &ContactBook::aboutToReset, this,
                [&] { seen << QStringLiteral("aboutToReset"); });
        connect(&book, &ContactBook::reset, this,
                [&] { seen << QStringLiteral("reset %1").arg(book.Contacts().size()); });
        connect(&book, &ContactBook::aboutToAdd, this, record("aboutToAdd"));
        connect(&book, &ContactBook::added, this, record("added"));
        connect(&book, &ContactBook::changed, this, record("changed"));
        connect(&book, &ContactBook::aboutToRemove, this, record("aboutToRemove"));
        connect(&book, &ContactBook::removed, this, record("removed"));
        QVERIFY(book.LoadContacts());
        for (int nti : {1, 2, 3})
            QVERIFY(book.addContact({nti, QStringLiteral("N%1").arg(nti), {}, {}}));
        // This updates index 1 (NTI 2). Its 40-character last name is stored cut to 30, and this
        // is the record that survives the removals.
        QVERIFY(
            book.updateContact(1, QString(40, u'L'), QStringLiteral("Zoé"), QStringLiteral("Co")));
        // Index 2 is given twice and 9 does not exist. Only 2 and then 0 are removed, so the sizes
        // go 3 to 2 to 1.
        QVERIFY(book.removeContacts({0, 2, 2, 9}));
        QCOMPARE(seen, (QStringList{"aboutToReset", "reset 0", "aboutToAdd 0 of 0", "added 0 of 1",
                                    "aboutToAdd 1 of 1", "added 1 of 2", "aboutToAdd 2 of 2",
                                    "added 2 of 3", "changed 1 of 3", "aboutToRemove 2 of 3",
                                    "removed 2 of 2", "aboutToRemove 0 of 2", "removed 0 of 1"}));
        const ContactRecord kept{2, QString(30, u'L'), QStringLiteral("Zoé"), QStringLiteral("Co")};
        QCOMPARE(book.Contacts(), QList<ContactRecord>{kept});
        // The file holds exactly the one remaining record, so each removal was saved and not only
        // held in memory.
        QCOMPARE(readAll(path), contactfile::encode(kept));
    }

    // A change whose save fails changes neither the list nor the file, signals nothing and
    // says why.
    void failedChangeChangesNothing_data() {
        QTest::addColumn<int>("change");
        QTest::newRow("add") << 0;
        QTest::newRow("update") << 1;
        QTest::newRow("remove") << 2;
    }
    void failedChangeChangesNothing() {
        QFETCH(int, change);
        QTemporaryDir dir;
        const QString path = dir.filePath(contactfile::FileName);
        // The file loads normally first. Swapping it for a folder afterwards makes only the save
        // fail.
        QVERIFY(writeAll(path, handWrittenRecord()));
        ContactBook book(path);
        QVERIFY(book.LoadContacts());
        const QList<ContactRecord> before = book.Contacts();
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));  // a folder where the file should be
        int emitted = 0;
        // These are the five change signals; reset is left out because no change here should
        // reset.
        for (auto signal : {&ContactBook::aboutToAdd, &ContactBook::added, &ContactBook::changed,
                            &ContactBook::aboutToRemove, &ContactBook::removed})
            connect(&book, signal, this, [&] { ++emitted; });
        QString error;
        bool saved = true;
        if (change == 0)
            saved = book.addContact({5, QStringLiteral("x"), {}, {}}, &error);
        else if (change == 1)
            saved = book.updateContact(0, QStringLiteral("x"), {}, {}, &error);
        else
            saved = book.removeContacts({0}, &error);
        QVERIFY(!saved);
        QVERIFY(error.contains(path));
        QCOMPARE(emitted, 0);
        QCOMPARE(book.Contacts(), before);
        // The folder is still in place, so the failed save did not replace the path with a file.
        QVERIFY(QFileInfo(path).isDir());
    }

    // A save that cannot complete (here: the file-size limit stops the write) reports an
    // error and leaves the previous file whole.
    void failedSaveKeepsPreviousFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(contactfile::FileName);
        QVERIFY(writeAll(path, handWrittenRecord()));
        ContactBook book(path);
        QVERIFY(book.LoadContacts());
        // 50 appended plus 1 loaded is 51 records, 5100 bytes, well over the 1000-byte limit set
        // below.
        for (int i = 0; i < 50; ++i)
            book.append({i, QStringLiteral("x"), {}, {}});

        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring
        // it makes the write fail instead.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 1000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        QString error;
        const bool saved_ok = book.SaveContacts(&error);
        // The limit and the handler are put back before any QVERIFY. A failing check returns from
        // the test and would otherwise leave them in force for the tests that follow.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(!saved_ok);
        QVERIFY(error.contains(path));
        QCOMPARE(readAll(path), handWrittenRecord());
        // Only the data file remains in the directory, so the failed save left no other file
        // behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{contactfile::FileName});
    }

    void unreadableFileIsReported() {
        QTemporaryDir dir;
        const QString path = dir.filePath(contactfile::FileName);
        QVERIFY(QDir().mkpath(path));  // a folder where the file should be
        ContactBook book(path);
        QString error;
        QVERIFY(!book.LoadContacts(&error));
        QVERIFY(!error.isEmpty());
        // A save is refused as well while the path is still a folder.
        QVERIFY(!book.SaveContacts(&error));
        QVERIFY(QFileInfo(path).isDir());
        // Even once the path could be written, a book that was not read whole does not
        // replace the file: that would drop the records it could not read.
        QVERIFY(QDir().rmdir(path));
        book.append({1, {}, {}, {}});
        QVERIFY(!book.SaveContacts(&error));
        QVERIFY(error.contains(path));
        QVERIFY(!QFile::exists(path));
        // A load that reads the whole file allows saving again.
        QVERIFY(book.LoadContacts());
        QVERIFY(book.SaveContacts());
    }
};

QTEST_GUILESS_MAIN(TestContactFile)
#include "test_contactfile.moc"
