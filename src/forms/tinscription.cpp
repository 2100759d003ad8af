/*
 * Builds the fixed-size first-run dialog: three stacked command buttons, and below them a
 * read-only field with the sign-up page address and a copy button. The address is rebuilt from the
 * context's directory URL each time it is needed. Entering an NTI hides the dialog and repeats the
 * context's login loop until the session records an accepted login, the loop returns false, or the
 * login reports it is terminating; the dialog then closes as accepted. Quitting runs the supplied
 * close callback before closing as rejected, and Escape takes that same path through reject().
 */
#include "forms/tinscription.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include "forms/widgets.h"

TInscription::TInscription(const ClientContext& context, std::function<void()> closeMainWindow,
                           QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_ctx(context),
      m_closeMainWindow(std::move(closeMainWindow)) {
    setObjectName(QStringLiteral("Inscription"));
    setWindowTitle(QStringLiteral("Inscription"));
    // The size is fixed, so long captions are not given more room; fitTexts in showEvent shrinks
    // their fonts instead.
    setFixedSize(384, 216);
    QFont arial(QStringLiteral("Arial"));
    arial.setPixelSize(16);
    auto* label2 = new QLabel(QStringLiteral("Bienvenue dans Brivox"), this);
    label2->setObjectName(QStringLiteral("Label2"));
    QFont bold = arial;
    bold.setBold(true);
    label2->setFont(bold);
    label2->setGeometry(8, 8, 368, 20);
    label2->setAlignment(Qt::AlignHCenter);
    auto* label1 = new QLabel(QStringLiteral("Vous n'avez pas encore entré votre NTI"), this);
    label1->setObjectName(QStringLiteral("Label1"));
    label1->setFont(arial);
    setTextColour(label1, colours::red);
    label1->setGeometry(8, 32, 368, 20);
    label1->setAlignment(Qt::AlignHCenter);
    // Each entry pairs an object name, a UTF-8 caption and the member function its button's click
    // calls, so the loop below can create and wire all three the same way.
    struct Button {
        const char* name;
        const char* caption;
        void (TInscription::*handler)();
    };
    const Button buttons[] = {
        {"Saisie_NTI", "Je possède un NTI, je veux le rentrer maintenant",
         &TInscription::Saisie_NTIClick},
        {"Inscription", "Je ne possède pas de NTI, je veux m'inscrire maintenant",
         &TInscription::InscriptionClick},
        {"Annuler", "Je m'inscrirai plus tard... (quitter)", &TInscription::AnnulerClick}};
    // Buttons are 26 high with a 5-pixel gap, so they sit at 60, 91 and 122 and y ends at 153; the
    // address label (155) and field (175) are placed from that value.
    int y = 60;
    for (const Button& b : buttons) {
        auto* button = new QPushButton(QString::fromUtf8(b.caption), this);
        button->setObjectName(QString::fromLatin1(b.name));
        button->setGeometry(16, y, 352, 26);
        connect(button, &QPushButton::clicked, this, b.handler);
        y += 31;
    }
    // Whether a browser opened cannot be known: the address is always there
    // to copy into one, on this machine or another.
    auto* label3 = new QLabel(QStringLiteral("Adresse de la page d'inscription :"), this);
    label3->setObjectName(QStringLiteral("Label3"));
    label3->setGeometry(16, y + 2, 352, 18);
    Adresse = new QLineEdit(signUpAddress(), this);
    Adresse->setObjectName(QStringLiteral("Adresse"));
    Adresse->setReadOnly(true);
    Adresse->setGeometry(16, y + 22, 268, 26);
    // Keeps the start of a long address visible rather than its end.
    Adresse->setCursorPosition(0);
    auto* copier = new QPushButton(QStringLiteral("&Copier"), this);
    copier->setObjectName(QStringLiteral("Copier"));
    copier->setGeometry(292, y + 22, 76, 26);
    connect(copier, &QPushButton::clicked, this, &TInscription::CopierClick);
}

// The path is appended as it stands, so directoryUrl is expected to have no trailing slash; with
// one the result would contain "//".
QString TInscription::signUpAddress() const {
    return m_ctx.directoryUrl + QStringLiteral("/telephone/inscription.asp");
}

// Fonts are fitted before the base show so the first paint already uses them.
void TInscription::showEvent(QShowEvent* event) {
    fitTexts(this);
    QDialog::showEvent(event);
}

void TInscription::Saisie_NTIClick() {
    // Each pass hides this dialog while the login dialog runs; a false return (given up) or a
    // terminating login ends the loop, and the dialog is accepted either way.
    while (!m_ctx.session->LoginAccepted) {
        hide();
        if (!m_ctx.login->loginLoop() || m_ctx.login->terminating())
            break;
    }
    done(QDialog::Accepted);
}

void TInscription::InscriptionClick() {
    // The opened address carries a trailing '?', unlike the address shown and copied.
    QDesktopServices::openUrl(QUrl::fromUserInput(signUpAddress() + QLatin1Char('?')));
}

void TInscription::CopierClick() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(signUpAddress());
    // Where the desktop has one, a middle click pastes it too.
    if (clipboard->supportsSelection())
        clipboard->setText(signUpAddress(), QClipboard::Selection);
    // Selecting the field shows the user exactly what went to the clipboard.
    Adresse->selectAll();
}

void TInscription::AnnulerClick() {
    // The main window is closed first, then this dialog ends as rejected.
    m_closeMainWindow();
    done(QDialog::Rejected);
}
