#include "forms/tformhistorique.h"

#include <QFrame>
#include <QHeaderView>
#include <QTreeWidget>

#include "core/prompts.h"
#include "forms/artwork.h"
#include "forms/widgets.h"

#include <QDir>

namespace {
// Rows stand in the order of time; the sort key is the record's instant.
constexpr int kWhenRole = Qt::UserRole + 1;

class CallLogItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        return data(0, kWhenRole).toLongLong() < other.data(0, kWhenRole).toLongLong();
    }
};
}  // namespace

TFormHistorique::TFormHistorique(const ClientContext& context, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormHistorique"), parent),
      m_ctx(context),
      m_file(QDir(context.workingDir).filePath(QStringLiteral("historique.dat"))) {
    setWindowTitle(QStringLiteral("Journal des appels"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    resize(370, 224);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);

    ListView1 = buildListPanel(
        this,
        {QStringLiteral("Date"), QStringLiteral("Résultat"), QStringLiteral("Interlocuteur"),
         QStringLiteral("Durée"), QStringLiteral("Volume")},
        {120, 100, 120, 40, 60}, false);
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
    restorePlacement();
    LoadCallLog();
}

void TFormHistorique::LoadCallLog() {
    QString error;
    m_entries = m_file.load(&error);
    for (const CallLogRecord& r : m_entries)
        addRow(r);
    if (!error.isEmpty() && m_ctx.prompts)
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
}

bool TFormHistorique::SaveCallLog() {
    QString error;
    if (m_file.save(m_entries, &error))
        return true;
    if (m_ctx.prompts)
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
    return false;
}

void TFormHistorique::addRow(const CallLogRecord& r) {
    auto* item = new CallLogItem(
        QStringList{r.dateText(), r.ResultText, r.Interlocutor, r.durationText(), r.volumeText()});
    item->setIcon(0, r.Outgoing ? artwork::placedCall() : artwork::receivedCall());
    item->setData(0, kWhenRole, r.When.isValid() ? r.When.toMSecsSinceEpoch() : 0);
    ListView1->addTopLevelItem(item);
    ListView1->sortItems(0, Qt::AscendingOrder);
}

void TFormHistorique::AddCallLogEntry(bool outgoing, const QString& resultText,
                                      const QDateTime& when, const QString& interlocutor,
                                      qint32 durationSeconds, qint32 volumeKo) {
    const CallLogRecord r =
        CallLogRecord::make(outgoing, resultText, when, interlocutor, durationSeconds, volumeKo);
    m_entries.append(r);
    SaveCallLog();
    addRow(r);
}

void TFormHistorique::PurgerClick() {
    ListView1->clear();
    m_entries.clear();
    SaveCallLog();
}

void TFormHistorique::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    resize(width(), 224);
}
