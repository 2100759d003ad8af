/*
 * Shows the call-log store through a CallLogModel in a tree view and lets the user purge the log
 * or call back a row's peer. updateActions recomputes whether Rappeler is enabled whenever the
 * selection, the log's rows, the call control or the attached contact book change. A callback
 * closes the window and then places the call through the context's callNti function on the next
 * turn of the event loop.
 */
#include "forms/tformhistorique.h"

#include <QFrame>
#include <QHeaderView>
#include <QTimer>
#include <QTreeView>

#include "core/callbacknti.h"
#include "core/callcontrol.h"
#include "core/calllogstore.h"
#include "core/contactbook.h"
#include "core/prompts.h"
#include "forms/calllogmodel.h"
#include "forms/widgets.h"

TFormHistorique::TFormHistorique(const ClientContext& context, CallLogStore& log, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormHistorique"), parent),
      m_ctx(context),
      m_log(log),
      m_rows(new CallLogModel(log, this)) {
    setWindowTitle(QStringLiteral("Journal des appels"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    resize(370, 224);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);

    ListView1 = new QTreeView;
    ListView1->setModel(m_rows);
    ListView1->setUniformRowHeights(true);  // no row measured one by one
    placeListView(this, ListView1, {120, 100, 120, 40, 60}, false);
    ListView1->header()->setSectionsClickable(false);

    auto* bar = new TShape(TShape::Kind::RoundRect, colours::barGrey, this);
    bar->setGeometry(110, 196, 150, 22);
    auto* purger = new ClickLabel(QStringLiteral("&Purger"), this);
    purger->setObjectName(QStringLiteral("Purger"));
    purger->setGeometry(120, 199, 60, 16);
    purger->setAlignment(Qt::AlignCenter);
    auto* fermer = new ClickLabel(QStringLiteral("&Fermer"), this);
    fermer->setObjectName(QStringLiteral("Fermer"));
    fermer->setGeometry(190, 199, 60, 16);
    fermer->setAlignment(Qt::AlignCenter);
    connect(fermer, &ClickLabel::clicked, this, &QDialog::accept);
    connect(purger, &ClickLabel::clicked, this, &TFormHistorique::PurgerClick);

    auto* callBar = new TShape(TShape::Kind::RoundRect, colours::barGrey, this);
    callBar->setGeometry(20, 196, 84, 22);
    Rappeler = new ClickLabel(QStringLiteral("&Rappeler"), this);
    Rappeler->setObjectName(QStringLiteral("Rappeler"));
    Rappeler->setGeometry(26, 199, 72, 16);
    Rappeler->setAlignment(Qt::AlignCenter);
    Rappeler->setToolTip(QStringLiteral("Rappeler l'interlocuteur de la ligne choisie"));
    connect(Rappeler, &ClickLabel::clicked, this, &TFormHistorique::RappelerClick);
    // A double-click, or Enter on the current row.
    connect(ListView1, &QTreeView::activated, this, &TFormHistorique::callBack);
    connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TFormHistorique::updateActions);
    // A reset or inserted rows can change which row is selected or what it holds.
    connect(m_rows, &QAbstractItemModel::modelReset, this, &TFormHistorique::updateActions);
    connect(m_rows, &QAbstractItemModel::rowsInserted, this, &TFormHistorique::updateActions);
    // A call may start or end while the log is open.
    if (m_ctx.call)
        connect(m_ctx.call, &CallControl::changed, this, &TFormHistorique::updateActions);
    updateActions();
    restorePlacement();
}

// The previous book's connections to this window are dropped first, so a replaced book no longer
// triggers updates. A null book means an empty contact list is passed to the callback lookup.
void TFormHistorique::setContacts(const ContactBook* contacts) {
    if (m_contacts)
        disconnect(m_contacts, nullptr, this, nullptr);
    m_contacts = contacts;
    if (m_contacts) {
        connect(m_contacts, &ContactBook::reset, this, &TFormHistorique::updateActions);
        connect(m_contacts, &ContactBook::added, this, &TFormHistorique::updateActions);
        connect(m_contacts, &ContactBook::changed, this, &TFormHistorique::updateActions);
        connect(m_contacts, &ContactBook::removed, this, &TFormHistorique::updateActions);
    }
    updateActions();
}

// A row without a record gives none; otherwise the free function callBackNti decides, given the
// book's contacts or an empty list.
std::optional<qint32> TFormHistorique::callBackNti(int row) const {
    const CallLogRecord* r = m_rows->recordAt(row);
    if (!r)
        return std::nullopt;
    return ::callBackNti(*r, m_contacts ? m_contacts->Contacts() : QList<ContactRecord>());
}

// Both checks must pass. A missing callIdle function counts as busy, while a missing call control
// counts as idle.
bool TFormHistorique::callIdle() const {
    // A call that rings or is being placed is not dropped for another.
    return m_ctx.callIdle && m_ctx.callIdle() &&
           (!m_ctx.call || m_ctx.call->phase() == call::Phase::Idle);
}

void TFormHistorique::updateActions() {
    const QModelIndexList selected = ListView1->selectionModel()->selectedRows();
    // The optional counts as true only when the row has an NTI. The selection size is tested
    // first, so first() is never read from an empty list.
    Rappeler->setEnabled(callIdle() && selected.size() == 1 && callBackNti(selected.first().row()));
}

void TFormHistorique::RappelerClick() {
    const QModelIndexList selected = ListView1->selectionModel()->selectedRows();
    if (selected.size() == 1)
        callBack(selected.first());
}

// Both Rappeler and row activation reach this method, so it checks the index and the call state
// itself.
void TFormHistorique::callBack(const QModelIndex& index) {
    if (!index.isValid() || !callIdle())
        return;
    const std::optional<qint32> nti = callBackNti(index.row());
    if (!nti)
        return;
    // The deferred lambda holds its own copy of the call function and the NTI as decimal text.
    accept();
    // The call starts once the log has gone from the screen.
    QTimer::singleShot(0, this, [call = m_ctx.callNti, text = QString::number(*nti)] {
        if (call)
            call(text);
    });
}

// A failure only produces the message, and without prompts it is silent.
void TFormHistorique::PurgerClick() {
    QString error;
    if (!m_log.clear(&error) && m_ctx.prompts)
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
}

// The height is set back to 224 and the button is refreshed, since the call state may have changed
// while the window was hidden.
void TFormHistorique::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    resize(width(), 224);
    updateActions();
}
