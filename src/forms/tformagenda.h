#pragma once
// The address book window.

#include "forms/clientcontext.h"
#include "forms/tpersistentform.h"

class QTreeWidget;

class TFormAgenda : public TPersistentForm {
    Q_OBJECT
public:
    explicit TFormAgenda(const ClientContext& context, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    ClientContext m_ctx;
    QTreeWidget* ListView1;
};
