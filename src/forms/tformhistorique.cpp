#include "forms/tformhistorique.h"

#include <QFrame>
#include <QHeaderView>
#include <QTreeWidget>

#include "forms/widgets.h"

TFormHistorique::TFormHistorique(const ClientContext& context, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormHistorique"), parent), m_ctx(context) {
    setWindowTitle(QStringLiteral("Journal des appels"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    resize(370, 224);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("Panel5"));
    panel->setProperty("componentClass", QStringLiteral("TPanel"));
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setGeometry(6, 14, 358, 174);
    setBackground(panel, colours::panelGreen);
    panel->setAutoFillBackground(true);
    ListView1 = new QTreeWidget(panel);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setGeometry(2, 2, 354, 170);
    ListView1->setRootIsDecorated(false);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setHeaderLabels({QStringLiteral("Date"), QStringLiteral("Résultat"),
                                QStringLiteral("Interlocuteur"), QStringLiteral("Durée"),
                                QStringLiteral("Volume")});
    const int widths[] = {120, 100, 120, 40, 60};
    for (int i = 0; i < 5; ++i)
        ListView1->header()->resizeSection(i, widths[i]);
    setFieldBackground(ListView1, colours::panelGreen);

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
    restorePlacement();
}

void TFormHistorique::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    resize(width(), 224);
}
