#include "core/options.h"

#include <QDir>
#include <QHostAddress>
#include <QStandardPaths>
#include <QUrl>

namespace {

bool validDirectory(const QString& text) {
    QString s = text;
    const QString lower = s.toLower();
    if (lower.startsWith(QStringLiteral("http://")))
        s = s.mid(7);
    else if (lower.startsWith(QStringLiteral("https://")))
        s = s.mid(8);
    if (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    if (s.isEmpty() || s.contains(QLatin1Char('/')))
        return false;
    const QUrl url(QStringLiteral("http://") + s);
    return url.isValid() && !url.host().isEmpty() && url.path().isEmpty();
}

bool validAudio(const QString& spec) {
    if (spec == QLatin1String("system") || spec == QLatin1String("null"))
        return true;
    if (!spec.startsWith(QLatin1String("file:")))
        return false;
    const QStringList files = spec.mid(5).split(QLatin1Char(','));
    return files.size() == 2 && !files[0].isEmpty() && !files[1].isEmpty();
}

}  // namespace

QString optionsUsage() {
    return QStringLiteral(
        "Usage: brivox [--config DIR] [--directory URL] [--address IP] [--audio SPEC] "
        "[--automation PATH]\n"
        "  --config DIR       settings folder (BRIVOX_CONFIG_DIR)\n"
        "  --directory URL    directory server, host[:port] or http(s)://host[:port] "
        "(BRIVOX_DIRECTORY)\n"
        "  --address IP       own IPv4 address (BRIVOX_ADDRESS)\n"
        "  --audio SPEC       system, null or file:IN.wav,OUT.wav (BRIVOX_AUDIO)\n"
        "  --automation PATH  local socket for test automation (BRIVOX_AUTOMATION)\n");
}

bool parseOptions(const QStringList& args, const QProcessEnvironment& env, Options* out,
                  QString* error) {
    Options o;
    o.configDir = env.value(QStringLiteral("BRIVOX_CONFIG_DIR"));
    o.directory = env.value(QStringLiteral("BRIVOX_DIRECTORY"));
    o.address = env.value(QStringLiteral("BRIVOX_ADDRESS"));
    o.audio = env.value(QStringLiteral("BRIVOX_AUDIO"));
    o.automation = env.value(QStringLiteral("BRIVOX_AUTOMATION"));

    const struct {
        const char* name;
        QString* target;
    } table[] = {{"--config", &o.configDir},
                 {"--directory", &o.directory},
                 {"--address", &o.address},
                 {"--audio", &o.audio},
                 {"--automation", &o.automation}};

    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            o.help = true;
            continue;
        }
        QString value;
        bool hasValue = false;
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        if (arg.startsWith(QLatin1String("--")) && eq > 0) {
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            hasValue = true;
        }
        bool known = false;
        for (const auto& entry : table) {
            if (arg != QLatin1String(entry.name))
                continue;
            known = true;
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    *error = QStringLiteral("brivox: option %1 needs a value").arg(arg);
                    return false;
                }
                value = args[++i];
            }
            *entry.target = value;
        }
        if (!known) {
            *error = QStringLiteral("brivox: unknown option %1").arg(args[i]);
            return false;
        }
    }

    if (o.configDir.isEmpty()) {
        o.configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                      QStringLiteral("/Brivox");
    }
    if (o.directory.isEmpty())
        o.directory = QString::fromLatin1(Options::kDefaultDirectory);
    if (o.audio.isEmpty())
        o.audio = QStringLiteral("system");

    if (!validDirectory(o.directory)) {
        *error = QStringLiteral(
                     "brivox: bad directory server address '%1' (expected "
                     "host[:port] or http(s)://host[:port])")
                     .arg(o.directory);
        return false;
    }
    if (!o.address.isEmpty()) {
        QHostAddress a;
        if (!a.setAddress(o.address) || a.protocol() != QAbstractSocket::IPv4Protocol ||
            o.address.count(QLatin1Char('.')) != 3) {
            *error = QStringLiteral("brivox: bad address '%1' (expected a dotted IPv4 address)")
                         .arg(o.address);
            return false;
        }
    }
    if (!validAudio(o.audio)) {
        *error = QStringLiteral(
                     "brivox: unknown audio spec '%1' (expected system, null or "
                     "file:IN.wav,OUT.wav)")
                     .arg(o.audio);
        return false;
    }
    *out = o;
    return true;
}
