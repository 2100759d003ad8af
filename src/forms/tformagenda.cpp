#include "forms/tformagenda.h"

#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>

#include "core/contactbook.h"
#include "core/contactpresence.h"
#include "core/directoryclient.h"
#include "core/prompts.h"
#include "forms/artwork.h"
#include "forms/contactlistmodel.h"
#include "forms/tformnewnti.h"
#include "forms/widgets.h"

const QString& TFormAgenda::kNotConnected = ContactListModel::kNotConnected;
const QString& TFormAgenda::kConnected = ContactListModel::kConnected;
const QString& TFormAgenda::kUnknownNti = ContactListModel::kUnknownNti;
const QString& TFormAgenda::kInCall = ContactListModel::kInCall;

namespace {

// ASCII letters folded, everything else compared as it is.
int compareText(const QString& a, const QString& b) {
    const qsizetype n = qMin(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a.at(i).unicode(), y = b.at(i).unicode();
        if (x >= u'A' && x <= u'Z')
            x += u'a' - u'A';
        if (y >= u'A' && y <= u'Z')
            y += u'a' - u'A';
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Rows order themselves by the window's sort column: NTIs numerically (as 64-bit, so that far
// apart NTIs cannot overflow the difference), other columns as case-folded text. Rows are
// sorted when asked (load, addition, a column click), never behind the user's back.
class AgendaSort : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
        const QString a = left.data().toString();
        const QString b = right.data().toString();
        if (left.column() == 0)
            return a.toLongLong() < b.toLongLong();
        return compareText(a, b) < 0;
    }
};

}  // namespace

TFormAgenda::TFormAgenda(const ClientContext& context, ContactBook& book, ContactPresence& presence,
                         QWidget* parent)
    : TPersistentForm(QStringLiteral("FormAgenda"), parent),
      m_ctx(context),
      m_book(book),
      m_presence(presence) {
    setWindowTitle(QStringLiteral("Répertoire"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    resize(370, 224);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);
    for (int i = 0; i < 4; ++i)
        ImageList1.append(artwork::stateImage(i));

    QList<QIcon> icons;
    for (const QPixmap& p : ImageList1)
        icons.append(QIcon(p));
    m_model = new ContactListModel(book, presence, icons, this);
    m_sorted = new AgendaSort(this);
    m_sorted->setDynamicSortFilter(false);
    m_sorted->setSourceModel(m_model);

    ListView1 = new QTreeView;
    ListView1->setModel(m_sorted);
    ListView1->setUniformRowHeights(true);
    placeListView(this, ListView1, {70, 90, 90, 90, 90}, true);
    ListView1->header()->setSectionsClickable(true);
    ListView1->header()->setSortIndicatorShown(false);
    connect(ListView1, &QTreeView::clicked, this, &TFormAgenda::ListView1Click);
    connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TFormAgenda::ListView1Click);
    connect(ListView1->header(), &QHeaderView::sectionClicked, this,
            &TFormAgenda::ListView1ColumnClick);
    connect(&presence, &ContactPresence::finished, this, &TFormAgenda::statusCheckFinished);

    struct Command {
        const char* name;
        const char* caption;
        ClickLabel** label;
        void (TFormAgenda::*handler)();
    };
    const Command commands[] = {
        {"Ajouter", "&Ajouter", &Ajouter, &TFormAgenda::AjouterClick},
        {"Modifier", "&Modifier", &Modifier, &TFormAgenda::ModifierClick},
        {"Supprimer", "&Supprimer", &Supprimer, &TFormAgenda::SupprimerClick},
        {"Appeler", "A&ppeler", &Appeler, &TFormAgenda::AppelerClick},
        {"Rechercher", "&Rechercher", &Rechercher, &TFormAgenda::RechercherClick},
        {"Fermer", "&Fermer", &Fermer, &TFormAgenda::FermerClick}};
    // The captions fit the 58 pixels between the separators at this size.
    QFont commandFont = font();
    commandFont.setPixelSize(10);
    int x = 8;
    auto* bar = new TShape(TShape::Kind::RoundRect, colours::barGrey, this);
    bar->setGeometry(4, 196, 362, 22);
    for (const Command& c : commands) {
        if (x > 8) {
            auto* separator = new QFrame(this);
            separator->setFrameShape(QFrame::VLine);
            separator->setFrameShadow(QFrame::Sunken);
            separator->setGeometry(x - 1, 199, 2, 16);
        }
        auto* label = new ClickLabel(QString::fromUtf8(c.caption), this);
        label->setObjectName(QString::fromLatin1(c.name));
        label->setGeometry(x + 1, 199, 58, 16);
        label->setAlignment(Qt::AlignCenter);
        label->setFont(commandFont);
        label->setCursor(Qt::PointingHandCursor);
        connect(label, &ClickLabel::clicked, this, c.handler);
        *c.label = label;
        x += 60;
    }
    restorePlacement();
    sortRows();
    ListView1Click();
}

int TFormAgenda::stateImage(int row) const {
    const QVariant v = m_sorted->index(row, 0).data(ContactListModel::StateImageRole);
    return v.isValid() ? v.toInt() : -1;
}

bool TFormAgenda::checkRunning() const {
    return m_presence.running();
}

QList<qsizetype> TFormAgenda::selectedContacts() const {
    QList<qsizetype> out;
    for (const QModelIndex& row : ListView1->selectionModel()->selectedRows())
        out.append(m_sorted->mapToSource(row).row());
    return out;
}

void TFormAgenda::sortRows() {
    m_sorted->sort(SortColumn, Qt::AscendingOrder);
}

void TFormAgenda::tellFailure(const QString& error) {
    if (m_ctx.prompts)
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
}

bool TFormAgenda::callIdle() const {
    return m_ctx.callIdle && m_ctx.callIdle();
}

void TFormAgenda::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    resize(width(), 224);
    // The labels and the check follow once the window is on screen.
    QTimer::singleShot(0, this, [this] {
        ListView1Click();
        VerifyAllClick([session = m_ctx.session] {
            if (session)
                session->LoadingAddressBook = false;
        });
    });
}

void TFormAgenda::VerifyAllClick(std::function<void()> done) {
    QList<qint32> ntis;
    for (int r = m_sorted->rowCount() - 1; r >= 0; --r)
        ntis.append(m_book.Contacts().at(m_sorted->mapToSource(m_sorted->index(r, 0)).row()).Nti);
    m_presence.check(ntis, std::move(done));
}

void TFormAgenda::ListView1Click() {
    const int selected = static_cast<int>(ListView1->selectionModel()->selectedRows().size());
    Modifier->setEnabled(selected == 1);
    Appeler->setEnabled(selected == 1 && callIdle());
    Supprimer->setEnabled(selected >= 1);
}

void TFormAgenda::ListView1ColumnClick(int column) {
    if (column < 0 || column > 4)
        return;
    SortColumn = column;
    sortRows();
}

void TFormAgenda::AjouterClick() {
    TFormNewNti dialog(
        m_ctx, TFormNewNti::Mode::Add, [this](qint32 nti) { return m_book.ContactExists(nti); },
        this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const std::optional<qint32> nti = dialog.nti();
    if (!nti)
        return;
    QString error;
    if (!m_book.addContact({*nti, dialog.Edit2->text(), dialog.Edit3->text(), dialog.Edit4->text()},
                           &error)) {
        tellFailure(error);
        return;
    }
    sortRows();
    VerifyAllClick();
}

void TFormAgenda::ModifierClick() {
    const QModelIndexList selected = ListView1->selectionModel()->selectedRows();
    if (selected.size() != 1)
        return;
    // The contact itself, wherever the dialog's time moves its row.
    const QPersistentModelIndex contact(m_sorted->mapToSource(selected.first()));
    const ContactRecord& shown = m_book.Contacts().at(contact.row());
    TFormNewNti dialog(m_ctx, TFormNewNti::Mode::Modify, {}, this);
    dialog.Edit1->setText(QString::number(shown.Nti));
    dialog.Edit2->setText(shown.LastName);
    dialog.Edit3->setText(shown.FirstName);
    dialog.Edit4->setText(shown.Company);
    if (dialog.exec() != QDialog::Accepted || !contact.isValid() || !dialog.nti())
        return;
    QString error;
    if (!m_book.updateContact(contact.row(), dialog.Edit2->text(), dialog.Edit3->text(),
                              dialog.Edit4->text(), &error)) {
        tellFailure(error);
        return;
    }
    VerifyAllClick();
}

void TFormAgenda::SupprimerClick() {
    const QList<qsizetype> doomed = selectedContacts();
    if (doomed.isEmpty())
        return;
    QString error;
    if (!m_book.removeContacts(doomed, &error)) {
        tellFailure(error);
        return;
    }
    ListView1Click();
}

void TFormAgenda::AppelerClick() {
    const QList<qsizetype> selected = selectedContacts();
    if (selected.size() != 1 || !callIdle())
        return;
    const QString nti = QString::number(m_book.Contacts().at(selected.first()).Nti);
    accept();
    // The call starts once the address book has gone from the screen.
    QTimer::singleShot(0, this, [call = m_ctx.callNti, nti] {
        if (call)
            call(nti);
    });
}

void TFormAgenda::RechercherClick() {
    if (m_ctx.directory)
        m_ctx.directory->openPage(directory::subscriberSearchPage());
}

void TFormAgenda::FermerClick() {
    accept();
}
