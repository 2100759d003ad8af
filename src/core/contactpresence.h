#pragma once
// What the directory says of the address book's contacts: a check asks for
// their presence, kMaxNtisPerCheck NTIs per request, and keeps the answers by
// NTI. The order of the NTIs is the caller's (the list's, bottom row first).

#include <QHash>
#include <QList>
#include <QObject>
#include <functional>
#include <optional>

#include "core/directoryrequests.h"

class DirectoryClient;

class ContactPresence : public QObject {
    Q_OBJECT
public:
    // Without a directory every check ends at once, unanswered.
    explicit ContactPresence(DirectoryClient* directory, QObject* parent = nullptr);

    // Empty until a check has heard of this NTI.
    std::optional<directory::Presence> presence(qint32 nti) const;
    bool running() const { return m_running; }

    // Asks for these NTIs in order. A failed request ends the check silently: what was heard
    // stays, and no further request is sent. done runs once the check has ended, however it
    // ended; a newer check replaces a running one, which then ends (its late answers are
    // ignored).
    void check(const QList<qint32>& ntis, std::function<void()> done = {});

signals:
    // The directory answered for these NTIs (each of them has a presence).
    void presenceChanged(const QList<qint32>& ntis);
    // A check has ended (finished, stopped on a failed request, or replaced).
    void finished();

private:
    void nextBatch(quint64 generation);
    void end();

    DirectoryClient* m_directory;
    QHash<qint32, directory::Presence> m_presence;
    quint64 m_generation = 0;
    bool m_running = false;
    QList<qint32> m_pending;
    std::function<void()> m_done;
};
