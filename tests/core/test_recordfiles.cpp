// The four record files (address book, call log, settings store, placement
// file) against odd files in their place and writes that fail part-way: the
// client neither hangs nor loses the old file, and says so.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>

#include "core/calllog.h"
#include "core/contactbook.h"
#include "core/placementfile.h"
#include "core/settings.h"
#include "platform/recordfile.h"
#include "platform/settingsstore.h"
#include "support/filefaults.h"

using filefaults::Odd;

namespace {

// One record file seen through the class that owns it.
struct Target {
    QString fileName;
    qint64 maxBytes;
    // Reads the file; true when it was read. error gets the user's text, if any.
    std::function<bool(const QString& path, QString* error)> load;
    // Loads as the client does, adds `records` entries and saves.
    std::function<bool(const QString& path, int records, QString* error)> save;
    // Whether a failed read is reported with the unreadable-file text (the
    // settings store and the placement file fall back to their defaults).
    bool reportsUnreadable;
};

QList<Target> targets() {
    const auto contact = [](int i) {
        return ContactRecord{1000 + i, QStringLiteral("Nom"), QStringLiteral("Prénom"), {}};
    };
    const auto call = [](int i) {
        return CallLogRecord::make(true, QStringLiteral("Appel accepté"),
                                   QDateTime(QDate(2026, 1, 1), QTime(9, i)), QStringLiteral("Luc"),
                                   60, 1);
    };
    return {
        {QStringLiteral("agenda.dat"), recordfile::kContactsMaxBytes,
         [](const QString& path, QString* error) { return ContactBook(path).LoadContacts(error); },
         [contact](const QString& path, int records, QString* error) {
             // As the window does: a failed load is reported, then the user goes on.
             ContactBook book(path);
             book.LoadContacts();
             for (int i = 0; i < records; ++i)
                 book.append(contact(i));
             return book.SaveContacts(error);
         },
         true},
        {QStringLiteral("historique.dat"), recordfile::kCallLogMaxBytes,
         [](const QString& path, QString* error) {
             CallLogFile file(path);
             file.load(error);
             return error->isEmpty();
         },
         [call](const QString& path, int records, QString* error) {
             CallLogFile file(path);
             QString loadError;
             QList<CallLogRecord> list = file.load(&loadError);
             for (int i = 0; i < records; ++i)
                 list.append(call(i));
             return file.save(list, error);
         },
         true},
        {QStringLiteral("settings.dat"), recordfile::kSettingsMaxBytes,
         [](const QString& path, QString*) { return SettingsStore(path).open(false); },
         [](const QString& path, int records, QString* error) {
             SettingsStore store(path);
             StoredSettings s = StoredSettings::defaults(QStringLiteral("/home/u"));
             s.Nti = QString(records, QLatin1Char('7'));
             s.Password = QStringLiteral("secret");
             return saveSettings(store, s, error);
         },
         false},
        {QStringLiteral("Brivox.ini"), recordfile::kPlacementMaxBytes,
         [](const QString& path, QString*) {
             PlacementFile ini(path);
             ini.load();
             return !ini.readString(QStringLiteral("FormAgenda"), QStringLiteral("Top")).isEmpty();
         },
         [](const QString& path, int records, QString* error) {
             PlacementFile ini(path);
             ini.load();
             for (int i = 0; i < records; ++i)
                 ini.writeString(QStringLiteral("FormAgenda"), QStringLiteral("Key%1").arg(i),
                                 QStringLiteral("value"));
             ini.writeString(QStringLiteral("FormAgenda"), QStringLiteral("Top"),
                             QString::number(records));
             return ini.save(error);
         },
         false},
    };
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

}  // namespace

class TestRecordFiles : public QObject {
    Q_OBJECT

    QString m_smallDisk;  // a 64 KiB tmpfs in this process's own mount namespace, if any
    QTemporaryDir m_mountPoint;

    // Writes until the disk refuses.
    static bool fillUp(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'f');
        while (f.write(block) == block.size()) {
        }
        return f.error() != QFileDevice::NoError;
    }

private slots:
    void initTestCase() {
        // Private mount namespace first, so the mount is never seen outside this process
        // and goes with it.
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        const QByteArray at = QFile::encodeName(m_mountPoint.path());
        if (::mount("brivox-test", at.constData(), "tmpfs", 0, "size=64k,mode=0700") == 0)
            m_smallDisk = m_mountPoint.path();
    }
    void cleanupTestCase() {
        if (!m_smallDisk.isEmpty())
            ::umount2(QFile::encodeName(m_smallDisk).constData(), MNT_DETACH);
    }

    // A device reports size 0 and never ends; a FIFO blocks an ordinary open until a
    // writer comes. Neither may stop start-up, and none may be replaced by a save.
    void oddFileIsUnreadableAndKept_data() {
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("kind");
        const QList<Target> all = targets();
        for (int t = 0; t < all.size(); ++t) {
            for (Odd kind : {Odd::Fifo, Odd::Device, Odd::Folder, Odd::Oversized})
                QTest::addRow("%s %s", qPrintable(all[t].fileName), filefaults::name(kind))
                    << t << int(kind);
        }
    }
    void oddFileIsUnreadableAndKept() {
        QFETCH(int, target);
        QFETCH(int, kind);
        const Target t = targets().at(target);
        const Odd odd = Odd(kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(t.fileName);
        const qint64 size = t.maxBytes + 1;
        QVERIFY(filefaults::make(odd, path, size));

        QString error;
        QVERIFY(!t.load(path, &error));
        if (t.reportsUnreadable)
            QCOMPARE(error, QStringLiteral("Impossible d'ouvrir le fichier %1").arg(path));

        // A regular settings or placement file too large to be ours counts as damaged and
        // may be rewritten; anything else stays as it was.
        if (odd == Odd::Oversized && !t.reportsUnreadable)
            return;
        error.clear();
        QVERIFY(!t.save(path, 2, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(filefaults::stillThere(odd, path, size));
    }

    // A write cut short fails the save and leaves the old file whole: under a file-size
    // limit (anyone), and on a real full disk (a small tmpfs, where root may mount one).
    void failedWriteKeepsTheOldFile_data() {
        QTest::addColumn<int>("target");
        QTest::addColumn<bool>("realDisk");
        const QList<Target> all = targets();
        for (bool realDisk : {false, true}) {
            for (int t = 0; t < all.size(); ++t)
                QTest::addRow("%s, %s", qPrintable(all[t].fileName),
                              realDisk ? "full tmpfs" : "file-size limit")
                    << t << realDisk;
        }
    }
    void failedWriteKeepsTheOldFile() {
        QFETCH(int, target);
        QFETCH(bool, realDisk);
        const Target t = targets().at(target);
        if (realDisk && m_smallDisk.isEmpty())
            QSKIP("no tmpfs of our own (needs root and a mount namespace)");
        QTemporaryDir scratch;
        const QString folder = realDisk ? m_smallDisk : scratch.path();
        const QString path = QDir(folder).filePath(t.fileName);
        const QString filler = QDir(folder).filePath(QStringLiteral("filler"));
        QString error;
        QVERIFY2(t.save(path, 1, &error), qPrintable(error));
        const QByteArray before = contentOf(path);
        QVERIFY(before.size() > 30);
        {
            std::optional<filefaults::WriteLimit> limit;
            if (realDisk)
                QVERIFY(fillUp(filler));
            else
                QVERIFY(limit.emplace(30).active());
            error.clear();
            QVERIFY(!t.save(path, 20, &error));
        }
        QVERIFY(!error.isEmpty());
        QCOMPARE(contentOf(path), before);
        QFile::remove(filler);
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{t.fileName});  // no leftovers
        error.clear();
        QVERIFY2(t.save(path, 20, &error), qPrintable(error));  // room again: saves as before
        QVERIFY(contentOf(path).size() > before.size());
        QFile::remove(path);
    }

    void saveErrorNamesTheFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("historique.dat"));
        QString error;
        filefaults::WriteLimit full(10);
        QVERIFY(!recordfile::save(path, QByteArray(100, 'x'), &error));
        QVERIFY2(error.startsWith(QStringLiteral("Impossible d'écrire dans %1 : ").arg(path)),
                 qPrintable(error));
        QVERIFY(!QFile::exists(path));
    }

    // The scrambled password is only as private as the file and its folder.
    void settingsFileIsOwnerOnlyOnEveryWrite() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.dat"));
        const mode_t oldMask = ::umask(0);
        SettingsStore store(path);
        StoredSettings s = StoredSettings::defaults(dir.path());
        QVERIFY(saveSettings(store, s, nullptr));
        QCOMPARE(modeOf(path), mode_t(0600));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
        QVERIFY(clearIdentity(store, nullptr));
        ::umask(oldMask);
        QCOMPARE(modeOf(path), mode_t(0600));
    }

    void configFolderIsCreatedOwnerOnly() {
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("home/.config/Brivox"));
        const mode_t oldMask = ::umask(0);
        const bool made = recordfile::makePrivateDir(config);
        ::umask(oldMask);
        QVERIFY(made);
        QCOMPARE(modeOf(config), mode_t(0700));
        // An existing folder is the user's choice: left as it is.
        QVERIFY(::chmod(QFile::encodeName(config).constData(), 0750) == 0);
        QVERIFY(recordfile::makePrivateDir(config));
        QCOMPARE(modeOf(config), mode_t(0750));
    }
};

QTEST_GUILESS_MAIN(TestRecordFiles)
#include "test_recordfiles.moc"
