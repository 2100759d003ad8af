#include "forms/tformhistorique.h"

#include <QDir>
#include <QFrame>
#include <QHeaderView>
#include <QTreeView>

#include "core/prompts.h"
#include "forms/calllogmodel.h"
#include "forms/widgets.h"

TFormHistorique::TFormHistorique(const ClientContext& context, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormHistorique"), parent),
      m_ctx(context),
      m_file(QDir(context.workingDir).filePath(QStringLiteral("historique.dat"))),
      m_rows(new CallLogModel(this)) {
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
    restorePlacement();
    LoadCallLog();
}

void TFormHistorique::LoadCallLog() {
    QString error;
    m_entries = m_file.load(&error);
    m_rows->reset(m_entries);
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

void TFormHistorique::AddCallLogEntry(bool outgoing, const QString& resultText,
                                      const QDateTime& when, const QString& interlocutor,
                                      qint32 durationSeconds, qint32 volumeKo) {
    const CallLogRecord r =
        CallLogRecord::make(outgoing, resultText, when, interlocutor, durationSeconds, volumeKo);
    m_entries.append(r);
    SaveCallLog();
    m_rows->add(r);
}

void TFormHistorique::PurgerClick() {
    m_rows->clear();
    m_entries.clear();
    SaveCallLog();
}

void TFormHistorique::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    resize(width(), 224);
}
