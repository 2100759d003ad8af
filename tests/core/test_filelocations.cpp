// Where files live, run from the build tree and from the install prefix, and
// the one-time copy of the files an earlier run kept elsewhere.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "core/filelocations.h"

namespace {

// Creates the missing parent folders first, since the tests write into folders that do not exist
// yet. A failed QVERIFY here marks the test failed and returns from this helper only.
void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// An absent or unreadable file reads as <missing>, so it cannot match any expected contents, empty
// ones included.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Rebuilds the Unix octal mode from Qt's permission flags so checks can be written as 0600 or
// 0700; owner read and write give 0400 | 0200 = 0600.
int mode(const QString& path) {
    const QFile::Permissions p = QFileInfo(path).permissions();
    int m = 0;
    const std::pair<QFile::Permission, int> bits[] = {
        {QFile::ReadOwner, 0400}, {QFile::WriteOwner, 0200}, {QFile::ExeOwner, 0100},
        {QFile::ReadGroup, 040},  {QFile::WriteGroup, 020},  {QFile::ExeGroup, 010},
        {QFile::ReadOther, 04},   {QFile::WriteOther, 02},   {QFile::ExeOther, 01}};
    for (const auto& [bit, value] : bits)
        m |= p & bit ? value : 0;
    return m;
}

}  // namespace

class TestFileLocations : public QObject {
    Q_OBJECT
private slots:
    void locate_data() {
        QTest::addColumn<QString>("exe");     // relative to the temporary folder
        QTest::addColumn<QString>("prefix");  // the matching prefix; empty: not installed
        // The executable folder counts as installed only when it is the bin folder directly under
        // one of the layout's prefixes. The prefix itself, or the bin of an unlisted prefix, does
        // not count.
        QTest::newRow("build tree") << "build/src/app"
                                    << "";
        QTest::newRow("prefix's bin") << "usr/local/bin"
                                      << "usr/local";
        QTest::newRow("second prefix's bin") << "usr/bin"
                                             << "usr";
        QTest::newRow("prefix itself") << "usr/local"
                                       << "";
        QTest::newRow("bin of another prefix") << "opt/bin"
                                               << "";
        // Paths are compared after normalizing and resolving links. So ./ and a trailing slash
        // make no difference, and link/bin resolves to the real usr/local, which is why the ring
        // path uses usr/local rather than link.
        QTest::newRow("same path, written oddly") << "usr/local/./bin/"
                                                  << "usr/local";
        QTest::newRow("through a link") << "link/bin"
                                        << "usr/local";
    }
    void locate() {
        QFETCH(QString, exe);
        QFETCH(QString, prefix);
        const bool installed = !prefix.isEmpty();
        QTemporaryDir t;
        for (const char* d : {"build/src/app", "usr/local/bin", "usr/bin", "opt/bin"})
            QVERIFY(QDir().mkpath(t.filePath(QString::fromLatin1(d))));
        QVERIFY(QFile::link(t.filePath(QStringLiteral("usr/local")),
                            t.filePath(QStringLiteral("link"))));
        // usr/local is listed before usr: usr/local/bin matches only the first, and usr/bin
        // matches only the second.
        const InstallLayout layout{
            {t.filePath(QStringLiteral("usr/local")), t.filePath(QStringLiteral("usr"))}};
        const QString work = t.filePath(QStringLiteral("work"));
        const QString config = t.filePath(QStringLiteral("config/Brivox"));
        const QString home = t.filePath(QStringLiteral("home/.local/share"));

        // The exe column is the folder holding the executable, as the placement file check beside
        // it shows.
        const FileLocations f = locateFiles(layout, t.filePath(exe), work, config, home);
        QCOMPARE(f.installed, installed);
        if (installed) {
            // Once installed, data goes to a named folder under the home data path and the
            // placement file goes under the config folder. The default ring comes from the share
            // folder of the matched prefix.
            QCOMPARE(f.dataDir, home + QStringLiteral("/Brivox"));
            QCOMPARE(f.placementFile, config + QStringLiteral("/Brivox.ini"));
            QCOMPARE(f.defaultRing,
                     t.filePath(prefix + QStringLiteral("/share/brivox/defaut.wav")));
        } else {
            // Today's ways: the working folder, and beside the (writable) executable.
            QCOMPARE(f.dataDir, work);
            QCOMPARE(f.defaultRing, work + QStringLiteral("/defaut.wav"));
            QCOMPARE(f.placementFile, QDir(t.filePath(exe)).filePath(QStringLiteral("Brivox.ini")));
        }
    }

    // adoptEarlierFiles copies the two data files from the working folder and the placement file
    // from beside the executable. It skips any target that already exists, leaves the sources in
    // place, and gives 0600 to the copied files and 0700 to the data and config folders.
    void installedCopiesEarlierFilesOnce() {
        QTemporaryDir t;
        const QString work = t.filePath(QStringLiteral("work"));
        const QString exe = t.filePath(QStringLiteral("usr/bin"));
        const QString config = t.filePath(QStringLiteral("config/Brivox"));
        QVERIFY(QDir().mkpath(exe));
        write(work + QStringLiteral("/agenda.dat"), "contacts");
        write(work + QStringLiteral("/historique.dat"), "calls");
        write(exe + QStringLiteral("/Brivox.ini"), "[FormPrincipale]\n");
        const FileLocations f = locateFiles(InstallLayout{{t.filePath(QStringLiteral("usr"))}}, exe,
                                            work, config, t.filePath(QStringLiteral("share")));
        QVERIFY(f.installed);
        // One is there already: it is not replaced.
        write(f.dataDir + QStringLiteral("/historique.dat"), "newer calls");

        QVERIFY(adoptEarlierFiles(f, work, exe, config));
        QCOMPARE(read(f.dataDir + QStringLiteral("/agenda.dat")), QByteArray("contacts"));
        QCOMPARE(read(f.dataDir + QStringLiteral("/historique.dat")), QByteArray("newer calls"));
        QCOMPARE(read(f.placementFile), QByteArray("[FormPrincipale]\n"));
        QCOMPARE(mode(f.dataDir + QStringLiteral("/agenda.dat")), 0600);
        QCOMPARE(mode(f.placementFile), 0600);
        // dataDir was made by write before adoption, so this checks the mode of a folder that
        // adoption did not create.
        QCOMPARE(mode(f.dataDir), 0700);
        QCOMPARE(mode(config), 0700);
        // The originals stay.
        QCOMPARE(read(work + QStringLiteral("/agenda.dat")), QByteArray("contacts"));
        QCOMPARE(read(exe + QStringLiteral("/Brivox.ini")), QByteArray("[FormPrincipale]\n"));

        // Once: a later start finds them and copies nothing over what changed since.
        write(f.dataDir + QStringLiteral("/agenda.dat"), "edited");
        QVERIFY(adoptEarlierFiles(f, work, exe, config));
        QCOMPARE(read(f.dataDir + QStringLiteral("/agenda.dat")), QByteArray("edited"));
    }

    // With the executable in the working folder nothing is installed. Adoption then succeeds
    // without creating the data folder or the config folder.
    void buildTreeCopiesNothing() {
        QTemporaryDir t;
        const QString work = t.filePath(QStringLiteral("work"));
        write(work + QStringLiteral("/agenda.dat"), "contacts");
        const FileLocations f =
            locateFiles(InstallLayout{{t.filePath(QStringLiteral("usr"))}}, work, work,
                        t.filePath(QStringLiteral("config")), t.filePath(QStringLiteral("share")));
        QVERIFY(!f.installed);
        QVERIFY(adoptEarlierFiles(f, work, work, t.filePath(QStringLiteral("config"))));
        QVERIFY(!QFileInfo::exists(t.filePath(QStringLiteral("share/Brivox"))));
        QVERIFY(!QFileInfo::exists(t.filePath(QStringLiteral("config"))));
    }

    // A folder with a data file's name is not a file and is skipped, and an absent source such as
    // historique.dat is skipped too. Adoption still returns true.
    void oddFilesAreNotCopied() {
        QTemporaryDir t;
        const QString work = t.filePath(QStringLiteral("work"));
        const QString exe = t.filePath(QStringLiteral("usr/bin"));
        QVERIFY(QDir().mkpath(work + QStringLiteral("/agenda.dat")));  // a folder in its place
        QVERIFY(QDir().mkpath(exe));
        const FileLocations f =
            locateFiles(InstallLayout{{t.filePath(QStringLiteral("usr"))}}, exe, work,
                        t.filePath(QStringLiteral("config")), t.filePath(QStringLiteral("share")));
        QVERIFY(adoptEarlierFiles(f, work, exe, t.filePath(QStringLiteral("config"))));
        QVERIFY(!QFileInfo::exists(f.dataDir + QStringLiteral("/agenda.dat")));
        QVERIFY(!QFileInfo::exists(f.dataDir + QStringLiteral("/historique.dat")));
    }

    // ringFileOrDefault swaps in the shipped ring only when the stored path is a defaut.wav that
    // no longer exists. An existing defaut.wav, another file name even when it is gone, and an
    // empty value all come back as stored.
    void goneDefaultRingFallsBack_data() {
        QTest::addColumn<QString>("stored");  // "$" is the temporary folder
        QTest::addColumn<QString>("expected");
        QTest::newRow("gone defaut.wav") << "$/old/defaut.wav"
                                         << "$/share/defaut.wav";
        QTest::newRow("defaut.wav that is there") << "$/here/defaut.wav"
                                                  << "$/here/defaut.wav";
        QTest::newRow("another name, gone") << "$/old/sonnerie.wav"
                                            << "$/old/sonnerie.wav";
        QTest::newRow("none") << ""
                              << "";
    }
    void goneDefaultRingFallsBack() {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        QTemporaryDir t;
        write(t.filePath(QStringLiteral("share/defaut.wav")), "RIFF");
        write(t.filePath(QStringLiteral("here/defaut.wav")), "RIFF");
        const QString ring = t.filePath(QStringLiteral("share/defaut.wav"));
        // $ is replaced in both columns by the temporary folder, so the rows can name paths that
        // exist only during this test.
        QCOMPARE(ringFileOrDefault(stored.replace(QLatin1Char('$'), t.path()), ring),
                 expected.replace(QLatin1Char('$'), t.path()));
        // Without the shipped ring there is nothing better to offer.
        QVERIFY(QFile::remove(ring));
        QCOMPARE(ringFileOrDefault(t.filePath(QStringLiteral("old/defaut.wav")), ring),
                 t.filePath(QStringLiteral("old/defaut.wav")));
    }
};

QTEST_MAIN(TestFileLocations)
#include "test_filelocations.moc"
