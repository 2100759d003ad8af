#pragma once
// The call log window.

#include "forms/clientcontext.h"
#include "forms/tpersistentform.h"

class QTreeWidget;

class TFormHistorique : public TPersistentForm {
    Q_OBJECT
public:
    explicit TFormHistorique(const ClientContext& context, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    ClientContext m_ctx;
    QTreeWidget* ListView1;
};
