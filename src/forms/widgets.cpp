#include "forms/widgets.h"

#include <QFrame>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QTreeWidget>

ClickLabel::ClickLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    setCaption(text);
}

void ClickLabel::setCaption(const QString& caption) {
    m_caption = caption;
    const qsizetype amp = caption.indexOf(QLatin1Char('&'));
    if (amp < 0 || amp + 1 >= caption.size()) {
        setTextFormat(Qt::PlainText);
        setText(caption);
        return;
    }
    setTextFormat(Qt::RichText);
    setText(caption.left(amp).toHtmlEscaped() + QStringLiteral("<u>") +
            caption.mid(amp + 1, 1).toHtmlEscaped() + QStringLiteral("</u>") +
            caption.mid(amp + 2).toHtmlEscaped());
}

void ClickLabel::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = m_pressed;
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
    if (wasPressed && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint()) && isEnabled())
        Q_EMIT clicked();
}

TShape::TShape(Kind kind, const QColor& brush, QWidget* parent) : QWidget(parent), m_kind(kind) {
    setBrush(brush);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QColor TShape::brush() const {
    return palette().color(QPalette::Window);
}

void TShape::setBrush(const QColor& colour) {
    if (brush() == colour)
        return;
    setBackground(this, colour);
    update();
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(brush());
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_kind == Kind::Circle)
        p.drawEllipse(r);
    else
        p.drawRoundedRect(r, 8, 8);
}

void setTextColour(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Text, colour);
    pal.setColor(QPalette::ButtonText, colour);
    w->setPalette(pal);
}

QColor textColour(const QWidget* w) {
    return w->palette().color(w->foregroundRole());
}

void setBackground(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, colour);
    w->setPalette(pal);
}

void setFieldBackground(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, colour);
    w->setPalette(pal);
}

QTreeWidget* buildListPanel(QWidget* window, const QStringList& headers, const QList<int>& widths,
                            bool multipleSelection) {
    auto* list = new QTreeWidget;
    list->setHeaderLabels(headers);
    placeListView(window, list, widths, multipleSelection);
    return list;
}

void placeListView(QWidget* window, QTreeView* list, const QList<int>& widths,
                   bool multipleSelection) {
    auto* topBar = new TShape(TShape::Kind::RoundRect, colours::black, window);
    topBar->setGeometry(4, 4, 362, 8);
    auto* bottomBar = new TShape(TShape::Kind::RoundRect, colours::black, window);
    bottomBar->setGeometry(4, 189, 362, 5);

    auto* panel = new QFrame(window);
    panel->setObjectName(QStringLiteral("Panel5"));
    panel->setProperty("componentClass", QStringLiteral("TPanel"));
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setGeometry(6, 14, 358, 174);
    setBackground(panel, colours::panelGreen);
    panel->setAutoFillBackground(true);

    list->setParent(panel);
    list->setObjectName(QStringLiteral("ListView1"));
    list->setGeometry(2, 2, 354, 170);
    list->setRootIsDecorated(false);
    list->setSelectionMode(multipleSelection ? QAbstractItemView::ExtendedSelection
                                             : QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setIconSize(QSize(16, 16));
    for (int i = 0; i < widths.size(); ++i)
        list->header()->resizeSection(i, widths[i]);
    setFieldBackground(list, colours::panelGreen);
}
