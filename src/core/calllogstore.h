#pragma once
// The call log's entries with their file: what the call adds and the log
// window shows. Lists observe the signals; the store knows nothing of them.

#include <QList>
#include <QObject>
#include <QString>

#include "core/calllog.h"

class CallLogStore : public QObject {
    Q_OBJECT
public:
    explicit CallLogStore(QString path, QObject* parent = nullptr);

    const QString& path() const { return m_file.path(); }
    // In file order: the order the entries were made.
    const QList<CallLogRecord>& records() const { return m_records; }

    // Reads the file (created empty when missing). On failure the list is
    // empty, error holds the user's text and saves are refused from then on.
    bool load(QString* error);
    // Appends the entry (texts cut to their fields) and saves. A failed save
    // keeps the entry: the next save writes it.
    bool add(const CallLogRecord& record, QString* error);
    // Empties the list and the file.
    bool clear(QString* error);

signals:
    // The whole list changed (loaded or cleared).
    void reset();
    // records().at(index) is new; it is always the last one.
    void added(qsizetype index);

private:
    CallLogFile m_file;
    QList<CallLogRecord> m_records;
};
