// The settings window's ring and speaker buttons with the real player and
// beeper: the null audio backend keeps the player's timing, a recording tone
// output takes the beeper's tones.

#include "core/placementfile.h"
#include "core/settings.h"
#include "forms/tformparametres.h"
#include "gui/fakes.h"
#include "platform/audiodevice.h"
#include "platform/settingsstore.h"
#include "platform/simplesound.h"
#include "platform/toneoutput.h"
#include "voice/beeper.h"
#include "voice/waveplayer.h"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Builds a client context around a real player and beeper, with a temporary folder holding the
// settings, the window placement and the ring file. The member order matters: store and placement
// read dir, and login reads session, in their initialisers.
struct Fixture {
    QTemporaryDir dir;
    ClientSession session;
    RingSettings ring;
    SettingsStore store{dir.filePath(QStringLiteral("settings.dat"))};
    PlacementFile placement{dir.filePath(QStringLiteral("Brivox.ini"))};
    TWavePlayer player;
    TBeeper beeper;
    // Records the tones the beeper is asked to play, so the speaker test can count and inspect
    // them without a sound device.
    std::shared_ptr<RecordingTone> tones = std::make_shared<RecordingTone>();
    RecordingPrompts prompts;
    FakeLoginFlow login{session};
    ClientContext ctx;

    Fixture() {
        // Copies the shipped wave file into the working folder so that the player has a ring sound
        // to load.
        QFile::copy(QStringLiteral(BRIVOX_SOURCE_DIR "/resources/defaut.wav"),
                    dir.filePath(QStringLiteral("defaut.wav")));
        beeper.setToneOutput(tones);
        // Looping is switched on here so the ring test can check that a one-shot test play does
        // not leave it off.
        player.Loop = true;
        player.StopOthers = true;
        ctx.session = &session;
        ctx.ring = &ring;
        ctx.store = &store;
        ctx.ringPlayer = &player;
        ctx.beeper = &beeper;
        ctx.prompts = &prompts;
        ctx.login = &login;
        ctx.workingDir = dir.path();
        TPersistentForm::setPlacementFile(&placement);
        StoredSettings s = StoredSettings::defaults(dir.path());
        s.Nti = QStringLiteral("1");
        saveSettings(store, s, nullptr);
        session.LoginAccepted = true;
    }
};

QPushButton* button(QWidget* w, const char* name) {
    return w->findChild<QPushButton*>(QString::fromLatin1(name));
}

}  // namespace

class TestRingWiring : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        // The null backend keeps the player's timing without a sound device, and it is set once
        // for the whole process before any test plays.
        AudioBackend::setProcessDefault(AudioBackend::fromSpec(QStringLiteral("null"), &error));
    }
    // Stops whatever sound a test left playing, since the ring test lets its one-shot sound end by
    // itself; the next test then starts with SimpleSound idle.
    void cleanup() { SimpleSound::instance().stop(); }

    void ringTestPlaysOnceThenTheLoopIsBack_data() {
        QTest::addColumn<QString>("closer");
        // Each row closes the window with a different button, OK or Annuler, and the loop must
        // come back either way.
        QTest::newRow("OK") << "Button1";
        QTest::newRow("Annuler") << "Button3";
    }
    void ringTestPlaysOnceThenTheLoopIsBack() {
        QFETCH(QString, closer);
        Fixture f;
        TFormParametres w(f.ctx);
        QVERIFY(simplesound::parse(f.player.Sound, nullptr));  // the ring file, loaded
        w.show();
        // Button4 plays the ring once: the sound is playing but not looping, and the player itself
        // is not marked active.
        button(&w, "Button4")->click();
        QVERIFY(SimpleSound::instance().isPlaying());
        QVERIFY(!SimpleSound::instance().isLooping());
        QVERIFY(!f.player.Active());
        // Active is already false: the test sound is left to end by itself.
        button(&w, closer.toLatin1().constData())->click();
        QVERIFY(f.player.Loop);
        // Reactivating the player must ring in a loop again, which shows the one-shot test left
        // Loop set.
        f.player.setActive(true);  // the next call rings in a loop
        QVERIFY(f.player.Active());
        QVERIFY(SimpleSound::instance().isLooping());
    }

    void speakerTestPlaysOk() {
        Fixture f;
        f.ring.SpeakerEnabled = true;
        TFormParametres w(f.ctx);
        w.show();
        QPushButton* b = button(&w, "Button8");
        // The button is enabled by hand, so the test does not rely on the window's own rule for
        // enabling it.
        b->setEnabled(true);
        b->click();
        // Waits up to 5000 ms for three tones to start. The third one is expected at 1046 Hz.
        QVERIFY(f.tones->waitForStarted(3, 5000));
        QTRY_COMPARE(f.tones->steps().size(), 3);
        QCOMPARE(f.tones->steps()[2].hz, uint16_t(1046));
    }
};

QTEST_MAIN(TestRingWiring)
#include "test_ring_wiring.moc"
