/*
 * Builds the dialog that takes a contact's NTI and three name fields, in add or modify mode. Add
 * mode leaves the NTI editable and the names disabled, and modify mode does the reverse.
 * Button1Click checks the NTI only in add mode: it must parse through directory::toNti and must
 * not already be held according to the injected exists callback. InfosClick sends an asynchronous
 * contact-details request, and m_lookUpPending plus the disabled Infos button block a second
 * request until the answer comes. showLookUp then either reports the failure or fills and enables
 * the names.
 */
#include "forms/tformnewnti.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "core/directoryclient.h"
#include "core/directoryrequests.h"
#include "core/prompts.h"
#include "forms/widgets.h"

// Each text goes to m_ctx.prompts: kBadNti and kDuplicate as error boxes from Button1Click, the
// other three as notices from InfosClick and showLookUp.
const QString TFormNewNti::kBadNti = QStringLiteral("Le NTI saisi n'est pas correct.");
const QString TFormNewNti::kDuplicate = QStringLiteral("NTI déjà existant.");
const QString TFormNewNti::kBadValue = QStringLiteral("Valeur incorrecte.");
const QString TFormNewNti::kSiteProblem = QStringLiteral("Problème d'accès au site");
const QString TFormNewNti::kNoSuchNti = QStringLiteral("NTI inexistant");

namespace {

// The add-mode refusals are error boxes with a single "Annuler" button.
constexpr Prompts::Buttons kRefusalButtons = Prompts::Buttons::Cancel;

}  // namespace

// exists may be empty: Button1Click tests it before calling, so an empty function turns the
// duplicate check off.
TFormNewNti::TFormNewNti(const ClientContext& context, Mode mode,
                         std::function<bool(qint32)> exists, QWidget* parent)
    : QDialog(parent), m_ctx(context), m_mode(mode), m_exists(std::move(exists)) {
    setObjectName(QStringLiteral("FormNewNti"));
    setWindowTitle(mode == Mode::Add ? QStringLiteral("Nouveau NTI")
                                     : QStringLiteral("Modifier NTI"));
    // CustomizeWindowHint with only WindowTitleHint gives a title bar without a close button, so
    // the dialog ends through Button1, Button2 or Escape.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(260, 150);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);

    // Labels sit 3 px below their edit's y so the text lines up with the 21-px edit: the NTI edit
    // at y 8 gets its label at y 11.
    auto makeLabel = [this](const char* name, const QString& caption, int y) {
        auto* label = new QLabel(caption, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setGeometry(8, y + 3, 60, 16);
        return label;
    };
    // Edits start at x 70, right of the 60-wide labels from x 8. A width of 182 reaches x 252 in
    // the 260-wide dialog, and the NTI edit's width of 100 leaves room for Infos at x 178.
    auto makeEdit = [this](const char* name, int y, int w) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setGeometry(70, y, w, 21);
        return edit;
    };
    Label1 = makeLabel("Label1", QStringLiteral("NTI :"), 8);
    Edit1 = makeEdit("Edit1", 8, 100);
    Infos = new QPushButton(QStringLiteral("Infos"), this);
    Infos->setObjectName(QStringLiteral("Infos"));
    Infos->setGeometry(178, 8, 74, 22);
    Label2 = makeLabel("Label2", QStringLiteral("Nom :"), 34);
    Edit2 = makeEdit("Edit2", 34, 182);
    Label3 = makeLabel("Label3", QStringLiteral("Prénom :"), 58);
    Edit3 = makeEdit("Edit3", 58, 182);
    Label4 = makeLabel("Label4", QStringLiteral("Société :"), 82);
    Edit4 = makeEdit("Edit4", 82, 182);
    Button1 = new QPushButton(
        mode == Mode::Add ? QStringLiteral("Ajouter") : QStringLiteral("Modifier"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(48, 116, 75, 25);
    // As default button, Enter in any field runs Button1Click's checks.
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Annuler"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(136, 116, 75, 25);

    connect(Infos, &QPushButton::clicked, this, &TFormNewNti::InfosClick);
    connect(Button1, &QPushButton::clicked, this, &TFormNewNti::Button1Click);
    // Cancel closes at once, with no check and no prompt.
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

    if (mode == Mode::Modify)
        Edit1->setEnabled(false);
    // In add mode the names stay disabled until a lookup finds the contact.
    setNamesEnabled(mode == Mode::Modify);
    setFieldBackground(Edit1, colours::white);
}

void TFormNewNti::showEvent(QShowEvent* event) {
    fitTexts(this);
    QDialog::showEvent(event);
}

// Both Button1Click and InfosClick use this, so they accept the same NTI texts; a text toNti
// rejects gives an empty optional.
std::optional<qint32> TFormNewNti::nti() const {
    return directory::toNti(Edit1->text());
}

void TFormNewNti::setNamesEnabled(bool enabled) {
    // A disabled field takes the dialog's silver so it reads as greyed out.
    for (QLineEdit* e : {Edit2, Edit3, Edit4}) {
        e->setEnabled(enabled);
        setFieldBackground(e, enabled ? colours::white : colours::silver);
    }
}

void TFormNewNti::Button1Click() {
    // Modify mode accepts with no check, since Edit1 cannot be edited there.
    if (m_mode == Mode::Add) {
        const std::optional<qint32> value = nti();
        if (!value) {
            m_ctx.prompts->ask(Prompts::Kind::Error, kBadNti, kRefusalButtons);
            return;
        }
        // The check runs only when a callback was given; a held NTI refuses the dialog and keeps
        // it open.
        if (m_exists && m_exists(*value)) {
            m_ctx.prompts->ask(Prompts::Kind::Error, kDuplicate, kRefusalButtons);
            return;
        }
    }
    accept();
}

void TFormNewNti::InfosClick() {
    // A click while an answer is awaited is ignored, as a backup to the disabled button.
    if (m_lookUpPending)
        return;
    // Only the validity of the text is checked here; the request below is sent the raw text of
    // Edit1, not the parsed number.
    if (!nti()) {
        m_ctx.prompts->tell(Prompts::Kind::Warning, kBadValue);
        return;
    }
    // With no directory client, the site-problem warning shows and no request is made.
    if (!m_ctx.directory) {
        m_ctx.prompts->tell(Prompts::Kind::Warning, kSiteProblem);
        return;
    }
    // The dialog stays usable while the answer is awaited; it may be gone when it comes.
    m_lookUpPending = true;
    Infos->setEnabled(false);
    // The QPointer becomes null if the dialog is destroyed first, and the callback then returns
    // without touching any member.
    QPointer<TFormNewNti> self(this);
    m_ctx.directory->GetContactDetails(Edit1->text(),
                                       [self](const directory::ContactDetails& details) {
                                           if (!self)
                                               return;
                                           // The flag and the button are reset before showLookUp,
                                           // so every outcome, failure included, allows a new
                                           // lookup.
                                           self->m_lookUpPending = false;
                                           self->Infos->setEnabled(true);
                                           self->showLookUp(details);
                                       });
}

void TFormNewNti::showLookUp(const directory::ContactDetails& details) {
    using Outcome = directory::ContactDetails::Outcome;
    // Each failure outcome shows one message and leaves the fields unchanged; only Found falls
    // through to fill them.
    switch (details.outcome) {
        case Outcome::ServerError:
            m_ctx.prompts->tell(Prompts::Kind::Warning, kSiteProblem);
            return;
        case Outcome::UnknownNti:
            m_ctx.prompts->tell(Prompts::Kind::Information, kNoSuchNti);
            return;
        case Outcome::Malformed:
            m_ctx.prompts->tell(Prompts::Kind::Warning, kBadValue);
            return;
        case Outcome::Found:
            break;
    }
    Edit2->setText(details.lastName);
    Edit3->setText(details.firstName);
    // A missing company leaves Edit4 with whatever text it already had.
    if (details.company)
        Edit4->setText(*details.company);
    // The names become editable after a successful lookup, in add mode too.
    setNamesEnabled(true);
}
