#pragma once
// The first-run dialog: enter an NTI, sign up on the service's page, or quit.

#include <QDialog>
#include <functional>

#include "core/clientcontext.h"

class QLineEdit;

class TInscription : public QDialog {
    Q_OBJECT
public:
    // closeMainWindow: ends the program the way closing the main window does.
    TInscription(const ClientContext& context, std::function<void()> closeMainWindow,
                 QWidget* parent = nullptr);

    // The service's sign-up page, shown selectable beside a copy button.
    QLineEdit* Adresse = nullptr;
    QString signUpAddress() const;

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override { AnnulerClick(); }  // Escape quits as the third button does

private:
    void Saisie_NTIClick();
    void InscriptionClick();
    void AnnulerClick();
    void CopierClick();

    ClientContext m_ctx;
    std::function<void()> m_closeMainWindow;
};
