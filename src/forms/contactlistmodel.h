#pragma once
// The address book's rows: one per contact of the store, in the store's order,
// with the status the directory last gave for its NTI. The model holds no
// records; it follows the store's and the presence's signals.

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>
#include <utility>

#include "core/directoryrequests.h"

class ContactBook;
class ContactPresence;

class ContactListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The state image of a row: -1 none (never heard of), else an index of the images.
    static constexpr int StateImageRole = Qt::UserRole + 1;

    // Status texts of the rows.
    static const QString kNotConnected;  // also the unchecked status
    static const QString kConnected;
    static const QString kUnknownNti;
    static const QString kInCall;
    // Status text and state image for what the directory says of a contact.
    static std::pair<QString, int> statusFor(directory::Presence presence);

    // images: the state images, by the index statusFor gives.
    ContactListModel(const ContactBook& book, const ContactPresence& presence, QList<QIcon> images,
                     QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const ContactBook& m_book;
    const ContactPresence& m_presence;
    QList<QIcon> m_images;
};
