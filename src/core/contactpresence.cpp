/*
 * Runs a presence check as a chain of requests. check stores the NTIs in m_pending and bumps
 * m_generation. nextBatch sends up to kMaxNtisPerCheck of them at a time, and each answer stores
 * its presences, emits presenceChanged and calls nextBatch again until the list is empty. end
 * clears the state, runs done and emits finished.
 */
#include "core/contactpresence.h"

#include <QPointer>

#include "core/directoryclient.h"

ContactPresence::ContactPresence(DirectoryClient* directory, QObject* parent)
    : QObject(parent), m_directory(directory) {}

std::optional<directory::Presence> ContactPresence::presence(qint32 nti) const {
    const auto it = m_presence.constFind(nti);
    if (it == m_presence.constEnd())
        return std::nullopt;
    return *it;
}

void ContactPresence::check(const QList<qint32>& ntis, std::function<void()> done) {
    // The old check's done and finished come before the generation moves on, so any late answer to
    // it finds a different generation and is dropped.
    if (m_running)
        end();
    const quint64 generation = ++m_generation;
    m_running = true;
    m_done = std::move(done);
    m_pending = ntis;
    nextBatch(generation);
}

void ContactPresence::nextBatch(quint64 generation) {
    if (m_pending.isEmpty() || !m_directory) {
        end();
        return;
    }
    // Takes from the front of the list: 23 pending NTIs with a limit of 10 give requests of 10, 10
    // and 3.
    const QList<qint32> batch = m_pending.mid(0, directory::kMaxNtisPerCheck);
    m_pending.remove(0, batch.size());
    // The QPointer turns null if this object is destroyed before the answer, so the callback can
    // tell.
    QPointer<ContactPresence> self(this);
    m_directory->CheckPresence(
        batch, [self, generation, batch](const std::optional<QList<directory::Presence>>& heard) {
            if (!self || generation != self->m_generation)
                return;  // gone, or a newer check took over
            if (!heard) {
                self->end();
                return;
            }
            // Missing lines leave their NTIs as they were.
            QList<qint32> changed;
            // An answer shorter than the batch updates only its first NTIs.
            for (qsizetype k = 0; k < heard->size(); ++k) {
                self->m_presence.insert(batch.at(k), heard->at(k));
                changed.append(batch.at(k));
            }
            if (!changed.isEmpty())
                emit self->presenceChanged(changed);
            self->nextBatch(generation);
        });
}

void ContactPresence::end() {
    m_running = false;
    m_pending.clear();
    // m_done is emptied before the call, so a check started from inside done keeps its own
    // continuation.
    if (std::function<void()> done = std::exchange(m_done, {}))
        done();
    emit finished();
}
