// Window placement and chosen properties through the placement file.
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/placementfile.h"
#include "forms/topendialog.h"
#include "forms/tpersistentform.h"

namespace {

// A window shaped like the real ones: a named panel, an unnamed panel, two
// check boxes and a file dialog.
class Window : public TPersistentForm {
public:
    // The name handed to TPersistentForm becomes the section header in the placement file, as the
    // round trip expects "[FormParametres]" there.
    Window() : TPersistentForm(QStringLiteral("FormParametres")) {
        resize(300, 200);
        panel = new QFrame(this);
        panel->setObjectName(QStringLiteral("Panel5"));
        // IsPropertySaved is asked with this componentClass value. The round trip expects a
        // TPanel's Left, Top, Width and Height to be written and restored.
        panel->setProperty("componentClass", QStringLiteral("TPanel"));
        panel->setGeometry(4, 4, 100, 50);
        // This panel has no object name, so its keys start with a bare dot: the round trip looks
        // for ".Top=60" at the start of a line.
        stats = new QFrame(this);
        stats->setProperty("componentClass", QStringLiteral("TPanel"));
        stats->setGeometry(4, 60, 100, 40);
        box1 = new QCheckBox(this);
        box1->setObjectName(QStringLiteral("CheckBox1"));
        box1->setProperty("componentClass", QStringLiteral("TCheckBox"));
        // Starting checked lets the round trip show an unchecked box being written as FALSE and
        // restored.
        box1->setChecked(true);
        box2 = new QCheckBox(this);
        box2->setObjectName(QStringLiteral("CheckBox2"));
        box2->setProperty("componentClass", QStringLiteral("TCheckBox"));
        // The name passed here becomes the key prefix for the dialog's values, as in
        // "WavOpenDialog.FileName".
        dialog = new TOpenDialog(QStringLiteral("WavOpenDialog"), this);
    }
    QFrame* panel;
    QFrame* stats;
    QCheckBox* box1;
    QCheckBox* box2;
    TOpenDialog* dialog;
};

}  // namespace

class TestPersistentForm : public QObject {
    Q_OBJECT
private slots:
    // The rows show that class and property names match without regard to case. Checked is kept on
    // both check boxes and radio buttons, and FileName on open dialogs. A panel's geometry is
    // kept, but not a check box's, and a caption is not kept.
    void propertySelection_data() {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("prop");
        QTest::addColumn<bool>("saved");
        QTest::newRow("Checked on any class") << "TCheckBox"
                                              << "Checked" << true;
        QTest::newRow("checked, other case") << "TRadioButton"
                                             << "checked" << true;
        QTest::newRow("FileName") << "TOpenDialog"
                                  << "FileName" << true;
        QTest::newRow("panel Top") << "TPanel"
                                   << "Top" << true;
        QTest::newRow("panel width, other case") << "tpanel"
                                                 << "WIDTH" << true;
        QTest::newRow("Top of a check box") << "TCheckBox"
                                            << "Top" << false;
        QTest::newRow("Caption") << "TPanel"
                                 << "Caption" << false;
    }
    // The window is only built so that IsPropertySaved can be called on it; nothing in it is
    // changed first.
    void propertySelection() {
        QFETCH(QString, cls);
        QFETCH(QString, prop);
        Window w;
        QTEST(w.IsPropertySaved(cls, prop), "saved");
    }

    void firstStartThenRoundTrip() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Brivox.ini"));
        PlacementFile file(path);
        // The file does not exist yet, so loading leaves nothing to restore and the designed size
        // must survive restorePlacement.
        file.load();  // no file yet
        // The placement file is set for every TPersistentForm, not just one window, so each test
        // clears it at the end before the local PlacementFile is destroyed.
        TPersistentForm::setPlacementFile(&file);
        {
            Window w;
            w.restorePlacement();
            QCOMPARE(w.size(), QSize(300, 200));  // designed values kept
            w.move(40, 30);
            w.panel->setGeometry(6, 7, 120, 60);
            w.box1->setChecked(false);
            w.box2->setChecked(true);
            w.dialog->FileName = QStringLiteral("/music/sonnerie.wav");
            // A window it owns keeps its components to itself.
            auto* owned = new QDialog(&w);
            auto* foreign = new QFrame(owned);
            foreign->setObjectName(QStringLiteral("OwnedPanel"));
            foreign->setProperty("componentClass", QStringLiteral("TPanel"));
            // savePlacement fills the in-memory PlacementFile only. The file reaches disk at
            // file.save(), after w has been destroyed by the closing brace.
            w.savePlacement();
        }
        QVERIFY(file.save());
        QFile raw(path);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        const QByteArray text = raw.readAll();
        // Every expected line ends in CRLF, so the writer must use those endings whatever the
        // platform.
        QVERIFY(text.contains("[FormParametres]\r\n"));
        QVERIFY(text.contains("CheckBox1.Checked=FALSE\r\n"));
        QVERIFY(text.contains("CheckBox2.Checked=TRUE\r\n"));
        QVERIFY(text.contains("Panel5.Left=6\r\n"));
        QVERIFY(text.contains("Panel5.Height=60\r\n"));
        // The leading CRLF pins ".Top=60" to the start of a line, which proves that the unnamed
        // panel's key has an empty name before the dot.
        QVERIFY(text.contains("\r\n.Top=60\r\n"));  // the unnamed panel
        QVERIFY(text.contains("WavOpenDialog.FileName=/music/sonnerie.wav\r\n"));
        QVERIFY(!text.contains("WavOpenDialog.InitialDir"));  // empty: not written
        QVERIFY(!text.contains("OwnedPanel"));

        // A second PlacementFile reads the saved file back, so the restore below depends only on
        // what reached disk.
        PlacementFile again(path);
        again.load();
        TPersistentForm::setPlacementFile(&again);
        Window w;
        w.restorePlacement();
        QCOMPARE(w.pos(), QPoint(40, 30));
        QCOMPARE(w.panel->geometry(), QRect(6, 7, 120, 60));
        QVERIFY(!w.box1->isChecked());
        QVERIFY(w.box2->isChecked());
        QCOMPARE(w.dialog->FileName, QStringLiteral("/music/sonnerie.wav"));
        TPersistentForm::setPlacementFile(nullptr);
    }

    void storedValuesThatAreNotApplied() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Brivox.ini"));
        QFile raw(path);
        QVERIFY(raw.open(QIODevice::WriteOnly));
        // Each key tests one parsing rule: a zero, a hexadecimal number, text that is not a
        // number, booleans not written in capitals, and an empty value.
        raw.write(
            "[FormParametres]\r\nLeft=0\r\nTop=0x20\r\nWidth=abc\r\n"
            "CheckBox1.Checked=False\r\nCheckBox2.Checked=true\r\nPanel5.Left=\r\n");
        raw.close();
        PlacementFile file(path);
        file.load();
        TPersistentForm::setPlacementFile(&file);
        Window w;
        w.move(77, 5);
        w.restorePlacement();
        // Left=0 is in the file, yet x stays at 77 from the move above, so a stored zero is
        // treated as absent.
        QCOMPARE(w.x(), 77);            // a stored 0 is not applied
        // "0x20" is read as hexadecimal: 2×16 = 32.
        QCOMPARE(w.y(), 32);            // hexadecimal is read
        QCOMPARE(w.width(), 300);       // not a number: kept
        QVERIFY(w.box1->isChecked());   // "False" is not "FALSE"
        QVERIFY(!w.box2->isChecked());  // "true" is not "TRUE"
        QCOMPARE(w.panel->x(), 4);      // empty value: unchanged
        TPersistentForm::setPlacementFile(nullptr);
    }
};

QTEST_MAIN(TestPersistentForm)
#include "test_persistentform.moc"
