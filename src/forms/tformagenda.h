#pragma once
// The address book window: the contacts of "agenda.dat" with their status on
// the directory server, and the commands to add, modify, delete, call and
// search.

#include <QHash>
#include <QList>
#include <QPixmap>
#include <functional>

#include "core/contactbook.h"
#include "core/directoryrequests.h"
#include "forms/clientcontext.h"
#include "forms/tpersistentform.h"

class ClickLabel;
class QTreeWidget;
class QTreeWidgetItem;

class TFormAgenda : public TPersistentForm {
    Q_OBJECT
public:
    explicit TFormAgenda(const ClientContext& context, QWidget* parent = nullptr);

    // Status texts of the rows.
    static const QString kNotConnected;  // also the unchecked status
    static const QString kConnected;
    static const QString kUnknownNti;
    static const QString kInCall;

    // The state image of a row: -1 none, else an index of ImageList1.
    static int stateImage(const QTreeWidgetItem* row);
    // Status text and state image for what the directory says of a contact.
    static std::pair<QString, int> statusFor(directory::Presence presence);

    const ContactBook& book() const { return m_book; }
    bool checkRunning() const { return m_checkRunning; }

    void LoadContacts();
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
    QTreeWidget* ListView1;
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
    struct Pending {
        quint64 serial;
        QString nti;
    };

    QTreeWidgetItem* addRow(const ContactRecord& record);
    QTreeWidgetItem* rowBySerial(quint64 serial) const;
    void setStatus(QTreeWidgetItem* row, const QString& text, int image);
    void sortRows();
    bool save();
    bool callIdle() const;
    void nextBatch(quint64 generation);
    void endCheck();

    ClientContext m_ctx;
    ContactBook m_book;
    quint64 m_nextSerial = 1;
    QHash<quint64, QTreeWidgetItem*> m_rows;  // every row by its serial
    quint64 m_checkGeneration = 0;
    bool m_checkRunning = false;
    QList<Pending> m_pending;  // rows still to check, bottom row first
    std::function<void()> m_checkDone;
};
