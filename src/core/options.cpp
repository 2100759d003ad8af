/*
 * Builds the client's command-line parser, reads each option with an environment fallback, and
 * checks the results. A Parser registers the fixed switches and one value option per kValueOptions
 * row. parseOptions walks those rows in the same order as the parser's values list, so index i of
 * one matches row i of the other. Defaults are filled in after both sources, then each value is
 * validated; out is written only when every check passes. optionsUsage builds a fresh Parser just
 * for its help text.
 */
#include "core/options.h"

#include "core/calluri.h"
#include "core/directoryrequests.h"

#include <QCommandLineParser>
#include <QDir>
#include <QHostAddress>
#include <QStandardPaths>

namespace {

// One value option: its long name, the help placeholder, the environment variable read when the
// option is absent, and a French description. A null description is built from the audio rules.
// The last member is the Options field that receives the value.
struct ValueOption {
    const char* name;
    const char* valueName;
    const char* env;
    const char* description;
    QString Options::*field;
};

// Parser appends one option per row in this order, and parseOptions indexes both by the same i, so
// rows must not be reordered on one side only.
const ValueOption kValueOptions[] = {
    {"config", "DIR", "BRIVOX_CONFIG_DIR", "dossier des réglages", &Options::configDir},
    {"directory", "URL", "BRIVOX_DIRECTORY",
     "serveur annuaire, hôte[:port] ou http(s)://hôte[:port]", &Options::directory},
    {"address", "IP", "BRIVOX_ADDRESS", "adresse IPv4 de ce poste", &Options::address},
    {"audio", "SPEC", "BRIVOX_AUDIO", nullptr, &Options::audio},
    {"automation", "PATH", "BRIVOX_AUTOMATION", "socket local pour piloter le client (tests)",
     &Options::automation},
};

struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("affiche cette aide et quitte")};
    QCommandLineOption version{QStringLiteral("version"),
                               QStringLiteral("affiche la version et quitte")};
    QCommandLineOption noRendezvous{
        QStringLiteral("no-rendezvous"),
        QStringLiteral("appels par la seule voie d'origine, en clair (BRIVOX_RENDEZVOUS=0)")};
    QCommandLineOption codecs{
        QStringLiteral("codecs"),
        QStringLiteral("codecs proposés sur la voie chiffrée, par préférence : Opus,GSM, Opus "
                       "ou GSM (BRIVOX_CODECS)"),
        QStringLiteral("LIST")};
    QList<QCommandLineOption> values;

    explicit Parser(const AudioSpecRules& audio) {
        // In this mode -config reads as --config, and -h still works because "h" is a declared
        // name.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(help);
        parser.addOption(version);
        parser.addOption(noRendezvous);
        parser.addOption(codecs);
        for (const ValueOption& v : kValueOptions) {
            // The audio row's description comes from the rules' forms with " or " in French.
            // Example: "system, null or file:IN.wav,OUT.wav" becomes "son : system, null ou
            // file:IN.wav,OUT.wav".
            const QString description =
                v.description ? QString::fromUtf8(v.description)
                              : QStringLiteral("son : ") +
                                    QString(audio.forms)
                                        .replace(QStringLiteral(" or "), QStringLiteral(" ou "));
            values.append(QCommandLineOption(
                QString::fromLatin1(v.name),
                QStringLiteral("%1 (%2)").arg(description, QString::fromLatin1(v.env)),
                QString::fromLatin1(v.valueName)));
            parser.addOption(values.last());
        }
        parser.addPositionalArgument(
            QStringLiteral("brivox:NTI"),
            QStringLiteral(
                "met le NTI dans le champ d'appel, celui du client déjà lancé s'il y en a un"),
            QStringLiteral("[brivox:NTI]"));
    }
};

// Comma-separated names, best first; a name given twice counts once.
std::optional<QList<CallCodec>> codecsFrom(const QString& list) {
    // Names are trimmed and compared without letter case. Any unknown name, including the empty
    // one from an empty list or a trailing comma, rejects the whole list. A repeat keeps its first
    // position.
    QList<CallCodec> codecs;
    for (const QString& name : list.split(QLatin1Char(','))) {
        std::optional<CallCodec> c;
        for (CallCodec known : {CallCodec::Opus, CallCodec::Gsm})
            if (name.trimmed().compare(callcodec::name(known), Qt::CaseInsensitive) == 0)
                c = known;
        if (!c)
            return std::nullopt;
        if (!codecs.contains(*c))
            codecs << *c;
    }
    return codecs;
}

}  // namespace

QString optionsUsage(const AudioSpecRules& audio) {
    Parser p(audio);
    // Without an application object the parser cannot know the program name.
    QString text = p.parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), QStringLiteral("brivox"));
    // The parser's own headings, in French as the rest of the client.
    text.replace(QStringLiteral("Usage: "), QStringLiteral("Utilisation : "));
    text.replace(QStringLiteral("\nOptions:\n"), QStringLiteral("\nOptions :\n"));
    text.replace(QStringLiteral("\nArguments:\n"), QStringLiteral("\nArguments :\n"));
    return text;
}

bool parseOptions(const QStringList& args, const QProcessEnvironment& env,
                  const AudioSpecRules& audio, Options* out, QString* error) {
    Options o;
    Parser p(audio);
    // The parser expects a program name first; args comes without one, so one is prepended.
    if (!p.parser.parse(QStringList{QStringLiteral("brivox")} + args)) {
        const QStringList unknown = p.parser.unknownOptionNames();
        // Only the first unknown option is reported, with one dash for a single-letter name and
        // two otherwise.
        if (!unknown.isEmpty()) {
            *error = QStringLiteral("brivox: unknown option %1")
                         .arg((unknown.first().size() == 1 ? QStringLiteral("-")
                                                           : QStringLiteral("--")) +
                              unknown.first());
        } else if (!args.isEmpty() && args.last().startsWith(QLatin1Char('-'))) {
            // The parser takes the next argument as the value, whatever it
            // is: only the last option can lack one.
            *error = QStringLiteral("brivox: option %1 needs a value").arg(args.last());
        } else {
            *error = QStringLiteral("brivox: ") + p.parser.errorText();
        }
        return false;
    }
    o.help = p.parser.isSet(p.help);
    o.version = p.parser.isSet(p.version);
    // Rendezvous stays on unless the switch is given or BRIVOX_RENDEZVOUS is exactly "0"; any
    // other value, empty included, leaves it on.
    o.rendezvous = !p.parser.isSet(p.noRendezvous) &&
                   env.value(QStringLiteral("BRIVOX_RENDEZVOUS")) != QLatin1String("0");
    // The command line wins over the environment; the raw text is kept for the check below and its
    // error message.
    const QString codecs = p.parser.isSet(p.codecs) ? p.parser.value(p.codecs)
                                                    : env.value(QStringLiteral("BRIVOX_CODECS"));
    for (qsizetype i = 0; i < p.values.size(); ++i) {
        const ValueOption& v = kValueOptions[i];
        // Each field takes the option's value when given, else the environment variable, which
        // reads as empty when unset.
        o.*v.field = p.parser.isSet(p.values[i]) ? p.parser.value(p.values[i])
                                                 : env.value(QString::fromLatin1(v.env));
    }
    // A brivox: link is the one argument allowed; a link that names no valid
    // NTI has no effect, so a bad link on a web page cannot stop the program.
    for (const QString& arg : p.parser.positionalArguments()) {
        if (!arg.trimmed().startsWith(QLatin1String("brivox:"), Qt::CaseInsensitive)) {
            *error = QStringLiteral("brivox: unknown option %1").arg(arg);
            return false;
        }
        // Several links may be given and the last one decides; an invalid one clears an NTI set by
        // an earlier link.
        o.callNti = ntiFromCallUri(arg).value_or(QString());
    }

    // Defaults apply only after both sources, so an empty environment value also gets the default.
    if (o.configDir.isEmpty()) {
        o.configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                      QStringLiteral("/Brivox");
    }
    if (o.directory.isEmpty())
        o.directory = QString::fromLatin1(Options::kDefaultDirectory);
    if (o.audio.isEmpty())
        o.audio = QStringLiteral("system");

    // Only the syntax is checked here; the parsed address is not kept.
    if (!directory::parseServerAddress(o.directory)) {
        *error = QStringLiteral(
                     "brivox: bad directory server address '%1' (expected "
                     "host[:port] or http(s)://host[:port])")
                     .arg(o.directory);
        return false;
    }
    if (!o.address.isEmpty()) {
        QHostAddress a;
        // Requiring three dots refuses shorter forms that QHostAddress may still read as IPv4.
        if (!a.setAddress(o.address) || a.protocol() != QAbstractSocket::IPv4Protocol ||
            o.address.count(QLatin1Char('.')) != 3) {
            *error = QStringLiteral("brivox: bad address '%1' (expected a dotted IPv4 address)")
                         .arg(o.address);
            return false;
        }
    }
    // Rules without an accepts function refuse every spec, the default "system" included.
    if (!audio.accepts || !audio.accepts(o.audio)) {
        *error = QStringLiteral("brivox: unknown audio spec '%1' (expected %2)")
                     .arg(o.audio, audio.forms);
        return false;
    }
    // The list is checked only when given, even as an empty environment value, which then fails.
    // Otherwise the default Opus, GSM order stays.
    if (p.parser.isSet(p.codecs) || env.contains(QStringLiteral("BRIVOX_CODECS"))) {
        const std::optional<QList<CallCodec>> list = codecsFrom(codecs);
        if (!list) {
            *error = QStringLiteral(
                         "brivox: bad codec list '%1' (expected names among Opus and "
                         "GSM, comma-separated, best first)")
                         .arg(codecs);
            return false;
        }
        o.codecs = *list;
    }
    *out = o;
    return true;
}
