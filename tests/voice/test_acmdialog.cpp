// The format chooser's logic: the preset, opening on the current format, and
// what a cancel leaves.

#include "voice/acmdialog.h"
#include "voice/gsmcodec.h"

#include <QTest>

namespace {
// Stands for the user: records what the window was opened on.
struct ScriptedChooser : FormatChooser {
    int answer = 0;  // index to pick, -1 to cancel
    int calls = 0;
    int openedOn = -2;
    QList<FormatChoice> offered;
    int choose(const QList<FormatChoice>& choices, int current) override {
        ++calls;
        offered = choices;
        openedOn = current;
        return answer;
    }
};
}  // namespace

class TestAcmDialog : public QObject {
    Q_OBJECT
private slots:
    void offersWhatTheCodecRuns() {
        const auto formats = TACMDialog::supportedFormats();
        QVERIFY(!formats.isEmpty());
        QCOMPARE(formats[0].tagName, QString("GSM 6.10"));
        QCOMPARE(formats[0].formatName, QString("8 000 Hz; Mono"));
        for (const FormatChoice& f : formats) {
            QVERIFY(gsmSupports(f.format));
            QVERIFY(f.format.avgBytesPerSec <= 2048);  // a second fits one datagram
        }
        const CodecFormat& d = formats[0].format;
        QCOMPARE(d.toBytes().toHex(), QByteArray("31000100401f000059060000410000000200"
                                                 "4001"));
    }

    void presetConfirmed() {
        TACMDialog dlg;
        ScriptedChooser user;
        dlg.setChooser(&user);
        const CodecFormat* f = dlg.ChooseFormat();
        QVERIFY(f);
        QCOMPARE(*f, CodecFormat());
        QCOMPARE(user.openedOn, 0);
        QCOMPARE(dlg.tagName(), QString("GSM 6.10"));
        QCOMPARE(dlg.formatName(), QString("8 000 Hz; Mono"));
        // The second time it opens on the chosen format; same block.
        QCOMPARE(dlg.ChooseFormat(), f);
        QCOMPARE(user.calls, 2);
    }

    void cancelled() {
        TACMDialog dlg;
        ScriptedChooser user;
        user.answer = -1;
        dlg.setChooser(&user);
        QCOMPARE(dlg.ChooseFormat(), nullptr);
        user.answer = 99;  // out of range counts as no choice
        QCOMPARE(dlg.ChooseFormat(), nullptr);
        user.answer = 0;
        QVERIFY(dlg.ChooseFormat());
    }

    void withoutWindowTakesPreset() {
        TACMDialog dlg;
        const CodecFormat* f = dlg.ChooseFormat();
        QVERIFY(f);
        QCOMPARE(*f, CodecFormat());
    }
};

QTEST_GUILESS_MAIN(TestAcmDialog)
#include "test_acmdialog.moc"
