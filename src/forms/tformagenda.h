#pragma once
// The address book window: the contacts of the contact-book store with their
// status on the directory server, and the commands to add, modify, delete,
// call and search. The list shows the store through a model; the window holds
// no records.

#include <QList>
#include <QPixmap>
#include <functional>

#include "core/clientcontext.h"
#include "forms/tpersistentform.h"

class ClickLabel;
class ContactBook;
class ContactListModel;
class ContactPresence;
class QSortFilterProxyModel;
class QTreeView;

class TFormAgenda : public TPersistentForm {
    Q_OBJECT
public:
    TFormAgenda(const ClientContext& context, ContactBook& book, ContactPresence& presence,
                QWidget* parent = nullptr);

    // Status texts of the rows.
    static const QString& kNotConnected;  // also the unchecked status
    static const QString& kConnected;
    static const QString& kUnknownNti;
    static const QString& kInCall;

    // The state image of a row as shown: -1 none, else an index of ImageList1.
    int stateImage(int row) const;

    const ContactBook& book() const { return m_book; }
    bool checkRunning() const;

    // Refreshes the Status column from the directory server, bottom row first, 20 rows per
    // request. done runs once the check has ended, however it ended (a newer check replaces
    // a running one, which then ends).
    void VerifyAllClick(std::function<void()> done = {});
    void ListView1Click();
    void ListView1ColumnClick(int column);
    void AjouterClick();
    void ModifierClick();
    void SupprimerClick();
    void AppelerClick();
    void RechercherClick();
    void FermerClick();

    int SortColumn = 0;
    QList<QPixmap> ImageList1;
    QTreeView* ListView1;
    ClickLabel* Ajouter;
    ClickLabel* Modifier;
    ClickLabel* Supprimer;
    ClickLabel* Appeler;
    ClickLabel* Rechercher;
    ClickLabel* Fermer;

signals:
    // A status check has ended (finished, stopped on a failed request, or replaced).
    void statusCheckFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The store's indexes of the selected rows.
    QList<qsizetype> selectedContacts() const;
    void sortRows();
    void tellFailure(const QString& error);
    bool callIdle() const;

    ClientContext m_ctx;
    ContactBook& m_book;
    ContactPresence& m_presence;
    ContactListModel* m_model;
    QSortFilterProxyModel* m_sorted;
};
