#include "forms/calllogmodel.h"

#include <algorithm>

#include "forms/artwork.h"

namespace {
const QStringList kHeaders = {QStringLiteral("Date"), QStringLiteral("Résultat"),
                              QStringLiteral("Interlocuteur"), QStringLiteral("Durée"),
                              QStringLiteral("Volume")};
}

CallLogModel::CallLogModel(QObject* parent)
    : QAbstractTableModel(parent),
      m_format(CallLogDateFormat::current()),
      // Drawn once and shared by every row.
      m_placed(artwork::placedCall()),
      m_received(artwork::receivedCall()) {}

qint64 CallLogModel::sortKey(const CallLogRecord& record) {
    return record.When.isValid() ? record.When.toMSecsSinceEpoch() : 0;
}

void CallLogModel::reset(const QList<CallLogRecord>& entries) {
    beginResetModel();
    m_format = CallLogDateFormat::current();
    m_rows.clear();
    m_rows.reserve(entries.size());
    for (const CallLogRecord& r : entries)
        m_rows.append({sortKey(r), r});
    // One sort for the whole log: sorting after each row made thousands of calls take
    // minutes to open.
    std::stable_sort(m_rows.begin(), m_rows.end(),
                     [](const Row& a, const Row& b) { return a.key < b.key; });
    endResetModel();
}

void CallLogModel::add(const CallLogRecord& entry) {
    const qint64 key = sortKey(entry);
    const auto at = std::upper_bound(m_rows.begin(), m_rows.end(), key,
                                     [](qint64 k, const Row& row) { return k < row.key; });
    const int row = static_cast<int>(at - m_rows.begin());
    beginInsertRows({}, row, row);
    m_rows.insert(row, {key, entry});
    endInsertRows();
}

void CallLogModel::clear() {
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

int CallLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CallLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(kHeaders.size());
}

QVariant CallLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const CallLogRecord& r = m_rows.at(index.row()).record;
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
