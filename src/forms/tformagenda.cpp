/*
 * Shows the contact book file from the working directory as a sortable tree and keeps each row's
 * status column up to date from the directory server. Each row gets a serial number, stored both
 * in its item data and in m_rows, so asynchronous answers and edits can find their row again after
 * sorting or deletions. Adding, modifying and deleting change the book and save it, undo the
 * change in memory if saving fails, and then update the rows. A status check sends one batch
 * request at a time, and a generation counter lets a newer check, or the window's destruction,
 * silence older answers.
 */
#include "forms/tformagenda.h"

#include <QDir>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

#include "core/directoryclient.h"
#include "core/directoryrequests.h"
#include "core/prompts.h"
#include "forms/artwork.h"
#include "forms/tformnewnti.h"
#include "forms/widgets.h"

const QString TFormAgenda::kNotConnected = QStringLiteral("Non connecté");
const QString TFormAgenda::kConnected = QStringLiteral("Connecté");
const QString TFormAgenda::kUnknownNti = QStringLiteral("Inexistant");
const QString TFormAgenda::kInCall = QStringLiteral("En communication");

namespace {

// The serial is stored under Qt::UserRole of column 0, and the state image index one role above
// it.
constexpr int kSerialRole = Qt::UserRole;
constexpr int kStateRole = Qt::UserRole + 1;

// ASCII letters folded, everything else compared as it is.
int compareText(const QString& a, const QString& b) {
    // Only A to Z are folded, compared by code unit. For example, "abc" against "ABD" becomes
    // "abc" against "abd" and gives -1, while É (U+00C9) sorts after every ASCII letter. When one
    // string is a prefix of the other, the shorter one comes first.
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

// A row orders itself by the window's sort column: NTIs numerically (as 64-bit, so that far
// apart NTIs cannot overflow the difference), other columns as case-folded text.
class AgendaRow : public QTreeWidgetItem {
public:
    // The row keeps a pointer to the window's SortColumn, so each comparison uses the column
    // chosen at sorting time, not the one in effect when the row was made.
    explicit AgendaRow(const int* sortColumn) : m_sortColumn(sortColumn) {}
    bool operator<(const QTreeWidgetItem& other) const override {
        const int column = *m_sortColumn;
        // Text that is not a number converts to 0 here.
        if (column == 0)
            return text(0).toLongLong() < other.text(0).toLongLong();
        return compareText(text(column), other.text(column)) < 0;
    }

private:
    const int* m_sortColumn;
};

}  // namespace

TFormAgenda::TFormAgenda(const ClientContext& context, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormAgenda"), parent),
      m_ctx(context),
      m_book(QDir(context.workingDir).filePath(contactfile::FileName)) {
    setWindowTitle(QStringLiteral("Répertoire"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    resize(370, 224);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);
    // There are four state images, indexed 0 to 3 in the order statusFor hands them out.
    for (int i = 0; i < 4; ++i)
        ImageList1.append(artwork::stateImage(i));

    ListView1 =
        buildListPanel(this,
                       {QStringLiteral("NTI"), QStringLiteral("État"), QStringLiteral("Nom"),
                        QStringLiteral("Prénom"), QStringLiteral("Société")},
                       {70, 90, 90, 90, 90}, true);
    // Header clicks drive ListView1ColumnClick. Qt's indicator stays hidden because sorting goes
    // through sortRows.
    ListView1->header()->setSectionsClickable(true);
    ListView1->header()->setSortIndicatorShown(false);
    connect(ListView1, &QTreeWidget::itemClicked, this, &TFormAgenda::ListView1Click);
    connect(ListView1, &QTreeWidget::itemSelectionChanged, this, &TFormAgenda::ListView1Click);
    connect(ListView1->header(), &QHeaderView::sectionClicked, this,
            &TFormAgenda::ListView1ColumnClick);

    // Each command has an object name, a caption with its mnemonic, the member that will hold its
    // label, and the slot its click runs.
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
    // Labels are placed 60 pixels apart starting from x = 8, so captions start at 9, 69, up to
    // 309, each 58 wide. A sunken separator straddles every gap after the first, at 67, 127 and so
    // on, all inside the bar that spans 4 to 366.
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
    LoadContacts();
    // ListView1Click reads the command label members, so it must come after the loop has filled
    // them. With nothing selected, it disables Modifier, Appeler and Supprimer.
    ListView1Click();
}

// Returns -1 for a row that no check has reached yet, because addRow sets no state role.
int TFormAgenda::stateImage(const QTreeWidgetItem* row) {
    const QVariant v = row->data(0, kStateRole);
    return v.isValid() ? v.toInt() : -1;
}

// The image index follows ImageList1's order: 0 connected, 1 not connected, 2 unknown NTI, 3 in
// call.
std::pair<QString, int> TFormAgenda::statusFor(directory::Presence presence) {
    switch (presence) {
        case directory::Presence::UnknownNti:
            return {kUnknownNti, 2};
        case directory::Presence::NotConnected:
            return {kNotConnected, 1};
        case directory::Presence::InCall:
            return {kInCall, 3};
        case directory::Presence::Connected:
            break;
    }
    return {kConnected, 0};
}

// Rows are added from whatever the book holds even when loading failed. The error is shown after
// sorting, so the full list stands behind the message. Without prompts, a failure is silent.
void TFormAgenda::LoadContacts() {
    QString error;
    const bool ok = m_book.LoadContacts(&error);
    for (const ContactRecord& r : m_book.Contacts())
        addRow(r);
    sortRows();
    if (!ok && m_ctx.prompts)
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
}

// A new row shows the not-connected text with no state image until a check answers. Serials only
// grow, so a deleted row's serial is never reused and a late answer for it finds nothing.
QTreeWidgetItem* TFormAgenda::addRow(const ContactRecord& record) {
    auto* row = new AgendaRow(&SortColumn);
    row->setText(0, QString::number(record.Nti));
    row->setText(1, kNotConnected);
    row->setText(2, record.LastName);
    row->setText(3, record.FirstName);
    row->setText(4, record.Company);
    row->setData(0, kSerialRole, m_nextSerial);
    m_rows.insert(m_nextSerial++, row);
    ListView1->addTopLevelItem(row);
    return row;
}

// Returns nullptr for the serial of a deleted row.
QTreeWidgetItem* TFormAgenda::rowBySerial(quint64 serial) const {
    return m_rows.value(serial, nullptr);
}

// An image index outside ImageList1 clears the icon, but the index is still stored.
void TFormAgenda::setStatus(QTreeWidgetItem* row, const QString& text, int image) {
    row->setText(1, text);
    row->setData(0, kStateRole, image);
    row->setIcon(0,
                 image >= 0 && image < ImageList1.size() ? QIcon(ImageList1.at(image)) : QIcon());
}

// Sorting is always ascending; AgendaRow::operator< reads SortColumn itself.
void TFormAgenda::sortRows() {
    ListView1->sortItems(SortColumn, Qt::AscendingOrder);
}

// On failure the error is shown and false is returned; the caller restores the book.
bool TFormAgenda::save() {
    QString error;
    if (m_book.SaveContacts(&error))
        return true;
    if (m_ctx.prompts)
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
    return false;
}

// Returns false when the context has no callIdle function.
bool TFormAgenda::callIdle() const {
    return m_ctx.callIdle && m_ctx.callIdle();
}

// After the base class has shown the window, the height is forced back to 224 and the width is
// kept as it stands.
void TFormAgenda::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    resize(width(), 224);
    // The labels and the check follow once the window is on screen.
    QTimer::singleShot(0, this, [this] {
        ListView1Click();
        // When this first check ends, however it ends, the session's LoadingAddressBook flag is
        // cleared.
        VerifyAllClick([session = m_ctx.session] {
            if (session)
                session->LoadingAddressBook = false;
        });
    });
}

// A running check is ended first: its done runs and statusCheckFinished is emitted before the new
// check starts.
void TFormAgenda::VerifyAllClick(std::function<void()> done) {
    if (m_checkRunning)
        endCheck();
    // The new generation makes any answers still in flight for the old check fail the comparison
    // in nextBatch's callback.
    const quint64 generation = ++m_checkGeneration;
    m_checkRunning = true;
    m_checkDone = std::move(done);
    m_pending.clear();
    // Rows are queued from the last one up, by serial and NTI text, so a re-sort during the check
    // does not change which row an answer updates.
    for (int r = ListView1->topLevelItemCount() - 1; r >= 0; --r) {
        const QTreeWidgetItem* row = ListView1->topLevelItem(r);
        m_pending.append({row->data(0, kSerialRole).toULongLong(), row->text(0)});
    }
    nextBatch(generation);
}

// Sends one batch of at most directory::kMaxNtisPerCheck NTIs and waits; the callback sends the
// next batch, so requests never overlap. With 45 queued NTIs and a limit of 20, three requests
// carry 20, 20 and 5. An empty queue or a missing directory client ends the check.
void TFormAgenda::nextBatch(quint64 generation) {
    if (m_pending.isEmpty() || !m_ctx.directory) {
        endCheck();
        return;
    }
    const QList<Pending> batch = m_pending.mid(0, directory::kMaxNtisPerCheck);
    m_pending.remove(0, batch.size());
    QStringList ntis;
    for (const Pending& p : batch)
        ntis << p.nti;
    // The QPointer turns null if the window is destroyed before the answer arrives.
    QPointer<TFormAgenda> self(this);
    m_ctx.directory->WaitForAnswer(
        DirectoryClient::kAddressBook, directory::addressBookCheckPath(ntis),
        [self, generation, batch](const DirectoryClient::Answer& answer) {
            if (!self || generation != self->m_checkGeneration)
                return;  // the window is gone, or a newer check took over
            // A failed or unreadable answer ends the whole check, and rows not yet reached keep
            // their previous status.
            const auto presences =
                directory::readAddressBookCheck(answer.answered, answer.lines, batch.size());
            if (!presences) {
                self->endCheck();
                return;
            }
            // Missing lines leave their rows as they are.
            for (qsizetype k = 0; k < presences->size(); ++k) {
                if (QTreeWidgetItem* row = self->rowBySerial(batch.at(k).serial)) {
                    const auto [text, image] = statusFor(presences->at(k));
                    self->setStatus(row, text, image);
                }
            }
            self->nextBatch(generation);
        });
}

// done is taken out before it runs, so it runs at most once and may itself start a new check.
void TFormAgenda::endCheck() {
    m_checkRunning = false;
    m_pending.clear();
    if (std::function<void()> done = std::exchange(m_checkDone, {}))
        done();
    emit statusCheckFinished();
}

// Modify needs exactly one selected row, calling also needs no call in progress, and delete
// accepts any number of rows.
void TFormAgenda::ListView1Click() {
    const int selected = static_cast<int>(ListView1->selectedItems().size());
    Modifier->setEnabled(selected == 1);
    Appeler->setEnabled(selected == 1 && callIdle());
    Supprimer->setEnabled(selected >= 1);
}

// Indexes outside the five columns are ignored.
void TFormAgenda::ListView1ColumnClick(int column) {
    if (column < 0 || column > 4)
        return;
    SortColumn = column;
    sortRows();
}

// The dialog gets ContactExists so it can test an NTI against the book.
void TFormAgenda::AjouterClick() {
    TFormNewNti dialog(
        m_ctx, TFormNewNti::Mode::Add, [this](qint32 nti) { return m_book.ContactExists(nti); },
        this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const std::optional<qint32> nti = dialog.nti();
    if (!nti)
        return;
    // The snapshot restores the book if saving fails, so the book in memory matches the file.
    const QList<ContactRecord> before = m_book.Contacts();
    m_book.append({*nti, dialog.Edit2->text(), dialog.Edit3->text(), dialog.Edit4->text()});
    if (!save()) {
        m_book.setContacts(before);
        return;
    }
    // The new row is built from the book's last record after append, not from the dialog's fields.
    addRow(m_book.Contacts().constLast());
    sortRows();
    // The whole list is checked again, not only the new row.
    VerifyAllClick();
}

void TFormAgenda::ModifierClick() {
    const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
    if (selected.size() != 1)
        return;
    // After the dialog closes, the row is found again by this serial. If the row is gone, or the
    // book has no record for the returned NTI, nothing changes.
    const quint64 serial = selected.first()->data(0, kSerialRole).toULongLong();
    TFormNewNti dialog(m_ctx, TFormNewNti::Mode::Modify, {}, this);
    dialog.Edit1->setText(selected.first()->text(0));
    dialog.Edit2->setText(selected.first()->text(2));
    dialog.Edit3->setText(selected.first()->text(3));
    dialog.Edit4->setText(selected.first()->text(4));
    if (dialog.exec() != QDialog::Accepted)
        return;
    QTreeWidgetItem* row = rowBySerial(serial);
    const std::optional<qint32> nti = dialog.nti();
    ContactRecord* record = nti ? m_book.FindContact(*nti) : nullptr;
    if (!row || !record)
        return;
    const QList<ContactRecord> before = m_book.Contacts();
    record->LastName = contactfile::stored(dialog.Edit2->text());
    record->FirstName = contactfile::stored(dialog.Edit3->text());
    record->Company = contactfile::stored(dialog.Edit4->text());
    const ContactRecord kept = *record;
    if (!save()) {
        m_book.setContacts(before);
        return;
    }
    // The row shows what the file holds, not what was typed.
    row->setText(2, kept.LastName);
    row->setText(3, kept.FirstName);
    row->setText(4, kept.Company);
    VerifyAllClick();
}

void TFormAgenda::SupprimerClick() {
    // Every selected row's contact is removed from the book by the NTI in its first column; the
    // rows themselves stay until saving succeeds.
    const QList<ContactRecord> before = m_book.Contacts();
    QList<QTreeWidgetItem*> doomed;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = ListView1->topLevelItem(i);
        if (!row->isSelected())
            continue;
        m_book.RemoveContact(row->text(0).toInt());
        doomed.append(row);
    }
    if (doomed.isEmpty())
        return;
    // On failure the book is restored and the rows are left untouched.
    if (!save()) {
        m_book.setContacts(before);
        return;
    }
    // Serials leave m_rows before the items are deleted, so rowBySerial never hands a pending
    // check answer a freed item.
    for (QTreeWidgetItem* row : doomed)
        m_rows.remove(row->data(0, kSerialRole).toULongLong());
    qDeleteAll(doomed);
    // The selection is now empty, so the command labels are updated.
    ListView1Click();
}

void TFormAgenda::AppelerClick() {
    const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
    // The call state is checked again, since it may have changed after the label was enabled.
    if (selected.size() != 1 || !callIdle())
        return;
    const QString nti = selected.first()->text(0);
    // accept closes the window first. The deferred lambda holds its own copies of the call
    // function and the NTI text.
    accept();
    // The call starts once the address book has gone from the screen.
    QTimer::singleShot(0, this, [call = m_ctx.callNti, nti] {
        if (call)
            call(nti);
    });
}

// Nothing happens without a directory client.
void TFormAgenda::RechercherClick() {
    if (m_ctx.directory)
        m_ctx.directory->openPage(directory::subscriberSearchPage());
}

void TFormAgenda::FermerClick() {
    accept();
}
