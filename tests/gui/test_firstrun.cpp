// The first-run window: its texts, and the sign-up address that works
// without a browser.
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "forms/tinscription.h"
#include "support/fakes.h"

class TestFirstRun : public QObject {
    Q_OBJECT
private slots:
    void showsTheSignUpAddressToCopy() {
        WindowContext f;
        f.ctx.directoryUrl = QStringLiteral("http://198.18.0.5:8711");
        TInscription form(f.ctx, [] {});
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowTitle(), QStringLiteral("Inscription"));
        auto* later = form.findChild<QPushButton*>(QStringLiteral("Annuler"));
        QVERIFY(later);
        QCOMPARE(later->text(), QStringLiteral("Je m'inscrirai plus tard... (quitter)"));

        const QString address = QStringLiteral("http://198.18.0.5:8711/telephone/inscription.asp");
        QCOMPARE(form.Adresse->text(), address);
        QVERIFY(form.Adresse->isVisible());
        QVERIFY(form.Adresse->isReadOnly());
        // Selectable by hand: a read-only field still takes a selection.
        form.Adresse->selectAll();
        QCOMPARE(form.Adresse->selectedText(), address);
        form.Adresse->deselect();

        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        auto* copy = form.findChild<QPushButton*>(QStringLiteral("Copier"));
        QVERIFY(copy);
        QVERIFY(copy->isVisible());
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), address);
        // Copying neither closes the window nor ends anything.
        QVERIFY(form.isVisible());
        QVERIFY(!f.login.ending);
    }
};

QTEST_MAIN(TestFirstRun)
#include "test_firstrun.moc"
