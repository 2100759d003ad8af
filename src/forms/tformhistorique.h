#pragma once
// The call log window: one row per call attempt of the call-log store
// ("historique.dat"), the purge, and calling a row's peer back (the
// "Rappeler" button, a double-click or Enter on the row).

#include <optional>

#include "core/clientcontext.h"
#include "forms/tpersistentform.h"

class CallLogModel;
class CallLogStore;
class ClickLabel;
class ContactBook;
class QModelIndex;
class QTreeView;

class TFormHistorique : public TPersistentForm {
    Q_OBJECT
public:
    TFormHistorique(const ClientContext& context, CallLogStore& log, QWidget* parent = nullptr);

    // Older rows, which hold no NTI, call back the one contact of their name.
    void setContacts(const ContactBook* contacts);

    // Empties the log and its file; a failed save is reported.
    void PurgerClick();
    // Calls the selected row's peer back: the log closes, the NTI goes into
    // the main window's call field and the call is placed. Not during a
    // call, nor for a row whose peer is not known for sure.
    void RappelerClick();
    // The NTI a row calls back, or none.
    std::optional<qint32> callBackNti(int row) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // No call of any kind: no conversation, nothing rings or is being placed.
    bool callIdle() const;
    void callBack(const QModelIndex& index);
    // Rappeler follows the selection and the call.
    void updateActions();

    ClientContext m_ctx;
    CallLogStore& m_log;
    const ContactBook* m_contacts = nullptr;
    CallLogModel* m_rows;
    QTreeView* ListView1;
    ClickLabel* Rappeler;
};
