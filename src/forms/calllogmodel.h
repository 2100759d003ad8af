#pragma once
// The call log's rows for its list: one row per entry, in the order of time
// (entries of one instant in the order they were made). Texts are made when
// the list asks for them, so a log of 100,000 calls opens at once.

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>

#include "core/calllog.h"

class CallLogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CallLogModel(QObject* parent = nullptr);

    // The whole log, as loaded: sorted once.
    void reset(const QList<CallLogRecord>& entries);
    // One more entry, placed after every row of its instant or earlier.
    void add(const CallLogRecord& entry);
    void clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct Row {
        qint64 key;  // the instant, for the order
        CallLogRecord record;
    };
    static qint64 sortKey(const CallLogRecord& record);

    QList<Row> m_rows;
    CallLogDateFormat m_format;
    QIcon m_placed;
    QIcon m_received;
};
