// Command line and environment: values, precedence and the errors users see.
#include <QTest>

#include "audio/audiodevice.h"
#include "core/options.h"

// Joins the codec names with commas so an ordered list compares as one string: Opus then GSM gives
// "Opus,GSM".
QString codecNames(const QList<CallCodec>& codecs) {
    QStringList names;
    for (CallCodec c : codecs)
        names << callcodec::name(c);
    return names.join(QLatin1Char(','));
}

class TestOptions : public QObject {
    Q_OBJECT
private slots:
    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("env");  // NAME=VALUE
        QTest::addColumn<bool>("ok");
        // Names the Options member to compare with expected. On failing rows it is unused, and
        // expected is then a fragment of the error message.
        QTest::addColumn<QString>("field");  // which field to check
        QTest::addColumn<QString>("expected");

        QTest::newRow("defaults") << QStringList{} << QStringList{} << true << "directory"
                                  << "127.0.0.1:8711";
        QTest::newRow("audio default") << QStringList{} << QStringList{} << true << "audio"
                                       << "system";
        // A value option takes either the next argument or the = form.
        QTest::newRow("address") << QStringList{"--address", "127.0.0.2"} << QStringList{} << true
                                 << "address"
                                 << "127.0.0.2";
        QTest::newRow("address=form")
            << QStringList{"--address=127.0.0.3"} << QStringList{} << true << "address"
            << "127.0.0.3";
        // An environment variable named after the option fills the same field, and a command-line
        // option wins when both are given.
        QTest::newRow("env") << QStringList{} << QStringList{"BRIVOX_ADDRESS=10.1.2.3"} << true
                             << "address"
                             << "10.1.2.3";
        QTest::newRow("option beats env")
            << QStringList{"--directory", "https://dir.example:443"}
            << QStringList{"BRIVOX_DIRECTORY=other:1"} << true << "directory"
            << "https://dir.example:443";
        // A file audio spec needs two comma-separated files, and a single file is refused further
        // down.
        QTest::newRow("file audio")
            << QStringList{"--audio", "file:a.wav,b.wav"} << QStringList{} << true << "audio"
            << "file:a.wav,b.wav";
        QTest::newRow("config") << QStringList{"--config", "/tmp/c"} << QStringList{} << true
                                << "config"
                                << "/tmp/c";
        QTest::newRow("automation")
            << QStringList{"--automation", "/tmp/s"} << QStringList{} << true << "automation"
            << "/tmp/s";

        QTest::newRow("rendezvous by default")
            << QStringList{} << QStringList{} << true << "rendezvous"
            << "on";
        // Rendezvous stays on unless --no-rendezvous or an environment value of 0 turns it off,
        // and a value of 1 keeps it on.
        QTest::newRow("no rendezvous")
            << QStringList{"--no-rendezvous"} << QStringList{} << true << "rendezvous"
            << "off";
        QTest::newRow("no rendezvous, env")
            << QStringList{} << QStringList{"BRIVOX_RENDEZVOUS=0"} << true << "rendezvous"
            << "off";
        QTest::newRow("rendezvous, env 1")
            << QStringList{} << QStringList{"BRIVOX_RENDEZVOUS=1"} << true << "rendezvous"
            << "on";

        // What a call on the new route offers, best first.
        QTest::newRow("codecs by default") << QStringList{} << QStringList{} << true << "codecs"
                                           << "Opus,GSM";
        QTest::newRow("codecs GSM only")
            << QStringList{"--codecs", "GSM"} << QStringList{} << true << "codecs"
            << "GSM";
        QTest::newRow("codecs reordered")
            << QStringList{"--codecs=GSM,Opus"} << QStringList{} << true << "codecs"
            << "GSM,Opus";
        // Codec names are trimmed and matched in any case, and a repeat is dropped while the first
        // position is kept: " opus , gsm,Opus" gives Opus,GSM.
        QTest::newRow("codecs, any case and spaces, twice once")
            << QStringList{"--codecs", " opus , gsm,Opus"} << QStringList{} << true << "codecs"
            << "Opus,GSM";
        QTest::newRow("codecs, env")
            << QStringList{} << QStringList{"BRIVOX_CODECS=GSM"} << true << "codecs"
            << "GSM";
        QTest::newRow("codecs option beats env")
            << QStringList{"--codecs", "Opus"} << QStringList{"BRIVOX_CODECS=GSM"} << true
            << "codecs"
            << "Opus";

        QTest::newRow("help") << QStringList{"--help"} << QStringList{} << true << "help"
                              << "help";
        QTest::newRow("short help") << QStringList{"-h"} << QStringList{} << true << "help"
                                    << "help";
        QTest::newRow("version") << QStringList{"--version"} << QStringList{} << true << "help"
                                 << "version";
        QTest::newRow("nothing asked") << QStringList{} << QStringList{} << true << "help"
                                       << "";
        // A link fills the call field; a bad one is ignored rather than refused.
        QTest::newRow("link") << QStringList{"brivox:1234"} << QStringList{} << true << "call"
                              << "1234";
        QTest::newRow("link after options")
            << QStringList{"--config", "/tmp/c", "BRIVOX://77"} << QStringList{} << true << "call"
            << "77";
        QTest::newRow("bad link") << QStringList{"brivox:12ab"} << QStringList{} << true << "call"
                                  << "";
        QTest::newRow("no link") << QStringList{} << QStringList{} << true << "call"
                                 << "";

        const QString none;
        QTest::newRow("bad address") << QStringList{"--address", "300.1.1.1"} << QStringList{}
                                     << false << none << "bad address '300.1.1.1'";
        QTest::newRow("short address") << QStringList{"--address", "127.1"} << QStringList{}
                                       << false << none << "bad address '127.1'";
        QTest::newRow("IPv6 address") << QStringList{"--address", "::1"} << QStringList{} << false
                                      << none << "bad address '::1'";
        QTest::newRow("unknown audio") << QStringList{"--audio", "alsa"} << QStringList{} << false
                                       << none << "unknown audio spec 'alsa'";
        QTest::newRow("file audio, one file")
            << QStringList{"--audio", "file:a.wav"} << QStringList{} << false << none
            << "unknown audio spec 'file:a.wav'";
        QTest::newRow("bad env audio") << QStringList{} << QStringList{"BRIVOX_AUDIO=loud"} << false
                                       << none << "unknown audio spec 'loud'";
        QTest::newRow("directory with path")
            << QStringList{"--directory", "http://h/x"} << QStringList{} << false << none
            << "bad directory server address 'http://h/x'";
        // An option that needs a value fails when it is the last argument, even after an earlier
        // option was read correctly.
        QTest::newRow("missing value") << QStringList{"--config"} << QStringList{} << false << none
                                       << "option --config needs a value";
        QTest::newRow("unknown option") << QStringList{"--colour"} << QStringList{} << false << none
                                        << "unknown option --colour";
        QTest::newRow("unknown codec") << QStringList{"--codecs", "Opus,G722"} << QStringList{}
                                       << false << none << "bad codec list 'Opus,G722'";
        // An empty list, an empty name after a comma and an empty environment value are all
        // refused instead of falling back to the default.
        QTest::newRow("empty codec list")
            << QStringList{"--codecs", ""} << QStringList{} << false << none << "bad codec list ''";
        QTest::newRow("empty codec name") << QStringList{"--codecs", "GSM,"} << QStringList{}
                                          << false << none << "bad codec list 'GSM,'";
        QTest::newRow("empty codec list, env") << QStringList{} << QStringList{"BRIVOX_CODECS="}
                                               << false << none << "bad codec list ''";
        // A bare argument that is not a link is reported as an unknown option.
        QTest::newRow("stray argument")
            << QStringList{"2002"} << QStringList{} << false << none << "unknown option 2002";
        QTest::newRow("value, then a missing one")
            << QStringList{"--config", "/tmp/c", "--audio"} << QStringList{} << false << none
            << "option --audio needs a value";
    }
    void parse() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, env);
        QFETCH(bool, ok);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        // A default QProcessEnvironment is empty, so only the row's variables are seen and never
        // the environment of the test run itself.
        QProcessEnvironment e;
        for (const QString& kv : env)
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        Options o;
        QString error;
        // Audio specs are judged by the backend's own rules, so system and file:a.wav,b.wav pass
        // while alsa and loud fail.
        const AudioSpecRules audio{&AudioBackend::acceptsSpec, AudioBackend::specForms()};
        QCOMPARE(parseOptions(args, e, audio, &o, &error), ok);
        if (!ok) {
            // Errors are matched by substring, so the message may carry extra wording, and the
            // full text is printed when the check fails.
            QVERIFY2(error.contains(expected), qPrintable(error));
            return;
        }
        // "help": which of --help and --version were given.
        const QString asked =
            QStringList{o.help ? "help" : "", o.version ? "version" : ""}.join(QString()).trimmed();
        // Any field name not listed falls through to the automation path, which is how the
        // automation row is read.
        const QString value = field == QLatin1String("help")        ? asked
                              : field == QLatin1String("directory") ? o.directory
                              : field == QLatin1String("audio")     ? o.audio
                              : field == QLatin1String("address")   ? o.address
                              : field == QLatin1String("config")    ? o.configDir
                              : field == QLatin1String("call")      ? o.callNti
                              : field == QLatin1String("codecs")    ? codecNames(o.codecs)
                              : field == QLatin1String("rendezvous")
                                  ? (o.rendezvous ? QStringLiteral("on") : QStringLiteral("off"))
                                  : o.automation;
        QCOMPARE(value, expected);
    }
};

QTEST_GUILESS_MAIN(TestOptions)
#include "test_options.moc"
