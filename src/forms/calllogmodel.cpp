/*
 * Presents the call log as a sorted table without copying it: m_order maps each row to an index in
 * the store's records, in ascending time. A store reset rebuilds and sorts the whole order, and
 * each added record is placed by binary search, so the order stays sorted without a full re-sort.
 * Texts and icons are made per cell in data.
 */
#include "forms/calllogmodel.h"

#include <algorithm>

#include "core/calllogstore.h"
#include "forms/artwork.h"

namespace {
const QStringList kHeaders = {QStringLiteral("Date"), QStringLiteral("Résultat"),
                              QStringLiteral("Interlocuteur"), QStringLiteral("Durée"),
                              QStringLiteral("Volume")};
}

CallLogModel::CallLogModel(const CallLogStore& store, QObject* parent)
    : QAbstractTableModel(parent),
      m_store(store),
      m_format(CallLogDateFormat::current()),
      // Drawn once and shared by every row.
      m_placed(artwork::placedCall()),
      m_received(artwork::receivedCall()) {
    connect(&store, &CallLogStore::reset, this, &CallLogModel::rebuild);
    connect(&store, &CallLogStore::added, this, &CallLogModel::insert);
    rebuild();
}

qint64 CallLogModel::sortKey(const CallLogRecord& record) {
    // A record with no valid time sorts as instant 0, ahead of any record dated after 1970.
    return record.When.isValid() ? record.When.toMSecsSinceEpoch() : 0;
}

void CallLogModel::rebuild() {
    beginResetModel();
    m_format = CallLogDateFormat::current();
    const QList<CallLogRecord>& records = m_store.records();
    // Each key once: sorting after each row, or working out keys inside the sort, made
    // thousands of calls take minutes to open.
    QList<std::pair<qint64, qsizetype>> keyed;
    keyed.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i)
        keyed.append({sortKey(records.at(i)), i});
    // A stable sort on the key alone keeps the store's order among equal times.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    m_order.clear();
    m_order.reserve(keyed.size());
    for (const auto& k : keyed)
        m_order.append(k.second);
    endResetModel();
}

void CallLogModel::insert(qsizetype index) {
    const qint64 key = sortKey(m_store.records().at(index));
    // upper_bound needs m_order already sorted, which rebuild and earlier inserts ensure. With row
    // times 10, 20, 20, 30, a new record at 20 goes to row 3, after both 20s.
    const auto at = std::upper_bound(
        m_order.begin(), m_order.end(), key,
        [this](qint64 k, qsizetype i) { return k < sortKey(m_store.records().at(i)); });
    const int row = static_cast<int>(at - m_order.begin());
    beginInsertRows({}, row, row);
    m_order.insert(row, index);
    endInsertRows();
}

const CallLogRecord* CallLogModel::record(int row) const {
    if (row < 0 || row >= m_order.size())
        return nullptr;
    const qsizetype i = m_order.at(row);
    // A stored index past the end of the store's records yields null instead of a read out of
    // range.
    return i < m_store.records().size() ? &m_store.records().at(i) : nullptr;
}

int CallLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_order.size());
}

int CallLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(kHeaders.size());
}

QVariant CallLogModel::data(const QModelIndex& index, int role) const {
    const CallLogRecord* found = index.isValid() ? record(index.row()) : nullptr;
    if (!found)
        return {};
    const CallLogRecord& r = *found;
    // Only column 0 gets the placed or received arrow.
    if (role == Qt::DecorationRole && index.column() == 0)
        return r.Outgoing ? m_placed : m_received;
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
        case 0:
            return r.dateText(m_format);
        case 1:
            return r.ResultText;
        case 2:
            return r.Interlocutor;
        case 3:
            return r.durationText();
        case 4:
            return r.volumeText();
    }
    return {};
}

QVariant CallLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < kHeaders.size())
        return kHeaders.at(section);
    return {};
}
