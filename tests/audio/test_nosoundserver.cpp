// With no sound server to talk to, opening the devices is an open failure
// reported for the log (the window words it for the user), and the call goes
// on without sound.

#include "audio/audiodevice.h"
#include "audio/tacmwave.h"

#include <QSignalSpy>
#include <QTest>

class TestNoSoundServer : public QObject {
    Q_OBJECT
private slots:
    void openFails() {
        // CTest points PULSE_SERVER at a socket that does not exist.
        QVERIFY(qEnvironmentVariable("PULSE_SERVER").contains("brivox-no-server"));
        auto system = std::shared_ptr<AudioBackend>(AudioBackend::fromSpec("system", nullptr));
        TACMWaveIn in;
        TACMWaveOut out;
        in.setAudioBackend(system);
        out.setAudioBackend(system);
        QSignalSpy inErrors(&in, &TACMWaveIn::deviceError);
        QSignalSpy outErrors(&out, &TACMWaveOut::deviceError);
        const CodecFormat format;
        out.Open(&format);
        in.Open(&format);
        QCOMPARE(outErrors.count(), 1);
        QCOMPARE(outErrors.at(0).at(0).toString(), QString("Problem creating playing handle2"));
        QCOMPARE(inErrors.count(), 1);
        QCOMPARE(inErrors.at(0).at(0).toString(), QString("Problem creating record handle2"));
        QVERIFY(!in.isOpen());
        QVERIFY(!out.isOpen());
        out.Play(QByteArray(1625, 'a').constData(), 1625);
        in.Close();
        out.Close();
        QCOMPARE(inErrors.count() + outErrors.count(), 2);
    }
};

QTEST_GUILESS_MAIN(TestNoSoundServer)
#include "test_nosoundserver.moc"
