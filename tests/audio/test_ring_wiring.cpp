// The settings window's ring and speaker buttons with the real player and
// beeper: the null audio backend keeps the player's timing, a recording tone
// output takes the beeper's tones.

#include "audio/audiodevice.h"
#include "audio/beeper.h"
#include "audio/simplesound.h"
#include "audio/toneoutput.h"
#include "audio/waveplayer.h"
#include "core/placementfile.h"
#include "core/settings.h"
#include "forms/tformparametres.h"
#include "platform/settingsstore.h"
#include "support/fakes.h"

#include "audio/audiomixer.h"
#include "audio/volumesliders.h"

#include <QFile>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The ring file is copied next to the settings, and settings are saved to the store before any
// window reads them. The player starts in the looping state the settings window must give back.
struct Fixture : WindowContext {
    // The beeper's tones are recorded here instead of being played.
    std::shared_ptr<RecordingTone> tones = std::make_shared<RecordingTone>();

    Fixture() {
        QFile::copy(QStringLiteral(BRIVOX_SOURCE_DIR "/resources/defaut.wav"),
                    dir.filePath(QStringLiteral("defaut.wav")));
        beeper.setToneOutput(tones);
        player.Loop = true;
        player.StopOthers = true;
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
    // With the null backend nothing is heard, but each sound lasts as long as it would play.
    void initTestCase() {
        QString error;
        AudioBackend::setProcessDefault(AudioBackend::fromSpec(QStringLiteral("null"), &error));
    }
    // The sound player is shared by the whole process; stopping it keeps one test's sound out of
    // the next.
    void cleanup() { SimpleSound::instance().stop(); }

    // Each row closes the window through a different button.
    void ringTestPlaysOnceThenTheLoopIsBack_data() {
        QTest::addColumn<QString>("closer");
        QTest::newRow("OK") << "Button1";
        QTest::newRow("Annuler") << "Button3";
    }
    // Button4 plays the ring once, not looping and with the player inactive. After closing by
    // either button Loop is true again, so the next setActive rings in a loop.
    void ringTestPlaysOnceThenTheLoopIsBack() {
        QFETCH(QString, closer);
        Fixture f;
        TFormParametres w(f.ctx);
        QVERIFY(simplesound::parse(f.player.Sound, nullptr));  // the ring file, loaded
        w.show();
        button(&w, "Button4")->click();
        QVERIFY(SimpleSound::instance().isPlaying());
        QVERIFY(!SimpleSound::instance().isLooping());
        QVERIFY(!f.player.Active());
        // Active is already false: the test sound is left to end by itself.
        button(&w, closer.toLatin1().constData())->click();
        QVERIFY(f.player.Loop);
        f.player.setActive(true);  // the next call rings in a loop
        QVERIFY(f.player.Active());
        QVERIFY(SimpleSound::instance().isLooping());
    }

    void speakerTestPlaysOk() {
        Fixture f;
        // SpeakerEnabled is set before the window is built so the window sees it; Button8 is still
        // forced on before the click.
        f.ring.SpeakerEnabled = true;
        TFormParametres w(f.ctx);
        w.show();
        QPushButton* b = button(&w, "Button8");
        b->setEnabled(true);
        b->click();
        // Three tone steps must have started within 5 s; the third is 1046.
        QVERIFY(f.tones->waitForStarted(3, 5000));
        QTRY_COMPARE(f.tones->steps().size(), 3);
        QCOMPARE(f.tones->steps()[2].hz, uint16_t(1046));
    }

    // The binding the main window uses: a slider move writes once, a change
    // elsewhere moves the slider and is written back once.
    void slidersBoundToTheHelper() {
        // The helper builds a two-channel speaker line with one volume control and one mute
        // flagged uniform; it has no microphone.
        auto speakers = [](int32_t l, int32_t r) {
            MemoryMixer::Control vol;
            vol.desc.controlType = mixer::kVolume;
            vol.channels = 2;
            vol.values = {l, r};
            MemoryMixer::Control mute;
            mute.desc.controlType = mixer::kMute;
            mute.desc.flags = mixer::kUniform;
            mute.values = {0};
            MemoryMixer::Line line;
            line.desc.componentType = mixer::kDstSpeakers;
            line.desc.channels = 2;
            line.controls = {vol, mute};
            return line;
        };
        // Left 100, right 200.
        auto backend = std::make_shared<MemoryMixer>(QList<MemoryMixer::Line>{speakers(100, 200)});
        TAudioMixer MixerOut(backend);
        TVolumeSliders sliders(MixerOut);
        QSlider TrackBarOut(Qt::Horizontal), TrackBarMic(Qt::Horizontal);
        for (QSlider* s : {&TrackBarOut, &TrackBarMic}) {
            s->setRange(0, TVolumeSliders::kMax);
            s->setPageStep(TVolumeSliders::kLineSize);
        }
        // The binding runs both ways without looping: QSlider emits valueChanged only when its
        // value actually changes.
        connect(&TrackBarOut, &QSlider::valueChanged, &sliders, &TVolumeSliders::setOutPosition);
        connect(&TrackBarMic, &QSlider::valueChanged, &sliders, &TVolumeSliders::setMicPosition);
        connect(&sliders, &TVolumeSliders::outPositionChanged, &TrackBarOut, &QSlider::setValue);
        connect(&sliders, &TVolumeSliders::micPositionChanged, &TrackBarMic, &QSlider::setValue);
        // With no microphone line the mic slider ends disabled and hidden.
        connect(&sliders, &TVolumeSliders::micAvailableChanged, &TrackBarMic, [&](bool on) {
            TrackBarMic.setEnabled(on);
            TrackBarMic.setVisible(on);
        });
        TrackBarMic.show();
        sliders.StartUp();
        // The slider takes the louder channel, 200.
        QCOMPARE(TrackBarOut.value(), 200);
        QVERIFY(!TrackBarMic.isEnabled());
        QVERIFY(TrackBarMic.isHidden());
        QCOMPARE(backend->state().log, QStringList{});  // start-up leaves the levels alone
        TrackBarOut.setValue(30000);
        // The move to 30000 keeps the 100:200 balance, logging 15000,30000, then clears the mute.
        QCOMPARE(backend->state().log, (QStringList{"1:15000,30000", "2:0"}));
        backend->state().log.clear();
        // A change from elsewhere to 500/40000 moves the slider to 40000. The slider's own
        // valueChanged then reaches setOutPosition, yet the log must stay empty.
        backend->change(1, {500, 40000});
        QTRY_COMPARE(TrackBarOut.value(), 40000);
        QCOMPARE(backend->state().log, QStringList{});
    }
};

QTEST_MAIN(TestRingWiring)
#include "test_ring_wiring.moc"
