/*
 * Runs one operator command against the directory database named by dbSpec and returns the process
 * exit code, writing results to out and failures to err. The store is opened before the command
 * name is looked at, so even an unknown command needs a reachable database. add-service-echo is
 * rewritten into add-subscriber's argument list and then goes through the same checks, hashing and
 * insertion, plus a call limit afterwards. The other commands each check their own arguments and
 * make one or two store calls.
 */
#include "admin.h"

#include <QDateTime>
#include <QRegularExpression>

#include "credentials.h"
#include "directoryservice.h"
#include "directorystore.h"
#include "querystring.h"
#include "text/ansi.h"

namespace directory {
namespace {

// Empty and over-64-character passwords are refused. The rest must come back unchanged from a
// round trip through the ANSI conversion and from cleanText at 64, so the hash is made from
// exactly what the operator typed.
bool usablePassword(const QString& password) {
    return !password.isEmpty() && password.size() <= 64 &&
           ansi::toUnicode(ansi::fromUnicode(password)) == password &&
           cleanText(password, 64) == password;
}

}  // namespace

bool isAdminCommand(const QString& name) {
    // Built once, on the first call; the names match the commands dispatched in runAdminCommand.
    static const QStringList commands = {
        QStringLiteral("add-subscriber"),     QStringLiteral("set-password"),
        QStringLiteral("set-latest-version"), QStringLiteral("list"),
        QStringLiteral("add-service-echo"),   QStringLiteral("set-max-calls")};
    return commands.contains(name);
}

int runAdminCommand(const QString& dbSpec, const QStringList& args, QTextStream& out,
                    QTextStream& err, int pbkdf2Iterations) {
    // With no arguments this is an empty string, which matches no command and ends with the
    // unknown-command message.
    const QString command = args.value(0);
    DirectoryStore store(dbSpec, QStringLiteral("admin"));
    if (!store.open()) {
        err << "brivox-directory: " << store.lastError() << Qt::endl;
        return 1;
    }
    // Read once: it is the time a new subscriber is added, and the reference for list's 24-hour
    // connected test.
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // The echo-test subscriber is an ordinary one with a name callers see
    // ("Test d'écho"); sign-up starts above its NTI, so never hands it out.
    QStringList fields = args;
    if (command == QLatin1String("add-service-echo")) {
        if (args.size() < 2 || args.size() > 3) {
            err << "usage: brivox-directory add-service-echo PASSWORD [NTI]  (NTI "
                << kServiceEchoNti << " by default)" << Qt::endl;
            return 1;
        }
        // The arguments are laid out as add-subscriber's: command, NTI, password, last, first,
        // company. For example, "add-service-echo secret" becomes {add-service-echo, "1000",
        // secret, "d'écho", "Test", "Brivox"}.
        fields = {command,
                  args.value(2, QString::number(kServiceEchoNti)),
                  args[1],
                  QStringLiteral("d'écho"),
                  QStringLiteral("Test"),
                  QStringLiteral("Brivox")};
    }
    if (command == QLatin1String("add-subscriber") ||
        command == QLatin1String("add-service-echo")) {
        // After the rewrite above, add-service-echo always has six fields, so this usage message
        // only concerns add-subscriber.
        if (fields.size() != 6) {
            err << "usage: brivox-directory add-subscriber NTI PASSWORD LAST FIRST COMPANY"
                << Qt::endl;
            return 1;
        }
        const auto nti = parseNti(fields[1]);
        if (!nti) {
            err << "brivox-directory: bad NTI \"" << fields[1]
                << "\": it must be a signed 32-bit decimal integer" << Qt::endl;
            return 1;
        }
        if (!usablePassword(fields[2])) {
            err << "brivox-directory: the password must be 1 to 64 characters of Windows-1252, "
                   "without control characters"
                << Qt::endl;
            return 1;
        }
        // Fields 3 to 5 are the last name, first name and company.
        for (int i = 3; i <= 5; ++i) {
            if (!acceptableName(fields[i])) {
                err << "brivox-directory: \"<\" and \">\" are not accepted in names" << Qt::endl;
                return 1;
            }
        }
        Subscriber s;
        s.nti = *nti;
        // A fresh salt is drawn on each call, so the same password gives a different stored hash
        // each time.
        s.passwordHash = hashPassword(fields[2], pbkdf2Iterations);
        // Names are cut and cleaned to kMaxNameLength only after acceptableName has passed them.
        s.lastName = cleanText(fields[3], kMaxNameLength);
        s.firstName = cleanText(fields[4], kMaxNameLength);
        s.company = cleanText(fields[5], kMaxNameLength);
        switch (store.addSubscriber(s, now)) {
            case DirectoryStore::AddResult::Added: {
                // The echo answers many callers at once: busy only when all
                // its lines are.
                bool found = false;
                // If the call limit cannot be set, the break leads to the store's error message
                // and exit code 1.
                if (command == QLatin1String("add-service-echo") &&
                    !store.setMaxCalls(*nti, kServiceEchoCalls, &found))
                    break;
                out << "added " << *nti << Qt::endl;
                return 0;
            }
            case DirectoryStore::AddResult::Exists:
                err << "brivox-directory: NTI " << *nti << " exists already" << Qt::endl;
                return 1;
            case DirectoryStore::AddResult::Failed:
                break;
        }
        err << "brivox-directory: " << store.lastError() << Qt::endl;
        return 1;
    }

    if (command == QLatin1String("set-password")) {
        if (args.size() != 3) {
            err << "usage: brivox-directory set-password NTI PASSWORD" << Qt::endl;
            return 1;
        }
        const auto nti = parseNti(args[1]);
        if (!nti) {
            err << "brivox-directory: bad NTI \"" << args[1] << "\"" << Qt::endl;
            return 1;
        }
        if (!usablePassword(args[2])) {
            err << "brivox-directory: the password must be 1 to 64 characters of Windows-1252, "
                   "without control characters"
                << Qt::endl;
            return 1;
        }
        bool found = false;
        // Two outcomes are kept apart: false is a store failure, while found false means the call
        // succeeded but no row has that NTI.
        if (!store.setPasswordHash(*nti, hashPassword(args[2], pbkdf2Iterations), &found)) {
            err << "brivox-directory: " << store.lastError() << Qt::endl;
            return 1;
        }
        if (!found) {
            err << "brivox-directory: no subscriber with NTI " << *nti << Qt::endl;
            return 1;
        }
        out << "password changed for " << *nti << Qt::endl;
        return 0;
    }

    if (command == QLatin1String("set-max-calls")) {
        bool ok = false;
        // value() gives an empty string for a missing argument, so ok turns false. The argument
        // count is checked together with the parsed values below.
        const int calls = args.value(2).toInt(&ok);
        const auto nti = parseNti(args.value(1));
        if (args.size() != 3 || !nti || !ok || calls < 0 || calls > 100000) {
            err << "usage: brivox-directory set-max-calls NTI N  (N calls at once, 0 to 100000; "
                   "0: an ordinary subscriber)"
                << Qt::endl;
            return 1;
        }
        bool found = false;
        if (!store.setMaxCalls(*nti, calls, &found)) {
            err << "brivox-directory: " << store.lastError() << Qt::endl;
            return 1;
        }
        if (!found) {
            err << "brivox-directory: no subscriber with NTI " << *nti << Qt::endl;
            return 1;
        }
        out << "max calls for " << *nti << ": " << calls << Qt::endl;
        return 0;
    }

    if (command == QLatin1String("set-latest-version")) {
        // Accepts one to four dot-separated groups of 1 to 6 digits: "1.3.1" passes, while "v1.3"
        // and "1.2.3.4.5" fail.
        static const QRegularExpression versionPattern(
            QStringLiteral("^\\d{1,6}(\\.\\d{1,6}){0,3}$"));
        if (args.size() < 2 || args.size() > 3 || !versionPattern.match(args[1]).hasMatch()) {
            err << "usage: brivox-directory set-latest-version VERSION [NOTES]  (VERSION like "
                   "1.3.1)"
                << Qt::endl;
            return 1;
        }
        // Missing notes are stored as an empty string, which replaces any earlier notes. Notes are
        // cleaned to 4000 characters with cleanText's third argument set.
        if (!store.setSetting(QStringLiteral("latest_version"), args[1]) ||
            !store.setSetting(QStringLiteral("latest_notes"),
                              cleanText(args.value(2), 4000, true))) {
            err << "brivox-directory: " << store.lastError() << Qt::endl;
            return 1;
        }
        out << "latest version " << args[1] << Qt::endl;
        return 0;
    }

    if (command == QLatin1String("list")) {
        QList<Subscriber> all;
        if (!store.allSubscribers(&all)) {
            err << "brivox-directory: " << store.lastError() << Qt::endl;
            return 1;
        }
        for (const Subscriber& s : all) {
            // A subscriber counts as connected only with a recorded address seen in the last 86400
            // seconds. For example, one last seen 90000 s ago is listed with "-".
            const bool connected = !s.address.isEmpty() && now - s.lastSeen < 24 * 3600;
            out << s.nti << '\t' << s.lastName << '\t' << s.firstName << '\t' << s.company << '\t'
                << (connected ? s.address : QStringLiteral("-")) << Qt::endl;
        }
        return 0;
    }

    err << "brivox-directory: unknown command \"" << command << "\"" << Qt::endl;
    return 1;
}

}  // namespace directory
