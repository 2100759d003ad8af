#include "forms/tformhistorique.h"

#include <QFrame>
#include <QHeaderView>
#include <QTreeView>

#include "core/calllogstore.h"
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
    restorePlacement();
}

void TFormHistorique::PurgerClick() {
    QString error;
    if (!m_log.clear(&error) && m_ctx.prompts)
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
}

void TFormHistorique::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    resize(width(), 224);
}
