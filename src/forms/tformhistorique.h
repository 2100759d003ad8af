#pragma once
// The call log window: one row per call attempt of the call-log store
// ("historique.dat"), and the purge.

#include "core/clientcontext.h"
#include "forms/tpersistentform.h"

class CallLogModel;
class CallLogStore;
class QTreeView;

class TFormHistorique : public TPersistentForm {
    Q_OBJECT
public:
    TFormHistorique(const ClientContext& context, CallLogStore& log, QWidget* parent = nullptr);

    // Empties the log and its file; a failed save is reported.
    void PurgerClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    ClientContext m_ctx;
    CallLogStore& m_log;
    CallLogModel* m_rows;
    QTreeView* ListView1;
};
