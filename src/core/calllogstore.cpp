/*
 * Keeps the log's records in memory alongside their file, saving the whole list after each change
 * and signalling observers of the list.
 */
#include "core/calllogstore.h"

CallLogStore::CallLogStore(QString path, QObject* parent)
    : QObject(parent), m_file(std::move(path)) {}

bool CallLogStore::load(QString* error) {
    QString failure;
    m_records = m_file.load(&failure);
    emit reset();
    if (failure.isEmpty())
        return true;
    *error = failure;
    return false;
}

bool CallLogStore::add(const CallLogRecord& record, QString* error) {
    // Through the bytes, so memory holds what the file holds.
    m_records.append(CallLogRecord::decode(record.encode().constData()));
    const bool saved = m_file.save(m_records, error);
    // Emitted even when the save failed, since the entry stays in the list.
    emit added(m_records.size() - 1);
    return saved;
}

bool CallLogStore::clear(QString* error) {
    m_records.clear();
    const bool saved = m_file.save(m_records, error);
    emit reset();
    return saved;
}
