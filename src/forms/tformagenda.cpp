#include "forms/tformagenda.h"

#include <QFrame>
#include <QHeaderView>
#include <QTreeWidget>

#include "forms/widgets.h"

TFormAgenda::TFormAgenda(const ClientContext& context, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormAgenda"), parent), m_ctx(context) {
    setWindowTitle(QStringLiteral("Répertoire"));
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
    ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setHeaderLabels({QStringLiteral("NTI"), QStringLiteral("Status"),
                                QStringLiteral("Nom"), QStringLiteral("Prénom"),
                                QStringLiteral("Société")});
    for (int i = 0; i < 5; ++i)
        ListView1->header()->resizeSection(i, i == 0 ? 70 : 90);
    setFieldBackground(ListView1, colours::panelGreen);

    struct Command {
        const char* name;
        const char* caption;
    };
    const Command commands[] = {{"Ajouter", "&Ajouter"},       {"Modifier", "&Modifier"},
                                {"Supprimer", "&Supprimer"},   {"Appeler", "A&ppeler"},
                                {"Rechercher", "&Rechercher"}, {"Fermer", "&Fermer"}};
    int x = 8;
    auto* bar = new TShape(TShape::Kind::RoundRect, colours::barGrey, this);
    bar->setGeometry(4, 196, 362, 22);
    for (const Command& c : commands) {
        auto* label = new ClickLabel(QString::fromUtf8(c.caption), this);
        label->setObjectName(QString::fromLatin1(c.name));
        label->setGeometry(x, 199, 58, 16);
        label->setAlignment(Qt::AlignCenter);
        x += 60;
        if (QLatin1String(c.name) == QLatin1String("Fermer"))
            connect(label, &ClickLabel::clicked, this, &QDialog::accept);
    }
    restorePlacement();
}

void TFormAgenda::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    resize(width(), 224);
    if (m_ctx.session)
        m_ctx.session->LoadingAddressBook = false;
}
