// The format chooser window: its caption and preset, Enter confirms (as the
// main window's timer does), Escape cancels.

#include "forms/tacmdialog.h"

#include <QApplication>
#include <QComboBox>
#include <QTest>
#include <QTimer>

// Drives the modal TACMDialog::ChooseFormat with a zero-delay timer that waits for the active
// modal widget, records its caption and both combo boxes' texts, then presses a key. ChooseFormat
// gives the chosen format after Return and nullptr after Escape.
class TestTacmDialogGui : public QObject {
    Q_OBJECT

    // Presses key in the modal chooser once it is up.
    static void pressWhenShown(Qt::Key key, QString* caption, QStringList* shown) {
        // The timer fires inside the dialog's modal event loop; until the dialog is up it
        // schedules itself again. The captured pointers point at the test's locals, which stay
        // alive while ChooseFormat blocks.
        QTimer::singleShot(0, [=] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w)
                return pressWhenShown(key, caption, shown);
            *caption = w->windowTitle();
            *shown = {w->findChild<QComboBox*>("ComboFormatTag")->currentText(),
                      w->findChild<QComboBox*>("ComboFormat")->currentText()};
            QTest::keyClick(w, key);
        });
    }

private slots:
    void enterConfirmsPreset() {
        TACMFormatChooser window;
        TACMDialog dlg;
        dlg.setChooser(&window);
        QString caption;
        QStringList shown;
        pressWhenShown(Qt::Key_Return, &caption, &shown);
        const CodecFormat* f = dlg.ChooseFormat();
        QVERIFY(f);
        QCOMPARE(*f, CodecFormat());
        QCOMPARE(caption, QString("Sélection du son"));
        QCOMPARE(shown, (QStringList{"GSM 6.10", "8 000 Hz; Mono"}));
        QCOMPARE(window.objectName(), QString("TACMDialog"));
    }

    void escapeCancels() {
        TACMFormatChooser window;
        TACMDialog dlg;
        dlg.setChooser(&window);
        QString caption;
        QStringList shown;
        pressWhenShown(Qt::Key_Escape, &caption, &shown);
        QCOMPARE(dlg.ChooseFormat(), nullptr);
    }
};

QTEST_MAIN(TestTacmDialogGui)
#include "test_tacmdialog_gui.moc"
