// The placement file: INI reading rules and atomic rewriting.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/placementfile.h"

class TestPlacementFile : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the text stored after "Top=" and the integer readInteger must return for it.
    // Hex is accepted with either "0x" or "0X" ("0x1F" gives 31). Text that is not a whole number
    // reads as 0 rather than as its leading digits: "12px" gives 0, not 12. An empty value also
    // gives 0.
    void readInteger_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("decimal") << "120" << 120;
        QTest::newRow("negative") << "-8" << -8;
        QTest::newRow("hex") << "0x1F" << 31;
        QTest::newRow("hex upper") << "0X10" << 16;
        QTest::newRow("not a number") << "abc" << 0;
        QTest::newRow("trailing junk") << "12px" << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void readInteger() {
        QFETCH(QString, stored);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Brivox.ini"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The lines end in CRLF, so every row also requires that reading does not take the
        // carriage return into the key or the value.
        f.write("[FormPrincipale]\r\nTop=" + stored.toLatin1() + "\r\n");
        f.close();
        PlacementFile ini(path);
        ini.load();
        QTEST(ini.readInteger(QStringLiteral("FormPrincipale"), QStringLiteral("Top")), "expected");
        // A key missing from an existing section, and a section missing from the file, both read
        // as 0, the same as a value that cannot be parsed.
        QCOMPARE(ini.readInteger(QStringLiteral("FormPrincipale"), QStringLiteral("Left")), 0);
        QCOMPARE(ini.readInteger(QStringLiteral("Missing"), QStringLiteral("Top")), 0);
    }

    void writeKeepsOtherLinesAndMatchesWithoutCase() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Brivox.ini"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The section header is in lower case and a second section follows. The rewrite below must
        // therefore find "FormParametres" without regard to case, and must carry the other key and
        // the foreign section into the saved file unchanged.
        f.write("[formparametres]\nCheckBox1.Checked=TRUE\nOther=kept\n[Foreign]\nx=1\n");
        f.close();
        PlacementFile ini(path);
        ini.load();
        // The key is written in lower case but read back below as "CheckBox1.Checked". Key lookup
        // therefore ignores case too, and the existing line is replaced rather than a second line
        // being added.
        ini.writeString(QStringLiteral("FormParametres"), QStringLiteral("checkbox1.checked"),
                        QStringLiteral("FALSE"));
        // "FormAgenda" is not in the file, so writing to it adds a new section. The key keeps its
        // leading dot as written.
        ini.writeString(QStringLiteral("FormAgenda"), QStringLiteral(".Left"), QStringLiteral("4"));
        QVERIFY(ini.save());

        // A fresh instance loads what save put on disk, so the checks cannot be satisfied by the
        // first object's memory alone.
        PlacementFile back(path);
        back.load();
        QCOMPARE(
            back.readString(QStringLiteral("FormParametres"), QStringLiteral("CheckBox1.Checked")),
            QStringLiteral("FALSE"));
        QCOMPARE(back.readString(QStringLiteral("FormParametres"), QStringLiteral("Other")),
                 QStringLiteral("kept"));
        QCOMPARE(back.readString(QStringLiteral("Foreign"), QStringLiteral("x")),
                 QStringLiteral("1"));
        QCOMPARE(back.readString(QStringLiteral("FormAgenda"), QStringLiteral(".Left")),
                 QStringLiteral("4"));
    }

    // Nothing is loaded before writing, so save has to create a file that does not exist yet. The
    // value contains a non-ASCII "é" that must come back unchanged.
    void pathWithNonAsciiRoundTrips() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Brivox.ini"));
        PlacementFile ini(path);
        ini.writeString(QStringLiteral("FormParametres"), QStringLiteral("WavOpenDialog.FileName"),
                        QStringLiteral("/home/zoé/sonnerie.wav"));
        QVERIFY(ini.save());
        PlacementFile back(path);
        back.load();
        QCOMPARE(back.readString(QStringLiteral("FormParametres"),
                                 QStringLiteral("WavOpenDialog.FileName")),
                 QStringLiteral("/home/zoé/sonnerie.wav"));
    }

    void failedSaveNamesTheFile() {
        QTemporaryDir dir;
        // The "missing" folder is never created, so save must fail. Its error text must begin with
        // the message naming the full path.
        const QString path = dir.filePath(QStringLiteral("missing/Brivox.ini"));
        PlacementFile ini(path);
        ini.writeString(QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"));
        QString error;
        QVERIFY(!ini.save(&error));
        QVERIFY2(error.startsWith(QStringLiteral("Impossible d'écrire dans %1").arg(path)),
                 qPrintable(error));
    }

    void locate() {
        QTemporaryDir exe;
        QTemporaryDir config;
        // An existing executable folder is chosen even though it holds no Brivox.ini yet. A folder
        // that does not exist sends the file to the config folder instead.
        QCOMPARE(PlacementFile::locate(exe.path(), config.path()),
                 QDir(exe.path()).filePath(QStringLiteral("Brivox.ini")));
        QCOMPARE(PlacementFile::locate(exe.path() + QStringLiteral("/nope"), config.path()),
                 QDir(config.path()).filePath(QStringLiteral("Brivox.ini")));
    }
};

QTEST_GUILESS_MAIN(TestPlacementFile)
#include "test_placementfile.moc"
