/*
 * Shows the contact book as a table whose rows are the book's contacts by position, with each
 * status read from ContactPresence when a cell is asked for. The model keeps no copy: each pair of
 * about-to and done signals from the book is forwarded to Qt's begin and end calls, so views see
 * rows added, removed or reset in step with the book. Any presence change repaints the status of
 * all rows, because the change does not say which rows it touches.
 */
#include "forms/contactlistmodel.h"

#include "core/contactbook.h"
#include "core/contactpresence.h"

const QString ContactListModel::kNotConnected = QStringLiteral("Non connecté");
const QString ContactListModel::kConnected = QStringLiteral("Connecté");
const QString ContactListModel::kUnknownNti = QStringLiteral("Inexistant");
const QString ContactListModel::kInCall = QStringLiteral("En communication");

namespace {
const QStringList kHeaders = {QStringLiteral("NTI"), QStringLiteral("État"), QStringLiteral("Nom"),
                              QStringLiteral("Prénom"), QStringLiteral("Société")};
}

// The second value indexes the images given to the constructor. Connected, and any value outside
// the listed cases, falls through to the final return.
std::pair<QString, int> ContactListModel::statusFor(directory::Presence presence) {
    switch (presence) {
        case directory::Presence::UnknownNti:
            return {kUnknownNti, 2};
        case directory::Presence::NotConnected:
            return {kNotConnected, 1};
        case directory::Presence::InCall:
            return {kInCall, 3};
        case directory::Presence::Connected:
            break;
    }
    return {kConnected, 0};
}

ContactListModel::ContactListModel(const ContactBook& book, const ContactPresence& presence,
                                   QList<QIcon> images, QObject* parent)
    : QAbstractTableModel(parent), m_book(book), m_presence(presence), m_images(std::move(images)) {
    // Qt wants begin before the change and end after it, so the book's paired signals map onto
    // them one for one.
    connect(&book, &ContactBook::aboutToReset, this, &ContactListModel::beginResetModel);
    connect(&book, &ContactBook::reset, this, &ContactListModel::endResetModel);
    connect(&book, &ContactBook::aboutToAdd, this,
            [this](qsizetype i) { beginInsertRows({}, static_cast<int>(i), static_cast<int>(i)); });
    connect(&book, &ContactBook::added, this, &ContactListModel::endInsertRows);
    connect(&book, &ContactBook::changed, this, [this](qsizetype i) {
        // A changed contact repaints all five columns of its row.
        emit dataChanged(index(static_cast<int>(i), 0), index(static_cast<int>(i), 4));
    });
    connect(&book, &ContactBook::aboutToRemove, this,
            [this](qsizetype i) { beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i)); });
    connect(&book, &ContactBook::removed, this, &ContactListModel::endRemoveRows);
    // An answer names NTIs, not rows: the status column of every row may follow.
    connect(&presence, &ContactPresence::presenceChanged, this, [this] {
        // An empty book emits nothing, since row -1 would give invalid indexes. Columns 0 and 1
        // hold the state image and the status text.
        if (rowCount() > 0)
            emit dataChanged(index(0, 0), index(rowCount() - 1, 1));
    });
}

int ContactListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_book.Contacts().size());
}

int ContactListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(kHeaders.size());
}

QVariant ContactListModel::data(const QModelIndex& index, int role) const {
    // Rows past the book's end give no data.
    if (!index.isValid() || index.row() >= m_book.Contacts().size())
        return {};
    const ContactRecord& r = m_book.Contacts().at(index.row());
    const std::optional<directory::Presence> presence = m_presence.presence(r.Nti);
    // -1 means the directory has said nothing of this NTI: no image, and the status column falls
    // back to kNotConnected.
    const int image = presence ? statusFor(*presence).second : -1;
    if (role == StateImageRole)
        return image;
    if (role == Qt::DecorationRole && index.column() == 0) {
        // An index past the images given yields no icon rather than a read out of range.
        if (image >= 0 && image < m_images.size())
            return m_images.at(image);
        return {};
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
        case 0:
            return QString::number(r.Nti);
        case 1:
            return presence ? statusFor(*presence).first : kNotConnected;
        case 2:
            return r.LastName;
        case 3:
            return r.FirstName;
        case 4:
            return r.Company;
    }
    return {};
}

QVariant ContactListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < kHeaders.size())
        return kHeaders.at(section);
    return {};
}
