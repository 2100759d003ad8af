// The settings store: what a stored key reads back as, and exact bytes.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/settings.h"
#include "platform/settingsstore.h"

namespace {

using Values = QList<QPair<QString, QString>>;

// Writes a store by hand: each entry is (name, "sz:HEX" or "dword:N").
void writeStore(const QString& path, const QList<QPair<QString, QString>>& values,
                const QByteArray& header = "BRIVOX-SETTINGS 1\n[\\software\\Brivox]\n") {
    // Writes the header, then each value as one "name=value" line in Latin-1; the default header
    // is the two lines a readable store starts with, the same two lines valuesAreWrittenInOrder
    // skips.
    QFile f(path);
    // A QVERIFY failing in this void helper returns only from the helper; the calling test goes on
    // and its later checks report the damage.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(header);
    for (const auto& [name, value] : values)
        f.write((name + QLatin1Char('=') + value + QLatin1Char('\n')).toLatin1());
}

}  // namespace

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    // ScramblePassword turns each byte into one byte, so the length is kept and empty stays empty,
    // and applying it twice gives back the input.
    void scramble() {
        QCOMPARE(ScramblePassword("abc"), QByteArray("\x9c\x9d\x9e"));
        QCOMPARE(ScramblePassword(""), QByteArray());
        // The explicit length 4 keeps the embedded zero byte, which the plain C-string constructor
        // would stop at.
        const QByteArray odd("p\xff\x00q", 4);
        QCOMPARE(ScramblePassword(ScramblePassword(odd)), odd);
    }

    // Each row pairs stored values with the fields loadSettings must produce. Defaults are ring
    // and speaker on, the ring file under the data folder and a delay of 15. The loop's rows show
    // delays clamped to 10..45: -1, 0, 9 and the smallest int read as 10, and 46 and the largest
    // int read as 45.
    void load_data() {
        QTest::addColumn<Values>("stored");
        QTest::addColumn<bool>("keyPresent");
        QTest::addColumn<QString>("nti");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("ring");
        QTest::addColumn<QString>("ringFile");  // "<default>" for the default path
        QTest::addColumn<bool>("speaker");
        QTest::addColumn<int>("delay");

        using V = Values;
        // No file is written, so every field is its default.
        QTest::newRow("absent key") << V{} << false << ""
                                    << "" << true << "<default>" << true << 15;
        // Only the first two values are stored; the ring fields keep their defaults.
        QTest::newRow("NTI and MDP only")
            << V{{"NTI", "sz:31323334"}, {"MDP", "sz:9c9d9e"}} << true << "1234"
            << "abc" << true << "<default>" << true << 15;
        // A stored ring flag with no ring file name gives an empty ring file, not the default
        // path, and the values after it are still read.
        QTest::newRow("SONNERIE present, FICSONNERIE absent") << V{{"NTI", "sz:31"},
                                                                   {"MDP", "sz:"},
                                                                   {"SONNERIE", "dword:0"},
                                                                   {"PCSPEAKER", "dword:0"},
                                                                   {"DELAISONNERIE", "dword:30"}}
                                                              << true << "1"
                                                              << "" << false << "" << false << 30;
        // PCSPEAKER stored as a string stops the reading there: the fields before it keep their
        // stored values, while speaker and delay stay at their defaults even though a delay of 40
        // follows.
        QTest::newRow("mistyped integer ends the reading")
            << V{{"NTI", "sz:31"},        {"MDP", "sz:9e"},
                 {"SONNERIE", "dword:0"}, {"FICSONNERIE", "sz:2f612e776176"},
                 {"PCSPEAKER", "sz:31"},  {"DELAISONNERIE", "dword:40"}}
            << true << "1"
            << "a" << false << "/a.wav" << true << 15;
        // NTI stored as an integer stops the reading before anything is taken, so the password
        // stored after it is not read either.
        QTest::newRow("mistyped string ends the reading")
            << V{{"NTI", "dword:5"}, {"MDP", "sz:9e"}} << true << ""
            << "" << true << "<default>" << true << 15;
        // Negative and other non-zero integers read as true, and an empty stored ring file name
        // stays empty instead of becoming the default path.
        QTest::newRow("any non-zero integer is true")
            << V{{"NTI", "sz:"},         {"MDP", "sz:"},           {"SONNERIE", "dword:-7"},
                 {"FICSONNERIE", "sz:"}, {"PCSPEAKER", "dword:2"}, {"DELAISONNERIE", "dword:45"}}
            << true << ""
            << "" << true << "" << true << 45;
        // Out of the arrows' range, the answer timer would refuse the interval or
        // overflow, and an incoming call would ring for ever.
        for (const auto& [stored, read] : QList<QPair<qint64, int>>{
                 {-1, 10}, {0, 10}, {9, 10}, {46, 45}, {2147483647, 45}, {-2147483648, 10}})
            QTest::addRow("delay %lld read as %d", stored, read)
                << V{{"NTI", "sz:"},
                     {"MDP", "sz:"},
                     {"SONNERIE", "dword:1"},
                     {"FICSONNERIE", "sz:"},
                     {"PCSPEAKER", "dword:1"},
                     {"DELAISONNERIE", "dword:" + QString::number(stored)}}
                << true << ""
                << "" << true << "" << true << read;
        // Value names are matched without regard to letter case.
        QTest::newRow("names in another letter case")
            << V{{"nti", "sz:3939"}, {"Mdp", "sz:"}} << true << "99"
            << "" << true << "<default>" << true << 15;
    }
    // The store is written only when the row says the key is present, so the absent case opens a
    // path with no file, and keyExists must agree.
    void load() {
        QFETCH(Values, stored);
        QFETCH(bool, keyPresent);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.dat"));
        if (keyPresent)
            writeStore(path, stored);
        SettingsStore store(path);
        QCOMPARE(store.keyExists(), keyPresent);
        // This data folder is where the default ring file is placed, which is why "<default>"
        // becomes defaut.wav under it.
        const StoredSettings s = loadSettings(store, QStringLiteral("/home/u/data"));
        QTEST(s.Nti, "nti");
        QTEST(s.Password, "password");
        QTEST(s.ring.RingEnabled, "ring");
        QFETCH(QString, ringFile);
        if (ringFile == QLatin1String("<default>"))
            ringFile = QStringLiteral("/home/u/data/defaut.wav");
        QCOMPARE(s.ring.RingFile, ringFile);
        QTEST(s.ring.SpeakerEnabled, "speaker");
        QTEST(int(s.ring.RingDelay), "delay");
    }

    // Each content breaks the format in one way: non-text bytes, non-hex or odd-length hex in a
    // string, a number with trailing letters, an unknown value type, a header with no key line.
    void damagedStoreCountsAsAbsentAndIsKept_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("garbage") << QByteArray("\x00\x01garbage", 9);
        QTest::newRow("bad hex") << QByteArray(
            "BRIVOX-SETTINGS 1\n[\\software\\Brivox]\nNTI=sz:zz\n");
        QTest::newRow("odd hex") << QByteArray(
            "BRIVOX-SETTINGS 1\n[\\software\\Brivox]\nNTI=sz:123\n");
        QTest::newRow("bad number")
            << QByteArray("BRIVOX-SETTINGS 1\n[\\software\\Brivox]\nSONNERIE=dword:1x\n");
        QTest::newRow("unknown type")
            << QByteArray("BRIVOX-SETTINGS 1\n[\\software\\Brivox]\nNTI=binary:00\n");
        QTest::newRow("truncated header") << QByteArray("BRIVOX-SETTINGS 1\n");
    }
    // A store that cannot be parsed counts as no key: loadSettings gives defaults (empty NTI,
    // delay 15), and the bytes are read back at the end to show that loading never rewrites the
    // file.
    void damagedStoreCountsAsAbsentAndIsKept() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.dat"));
        // The same QFile is reopened read-only at the end to compare the bytes.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        SettingsStore store(path);
        QVERIFY(!store.keyExists());
        const StoredSettings s = loadSettings(store, dir.path());
        QVERIFY(s.Nti.isEmpty());
        QCOMPARE(s.ring.RingDelay, 15);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);  // left untouched until the next write
    }

    // Pairs a password with the exact bytes expected under MDP once saved; an empty password
    // stores no bytes.
    void roundTripKeepsExactBytes_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("abc") << QStringLiteral("abc") << QByteArray("\x9c\x9d\x9e");
        QTest::newRow("empty") << QString() << QByteArray();
        // 0xFF scrambles to 0x00, which a string value of the old store could not hold.
        QTest::newRow("0xFF") << QStringLiteral("aÿb") << QByteArray("\x9d\x00\x9e", 3);
        // Four characters, the euro sign included, become four stored bytes: one byte per
        // character.
        QTest::newRow("accents") << QStringLiteral("été€") << QByteArray("\x7f\x16\x8b\x16");
    }
    // Saves, then reads the same path through a second store: MDP holds the scrambled bytes, a
    // disabled speaker is stored as 0, and loading with another data folder still returns the
    // saved ring file.
    void roundTripKeepsExactBytes() {
        QFETCH(QString, password);
        QFETCH(QByteArray, stored);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.dat"));
        SettingsStore store(path);
        StoredSettings s = StoredSettings::defaults(dir.path());
        s.Nti = QStringLiteral("4242");
        s.Password = password;
        s.ring.RingFile = QStringLiteral("/tmp/sonnerie été.wav");
        s.ring.RingDelay = 35;
        s.ring.SpeakerEnabled = false;
        QString error;
        QVERIFY(saveSettings(store, s, &error));
        QVERIFY(store.keyExists());

        // raw is a separate object on the same path, so these reads go to the file as saveSettings
        // left it.
        SettingsStore raw(path);
        QVERIFY(raw.open(false));
        QCOMPARE(*raw.readString(QStringLiteral("MDP")), stored);
        QCOMPARE(*raw.readInteger(QStringLiteral("PCSPEAKER")), 0);

        const StoredSettings back = loadSettings(raw, QStringLiteral("/elsewhere"));
        QCOMPARE(back.Nti, s.Nti);
        QCOMPARE(back.Password, password);
        QCOMPARE(back.ring.RingFile, s.ring.RingFile);
        QCOMPARE(back.ring.RingDelay, 35);
        QCOMPARE(back.ring.SpeakerEnabled, false);
        // Masks the group and other read bits; both must be clear on the saved file.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
    }

    // Even with default settings all six values are written, in this fixed order.
    void valuesAreWrittenInOrder() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.dat"));
        SettingsStore store(path);
        QVERIFY(saveSettings(store, StoredSettings::defaults(QStringLiteral("/d")), nullptr));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QList<QByteArray> names;
        // mid(2) skips the header and section lines; the empty piece after the final newline is
        // skipped by the isEmpty test.
        for (const QByteArray& line : f.readAll().split('\n').mid(2)) {
            if (!line.isEmpty())
                names.append(line.left(line.indexOf('=')));
        }
        QCOMPARE(names, (QList<QByteArray>{"NTI", "MDP", "SONNERIE", "FICSONNERIE", "PCSPEAKER",
                                           "DELAISONNERIE"}));
    }

    // clearIdentity empties NTI and password in the store while the ring delay and ring flag keep
    // their saved values.
    void clearIdentityKeepsRingValues() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.dat"));
        SettingsStore store(path);
        StoredSettings s = StoredSettings::defaults(dir.path());
        s.Nti = QStringLiteral("77");
        s.Password = QStringLiteral("secret");
        s.ring.RingDelay = 20;
        s.ring.RingEnabled = false;
        QVERIFY(saveSettings(store, s, nullptr));
        QVERIFY(clearIdentity(store, nullptr));
        const StoredSettings back = loadSettings(store, dir.path());
        QVERIFY(back.Nti.isEmpty());
        QVERIFY(back.Password.isEmpty());
        QCOMPARE(back.ring.RingDelay, 20);
        QCOMPARE(back.ring.RingEnabled, false);
    }

    // The path's folder is never created, so saving fails at the first value, NTI; the error names
    // that value and no file is left behind.
    void failedWriteLeavesPreviousStoreAndNamesTheValue() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sub/settings.dat"));
        SettingsStore store(path);  // its folder does not exist: the write must fail
        QString error;
        QVERIFY(!saveSettings(store, StoredSettings::defaults(dir.path()), &error));
        QCOMPARE(error, QStringLiteral("Échec à la définition des données pour 'NTI'"));
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
