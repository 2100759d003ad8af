#pragma once
// The login dialog: asks for an NTI and a password and has the directory
// server check them; an accepted pair becomes the identity and is stored.

#include <QDialog>
#include <functional>

#include "core/clientcontext.h"

class QLineEdit;

class TIdentification : public QDialog {
    Q_OBJECT
public:
    TIdentification(const ClientContext& context, std::function<void(const QString&)> showOwnNti,
                    QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;  // Escape asks as "Annuler" does

private:
    void OKClick();
    void CancelClick();
    void finishOk();

    ClientContext m_ctx;
    std::function<void(const QString&)> m_showOwnNti;
    bool m_busy = false;
    QLineEdit* Login;
    QLineEdit* MdP;
};
