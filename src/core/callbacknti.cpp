/*
 * Picks the number to call back. A stored peer NTI comes first. Otherwise the trimmed interlocutor
 * name is matched against each contact's name, built as the log stores it. Matches that disagree
 * on the NTI give none, so an ambiguous name is never called.
 */
#include "core/callbacknti.h"

QString callLogName(const ContactRecord& contact) {
    return CallLogRecord::storedInterlocutor(contact.FirstName + QLatin1Char(' ') +
                                             contact.LastName);
}

std::optional<qint32> callBackNti(const CallLogRecord& record,
                                  const QList<ContactRecord>& contacts) {
    if (record.PeerNti)
        return record.PeerNti;
    const QString name = record.Interlocutor.trimmed();
    if (name.isEmpty())
        return std::nullopt;
    std::optional<qint32> found;
    for (const ContactRecord& c : contacts) {
        if (callLogName(c).trimmed() != name)
            continue;
        if (found && *found != c.Nti)
            return std::nullopt;  // two people of that name
        found = c.Nti;
    }
    return found;
}
