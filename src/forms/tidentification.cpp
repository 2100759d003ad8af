/*
 * Asks for an NTI and password and logs on with them from the local address. On an accepted
 * log-on, it stores them with the current ring settings. showEvent clears both fields and the busy
 * flag at each showing, and m_busy makes OK and cancel do nothing while a log-on is outstanding.
 * Annuler, Escape and the close box all reach CancelClick, which asks before ending the
 * application through login->terminate.
 */
#include "forms/tidentification.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/prompts.h"
#include "core/settings.h"
#include "forms/widgets.h"
#include "platform/localaddress.h"

TIdentification::TIdentification(const ClientContext& context,
                                 std::function<void(const QString&)> showOwnNti, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      m_ctx(context),
      m_showOwnNti(std::move(showOwnNti)) {
    setObjectName(QStringLiteral("Identification"));
    setWindowTitle(QStringLiteral("Identification"));
    setFixedSize(234, 154);
    auto* label1 = new QLabel(QStringLiteral("Entrez votre NTI et votre mot de passe SVP."), this);
    label1->setObjectName(QStringLiteral("Label1"));
    label1->setGeometry(8, 2, 218, 42);  // two lines of the tallest desktop fonts
    label1->setWordWrap(true);
    auto* label4 = new QLabel(QStringLiteral("NTI :"), this);
    label4->setObjectName(QStringLiteral("Label4"));
    label4->setGeometry(8, 50, 90, 17);
    Login = new QLineEdit(this);
    Login->setObjectName(QStringLiteral("Login"));
    Login->setGeometry(100, 46, 126, 22);
    auto* label5 = new QLabel(QStringLiteral("Mot de passe :"), this);
    label5->setObjectName(QStringLiteral("Label5"));
    label5->setGeometry(8, 82, 90, 17);
    MdP = new QLineEdit(this);
    MdP->setObjectName(QStringLiteral("MdP"));
    MdP->setGeometry(100, 78, 126, 22);
    MdP->setEchoMode(QLineEdit::Password);
    // Tab moves from the NTI to the password field.
    setTabOrder(Login, MdP);
    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    ok->setObjectName(QStringLiteral("OK"));
    ok->setGeometry(30, 118, 80, 26);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("&Annuler"), this);
    cancel->setObjectName(QStringLiteral("Cancel"));
    cancel->setGeometry(124, 118, 80, 26);
    connect(ok, &QPushButton::clicked, this, &TIdentification::OKClick);
    connect(cancel, &QPushButton::clicked, this, &TIdentification::CancelClick);
}

void TIdentification::showEvent(QShowEvent* event) {
    fitTexts(this);
    QDialog::showEvent(event);
    // Clearing at each showing keeps a re-shown dialog from holding the previous password.
    Login->clear();
    MdP->clear();
    Login->setFocus();
    m_busy = false;
}

void TIdentification::OKClick() {
    if (m_busy)
        return;
    m_busy = true;
    // The local address is read at each click and passed with the typed identity.
    m_ctx.login->logon(Login->text(), MdP->text(), GetLocalAddress(), [this] {
        m_busy = false;
        finishOk();
    });
}

void TIdentification::finishOk() {
    // Offline: the directory did not answer, which says nothing of the password. The retried
    // log-on is this one: the calls use its identity once the directory answers.
    if (m_ctx.login->offline() && !m_ctx.login->terminating())
        *m_ctx.identity = Identity{Login->text(), MdP->text()};
    // Offline or terminating, the dialog rejects with no prompt and saves nothing.
    if (m_ctx.login->terminating() || m_ctx.login->offline()) {
        QDialog::reject();
        return;
    }
    // LoginAccepted comes from the log-on just made. Accepted, the NTI is shown, kept and saved;
    // refused, an error box shows and the dialog still accepts.
    if (m_ctx.session->LoginAccepted) {
        m_showOwnNti(Login->text());
        *m_ctx.identity = Identity{Login->text(), MdP->text()};
        StoredSettings s;
        s.Nti = Login->text();
        s.Password = MdP->text();
        s.ring = *m_ctx.ring;
        QString error;
        // On a save failure, the NTI has already been shown and kept in m_ctx, but the dialog
        // stays open.
        if (!saveSettings(*m_ctx.store, s, &error)) {
            m_ctx.prompts->tell(Prompts::Kind::Error, error);
            return;  // the dialog stays open
        }
    } else {
        m_ctx.prompts->askTitled(QStringLiteral("ERREUR"), Prompts::Kind::Error,
                                 QStringLiteral("Erreur de saisie NTI / Mot de passe"),
                                 Prompts::Buttons::Ok);
    }
    // A refused log-on reaches here too, after its error box.
    accept();
}

void TIdentification::CancelClick() {
    if (m_busy)
        return;
    // Only Ok ends the application; Cancel leaves the dialog open for another try.
    if (m_ctx.prompts->askTitled(QStringLiteral("ERREUR"), Prompts::Kind::Error,
                                 QStringLiteral("Appuyer sur OK fermera l'application"),
                                 Prompts::Buttons::OkCancel) == Prompts::Answer::Ok) {
        m_ctx.login->terminate();
        QDialog::reject();
    }
}

// Escape and the close box go through the same confirmation as Annuler, including the m_busy
// guard.
void TIdentification::reject() {
    CancelClick();
}
