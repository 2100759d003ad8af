// The mixer component and the sliders' set-up over the in-memory mixer.

#include "audio/audiomixer.h"
#include "audio/volumesliders.h"

#include <QSignalSpy>
#include <QTest>

using Line = MemoryMixer::Line;
using Control = MemoryMixer::Control;

namespace {

// Builds a volume control with one value per channel, so the channel count is the list's size:
// volume({level}) is mono and volume({l, l}) is stereo. With the default flags of 0, the control
// is neither uniform nor multiple.
Control volume(QList<int32_t> values, uint32_t flags = 0) {
    Control c;
    c.desc.controlType = mixer::kVolume;
    c.desc.flags = flags;
    c.channels = uint32_t(values.size());
    c.values = values;
    return c;
}
// The mute control holds a single value. It is uniform by default; passing kDisabled instead drops
// the uniform flag, as the "disabled and odd controls" mixer does.
Control mute(int32_t v, uint32_t flags = mixer::kUniform) {
    Control c;
    c.desc.controlType = mixer::kMute;
    c.desc.flags = flags;
    c.values = {v};
    return c;
}
// Builds a select with one value per item, which is one item per source of the destination it sits
// on. The type chooses between a mixer control (kMixer) and a multiplexer (kMux).
Control select(uint32_t type, QList<int32_t> items) {
    Control c;
    c.desc.controlType = type;
    c.desc.flags = mixer::kUniform | mixer::kMultiple;
    c.desc.items = uint32_t(items.size());
    c.values = items;
    return c;
}
// Sources matter only for destination lines. Controls keep their list order, and the control
// numbers in the expected writes depend on that order.
Line line(uint32_t type, uint32_t channels, QList<Control> controls, QList<Line> sources = {}) {
    Line l;
    l.desc.componentType = type;
    l.desc.channels = channels;
    l.controls = controls;
    l.sources = sources;
    return l;
}
// Any extra controls go after the volume, so a microphone's own mute is numbered right after its
// volume.
Line mic(int32_t level, QList<Control> more = {}) {
    return line(mixer::kSrcMicrophone, 1, QList<Control>{volume({level})} + more);
}
Line lineIn(int32_t level) {
    return line(mixer::kSrcAnalog, 2, {volume({level, level})});
}
// As the first destination, its volume is control 1 and its mute is control 2. Every "1:…" and
// "2:0" in the expected writes refers to these.
Line speakers(QList<int32_t> levels, int32_t muted = 0) {
    return line(mixer::kDstSpeakers, uint32_t(levels.size()), {volume(levels), mute(muted)});
}
// As the expected writes show, a destination's own controls are numbered before its sources'
// controls. For example, in "mic selected by a multiplexer" the volume is 3, the mux is 4, and the
// microphone's volume is 7.
Line recording(QList<Line> sources, QList<Control> controls = {}) {
    return line(mixer::kDstWaveIn, 2, controls, sources);
}

// Named mixers for the tables.
std::shared_ptr<MemoryMixer> table(const QString& name) {
    // The MemoryMixer is shared between the test and TAudioMixer, so the test can read its write
    // log after the code under test has written.
    auto make = [](QList<Line> d) { return std::make_shared<MemoryMixer>(d); };
    if (name == "stereo 30000/40000 muted")
        return make({speakers({30000, 40000}, 1), recording({mic(20000)})});
    if (name == "level 0")
        return make({speakers({0, 0}), recording({mic(0)})});
    if (name == "mono")
        return make({speakers({20000}), recording({})});
    if (name == "two microphones")
        return make({speakers({1000, 1000}),
                     recording({mic(11111), lineIn(5000), mic(22222), lineIn(6000)})});
    if (name == "no microphone")
        return make({speakers({1000, 1000}), recording({lineIn(5000)})});
    if (name == "no recording destination")
        return make({speakers({1000, 1000})});
    if (name == "mic selected by a mixer control")
        return make({speakers({1000, 1000}), recording({lineIn(1), lineIn(2), mic(3000)},
                                                       {select(mixer::kMixer, {1, 0, 0})})});
    if (name == "mic selected by a multiplexer")
        return make(
            {speakers({1000, 1000}), recording({lineIn(1), lineIn(2), mic(3000)},
                                               {volume({9, 9}), select(mixer::kMux, {1, 0, 0})})});
    if (name == "mic with its own mute")
        return make({speakers({1000, 1000}),
                     recording({lineIn(1), mic(3000, {mute(1)})}, {select(mixer::kMux, {1, 0})})});
    // Everything on these speakers is something the reader passes over: a select, a multiple
    // volume, a disabled volume and a disabled mute. The reading therefore comes out as -1
    // everywhere, with both disabled markers. The microphone under recording has no controls at
    // all.
    if (name == "disabled and odd controls")
        return make({line(mixer::kDstSpeakers, 2,
                          {select(mixer::kMux, {0, 1}), volume({7, 7}, mixer::kMultiple),
                           volume({5, 6}, mixer::kDisabled), mute(1, mixer::kDisabled)}),
                     recording({line(mixer::kSrcMicrophone, 1, {})})});
    // Only the first two channels are read: the slider stands at 200, the louder of 100 and 200.
    // Writing sets the right channel's level on channels 3 to 6.
    if (name == "surround")
        return make({speakers({100, 200, 300, 400, 500, 600}), recording({})});
    // An unknown name yields nullptr, so a misspelt row name fails in the test rather than in this
    // helper.
    return nullptr;
}

// Flattens every field of a TLineVolume into one string, so that each row's whole expectation fits
// in a single column, for example "30000/40000 mute 1 stereo".
QString describe(const TLineVolume& v) {
    return QStringLiteral("%1/%2 mute %3 %4%5%6")
        .arg(v.Left)
        .arg(v.Right)
        .arg(v.Mute)
        .arg(v.Stereo ? "stereo" : "mono")
        .arg(v.VolumeDisabled ? " volume-disabled" : "")
        .arg(v.MuteDisabled ? " mute-disabled" : "");
}

}  // namespace

class TestMixer : public QObject {
    Q_OBJECT
private slots:
    // A connection of -1 reads the destination line itself; any other value indexes that
    // destination's sources. A mono line reports right as -1. A line with no mute reports mute as
    // -1 and is marked mute-disabled.
    void readLineVolume_data() {
        QTest::addColumn<QString>("mixer");
        QTest::addColumn<int>("destination");
        QTest::addColumn<int>("connection");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stereo output")
            << "stereo 30000/40000 muted" << 0 << -1 << "30000/40000 mute 1 stereo";
        QTest::newRow("mono output: right -1") << "mono" << 0 << -1 << "20000/-1 mute 0 mono";
        QTest::newRow("source without mute or select")
            << "two microphones" << 1 << 2 << "22222/-1 mute -1 mono mute-disabled";
        // With no mute of its own, a source reports its item of the destination's select as its
        // mute. Here item 2 holds 0, while in the next row item 0 holds 1.
        QTest::newRow("selection by a mixer control")
            << "mic selected by a mixer control" << 1 << 2 << "3000/-1 mute 0 mono";
        QTest::newRow("selected item")
            << "mic selected by a mixer control" << 1 << 0 << "1/1 mute 1 stereo";
        QTest::newRow("own mute before the select")
            << "mic with its own mute" << 1 << 1 << "3000/-1 mute 1 mono";
        QTest::newRow("disabled, multiple and select controls on a line")
            << "disabled and odd controls" << 0 << -1
            << "-1/-1 mute -1 mono volume-disabled mute-disabled";
        QTest::newRow("line without controls")
            << "disabled and odd controls" << 1 << 0
            << "-1/-1 mute -1 mono volume-disabled mute-disabled";
    }
    // The table mixers are expected to open on device 0. Every row must read successfully before
    // its description is compared.
    void readLineVolume() {
        QFETCH(QString, mixer);
        QFETCH(int, destination);
        QFETCH(int, connection);
        QFETCH(QString, expected);
        TAudioMixer m(table(mixer));
        QCOMPARE(m.MixerId(), 0);
        TLineVolume v;
        QVERIFY(m.ReadLineVolume(destination, connection, &v));
        QCOMPARE(describe(v), expected);
    }

    // The out column is the slider position, which is the louder channel (40000 from 30000/40000).
    // A micConnection of -1 means no microphone was found, and the mic position then stays at 0.
    void startUp_data() {
        QTest::addColumn<QString>("mixer");
        QTest::addColumn<int>("out");
        QTest::addColumn<int>("micConnection");
        QTest::addColumn<int>("mic");
        // What the change handlers write at the start-up positions: the
        // start-up itself writes nothing. Controls are numbered in table
        // order: output volume 1, mute 2.
        QTest::addColumn<QStringList>("writes");
        QTest::newRow("stereo 30000/40000 muted")
            << "stereo 30000/40000 muted" << 40000 << 0 << 20000
            << QStringList{"1:30000,40000", "2:0", "3:20000"};
        QTest::newRow("level 0") << "level 0" << 0 << 0 << 0 << QStringList{"1:0,0", "2:0", "3:0"};
        // Both microphones qualify; the one at connection 2 is kept over the one at 0.
        QTest::newRow("two microphones: the later wins")
            << "two microphones" << 1000 << 2 << 22222
            << QStringList{"1:1000,1000", "2:0", "5:22222"};
        QTest::newRow("no microphone")
            << "no microphone" << 1000 << -1 << 0 << QStringList{"1:1000,1000", "2:0"};
        QTest::newRow("no recording destination")
            << "no recording destination" << 1000 << -1 << 0 << QStringList{"1:1000,1000", "2:0"};
        // The select value 2^m: item 2 of the mixer control becomes 4.
        QTest::newRow("mixer control selects 2^m")
            << "mic selected by a mixer control" << 1000 << 2 << 3000
            << QStringList{"1:1000,1000", "2:0", "6:3000", "3:1,0,4"};
        // A multiplexer's write clears the other items (0,0,4). In the mixer-control row above,
        // item 0 keeps its 1.
        QTest::newRow("multiplexer: only the microphone")
            << "mic selected by a multiplexer" << 1000 << 2 << 3000
            << QStringList{"1:1000,1000", "2:0", "7:3000", "4:0,0,4"};
        // The microphone's own mute control is written as 0. Its item in the mux would have been
        // 2^1 = 2.
        QTest::newRow("own mute is cleared, not set to 2^m")
            << "mic with its own mute" << 1000 << 1 << 3000
            << QStringList{"1:1000,1000", "2:0", "5:3000", "6:0"};
        QTest::newRow("surround: the other channels follow")
            << "surround" << 200 << -1 << 0 << QStringList{"1:100,200,200,200,200,200", "2:0"};
    }
    // StartUp must not write anything. The two change handlers then push the positions that were
    // found, so the write log shows exactly what those positions would write.
    void startUp() {
        QFETCH(QString, mixer);
        QFETCH(int, out);
        QFETCH(int, micConnection);
        QFETCH(int, mic);
        QFETCH(QStringList, writes);
        auto backend = table(mixer);
        TAudioMixer m(backend);
        TVolumeSliders s(m);
        // Before StartUp, the microphone is taken to be at connection 0.
        QCOMPARE(s.MicrophoneConnection, 0);
        QSignalSpy hidden(&s, &TVolumeSliders::micAvailableChanged);
        s.StartUp();
        QCOMPARE(s.outPosition(), out);
        QCOMPARE(s.MicrophoneConnection, micConnection);
        QCOMPARE(s.micAvailable(), micConnection >= 0);
        // micAvailableChanged fires only when StartUp finds no microphone, since availability
        // starts out true.
        QCOMPARE(hidden.size(), micConnection >= 0 ? 0 : 1);
        QCOMPARE(s.micPosition(), mic);
        QCOMPARE(backend->state().log, QStringList{});
        QCOMPARE(backend->state().writes, 0);
        // Each output write is followed by un-muting (control 2 written as 0), even on a mixer
        // that was muted.
        s.TrackBarOutChange();
        s.TrackBarMicChange();
        QCOMPARE(backend->state().log, writes);
    }

    // With zero devices, the mixer id is -1, there is no snapshot, reads and writes return false,
    // and the sliders stay at 0 without ever touching the backend.
    void noDevice() {
        auto backend = std::make_shared<MemoryMixer>(QList<Line>{speakers({5, 5})}, 0);
        TAudioMixer m(backend);
        QCOMPARE(m.DeviceCount(), 0);
        QCOMPARE(m.MixerId(), -1);
        QVERIFY(!m.Destinations());
        TLineVolume v;
        QVERIFY(!m.ReadLineVolume(0, -1, &v));
        QVERIFY(!m.WriteLineVolume(0, -1, 1, 1, 0));
        TVolumeSliders s(m);
        s.StartUp();
        QCOMPARE(s.outPosition(), 0);
        QVERIFY(!s.micAvailable());
        s.setOutPosition(300);  // nothing to write to
        QCOMPARE(backend->state().writes, 0);
    }

    // A level changed elsewhere moves the sliders to the louder channel and
    // is not written back. Mute alone moves nothing.
    void changeElsewhereMovesTheSliders() {
        // change() stands for another program altering a control. The notice arrives later through
        // the event loop, which is why QTRY is used and why a spy waits.
        auto backend = table("stereo 30000/40000 muted");
        TAudioMixer m(backend);
        TVolumeSliders s(m);
        s.StartUp();
        QSignalSpy moved(&s, &TVolumeSliders::outPositionChanged);
        backend->state().log.clear();
        // The louder channel, 50000, moves the slider, and it does so exactly once.
        backend->change(1, {50000, 10000});
        QTRY_COMPARE(s.outPosition(), 50000);
        QCOMPARE(moved.size(), 1);
        QCOMPARE(backend->state().log, QStringList{});
        backend->change(3, {12345});
        QTRY_COMPARE(s.micPosition(), 12345);
        QCOMPARE(backend->state().log, QStringList{});
        backend->state().log.clear();
        QSignalSpy changes(&m, &TAudioMixer::OnControlChange);
        backend->change(2, {1});
        QVERIFY(changes.wait(2000));
        // The second argument of OnControlChange is the control number; 2 is the speakers' mute,
        // which moves no slider.
        QCOMPARE(changes[0][1].toUInt(), 2u);
        QCOMPARE(s.outPosition(), 50000);
        QCOMPARE(backend->state().log, QStringList{});
    }

    // The user's move un-mutes the output even when muted elsewhere, and
    // keeps the balance between the channels, also on the way up from 0.
    void movingTheOutputUnmutes() {
        // The expected levels put kLineSize at 6553: 40000 + 6553 = 46553, and the left channel
        // keeps the 3:4 balance, 46553 × 30000 / 40000 = 34914.75, written as 34915. The position
        // is then clamped to 0..65535. The balance comes from the last levels written: 65535 ×
        // 34915 / 46553 ≈ 49151.6, written as 49152. After a stop at 0,0, moving to 40000 brings
        // back 30000 on the left.
        auto backend = table("stereo 30000/40000 muted");
        TAudioMixer m(backend);
        TVolumeSliders s(m);
        s.StartUp();
        backend->change(2, {1});
        backend->state().log.clear();
        s.setOutPosition(s.outPosition() + TVolumeSliders::kLineSize);
        QCOMPARE(backend->state().log, (QStringList{"1:34915,46553", "2:0"}));
        backend->state().log.clear();
        s.setOutPosition(70000);
        QCOMPARE(s.outPosition(), 65535);
        s.setOutPosition(-4);
        QCOMPARE(s.outPosition(), 0);
        s.setOutPosition(40000);
        QCOMPARE(backend->state().log,
                 (QStringList{"1:49152,65535", "2:0", "1:0,0", "2:0", "1:30000,40000", "2:0"}));
    }

    // Before the set-up the microphone is assumed at line 0: a device
    // without it must not fail.
    void changeBeforeSetUp() {
        // StartUp is never called. A change must still move the slider, and moving the microphone
        // slider at connection 0 on a device with no recording destination must not throw.
        auto backend = table("no recording destination");
        TAudioMixer m(backend);
        TVolumeSliders s(m);
        backend->change(1, {2000, 2000});
        QTRY_COMPARE(s.outPosition(), 2000);
        s.setMicPosition(5);
    }

    // The arguments are destination, connection, left, right and mute, where -1 leaves a value
    // alone. A right of -1 copies the left value. A left of -1 skips the volume even when right is
    // given.
    void writeArguments() {
        auto backend = table("stereo 30000/40000 muted");
        TAudioMixer m(backend);
        QVERIFY(m.WriteLineVolume(0, -1, 100, -1, -1));  // right -1: as left
        QVERIFY(m.WriteLineVolume(0, -1, -1, -1, 0));    // volume left alone
        QVERIFY(m.WriteLineVolume(0, -1, -1, 5, -1));    // nothing at all
        QCOMPARE(backend->state().log, (QStringList{"1:100,100", "2:0"}));
    }

    // Source 1 of the recording is unreadable and is dropped, so connection 1 is the second
    // microphone (source 2). Reading connection 0 of the speakers throws because they have no
    // sources.
    void snapshotAndIndexes() {
        QList<Line> dests{speakers({1, 1}), recording({mic(1), lineIn(2), mic(3)})};
        dests[1].sources[1].unreadable = true;
        QList<Line> withBadFirst = dests;
        withBadFirst[0].unreadable = true;
        TAudioMixer m(std::make_shared<MemoryMixer>(dests));
        QCOMPARE(m.NumberOfLine(), 2);
        QCOMPARE(m.Destinations()->Count(), 2);
        const TMixerConnections& cons = m.Destinations()->Items(1).Connections;
        QCOMPARE(cons.Count(), 2);  // the unreadable source is left out
        QCOMPARE(cons.Items(1).Line.source, 2u);
        // The speakers' volume and mute.
        QCOMPARE(m.Destinations()->Items(0).Controls.Count(), 2);
        TLineVolume v;
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, m.ReadLineVolume(2, -1, &v));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, m.ReadLineVolume(1, 2, &v));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, m.WriteLineVolume(0, 0, 1, 1, 1));

        // When the first destination is unreadable, the whole destination is dropped and wave-in
        // becomes index 0.
        TAudioMixer bad(std::make_shared<MemoryMixer>(withBadFirst));
        QCOMPARE(bad.Destinations()->Count(), 1);
        QCOMPARE(bad.Destinations()->Items(0).Line.componentType, mixer::kDstWaveIn);
    }

    // A mixer id past the last device is clamped to the last one (7 becomes 1 with two devices).
    // An id of -1 closes the mixer and drops the snapshot. The caps are read again when the next
    // id is set, which is why manufacturer 42 shows up only after setMixerId(0). An unknown
    // manufacturer is shown as its number.
    void deviceSelectionAndCaps() {
        auto backend = std::make_shared<MemoryMixer>(QList<Line>{speakers({1, 1})}, 2);
        backend->state().caps.manufacturerId = 1;
        TAudioMixer m(backend);
        QCOMPARE(m.DeviceCount(), 2);
        QCOMPARE(m.Manufacturer(), QStringLiteral("Microsoft"));
        m.setMixerId(7);
        QCOMPARE(m.MixerId(), 1);
        m.setMixerId(-1);
        QCOMPARE(m.MixerId(), -1);
        QVERIFY(!m.Destinations());
        backend->state().caps.manufacturerId = 42;
        m.setMixerId(0);
        QCOMPARE(m.Manufacturer(), QStringLiteral("42 = Unknown"));
        QVERIFY(m.Destinations());
    }

    // Each list of the snapshot refuses an index outside it, below as above.
    void snapshotListsCheckIndexes() {
        // Item 1 of the recording's connections is the line-in, which is source 1.
        TAudioMixer m(std::make_shared<MemoryMixer>(
            QList<Line>{speakers({1, 1}), recording({mic(1), lineIn(2)})}));
        const TMixerDestinations& dests = *m.Destinations();
        QCOMPARE(dests.Items(1).Connections.Items(1).Line.source, 1u);
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, dests.Items(-1));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, dests.Items(2));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, dests.Items(1).Connections.Items(2));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, dests.Items(0).Controls.Items(-1));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                                 dests.Items(0).Controls.Items(dests.Items(0).Controls.Count()));
    }
};

QTEST_GUILESS_MAIN(TestMixer)
#include "test_mixer.moc"
