#pragma once
// The call log's rows for its list: one row per entry of the store, in the
// order of time (entries of one instant in the order they were made). The
// model holds the order only; texts are made from the store's records when
// the list asks for them, so a log of 100,000 calls opens at once.

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>

#include "core/calllog.h"

class CallLogStore;

class CallLogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CallLogModel(const CallLogStore& store, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The record a row shows, or null.
    const CallLogRecord* recordAt(int row) const { return record(row); }

private:
    // The whole log: sorted once.
    void rebuild();
    // One more entry, placed after every row of its instant or earlier.
    void insert(qsizetype index);
    const CallLogRecord* record(int row) const;
    static qint64 sortKey(const CallLogRecord& record);

    const CallLogStore& m_store;
    QList<qsizetype> m_order;  // row -> index in the store
    CallLogDateFormat m_format;
    QIcon m_placed;
    QIcon m_received;
};
