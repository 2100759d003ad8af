// The settings window over a real store file, with a scripted log-on flow.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "audio/audiodevice.h"
#include "audio/audiodevices.h"
#include "audio/beeper.h"
#include "audio/waveplayer.h"
#include "core/placementfile.h"
#include "core/settings.h"
#include "forms/tformparametres.h"
#include "forms/topendialog.h"
#include "forms/updown.h"
#include "platform/recordfile.h"
#include "platform/settingsstore.h"
#include "support/fakes.h"
#include "support/filefaults.h"

using filefaults::Odd;

namespace {

struct Fixture : WindowContext {
    Fixture() {
        // The bytes are a marker that later checks compare with f.player.Sound to tell which ring
        // file was loaded.
        QFile ringFile(dir.filePath(QStringLiteral("defaut.wav")));
        ringFile.open(QIODevice::WriteOnly);
        ringFile.write("RIFF-default");
        ringFile.close();
        session.OwnAddress = QStringLiteral("127.0.0.9");
    }
    // QVERIFY returns only from this helper if saving fails; the failure is still recorded against
    // the running test. The session is marked as logged in, as it would be after a real log-on.
    void storeIdentity(const QString& nti, const QString& password) {
        StoredSettings s = StoredSettings::defaults(dir.path());
        s.Nti = nti;
        s.Password = password;
        QVERIFY(saveSettings(store, s, nullptr));
        session.LoginAccepted = true;
    }
    // Reads the store back from disk, so checks see what was written rather than the window's own
    // copy of the values.
    StoredSettings stored() { return loadSettings(store, QStringLiteral("/nowhere")); }
};

template <typename T>
T* child(QWidget* w, const char* name) {
    // A missing element ends the run with its name through qFatal, instead of a null pointer
    // failing further down.
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    if (!c)
        qFatal("no element %s", name);
    return c;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as an empty array, so a store that was never created
    // compares equal before and after a failed write.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void typeInto(QLineEdit* e, const QString& text) {
    e->clear();
    // The box is cleared first, so the typed keys replace the text rather than add to it. Real key
    // events are sent so that the window's edit handlers run, and these are what set
    // IdentityChanged.
    QTest::keyClicks(e, text);
}

}  // namespace

class TestSettingsWindow : public QObject {
    Q_OBJECT
private slots:
    void elementsAndCaptions() {
        Fixture f;
        TFormParametres w(f.ctx);
        QCOMPARE(w.windowTitle(), QStringLiteral("Paramètres "));
        auto* pages = child<QTabWidget>(&w, "PageControl1");
        QCOMPARE(pages->count(), 4);
        QCOMPARE(pages->tabText(0), QStringLiteral("Identité"));
        QCOMPARE(pages->tabText(1), QStringLiteral("Sonnerie"));
        QCOMPARE(pages->tabText(2), QStringLiteral("Délai"));
        QCOMPARE(pages->tabText(3), QStringLiteral("Voix"));
        QCOMPARE(pages->currentIndex(), 0);
        const QList<QPair<const char*, QString>> buttons = {
            {"Button6", "Purger"},   {"Button8", "Tester"},
            {"Button2", "..."},      {"Button5", "Sonnerie par défaut"},
            {"Button4", "Tester"},   {"Button1", "&OK"},
            {"Button3", "&Annuler"}, {"Button7", "A&ide"}};
        // Each pair is an object name and the caption it must carry, ampersand shortcut markers
        // included.
        for (const auto& [name, caption] : buttons)
            QCOMPARE(child<QPushButton>(&w, name)->text(), caption);
        QCOMPARE(child<QCheckBox>(&w, "CheckBox1")->text(), QStringLiteral("Activer la sonnerie"));
        QCOMPARE(child<QCheckBox>(&w, "CheckBox2")->text(),
                 QStringLiteral("Activer le PC Speaker"));
        QCOMPARE(child<QLineEdit>(&w, "Edit5")->echoMode(), QLineEdit::Password);
        QVERIFY(child<QLineEdit>(&w, "Edit1")->isReadOnly());
        QVERIFY(child<QLineEdit>(&w, "Edit2")->isReadOnly());
        QVERIFY(child<QPlainTextEdit>(&w, "Memo1")
                    ->toPlainText()
                    .startsWith(QStringLiteral("Ce délai correspond, en secondes")));
        // As the default button, OK responds to Enter.
        QVERIFY(child<QPushButton>(&w, "Button1")->isDefault());
    }

    void showFillsBoxesAndClearsIdentityChanged() {
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        TFormParametres w(f.ctx);
        // The identity is already loaded when the window is constructed, before it is ever shown.
        QCOMPARE(f.identity.Nti, QStringLiteral("4321"));
        w.show();
        QCOMPARE(child<QLineEdit>(&w, "Edit4")->text(), QStringLiteral("4321"));
        QCOMPARE(child<QLineEdit>(&w, "Edit5")->text(), QStringLiteral("pw"));
        QCOMPARE(child<QLineEdit>(&w, "Edit1")->text(),
                 QDir(f.dir.path()).filePath(QStringLiteral("defaut.wav")));
        // With the defaults stored, the delay box shows 15.
        QCOMPARE(child<QLineEdit>(&w, "Edit2")->text(), QStringLiteral("15"));
        QVERIFY(!w.IdentityChanged);
        // One key press in the password box is enough to mark the identity as changed.
        QTest::keyClick(child<QLineEdit>(&w, "Edit5"), Qt::Key_X);
        QVERIFY(w.IdentityChanged);
    }

    // Installed, the default ring is the shipped one: the default-ring button names it,
    // and a stored defaut.wav that is gone falls back to it without a word. Any other
    // missing ring is still told.
    void shippedRing_data() {
        QTest::addColumn<QString>("stored");  // "$" is the fixture's folder
        QTest::addColumn<QString>("used");
        QTest::addColumn<bool>("told");
        QTest::newRow("gone defaut.wav") << "$/old/defaut.wav"
                                         << "$/share/defaut.wav" << false;
        QTest::newRow("gone other ring") << "$/old/autre.wav"
                                         << "$/old/autre.wav" << true;
        QTest::newRow("the shipped one") << "$/share/defaut.wav"
                                         << "$/share/defaut.wav" << false;
    }
    void shippedRing() {
        QFETCH(QString, stored);
        QFETCH(QString, used);
        QFETCH(bool, told);
        Fixture f;
        // A "share" folder holding a shipped defaut.wav is made and set as ctx.ringDir, so the
        // window knows where the shipped ring is.
        QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("share")));
        QFile shipped(f.dir.filePath(QStringLiteral("share/defaut.wav")));
        QVERIFY(shipped.open(QIODevice::WriteOnly));
        shipped.write("RIFF-shipped");
        shipped.close();
        f.ctx.ringDir = f.dir.filePath(QStringLiteral("share"));
        StoredSettings s = StoredSettings::defaults(f.dir.path());
        s.Nti = QStringLiteral("1");
        // QString::replace changes stored in place and also returns it, so the stored path and the
        // row's variable stay the same.
        s.ring.RingFile = stored.replace(QLatin1Char('$'), f.dir.path());
        QVERIFY(saveSettings(f.store, s, nullptr));
        used.replace(QLatin1Char('$'), f.dir.path());

        TFormParametres w(f.ctx);
        // The ring is resolved while the window is constructed. A stored defaut.wav that is gone
        // is replaced by the shipped one without any prompt, while any other missing file produces
        // exactly one prompt.
        QCOMPARE(f.ring.RingFile, used);
        QCOMPARE(f.prompts.asked.size(), told ? 1 : 0);
        if (!told)
            QCOMPARE(f.player.Sound, QByteArray("RIFF-shipped"));
        w.show();
        QCOMPARE(child<QLineEdit>(&w, "Edit1")->text(), used);
        // The default-ring button always points to the shipped file and loads it into the player,
        // whatever was stored.
        child<QPushButton>(&w, "Button5")->click();
        QCOMPARE(child<QLineEdit>(&w, "Edit1")->text(),
                 f.dir.filePath(QStringLiteral("share/defaut.wav")));
        QCOMPARE(f.player.Sound, QByteArray("RIFF-shipped"));
    }

    void okWithoutIdentityChangeWritesAllAndSendsNoLogon() {
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        TFormParametres w(f.ctx);
        w.show();
        child<QCheckBox>(&w, "CheckBox2")->click();  // speaker off
        // A click 2 px below the top edge hits the up arrow, which raises the delay from 15 to 20.
        QTest::mouseClick(child<TUpDown>(&w, "UpDown1"), Qt::LeftButton, {}, QPoint(5, 2));
        child<QPushButton>(&w, "Button1")->click();
        // The identity was not edited, so OK stores the values without any log-on call.
        QVERIFY(f.login.calls.isEmpty());
        QVERIFY(!w.isVisible());
        const StoredSettings s = f.stored();
        QCOMPARE(s.Nti, QStringLiteral("4321"));
        QCOMPARE(s.Password, QStringLiteral("pw"));
        QCOMPARE(s.ring.SpeakerEnabled, false);
        QCOMPARE(s.ring.RingDelay, 20);
        // The new delay is both written to the store and applied to the live ring settings.
        QCOMPARE(f.ring.RingDelay, 20);
    }

    // The datagram duration: stored beside the six values, taken at
    // creation, written by OK only, and left alone by writers of the six.
    void datagramDuration_data() {
        QTest::addColumn<int>("stored");  // 0: none
        QTest::addColumn<int>("shown");
        // With nothing stored, 40 is shown. A stored 55 is not one of the six choices, so 40 is
        // shown for it too, while 1000 is kept as it is.
        QTest::newRow("none stored") << 0 << 40;
        QTest::newRow("compatible") << 1000 << 1000;
        QTest::newRow("not one of the list") << 55 << 40;
    }
    void datagramDuration() {
        QFETCH(int, stored);
        QFETCH(int, shown);
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        if (stored) {
            // The value is written directly under DUREEPAQUET beside the six values that
            // saveSettings handles, the way an earlier OK would have left it.
            f.store.open(true);
            f.store.writeInteger(QStringLiteral("DUREEPAQUET"), stored);
            QVERIFY(f.store.flush());
        }
        TFormParametres w(f.ctx);
        QCOMPARE(f.session.DatagramMs, shown);
        w.show();
        auto* combo = child<QComboBox>(&w, "ComboDuree");
        QCOMPARE(combo->currentData().toInt(), shown);
        QCOMPARE(combo->count(), 6);
        // findData looks the choice up by its item data, in milliseconds, rather than by its
        // visible text.
        combo->setCurrentIndex(combo->findData(200));
        child<QPushButton>(&w, "Button3")->click();  // Annuler: nothing changes
        QCOMPARE(f.session.DatagramMs, shown);
        // Showing the window again puts the combo back to the value in force, discarding the
        // choice that Annuler dropped.
        w.show();
        QCOMPARE(combo->currentData().toInt(), shown);
        combo->setCurrentIndex(combo->findData(200));
        child<QPushButton>(&w, "Button1")->click();
        QCOMPARE(f.session.DatagramMs, 200);
        QCOMPARE(loadDatagramMs(f.store), 200);
        // Saving the six (as the login dialog does) keeps it.
        QVERIFY(saveSettings(f.store, f.stored(), nullptr));
        QCOMPARE(loadDatagramMs(f.store), 200);
        QCOMPARE(f.stored().Nti, QStringLiteral("4321"));
    }

    // The sound devices: "Par défaut" first, a stored device that is not
    // there listed greyed out and used meanwhile as the default; OK stores
    // and applies the choice, Annuler neither.
    void soundDevices() {
        using audio::DeviceChoice;
        using Role = DeviceChoice::Role;
        // The process-wide audio backend is switched to the one built from the "null" spec. With
        // it, the microphone list holds only "Par défaut", so no real device appears in the lists.
        const auto saved = AudioBackend::processDefault();
        AudioBackend::setProcessDefault(AudioBackend::fromSpec(QStringLiteral("null"), nullptr));
        // DeviceChoice::instance() is shared by the whole process. The guard restores the backend
        // and clears the three chosen roles, so the choices made here do not reach later tests.
        const auto restore = qScopeGuard([&] {
            AudioBackend::setProcessDefault(saved);
            for (Role r : {Role::Microphone, Role::Speaker, Role::Ring})
                DeviceChoice::instance().setChosen(r, {});
        });
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        f.store.open(true);
        // HAUTPARLEUR stores a speaker name that the backend does not list, so it counts as
        // absent.
        f.store.writeString(QStringLiteral("HAUTPARLEUR"), "casque_usb");
        QVERIFY(f.store.flush());
        TFormParametres w(f.ctx);
        // The stored choice is applied when the window is constructed, even though the device is
        // not there.
        QCOMPARE(DeviceChoice::instance().chosen(Role::Speaker), QStringLiteral("casque_usb"));
        w.show();
        const auto items = [&](const char* name) {
            auto* combo = child<QComboBox>(&w, name);
            QStringList out;
            for (int i = 0; i < combo->count(); ++i)
                out << combo->itemText(i);
            return out;
        };
        auto* mic = child<QComboBox>(&w, "ComboMicro");
        auto* speaker = child<QComboBox>(&w, "ComboHautParleur");
        auto* ring = child<QComboBox>(&w, "ComboSonnerie");
        QCOMPARE(items("ComboMicro"), QStringList{"Par défaut"});
        QCOMPARE(items("ComboHautParleur"), (QStringList{"Par défaut", "casque_usb (absent)"}));
        QCOMPARE(speaker->currentIndex(), 1);
        const auto* model = qobject_cast<QStandardItemModel*>(speaker->model());
        // The absent entry stays current but is disabled in the model, so the user cannot pick it
        // again once they have moved away from it.
        QVERIFY(model && !model->item(1)->isEnabled() && model->item(0)->isEnabled());
        // The ring list gets an extra first entry, "Comme le haut-parleur", which is selected when
        // nothing is stored for the ring.
        QCOMPARE(items("ComboSonnerie"), (QStringList{"Comme le haut-parleur", "Par défaut"}));
        QCOMPARE(ring->currentIndex(), 0);
        QCOMPARE(mic->currentIndex(), 0);

        speaker->setCurrentIndex(0);
        ring->setCurrentIndex(1);
        // Annuler leaves both the shared device choice and the store at casque_usb.
        child<QPushButton>(&w, "Button3")->click();  // Annuler
        QCOMPARE(DeviceChoice::instance().chosen(Role::Speaker), QStringLiteral("casque_usb"));
        QCOMPARE(loadAudioDevices(f.store).speaker, QStringLiteral("casque_usb"));
        w.show();
        QCOMPARE(speaker->currentIndex(), 1);
        QCOMPARE(ring->currentIndex(), 0);

        speaker->setCurrentIndex(0);
        ring->setCurrentIndex(1);
        child<QPushButton>(&w, "Button1")->click();
        const AudioDeviceNames stored = loadAudioDevices(f.store);
        // Speaker "Par défaut" is stored as an empty name. Ring "Par défaut" (index 1) is stored
        // as "@DEFAULT_SINK@", which keeps it apart from index 0, following the speaker.
        QCOMPARE(stored, (AudioDeviceNames{QString(), QString(), "@DEFAULT_SINK@"}));
        QCOMPARE(DeviceChoice::instance().chosen(Role::Speaker), QString());
        QCOMPARE(DeviceChoice::instance().device(Role::Ring), QStringLiteral("@DEFAULT_SINK@"));
        // Saving the six (as the login dialog does) keeps them.
        QVERIFY(saveSettings(f.store, f.stored(), nullptr));
        QCOMPARE(loadAudioDevices(f.store), stored);
    }

    // Echo cancellation: on unless stored off, taken at creation, written
    // by OK only, beside the six values.
    void echoCancellation_data() {
        // -1 means no ANNULATIONECHO key is written, and the default then shows as on.
        QTest::addColumn<int>("stored");  // -1: none
        QTest::addColumn<bool>("shown");
        QTest::newRow("none stored") << -1 << true;
        QTest::newRow("off") << 0 << false;
        QTest::newRow("on") << 1 << true;
    }
    void echoCancellation() {
        QFETCH(int, stored);
        QFETCH(bool, shown);
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        if (stored >= 0) {
            f.store.open(true);
            f.store.writeInteger(QStringLiteral("ANNULATIONECHO"), stored);
            QVERIFY(f.store.flush());
        }
        TFormParametres w(f.ctx);
        QCOMPARE(f.session.EchoCancellation, shown);
        w.show();
        auto* box = child<QCheckBox>(&w, "CheckAnnulationEcho");
        QCOMPARE(box->text(), QStringLiteral("Annulation d'écho"));
        QCOMPARE(box->isChecked(), shown);
        box->setChecked(!shown);
        child<QPushButton>(&w, "Button3")->click();  // Annuler: nothing changes
        QCOMPARE(f.session.EchoCancellation, shown);
        w.show();
        QCOMPARE(box->isChecked(), shown);
        box->setChecked(!shown);
        child<QPushButton>(&w, "Button1")->click();
        // Only OK changes the live session value and the stored one; the saveSettings call that
        // follows must leave the stored value as it is.
        QCOMPARE(f.session.EchoCancellation, !shown);
        QCOMPARE(loadEchoCancellation(f.store), !shown);
        QVERIFY(saveSettings(f.store, f.stored(), nullptr));
        QCOMPARE(loadEchoCancellation(f.store), !shown);
    }

    void okWithNewIdentityLogsOnOnceThenWrites() {
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        TFormParametres w(f.ctx);
        w.show();
        typeInto(child<QLineEdit>(&w, "Edit4"), QStringLiteral("555"));
        // The ampersand checks that the password is sent and stored exactly as typed.
        typeInto(child<QLineEdit>(&w, "Edit5"), QStringLiteral("new&pw"));
        child<QPushButton>(&w, "Button1")->click();
        // An edited identity brings exactly one logon call with the typed NTI and password before
        // anything is written.
        QCOMPARE(f.login.calls.size(), 1);
        QCOMPARE(f.login.calls[0].what, QStringLiteral("logon"));
        QCOMPARE(f.login.calls[0].nti, QStringLiteral("555"));
        QCOMPARE(f.login.calls[0].password, QStringLiteral("new&pw"));
        QCOMPARE(f.stored().Nti, QStringLiteral("555"));
        QCOMPARE(f.stored().Password, QStringLiteral("new&pw"));
    }

    void okRefusedAndProgramEndingWritesNothing() {
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        // The fake login refuses and reports that the program is ending, so the log-on loop must
        // stop after one pass.
        f.login.accept = false;
        f.login.ending = true;
        TFormParametres w(f.ctx);
        w.show();
        typeInto(child<QLineEdit>(&w, "Edit4"), QStringLiteral("9"));
        child<QPushButton>(&w, "Button1")->click();
        QCOMPARE(f.login.loginLoops, 1);
        // A refused log-on writes nothing, and the handler does not close the window.
        QCOMPARE(f.stored().Nti, QStringLiteral("4321"));
        QVERIFY(w.isVisible());  // not closed by the handler
    }

    void cancelKeepsValuesButRemembersTheEdit() {
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        TFormParametres w(f.ctx);
        w.show();
        typeInto(child<QLineEdit>(&w, "Edit4"), QStringLiteral("999"));
        child<QPushButton>(&w, "Button3")->click();
        QCOMPARE(f.identity.Nti, QStringLiteral("4321"));
        // Annuler discards the typed NTI but leaves IdentityChanged set.
        QVERIFY(w.IdentityChanged);
        QVERIFY(!w.isVisible());
        w.show();
        // Showing the window again refills the boxes from the values in force, so 999 is gone.
        QCOMPARE(child<QLineEdit>(&w, "Edit4")->text(), QStringLiteral("4321"));
    }

    void delayArrowsStopAtBoundsInStepsOfFive() {
        Fixture f;
        TFormParametres w(f.ctx);
        w.show();
        auto* arrows = child<TUpDown>(&w, "UpDown1");
        auto* edit = child<QLineEdit>(&w, "Edit2");
        // The two points lie 2 px inside the top and bottom edges of the arrows, one on each
        // arrow.
        const QPoint up(5, 2), down(5, arrows->height() - 2);
        QStringList seen;
        for (int i = 0; i < 8; ++i) {
            QTest::mouseClick(arrows, Qt::LeftButton, {}, up);
            seen << edit->text();
        }
        // Starting at 15 and moving in steps of 5, eight clicks up give 20 to 45, and the last two
        // stay at 45, the upper bound.
        QCOMPARE(seen, (QStringList{"20", "25", "30", "35", "40", "45", "45", "45"}));
        for (int i = 0; i < 9; ++i)
            QTest::mouseClick(arrows, Qt::LeftButton, {}, down);
        QCOMPARE(edit->text(), QStringLiteral("10"));
    }

    void checkBoxesEnableTheirControls() {
        Fixture f;
        TFormParametres w(f.ctx);
        w.show();
        auto* ring = child<QCheckBox>(&w, "CheckBox1");
        auto* speaker = child<QCheckBox>(&w, "CheckBox2");
        // Unchecking the ring disables its four controls and checking it again enables them;
        // turning the speaker off disables its test button.
        ring->click();
        for (const char* name : {"Edit1", "Button2", "Button4", "Button5"})
            QVERIFY2(!child<QWidget>(&w, name)->isEnabled(), name);
        ring->click();
        for (const char* name : {"Edit1", "Button2", "Button4", "Button5"})
            QVERIFY2(child<QWidget>(&w, name)->isEnabled(), name);
        speaker->click();
        QVERIFY(!child<QWidget>(&w, "Button8")->isEnabled());
    }

    void ringTestPlaysOnceThenOkOrCancelLoopsAgain_data() {
        QTest::addColumn<QString>("closer");
        QTest::newRow("OK") << "Button1";
        QTest::newRow("Annuler") << "Button3";
    }
    void ringTestPlaysOnceThenOkOrCancelLoopsAgain() {
        QFETCH(QString, closer);
        Fixture f;
        f.storeIdentity(QStringLiteral("1"), QString());
        // Loop is set before the test so the checks can show that the test play is forced to play
        // once and that looping is put back afterwards.
        f.player.Loop = true;
        TFormParametres w(f.ctx);
        w.show();
        QSignalSpy started(&f.player, &TWavePlayer::started);
        child<QPushButton>(&w, "Button4")->click();
        QCOMPARE(started.size(), 1);
        QCOMPARE(started[0][0].toBool(), false);  // once, not looping
        // Once the click returns, the player is expected to be idle again.
        QVERIFY(!f.player.Active());
        child<QPushButton>(&w, closer.toLatin1().constData())->click();
        // Closing with either OK or Annuler leaves the player looping again.
        QVERIFY(f.player.Loop);
    }

    void speakerTestPlaysTheDefaultTune() {
        Fixture f;
        TFormParametres w(f.ctx);
        w.show();
        QSignalSpy tones(&f.beeper, &TBeeper::toneQueued);
        child<QPushButton>(&w, "Button8")->click();
        QCOMPARE(tones.size(), 3);
        // Three tones are queued, and the first one's first argument must be 932.
        QCOMPARE(tones[0][0].value<uint16_t>(), uint16_t(932));
    }

    void ringFileChoiceLoadsAtOnceAndCancelRestores() {
        Fixture f;
        f.storeIdentity(QStringLiteral("1"), QString());
        TFormParametres w(f.ctx);
        // The stored defaut.wav is loaded into the player as the window is constructed.
        QCOMPARE(f.player.Sound, QByteArray("RIFF-default"));
        const QString other = f.dir.filePath(QStringLiteral("autre.wav"));
        QFile o(other);
        QVERIFY(o.open(QIODevice::WriteOnly));
        o.write("RIFF-other");
        o.close();
        // The chooser replaces the file dialog with a function that returns the path. It is
        // cleared right after the click so that later code gets the normal dialog.
        TOpenDialog::setChooser([other](const TOpenDialog&) { return other; });
        w.show();
        child<QPushButton>(&w, "Button2")->click();
        TOpenDialog::setChooser({});
        QCOMPARE(child<QLineEdit>(&w, "Edit1")->text(), other);
        QCOMPARE(f.player.Sound, QByteArray("RIFF-other"));
        // The chosen file plays at once, but the ring settings keep the old path until OK.
        QCOMPARE(f.ring.RingFile, QDir(f.dir.path()).filePath(QStringLiteral("defaut.wav")));
        child<QPushButton>(&w, "Button3")->click();
        // Annuler reloads the sound that was in force before the choice.
        QCOMPARE(f.player.Sound, QByteArray("RIFF-default"));
    }

    // A device never ends and a FIFO blocks an ordinary open: neither may stop start-up.
    void unreadableRingFileIsReportedAndKeepsTheSound_data() {
        // -1 leaves the file missing; the other rows make it one of the odd file kinds from
        // filefaults.
        QTest::addColumn<int>("kind");  // -1: missing
        QTest::newRow("missing") << -1;
        for (Odd kind : {Odd::Fifo, Odd::Device, Odd::Folder, Odd::Oversized})
            QTest::newRow(filefaults::name(kind)) << int(kind);
    }
    void unreadableRingFileIsReportedAndKeepsTheSound() {
        QFETCH(int, kind);
        Fixture f;
        f.player.Sound = "built-in";
        f.storeIdentity(QStringLiteral("1"), QString());
        StoredSettings s = f.stored();
        s.ring.RingFile = f.dir.filePath(QStringLiteral("sonnerie.wav"));
        if (kind >= 0)
            QVERIFY(filefaults::make(Odd(kind), s.ring.RingFile, recordfile::kRingMaxBytes + 1));
        QVERIFY(saveSettings(f.store, s, nullptr));
        TFormParametres w(f.ctx);
        // Whatever kind of file it is, loading fails without blocking construction: the player
        // keeps its sound and one error prompt names the path.
        QCOMPARE(f.player.Sound, QByteArray("built-in"));
        QCOMPARE(f.prompts.asked.size(), 1);
        QCOMPARE(f.prompts.asked[0].text,
                 QStringLiteral("Impossible d'ouvrir le fichier %1").arg(s.ring.RingFile));
        QCOMPARE(f.prompts.asked[0].kind, Prompts::Kind::Error);
    }

    // A store that cannot be written, or a write cut short by a full disk: the old store
    // stays whole and the window stays open with the error.
    void failedWriteKeepsTheWindowOpen_data() {
        QTest::addColumn<bool>("folderMissing");
        QTest::newRow("folder missing") << true;
        QTest::newRow("disk full") << false;
    }
    void failedWriteKeepsTheWindowOpen() {
        QFETCH(bool, folderMissing);
        Fixture f;
        QTemporaryDir gone;
        // The store's path lies under folders that do not exist, so it can never be written.
        SettingsStore broken(gone.filePath(QStringLiteral("no/such/settings.dat")));
        if (folderMissing)
            f.ctx.store = &broken;
        else
            f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        const QByteArray before = readAll(f.ctx.store->filePath());
        // Set in both branches, because the missing-folder branch skips storeIdentity, which would
        // otherwise mark the log-on as accepted.
        f.session.LoginAccepted = true;
        TFormParametres w(f.ctx);
        w.show();
        QSignalSpy accepted(&w, &QDialog::accepted);
        {
            // The write limit applies only inside this block, so the reads after it are not
            // limited.
            filefaults::WriteLimit full(16);
            child<QPushButton>(&w, "Button1")->click();
        }
        QVERIFY(w.isVisible());
        QVERIFY(accepted.isEmpty());
        // The last prompt names the NTI key, and the store's bytes must be exactly as they were.
        QCOMPARE(f.prompts.asked.last().text,
                 QStringLiteral("Échec à la définition des données pour 'NTI'"));
        QCOMPARE(readAll(f.ctx.store->filePath()), before);
        if (!folderMissing)
            QCOMPARE(f.stored().Nti, QStringLiteral("4321"));
    }

    void purgeAnsweredNoChangesNothing() {
        Fixture f;
        f.storeIdentity(QStringLiteral("4321"), QStringLiteral("pw"));
        TFormParametres w(f.ctx);
        w.show();
        // The fake's queued answer decides the confirmation without a real box being shown.
        f.prompts.answers = {Prompts::Answer::No};
        child<QPushButton>(&w, "Button6")->click();
        QCOMPARE(f.prompts.asked[0].text,
                 QStringLiteral("Êtes-vous sûr de vouloir purger le NTI et le mot de passe ?"));
        QCOMPARE(f.prompts.asked[0].buttons, Prompts::Buttons::YesNo);
        QVERIFY(f.login.calls.isEmpty());
        QCOMPARE(f.stored().Nti, QStringLiteral("4321"));
    }

    void purgeAnsweredYesForgetsIdentityOnly() {
        Fixture f;
        StoredSettings s = StoredSettings::defaults(f.dir.path());
        s.Nti = QStringLiteral("4321");
        s.Password = QStringLiteral("pw");
        // The delay and ring values differ from the defaults so the checks can show that the purge
        // keeps them.
        s.ring.RingDelay = 40;
        s.ring.RingEnabled = false;
        QVERIFY(saveSettings(f.store, s, nullptr));
        f.session.LoginAccepted = true;
        TFormParametres w(f.ctx);
        w.show();
        f.prompts.answers = {Prompts::Answer::Yes};
        f.login.accept = false;
        // The ending flag makes the second log-on leave its loop after one pass.
        f.login.ending = true;  // the login dialog is left through "quit"
        child<QPushButton>(&w, "Button6")->click();
        // The purge first logs off the old NTI, then starts a logon with an empty identity; the
        // store ends with no NTI or password and the ring values untouched.
        QCOMPARE(f.login.calls.size(), 2);
        QCOMPARE(f.login.calls[0].what, QStringLiteral("logoff"));
        QCOMPARE(f.login.calls[0].nti, QStringLiteral("4321"));
        QCOMPARE(f.login.calls[1].what, QStringLiteral("logon"));
        QVERIFY(f.login.calls[1].nti.isEmpty());
        QVERIFY(f.identity.Nti.isEmpty());
        const StoredSettings back = f.stored();
        QVERIFY(back.Nti.isEmpty());
        QVERIFY(back.Password.isEmpty());
        QCOMPARE(back.ring.RingDelay, 40);
        QCOMPARE(back.ring.RingEnabled, false);
    }
};

QTEST_MAIN(TestSettingsWindow)
#include "test_settingswindow.moc"
